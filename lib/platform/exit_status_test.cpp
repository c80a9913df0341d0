#include "platform/exit_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Points standard output's descriptor at path, under the stdio stream.
void redirect_stdout(const char* path) {
  int fd = open(path, O_WRONLY);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(90);
  close(fd);
}

TEST(ExitStatusDeathTest, AFailedWriteToStandardOutputFailsTheRun) {
  const std::string message = "^Failed to write standard output: ";
  struct Case {
    const char* what;
    const char* output;    // where standard output goes
    size_t bytes;          // written to it before the end
    const char* then;      // where it goes for the final flush, or nullptr
    int status;            // returned by the program
    int expected;
    std::string err;       // regular expression for standard error
  };
  const Case cases[] = {
      {"everything arrived", "/dev/null", 100000, nullptr, 0, 0, "^$"},
      {"a failure status is kept", "/dev/null", 10, nullptr, 3, 3, "^$"},
      {"nothing written to a full device", "/dev/full", 0, nullptr, 0, 0, "^$"},
      {"buffered output fails at the end", "/dev/full", 10, nullptr, 0, 1, message + "No space left on device\n$"},
      {"a failure status stays", "/dev/full", 10, nullptr, 3, 3, message + "No space left on device\n$"},
      {"an earlier write failed", "/dev/full", 100000, "/dev/null", 0, 1, message + "Input/output error\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          redirect_stdout(c.output);
          for (size_t i = 0; i < c.bytes; ++i) putchar('x');
          if (c.then) redirect_stdout(c.then);
          _exit(platform_exit_status(c.status));
        },
        ::testing::ExitedWithCode(c.expected), c.err);
  }
}

}  // namespace
