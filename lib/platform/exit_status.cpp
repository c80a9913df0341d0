#include "platform/exit_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/output_order.h"

int platform_exit_status(int status) {
  errno = 0;
  bool failed = fflush(stdout) != 0;
  int error = errno;
  // A write that failed earlier leaves its mark even when this last flush succeeds.
  failed = failed || ferror(stdout);
  if (!failed) return status;
  if (platform_stdout_error() != 0) error = platform_stdout_error();
  fprintf(stderr, "Failed to write standard output: %s\n", strerror(error ? error : EIO));
  return status != 0 ? status : 1;
}
