#include "platform/socket_wait.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <csignal>

namespace {

constexpr int WATCHED_FDS = 1024;
constexpr long CONNECT_RECHECK_US = 100 * 1000;

volatile sig_atomic_t wait_fd = -1;
volatile sig_atomic_t connecting = 0;
// The sockets open when the connect began, by descriptor.
bool open_before[WATCHED_FDS];
volatile sig_atomic_t ended_by = static_cast<sig_atomic_t>(WaitEnd::answered);
volatile sig_atomic_t stop_seen = 0;

bool is_socket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// fstat and shutdown are async-signal-safe.
void shut_new_sockets() {
  for (int fd = 3; fd < WATCHED_FDS; ++fd) {
    if (!open_before[fd] && is_socket(fd)) shutdown(fd, SHUT_RDWR);
  }
}

void set_connect_recheck() {
  itimerval timer{};
  timer.it_value.tv_usec = CONNECT_RECHECK_US;
  timer.it_interval.tv_usec = CONNECT_RECHECK_US;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void on_timer(int) {
  if (connecting && stop_seen) {
    // A socket made after the stop, for the next address of the host, is cut as well.
    shut_new_sockets();
    return;
  }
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

void install_timer_handler() {
  static bool installed = false;
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = on_timer;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the blocked call must come back to see its socket shut.
  action.sa_flags = 0;
  sigaction(SIGALRM, &action, nullptr);
  installed = true;
}

}  // namespace

void platform_socket_wait_begin(int socket_fd, unsigned seconds) {
  install_timer_handler();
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
  if (connecting) {
    shut_new_sockets();
    set_connect_recheck();
    return;
  }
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

void platform_socket_connect_begin() {
  install_timer_handler();
  for (int fd = 0; fd < WATCHED_FDS; ++fd) open_before[fd] = fd < 3 || is_socket(fd);
  connecting = 1;
  // A stop that came just before: the recheck cuts the socket as soon as it is made.
  if (stop_seen) set_connect_recheck();
}

void platform_socket_connect_end() {
  connecting = 0;
  set_timer(0);
}
