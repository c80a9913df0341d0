#include "platform/stop_request.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/progress_line.h"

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
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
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

// Runs body in a child whose standard error is a pipe; returns what it wrote there and sets status.
template <typename Body>
std::string child_stderr(Body body, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  *status = status_of(child);
  return text;
}

TEST(StopRequest, AnEndingStopClearsTheProgressLineThenSaysWhatWasLeftAndDiesOfTheSignal) {
  int status = 0;
  const std::string err = child_stderr(
      [] {
        platform_end_on_stop_signals();
        platform_stop_outcome("nothing was stored");
        ProgressLine line("Downloading", "records", 100, stderr, true, 80);
        usleep((PROGRESS_REDRAW_MS + 50) * 1000);
        line.update(10);
        raise(SIGHUP);
        // The flag is looked at here, as every sleep and exchange does.
        platform_stop_point();
        fputs("went on\n", stderr);
      },
      &status);
  EXPECT_EQ(status, 128 + SIGHUP);
  const std::string end = "\r\033[KStopped by SIGHUP: nothing was stored.\n";
  ASSERT_GE(err.size(), end.size()) << err;
  EXPECT_EQ(err.substr(err.size() - end.size()), end) << err;
  EXPECT_EQ(err.rfind("\rDownloading: 10 of 100 records", 0), 0u) << err;
}

TEST(StopRequest, AShieldedStepRunsToItsEndAndTheStopComesAfterIt) {
  int status = 0;
  const std::string err = child_stderr(
      [] {
        platform_end_on_stop_signals();
        platform_stop_outcome("nothing was stored");
        {
          StopShield shield;
          raise(SIGTERM);
          platform_sleep_ms(300);
          if (platform_stop_requested()) _exit(3);
          fputs("committed\n", stderr);
          platform_stop_outcome("the batch was stored");
        }
        platform_stop_point();
        fputs("went on\n", stderr);
      },
      &status);
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(err, "committed\nStopped by SIGTERM: the batch was stored.\n");
}

}  // namespace
