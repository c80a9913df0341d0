#include "platform/output_order.h"

#include <unistd.h>

#include <cerrno>

namespace {

FILE* plain_stderr = nullptr;
int stdout_error = 0;

// The whole of data to fd, or the error that stopped it.
int write_all(int fd, const char* data, size_t size, size_t* done) {
  *done = 0;
  while (*done < size) {
    const ssize_t n = write(fd, data + *done, size - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    *done += static_cast<size_t>(n);
  }
  return 0;
}

ssize_t write_stdout(void*, const char* data, size_t size) {
  size_t done = 0;
  const int error = write_all(STDOUT_FILENO, data, size, &done);
  if (error == 0) return static_cast<ssize_t>(done);
  if (stdout_error == 0) stdout_error = error;
  errno = error;
  return -1;
}

ssize_t write_stderr(void*, const char* data, size_t size) {
  // The caller's errno is often what it is reporting: leave it as it was.
  const int saved = errno;
  fflush(stdout);
  size_t done = 0;
  const int error = write_all(STDERR_FILENO, data, size, &done);
  if (error != 0 && done == 0) {
    errno = error;
    return -1;
  }
  errno = saved;
  return static_cast<ssize_t>(done);
}

FILE* ordered_stream(ssize_t (*write)(void*, const char*, size_t), int mode) {
  cookie_io_functions_t io{};
  io.write = write;
  FILE* stream = fopencookie(nullptr, "w", io);
  if (stream) setvbuf(stream, nullptr, mode, mode == _IONBF ? 0 : BUFSIZ);
  return stream;
}

}  // namespace

void platform_order_output() {
  if (plain_stderr) return;
  plain_stderr = stderr;
  FILE* out = ordered_stream(write_stdout, _IOLBF);
  // Unbuffered, as standard error is: each message goes out whole, in one write.
  FILE* err = ordered_stream(write_stderr, _IONBF);
  if (!out || !err) {
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return;
  }
  // glibc's standard streams are plain variables that a program may set.
  stdout = out;
  stderr = err;
}

int platform_stdout_error() { return stdout_error; }

FILE* platform_progress_stream() { return plain_stderr ? plain_stderr : stderr; }
