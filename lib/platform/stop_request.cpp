#include "platform/stop_request.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "platform/socket_wait.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
bool caught = false;

void on_stop_signal(int) {
  stop_requested = 1;
  // A wait for a server that may never answer ends now, not at its deadline.
  platform_socket_wait_stop();
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void platform_catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call in progress returns, so the program gets to look at the flag.
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  caught = true;
}

bool platform_stop_requested() { return stop_requested != 0; }

void platform_request_stop() {
  stop_requested = 1;
  platform_socket_wait_stop();
}

bool platform_stop_signals_caught() { return caught; }

void platform_sleep_until_stop(unsigned ms) {
  // The signals stay blocked except inside ppoll, so one that arrives between the look at the flag
  // and the start of the wait still ends the wait at once.
  const sigset_t blocked = stop_signals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &blocked, &old);
  const int64_t until = monotonic_ms() + ms;
  for (int64_t left = ms; left > 0 && !stop_requested; left = until - monotonic_ms()) {
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    ppoll(nullptr, 0, &wait, &old);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}
