#pragma once
// Runs a piece of a test in a forked child, for code that ends the process (a fatal error's exit)
// and so cannot run in the test itself. The child shares everything the test set up before the fork;
// it must not share an open database connection, so connect inside the body.

#include <functional>
#include <string>

struct ChildResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 when stopped after the time limit
  std::string out;
  std::string err;
};

// The child ends with status 0 when body returns.
ChildResult run_in_child(const std::function<void()>& body, int timeout_s = 60);
