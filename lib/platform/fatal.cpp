/*
 * Ends the process either through exit or by raising a signal against itself.
 */
#include "platform/fatal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void platform_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  exit(1);
}

void platform_end_by_signal(int sig) {
  if (sig == 0) _exit(1);
  signal(sig, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  // A signal raised while blocked, as inside its own handler, would only stay pending.
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  _exit(128 + sig);
}
