#pragma once
// What a child process writes, gathered while it runs: the one loop behind every way the tests start
// a child (a real program, a forked piece of a test).

#include <sys/types.h>

#include <string>

struct ChildOutcome {
  int status = -1;  // exit status; 128 + signal when killed; -1 when stopped after the time limit
  bool timed_out = false;
};

// Reads out_fd and err_fd (then closes them) until both reach their end, and reaps pid. When
// timeout_s passes first, kill_target (pid, or -pid for its process group) gets SIGKILL.
ChildOutcome collect_child(pid_t pid, pid_t kill_target, int out_fd, int err_fd, int timeout_s, std::string* out,
                           std::string* err);
