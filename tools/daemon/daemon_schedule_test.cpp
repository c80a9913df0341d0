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

struct Captured {
  std::string text;
  int64_t slept_s;
};

// Starts the grid at START_S, moves the clock by shift_s, then waits for the next slot.
Captured second_call_after(int64_t shift_s) {
  VirtualClock clock(START_S * 1000);
  platform_set_clock(&clock);
  daemon_reset_schedule();
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  daemon_sleep_until_next_live(stream);
  clock.advance_ms(shift_s * 1000);
  const int64_t before = clock.now_ms();
  daemon_sleep_until_next_live(stream);
  const int64_t slept_ms = clock.now_ms() - before;
  fclose(stream);
  Captured captured{std::string(buffer, size), slept_ms / 1000};
  free(buffer);
  platform_set_clock(nullptr);
  return captured;
}

std::string account(int64_t now, int64_t due, int64_t sleep) {
  return "Current time is " + std::to_string(now) + "\nNext live due at " + std::to_string(due) +
         "\nSleep for " + std::to_string(sleep) + " seconds\n";
}

TEST(DaemonSchedule, FirstCallStartsTheGridWithoutSleeping) {
  VirtualClock clock(START_S * 1000);
  platform_set_clock(&clock);
  daemon_reset_schedule();
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  daemon_sleep_until_next_live(stream);
  fclose(stream);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(clock.now_ms(), START_S * 1000);
  free(buffer);
  platform_set_clock(nullptr);
}

TEST(DaemonSchedule, SleepsToTheNextSlotOfTheGrid) {
  const int64_t due = START_S + LIVE_INTERVAL;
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
    Captured captured = second_call_after(c.shift_s);
    EXPECT_EQ(captured.text, c.text);
    EXPECT_EQ(captured.slept_s, c.slept_s);
  }
}

TEST(DaemonSchedule, GridKeepsItsPhaseAfterACatchUp) {
  VirtualClock clock(START_S * 1000);
  platform_set_clock(&clock);
  daemon_reset_schedule();
  FILE* stream = fopen("/dev/null", "w");
  daemon_sleep_until_next_live(stream);
  clock.advance_ms((48 + 100) * 1000);
  daemon_sleep_until_next_live(stream);  // catches up to START + 192
  daemon_sleep_until_next_live(stream);  // then one slot further
  fclose(stream);
  EXPECT_EQ(clock.now_ms(), (START_S + 192 + 48) * 1000);
  platform_set_clock(nullptr);
}

}  // namespace
