/*
 * Runs a function in a forked copy of the test process and gathers its output and exit status
 * through pipes.
 */
#include "child_process.h"

#include "child_output.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

ChildResult run_in_child(const std::function<void()>& body, int timeout_s) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  // Otherwise text still buffered would be copied by fork and written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    body();
    fflush(nullptr);
    _exit(0);
  }
  // The reader sees end of file only when every write end is closed, including the parent's.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ChildResult result;
  result.status = collect_child(pid, pid, out_pipe[0], err_pipe[0], timeout_s, &result.out, &result.err).status;
  return result;
}
