// Waits on one end of a socket pair whose other end never answers (or answers at once), each in a
// child process: a stop request cannot be taken back.

#include "platform/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "platform/stop_request.h"

namespace {

struct Outcome {
  WaitEnd end;
  ssize_t read;  // what the blocked read returned: 0 once the socket is shut
  long ms;       // how long it blocked
};

// In a child: arrange(peer), then a wait of deadline_s on our end around one blocking read. The
// outcome comes back through a pipe; none comes back when the socket did not stay usable after an
// answered wait.
Outcome wait_in_child(unsigned deadline_s, const std::function<void(int peer)>& arrange) {
  int results[2];
  if (pipe(results) != 0) return Outcome{WaitEnd::answered, -1, -1};
  pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) _exit(1);
    platform_catch_stop_signals();
    arrange(ends[1]);
    const auto start = std::chrono::steady_clock::now();
    platform_socket_wait_begin(ends[0], deadline_s);
    char byte = 0;
    ssize_t got = read(ends[0], &byte, 1);
    while (got < 0 && errno == EINTR) got = read(ends[0], &byte, 1);
    Outcome o{platform_socket_wait_end(), got,
              static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count())};
    if (o.end == WaitEnd::answered) {
      // The timer is off: no alarm comes later, and the socket stays as it was.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (write(ends[1], "y", 1) != 1 || read(ends[0], &byte, 1) != 1) _exit(1);
    }
    _exit(write(results[1], &o, sizeof o) == sizeof o ? 0 : 1);
  }
  close(results[1]);
  Outcome o{WaitEnd::answered, -1, -1};
  const bool got = read(results[0], &o, sizeof o) == sizeof o;
  close(results[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return o;
}

TEST(SocketWait, EndsOnTheDeadlineOnAStopOrWhenAnswered) {
  const struct {
    std::string name;
    unsigned deadline_s;
    std::function<void(int)> arrange;
    WaitEnd end;
    ssize_t read;
    long at_least_ms, at_most_ms;
  } cases[] = {
      {"no answer: the deadline", 1, [](int) {}, WaitEnd::deadline, 0, 950, 3000},
      {"an answer at once", 1, [](int peer) { (void)!write(peer, "x", 1); }, WaitEnd::answered, 1, 0, 500},
      {"a stop during a wait without deadline: the grace", 0,
       [](int) {
         std::thread([] {
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
           kill(getpid(), SIGTERM);
         }).detach();
       },
       WaitEnd::stop, 0, 2150, 3500},
      {"a stop before the wait: the grace, not the deadline", 30, [](int) { kill(getpid(), SIGINT); },
       WaitEnd::stop, 0, 1950, 3000},
      {"a stop before a wait shorter than the grace: its deadline", 1, [](int) { kill(getpid(), SIGINT); },
       WaitEnd::stop, 0, 950, 1800},
      {"an answer after a stop", 30,
       [](int peer) {
         kill(getpid(), SIGTERM);
         (void)!write(peer, "x", 1);
       },
       WaitEnd::answered, 1, 0, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = wait_in_child(c.deadline_s, c.arrange);
    EXPECT_EQ(static_cast<int>(o.end), static_cast<int>(c.end));
    EXPECT_EQ(o.read, c.read);
    EXPECT_GE(o.ms, c.at_least_ms);
    EXPECT_LE(o.ms, c.at_most_ms);
  }
}

}  // namespace
