#pragma once
// A real program of the suite running in the background, for the tests that watch a long-running
// program while it works, signal it and look at its process, instead of waiting for its end.
// Its standard output and error go to files, which the test reads as they grow.

#include <sys/types.h>

#include <string>

#include "run_program.h"

class BackgroundProgram {
 public:
  // Starts run.argv with run.env (run.timeout_s and run.stdin_text are not used; standard input is
  // /dev/null). The output files are dir/<tag>.out and dir/<tag>.err.
  BackgroundProgram(const ProgramRun& run, const std::string& dir, const std::string& tag);
  // Kills the program's process group if it is still running.
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard error holds text at least count times; false when the program ended or
  // timeout_ms passed first.
  bool wait_for_err(const std::string& text, int timeout_ms, int count = 1);
  void signal(int number);
  // Waits up to timeout_ms for the end; on time-out kills it and reports timed_out, status -1.
  ProgramResult wait(int timeout_ms);
  bool running();

  // From /proc while it runs: a "kB" field of status (VmRSS, VmHWM, ...), -1 when unreadable.
  long status_kb(const std::string& field) const;
  // User plus system CPU time so far, in clock ticks; -1 when unreadable.
  long cpu_ticks() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  std::string out_path_, err_path_;
};

// Occurrences of part in text.
int count_of(const std::string& text, const std::string& part);
