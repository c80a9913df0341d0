// The 48-second live grid on a virtual clock: what the daemon says and how long it sleeps.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon.h"
#include "platform/clock.h"
#include "sim/virtual_clock.h"

namespace {

constexpr int64_t START_S = 2'200'000'000;  // after 2038: the grid is 64-bit

// A fresh live grid on a virtual clock at START_S, installed as the platform clock, with the
// daemon's messages collected.
class Grid {
 public:
  Grid() : clock_(START_S * 1000), stream_(open_memstream(&buffer_, &size_)) {
    platform_set_clock(&clock_);
  }
  ~Grid() {
    fclose(stream_);
    free(buffer_);
    platform_set_clock(nullptr);
  }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  // Moves the clock by shift_s, then waits for the next slot; the seconds that wait slept.
  int64_t next(int64_t shift_s = 0) {
    clock_.advance_ms(shift_s * 1000);
    const int64_t before = clock_.now_ms();
    schedule_.sleep_until_next_live(stream_);
    return (clock_.now_ms() - before) / 1000;
  }
  std::string text() {
    fflush(stream_);
    return std::string(buffer_, size_);
  }
  int64_t now_ms() { return clock_.now_ms(); }

 private:
  VirtualClock clock_;
  DaemonSchedule schedule_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

std::string account(int64_t now, int64_t due, int64_t sleep) {
  return "Current time is " + std::to_string(now) + "\nNext live due at " + std::to_string(due) +
         "\nSleep for " + std::to_string(sleep) + " seconds\n";
}

TEST(DaemonSchedule, FirstCallStartsTheGridWithoutSleeping) {
  Grid grid;
  EXPECT_EQ(grid.next(), 0);
  EXPECT_EQ(grid.text(), "");
  EXPECT_EQ(grid.now_ms(), START_S * 1000);
}

TEST(DaemonSchedule, SleepsToTheNextSlotOfTheGrid) {
  const int64_t due = START_S + LIVE_INTERVAL_S;
  struct Case {
    const char* what;
    int64_t shift_s;
    std::string text;
    int64_t slept_s;
  };
  const Case cases[] = {
      {"on time", 0, account(START_S, due, 48), 48},
      {"part of the slot gone", 30, account(START_S + 30, due, 18), 18},
      {"missed by 100 s: lag raised to 144", 48 + 100,
       "Missed live. Recalculating...\n" + account(due + 100, due + 144, 44), 44},
      {"missed by exactly 96 s", 48 + 96, "Missed live. Recalculating...\nNo need for sleep\n", 0},
      {"exactly on the slot", 48, "No need for sleep\n", 0},
      {"clock set back: warned, slept in full", -30,
       "WARNING: Sleep time is 78 (should be ~48).\n" + account(START_S - 30, due, 78), 78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Grid grid;
    grid.next();
    EXPECT_EQ(grid.next(c.shift_s), c.slept_s);
    EXPECT_EQ(grid.text(), c.text);
  }
}

TEST(DaemonSchedule, GridKeepsItsPhaseAfterACatchUp) {
  Grid grid;
  grid.next();
  grid.next(48 + 100);  // catches up to START + 192
  grid.next();          // then one slot further
  EXPECT_EQ(grid.now_ms(), (START_S + 192 + 48) * 1000);
}

}  // namespace
