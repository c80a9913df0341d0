#include "platform/stop_request.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/fatal.h"
#include "platform/socket_wait.h"

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int MAX_HOOKS = 4;
constexpr unsigned SHORT_SLEEP_MS = 1000;

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t shielded = 0;
bool caught = false;
bool ending = false;
const char* outcome = "nothing was done";
void (*hooks[MAX_HOOKS])() = {};

void on_stop_signal(int sig) {
  if (stop_signal == 0) stop_signal = sig;
  stop_requested = 1;
  // A wait for a server that may never answer ends now, not at its deadline; a shielded one
  // keeps its deadline.
  if (!shielded) platform_socket_wait_stop();
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : STOP_SIGNALS) sigaddset(&set, sig);
  return set;
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a stop request";
  }
}

void install() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // One stop signal at a time: the first names the stop.
  action.sa_mask = stop_signals();
  // No SA_RESTART: a blocking call in progress returns, so the program gets to look at the flag.
  action.sa_flags = 0;
  for (int sig : STOP_SIGNALS) sigaction(sig, &action, nullptr);
  caught = true;
}

[[noreturn]] void end_on_stop() {
  for (void (*hook)() : hooks) {
    if (hook) hook();
  }
  fflush(stdout);
  const int sig = stop_signal;
  fprintf(stderr, "Stopped by %s: %s.\n", signal_name(sig), outcome);
  fflush(stderr);
  platform_end_by_signal(sig);
}

}  // namespace

void platform_catch_stop_signals() { install(); }

void platform_end_on_stop_signals() {
  ending = true;
  install();
}

bool platform_stop_requested() {
  if (stop_requested == 0 || shielded) return false;
  if (ending) end_on_stop();
  return true;
}

void platform_stop_point() { platform_stop_requested(); }

void platform_request_stop() {
  stop_requested = 1;
  if (!shielded) platform_socket_wait_stop();
}

void platform_stop_outcome(const char* text) { outcome = text; }

void platform_at_stop_end(void (*hook)()) {
  for (auto& slot : hooks) {
    if (slot == hook) return;
    if (!slot) {
      slot = hook;
      return;
    }
  }
}

StopShield::StopShield() { shielded = shielded + 1; }

StopShield::~StopShield() {
  // From here a stop that came inside cuts the waits as one that came now would.
  shielded = shielded - 1;
  if (shielded == 0 && stop_requested) platform_socket_wait_stop();
}

bool platform_stop_signals_caught() { return caught; }

void platform_sleep_until_stop(unsigned ms) {
  if (ms < SHORT_SLEEP_MS) {
    // A signal interrupts it; one that lands just before it starts waits at most this short sleep.
    // (The fast clock of the tests scales nanosleep whatever its length, ppoll only from a second.)
    if (stop_requested && !shielded) return;
    timespec left{0, static_cast<long>(ms) * 1000000L};
    nanosleep(&left, nullptr);
    return;
  }
  // The signals stay blocked except inside ppoll, so one that arrives between the look at the flag
  // and the start of the wait still ends the wait at once.
  const sigset_t blocked = stop_signals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &blocked, &old);
  const int64_t until = monotonic_ms() + ms;
  for (int64_t left = ms; left > 0 && (!stop_requested || shielded); left = until - monotonic_ms()) {
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    ppoll(nullptr, 0, &wait, &old);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}
