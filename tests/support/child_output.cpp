/*
 * Drains both outputs of a child through one poll loop, so that neither pipe can fill up and block
 * the child while the other is being read. The child is reaped only after both ends are closed.
 */
#include "child_output.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

ChildOutcome collect_child(pid_t pid, pid_t kill_target, int out_fd, int err_fd, int timeout_s, std::string* out,
                           std::string* err) {
  ChildOutcome outcome;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      kill(kill_target, SIGKILL);
      break;
    }
    // Waits no longer than the time left; when poll runs out, no events are set and the next round
    // takes the time-out branch.
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        // End of file, or EIO once a terminal's other side has closed.
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Only a time-out leaves descriptors open here.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (outcome.timed_out) {
    outcome.status = -1;
  } else if (WIFEXITED(wstatus)) {
    outcome.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    outcome.status = 128 + WTERMSIG(wstatus);
  }
  return outcome;
}
