/*
 * Checks how two clock readings are told apart as plain time passing, a stepped calendar clock or
 * a reboot. The first test feeds hand-built readings to clock_since and touches no clock. The
 * second reads the machine's own clocks around a short sleep, and the third installs a virtual
 * clock whose calendar and boot times can be moved apart. The installed clock is shared by the
 * whole process, so the third test puts the real one back before its local clock goes out of
 * scope.
 */
#include "platform/clock_reading.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/clock.h"
#include "sim/virtual_clock.h"

namespace {

const ClockReading THEN{1'700'000'000'000, 3'600'000, "boot-a"};

// Both offsets count from THEN, so a case's elapsed time is the second argument and its step the
// first minus the second: later(510'000, 600'000) is a step of -90'000.
ClockReading later(int64_t calendar_ms, int64_t boot_ms, const char* boot_id = "boot-a") {
  return {THEN.calendar_ms + calendar_ms, THEN.boot_ms + boot_ms, boot_id};
}

TEST(ClockSinceTest, TellsPassingTimeFromAStepAndAReboot) {
  struct Case {
    const char* name;
    ClockReading now;
    ClockChange change;
    int64_t step_ms;
    int64_t elapsed_ms;
  };
  const Case cases[] = {
      {"ten minutes passed", later(600'000, 600'000), ClockChange::none, 0, 600'000},
      {"nothing passed", later(0, 0), ClockChange::none, 0, 0},
      {"a step within the second", later(600'999, 600'000), ClockChange::none, 0, 600'000},
      {"a step just past the second", later(601'001, 600'000), ClockChange::stepped, 1'001, 600'000},
      {"set forward by 20 s", later(620'000, 600'000), ClockChange::stepped, 20'000, 600'000},
      {"set back by 90 s", later(510'000, 600'000), ClockChange::stepped, -90'000, 600'000},
      {"set back to before the reading", later(-5'000, 600'000), ClockChange::stepped, -605'000, 600'000},
      {"another boot", later(600'000, -3'000'000, "boot-b"), ClockChange::rebooted, 0, 0},
      {"another boot, up longer than before", later(9'000'000, 9'000'000, "boot-b"), ClockChange::rebooted, 0, 0},
      {"time since boot went back", later(600'000, -1), ClockChange::rebooted, 0, 0},
      {"no boot id now", later(600'000, 600'000, ""), ClockChange::rebooted, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 1000 ms of tolerance, a step of 999 leaves change at none and step_ms at 0, while 1'001
    // is reported in full.
    ClockSince since = clock_since(THEN, c.now, 1000);
    EXPECT_EQ(since.change, c.change);
    EXPECT_EQ(since.step_ms, c.step_ms);
    EXPECT_EQ(since.elapsed_ms, c.elapsed_ms);
  }
  // Two empty boot ids are equal, yet equality proves nothing here, so even identical readings
  // count as a reboot.
  EXPECT_EQ(clock_since({0, 0, ""}, {0, 0, ""}, 1000).change, ClockChange::rebooted);
}

TEST(ClockReadingTest, TheRealClocksReadTogether) {
  // The expected id is read straight from the kernel; getline drops the newline, as the real clock
  // does.
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  std::getline(in, boot_id);
  ClockReading first = platform_clock_reading();
  platform_sleep_ms(50);
  ClockReading second = platform_clock_reading();
  EXPECT_EQ(first.boot_id, boot_id);
  EXPECT_GT(first.boot_ms, 0);
  ClockSince since = clock_since(first, second, 20);
  EXPECT_EQ(since.change, ClockChange::none);
  EXPECT_GE(since.elapsed_ms, 50);
  EXPECT_LT(since.elapsed_ms, 5000);
}

// The virtual clock the tests run on keeps the two clocks as a computer does.
TEST(ClockReadingTest, TheVirtualClockStepsAndReboots) {
  VirtualClock clock(1'700'000'000'000);
  platform_set_clock(&clock);
  ClockReading start = platform_clock_reading();
  clock.sleep_ms(30'000);
  clock.advance_ms(30'000);
  ClockSince passed = clock_since(start, platform_clock_reading(), 1000);
  EXPECT_EQ(passed.change, ClockChange::none);
  EXPECT_EQ(passed.elapsed_ms, 60'000);

  clock.step_calendar_ms(-90'000);
  ClockSince stepped = clock_since(start, platform_clock_reading(), 1000);
  EXPECT_EQ(stepped.change, ClockChange::stepped);
  EXPECT_EQ(stepped.step_ms, -90'000);
  // 60'000 ms passed and the calendar was then set back by 90'000, which leaves it 30'000 before
  // the start.
  EXPECT_EQ(clock.now_ms(), 1'700'000'000'000 - 30'000);
  EXPECT_EQ(clock.true_ms(), 1'700'000'000'000 + 60'000);  // the station's time line is not stepped
  EXPECT_EQ(clock.sim_time().now_ms(), clock.true_ms());

  ClockReading before_reboot = platform_clock_reading();
  clock.reboot(20'000);
  ClockReading after_reboot = platform_clock_reading();
  EXPECT_NE(after_reboot.boot_id, before_reboot.boot_id);
  EXPECT_EQ(after_reboot.boot_ms, 20'000);
  EXPECT_EQ(after_reboot.calendar_ms, before_reboot.calendar_ms);
  EXPECT_EQ(clock_since(before_reboot, after_reboot, 1000).change, ClockChange::rebooted);
  // A failed EXPECT does not leave the test body, so this still runs; an ASSERT above it could
  // return early and leave a dangling clock installed.
  platform_set_clock(nullptr);
}

}  // namespace
