#include "platform/socket_wait.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>

#include "platform/stop_request.h"

namespace {

volatile sig_atomic_t wait_fd = -1;
volatile sig_atomic_t ended_by = static_cast<sig_atomic_t>(WaitEnd::answered);

// Only the first cause counts: a stop after the deadline changes nothing.
void cut_short(WaitEnd why) {
  const int fd = wait_fd;
  if (fd < 0) return;
  wait_fd = -1;
  ended_by = static_cast<sig_atomic_t>(why);
  shutdown(fd, SHUT_RDWR);
}

void on_deadline(int) { cut_short(WaitEnd::deadline); }

void set_timer(unsigned seconds) {
  itimerval timer{};
  timer.it_value.tv_sec = seconds;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

void platform_socket_wait_begin(int socket_fd, unsigned seconds) {
  static bool installed = false;
  if (!installed) {
    struct sigaction action {};
    action.sa_handler = on_deadline;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the blocked call must come back to see its socket shut.
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    installed = true;
  }
  ended_by = static_cast<sig_atomic_t>(WaitEnd::answered);
  wait_fd = socket_fd;
  // Looked at after the descriptor is in place, so a stop arriving in between is not missed.
  if (platform_stop_requested()) {
    cut_short(WaitEnd::stop);
    ended_by = static_cast<sig_atomic_t>(WaitEnd::stop);
    return;
  }
  if (seconds > 0) set_timer(seconds);
}

WaitEnd platform_socket_wait_end() {
  set_timer(0);
  wait_fd = -1;
  return static_cast<WaitEnd>(ended_by);
}

void platform_socket_wait_stop() { cut_short(WaitEnd::stop); }
