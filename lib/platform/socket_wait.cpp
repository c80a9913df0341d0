#include "platform/socket_wait.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>

namespace {

volatile sig_atomic_t wait_fd = -1;
volatile sig_atomic_t ended_by = static_cast<sig_atomic_t>(WaitEnd::answered);
volatile sig_atomic_t stop_seen = 0;

void on_timer(int) {
  const int fd = wait_fd;
  if (fd < 0) return;
  wait_fd = -1;
  ended_by = static_cast<sig_atomic_t>(stop_seen ? WaitEnd::stop : WaitEnd::deadline);
  shutdown(fd, SHUT_RDWR);
}

void set_timer(unsigned seconds) {
  itimerval timer{};
  timer.it_value.tv_sec = seconds;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

unsigned with_grace(unsigned seconds) {
  if (!stop_seen) return seconds;
  return seconds == 0 || seconds > PLATFORM_STOP_GRACE_S ? PLATFORM_STOP_GRACE_S : seconds;
}

}  // namespace

void platform_socket_wait_begin(int socket_fd, unsigned seconds) {
  static bool installed = false;
  if (!installed) {
    struct sigaction action {};
    action.sa_handler = on_timer;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the blocked call must come back to see its socket shut.
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    installed = true;
  }
  ended_by = static_cast<sig_atomic_t>(WaitEnd::answered);
  wait_fd = socket_fd;
  if (const unsigned left = with_grace(seconds); left > 0) set_timer(left);
}

WaitEnd platform_socket_wait_end() {
  set_timer(0);
  wait_fd = -1;
  return static_cast<WaitEnd>(ended_by);
}

void platform_socket_wait_stop() {
  if (stop_seen) return;
  stop_seen = 1;
  if (wait_fd < 0) return;
  // setitimer is a plain system call: safe here, as alarm() is.
  itimerval left{};
  getitimer(ITIMER_REAL, &left);
  if (left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0) {
    set_timer(PLATFORM_STOP_GRACE_S);
  } else if (left.it_value.tv_sec >= static_cast<time_t>(PLATFORM_STOP_GRACE_S)) {
    set_timer(PLATFORM_STOP_GRACE_S);
  }
}
