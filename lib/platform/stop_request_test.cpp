#include "platform/stop_request.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "platform/clock.h"

namespace {

// In a child: catch the stop signals, let arrange() send one, then sleep 30 s on the real clock.
// The child's status says how it ended: 0 when the sleep ended early on the request, 2 when it slept
// on, 3 when the request was not seen; killed by the signal otherwise.
template <typename Arrange>
int child_sleeping_after(Arrange arrange) {
  pid_t child = fork();
  if (child == 0) {
    platform_catch_stop_signals();
    arrange();
    auto start = std::chrono::steady_clock::now();
    platform_sleep_ms(30000);
    auto slept = std::chrono::steady_clock::now() - start;
    if (!platform_stop_requested()) _exit(3);
    _exit(slept < std::chrono::seconds(10) ? 0 : 2);
  }
  return child;
}

int status_of(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StopRequest, SignalDuringASleepEndsTheSleepNotTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    pid_t child = child_sleeping_after([] {});
    usleep(200 * 1000);
    kill(child, sig);
    EXPECT_EQ(status_of(child), 0);
  }
}

TEST(StopRequest, SignalBeforeTheSleepMakesItReturnAtOnce) {
  pid_t child = child_sleeping_after([] { raise(SIGTERM); });
  EXPECT_EQ(status_of(child), 0);
}

TEST(StopRequest, WithoutTheHandlersTheSignalStillEndsTheProcess) {
  pid_t child = fork();
  if (child == 0) {
    platform_sleep_ms(30000);
    _exit(0);
  }
  usleep(200 * 1000);
  kill(child, SIGTERM);
  EXPECT_EQ(status_of(child), 128 + SIGTERM);
}

}  // namespace
