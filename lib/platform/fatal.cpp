#include "platform/fatal.h"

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
