#include "console/console_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

constexpr int64_t T0 = 1'700'000'000'000;
constexpr int64_t HOUR_MS = 3'600'000;

ConsoleMemory measured_memory() {
  ConsoleMemory m;
  ConsoleRhythm& r = m.rhythm;
  r.minute_known = true;
  r.minute_step_ms = T0;
  r.minute_uncertainty_ms = 150;
  r.minute_measured_ms = T0 + 150;
  r.live_slot = 4078;
  r.live_count = 3;
  r.interval_minutes = 5;
  r.sensor_known = true;
  r.sensor_receive_ms = T0 + 7'000;
  r.sensor_uncertainty_ms = 900;
  r.sensor_measured_ms = T0 + 8'000;
  r.sensor_tied = true;
  r.sensor_tied_receive_ms = T0 + 55'000;
  r.sensor_tie_ms = 1'050;
  r.pointer_measured = true;
  r.pointer_delay_min_ms = 3'000;
  r.pointer_delay_max_ms = 4'200;
  r.pointer_measured_ms = T0 + 9'000;
  m.clock = {T0 + 10'000, 5 * HOUR_MS, "boot-a"};
  m.watched_ms = T0 + 150;
  m.baseline_known = true;
  m.baseline_step_ms = T0 - 3 * HOUR_MS;
  m.baseline_uncertainty_ms = 200;
  m.drift_known = true;
  m.drift_ppm = 29.75;
  m.drift_uncertainty_ppm = 3.125;
  m.drift_measured_ms = T0 + 150;
  return m;
}

// The kept record of measured_memory() with key's value replaced (nullptr: left out).
StateRecord with_field(const char* key, const char* value) {
  StateRecord whole = console_memory_record(measured_memory());
  StateRecord edited;
  for (const auto& [k, v] : whole.fields()) {
    if (k != key) {
      edited.set_string(k, v);
    } else if (value) {
      edited.set_string(k, value);
    }
  }
  return edited;
}

TEST(ConsoleMemoryTest, EveryFieldComesBackAsItWasKept) {
  const ConsoleMemory kept = measured_memory();
  const StateOwner here{"machine-1", 1000};
  const StateText text = state_text_format(CONSOLE_MEMORY, here, console_memory_record(kept));
  ASSERT_TRUE(text.ok) << text.reason;
  StateParse parse = state_text_parse(text.text, CONSOLE_MEMORY, here);
  ASSERT_EQ(parse.status, StateTextStatus::ok) << parse.reason;
  ConsoleMemory back;
  std::string reason;
  ASSERT_TRUE(console_memory_from_record(parse.record, back, reason)) << reason;
  const ConsoleRhythm &a = kept.rhythm, &b = back.rhythm;
  EXPECT_TRUE(b.minute_known);
  EXPECT_EQ(b.minute_step_ms, a.minute_step_ms);
  EXPECT_EQ(b.minute_uncertainty_ms, a.minute_uncertainty_ms);
  EXPECT_EQ(b.minute_measured_ms, a.minute_measured_ms);
  EXPECT_EQ(b.live_slot, a.live_slot);
  EXPECT_EQ(b.live_count, a.live_count);
  EXPECT_EQ(b.interval_minutes, a.interval_minutes);
  EXPECT_EQ(b.sensor_known, a.sensor_known);
  EXPECT_EQ(b.sensor_receive_ms, a.sensor_receive_ms);
  EXPECT_EQ(b.sensor_uncertainty_ms, a.sensor_uncertainty_ms);
  EXPECT_EQ(b.sensor_measured_ms, a.sensor_measured_ms);
  EXPECT_TRUE(b.sensor_tied);
  EXPECT_EQ(b.sensor_tied_receive_ms, a.sensor_tied_receive_ms);
  EXPECT_EQ(b.sensor_tie_ms, a.sensor_tie_ms);
  EXPECT_EQ(b.pointer_measured, a.pointer_measured);
  EXPECT_EQ(b.pointer_delay_min_ms, a.pointer_delay_min_ms);
  EXPECT_EQ(b.pointer_delay_max_ms, a.pointer_delay_max_ms);
  EXPECT_EQ(b.pointer_measured_ms, a.pointer_measured_ms);
  EXPECT_EQ(back.clock.calendar_ms, kept.clock.calendar_ms);
  EXPECT_EQ(back.clock.boot_ms, kept.clock.boot_ms);
  EXPECT_EQ(back.clock.boot_id, kept.clock.boot_id);
  EXPECT_EQ(back.watched_ms, kept.watched_ms);
  EXPECT_TRUE(back.baseline_known);
  EXPECT_EQ(back.baseline_step_ms, kept.baseline_step_ms);
  EXPECT_EQ(back.baseline_uncertainty_ms, kept.baseline_uncertainty_ms);
  EXPECT_TRUE(back.drift_known);
  EXPECT_EQ(back.drift_ppm, kept.drift_ppm);
  EXPECT_EQ(back.drift_uncertainty_ppm, kept.drift_uncertainty_ppm);
  EXPECT_EQ(back.drift_measured_ms, kept.drift_measured_ms);
}

// A memory kept before the receive could be tied to the minute step has neither field: its
// receive is believed as its own measure allows, and tied again by the run's first step.
TEST(ConsoleMemoryTest, AMemoryWithoutTheTieKeepsItsReceiveUntied) {
  const StateRecord whole = console_memory_record(measured_memory());
  StateRecord edited;
  for (const auto& [k, v] : whole.fields()) {
    if (k != "sensor_tied_receive_ms" && k != "sensor_tie_ms") edited.set_string(k, v);
  }
  ConsoleMemory back;
  std::string reason;
  ASSERT_TRUE(console_memory_from_record(edited, back, reason)) << reason;
  EXPECT_TRUE(back.rhythm.sensor_known);
  EXPECT_FALSE(back.rhythm.sensor_tied);
  EXPECT_EQ(back.rhythm.sensor_receive_ms, measured_memory().rhythm.sensor_receive_ms);
}

TEST(ConsoleMemoryTest, AFieldMissingOrOutOfRangeIsDamage) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: left out
    const char* reason;
  };
  const Case cases[] = {
      {"live_slot", "4080", "live_slot is out of its range"},
      {"live_count", "6", "live_count is out of its range"},
      {"interval_minutes", "0", "interval_minutes is out of its range"},
      {"pointer_delay_max_ms", "61000", "pointer_delay_max_ms is out of its range"},
      {"pointer_delay_max_ms", "2000", "pointer_delay_max_ms is out of its range"},
      {"minute_uncertainty_ms", "-1", "minute_uncertainty_ms is out of its range"},
      {"minute_step_ms", "soon", "minute_step_ms is not a whole number"},
      {"watched_ms", nullptr, "watched_ms is missing"},
      {"drift_uncertainty_ppm", nullptr, "drift_uncertainty_ppm is missing"},
      {"sensor_tie_ms", nullptr, "sensor_tie_ms is missing"},
  };
  for (const Case& c : cases) {
    StateRecord edited = with_field(c.key, c.value);
    ConsoleMemory back;
    std::string reason;
    EXPECT_FALSE(console_memory_from_record(edited, back, reason)) << c.key;
    EXPECT_EQ(reason, c.reason) << c.key;
  }
}

// Values a hand-edited memory may carry, with a checksum to match: each refused before the
// predictions compute with it (a sum or product with it would overflow).
TEST(ConsoleMemoryTest, ExtremeValuesAreOutOfRange) {
  const char* const moments[] = {"minute_step_ms",      "minute_uncertainty_ms",   "minute_measured_ms",
                                 "sensor_receive_ms",   "sensor_uncertainty_ms",   "sensor_measured_ms",
                                 "pointer_measured_ms", "clock_calendar_ms",       "clock_boot_ms",
                                 "watched_ms",          "baseline_step_ms",        "baseline_uncertainty_ms",
                                 "drift_measured_ms",   "sensor_tied_receive_ms",  "sensor_tie_ms"};
  const char* const whole_extremes[] = {"-9223372036854775808", "9223372036854775807", "-1", "253402300800001"};
  struct Case {
    std::string key, value, reason;
  };
  std::vector<Case> cases;
  for (const char* key : moments) {
    for (const char* value : whole_extremes) cases.push_back({key, value, std::string(key) + " is out of its range"});
  }
  for (const char* value : {"1e300", "-1e300", "20000", "-20000"}) {
    cases.push_back({"drift_ppm", value, "drift_ppm is out of its range"});
  }
  for (const char* value : {"1e300", "-1e300", "-0.5"}) {
    cases.push_back({"drift_uncertainty_ppm", value, "drift_uncertainty_ppm is out of its range"});
  }
  for (const char* key : {"drift_ppm", "drift_uncertainty_ppm"}) {
    for (const char* value : {"nan", "inf", "-inf"}) cases.push_back({key, value, std::string(key) + " is not a number"});
  }
  for (const Case& c : cases) {
    StateRecord edited = with_field(c.key.c_str(), c.value.c_str());
    ConsoleMemory back;
    std::string reason;
    EXPECT_FALSE(console_memory_from_record(edited, back, reason)) << c.key << " " << c.value;
    EXPECT_EQ(reason, c.reason) << c.key << " " << c.value;
  }
}

TEST(ConsoleMemoryTest, CarriedOnAtTheConsolesRateWithItsSlotAndCount) {
  ConsoleMemory m = measured_memory();
  m.drift_ppm = 50;  // a minute of the console is 59.997 s of the computer's
  const double minute = 60'000 / (1 + 50e-6);
  struct Case {
    int64_t minutes;
    uint16_t slot;
    uint8_t count;
  };
  // Count 3 of 5 on slot 4078: two minutes to its log write, then the next slot, wrapping at 4079.
  const Case cases[] = {{0, 4078, 3}, {1, 4078, 4}, {2, 4078, 5}, {3, 4079, 1}, {7, 4079, 5}, {8, 0, 1}, {600, 118, 3}};
  for (const Case& c : cases) {
    const int64_t at = T0 + std::llround(minute * static_cast<double>(c.minutes)) + 10;
    const ConsoleRhythm r = console_rhythm_carried(m, at);
    EXPECT_EQ(r.minute_step_ms, T0 + std::llround(minute * static_cast<double>(c.minutes))) << c.minutes;
    EXPECT_EQ(r.live_slot, c.slot) << c.minutes;
    EXPECT_EQ(r.live_count, c.count) << c.minutes;
    EXPECT_EQ(r.minute_measured_ms, m.rhythm.minute_measured_ms);
    EXPECT_EQ(r.drift_ppm_allowed, m.drift_uncertainty_ppm);
  }
  m.drift_known = false;
  EXPECT_EQ(console_rhythm_carried(m, T0 + HOUR_MS).drift_ppm_allowed, DRIFT_LIMIT_PPM);
  // The sensor receive keeps its phase at the same rate: 48 s of the console's clock apart.
  m.drift_known = true;
  const ConsoleRhythm r = console_rhythm_carried(m, T0 + 7'000 + 100 * 48'000);
  EXPECT_EQ(r.sensor_receive_ms, T0 + 7'000 + std::llround(100 * 48'000 / (1 + 50e-6)));
  EXPECT_EQ(r.sensor_tied_receive_ms, T0 + 55'000 + std::llround(99 * 48'000 / (1 + 50e-6)));
}

TEST(ConsoleMemoryTest, BelievedAsFarAsTheClocksAndItsSharpnessAllow) {
  struct Case {
    const char* name;
    int64_t calendar_ms;  // since the memory's clock reading
    int64_t boot_ms;
    const char* boot_id;
    bool drift_known;
    MemoryFit fit;
    const char* reason;
  };
  const Case cases[] = {
      {"ten minutes on", 600'000, 600'000, "boot-a", true, MemoryFit::one_read, ""},
      {"a clock set within the second", 600'900, 600'000, "boot-a", true, MemoryFit::one_read, ""},
      {"a clock set on by 20 s", 620'000, 600'000, "boot-a", true, MemoryFit::discard,
       "the computer's clock was set by +20.0 s since"},
      {"a clock set back by 90 s", 510'000, 600'000, "boot-a", true, MemoryFit::discard,
       "the computer's clock was set by -90.0 s since"},
      {"another boot", 600'000, 60'000, "boot-b", true, MemoryFit::discard, "the computer was started again since"},
      // Watched six hours ago: watched again, though still sharp enough.
      {"six hours on", 6 * HOUR_MS, 6 * HOUR_MS, "boot-a", true, MemoryFit::remeasure, ""},
      // Without a measured drift 50 ppm is allowed: past a second after about four and a half hours.
      {"five hours on, drift unknown", 5 * HOUR_MS, 5 * HOUR_MS, "boot-a", false, MemoryFit::remeasure, ""},
      {"four hours on, drift unknown", 4 * HOUR_MS, 4 * HOUR_MS, "boot-a", false, MemoryFit::one_read, ""},
      {"ten days on, drift unknown", 240 * HOUR_MS, 240 * HOUR_MS, "boot-a", false, MemoryFit::discard,
       "it is too old to tell the station's minute step"},
  };
  for (const Case& c : cases) {
    ConsoleMemory m = measured_memory();
    m.drift_known = c.drift_known;
    const ClockReading now{m.clock.calendar_ms + c.calendar_ms, m.clock.boot_ms + c.boot_ms, c.boot_id};
    const MemoryVerdict v = console_memory_check(m, now);
    EXPECT_EQ(v.fit, c.fit) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(ConsoleMemoryTest, TheDriftComesFromTwoWatchesHoursApart) {
  auto watch = [](int64_t step_ms, int64_t uncertainty_ms) {
    ConsoleRhythm r;
    r.minute_known = true;
    r.minute_step_ms = step_ms;
    r.minute_uncertainty_ms = uncertainty_ms;
    r.minute_measured_ms = step_ms + uncertainty_ms;
    return r;
  };
  ConsoleMemory m;
  // A coarse first watch, then a sharper one an hour on takes its place as the baseline.
  console_memory_watched(m, watch(T0, 1'000), {});
  console_memory_watched(m, watch(T0 + HOUR_MS, 150), {});
  EXPECT_EQ(m.baseline_step_ms, T0 + HOUR_MS);
  EXPECT_FALSE(m.drift_known);
  // Six hours of a console 30 ppm fast: its minute steps come 648 ms early.
  const int64_t six_hours = 6 * HOUR_MS;
  console_memory_watched(m, watch(T0 + HOUR_MS + six_hours - 648, 150), {});
  ASSERT_TRUE(m.drift_known);
  EXPECT_NEAR(m.drift_ppm, 30, 0.1);
  EXPECT_NEAR(m.drift_uncertainty_ppm, 300.0 / 21.6, 0.01);
  EXPECT_EQ(m.baseline_step_ms, T0 + HOUR_MS);
  EXPECT_EQ(m.watched_ms, T0 + HOUR_MS + six_hours - 648 + 150);
  // A later watch on the longer baseline sharpens it; the baseline stays.
  console_memory_watched(m, watch(T0 + HOUR_MS + 2 * six_hours - 1296, 150), {});
  EXPECT_NEAR(m.drift_ppm, 30, 0.1);
  EXPECT_NEAR(m.drift_uncertainty_ppm, 300.0 / 43.2, 0.01);
}

// A run that carried its rhythm over a step of the computer's clock (too small to tell between
// runs, or noticed in the run) keeps its watch on the clock as set: the baseline, watched on the
// clock as it was, moves with it, and the drift is the console's, not the step's.
TEST(ConsoleMemoryTest, AWatchOnAClockSetSinceTheLastMovesTheBaselineWithIt) {
  auto watch = [](int64_t step_ms) {
    ConsoleRhythm r;
    r.minute_known = true;
    r.minute_step_ms = step_ms;
    r.minute_uncertainty_ms = 150;
    r.minute_measured_ms = step_ms + 150;
    return r;
  };
  ConsoleMemory m;
  console_memory_watched(m, watch(T0), {T0 + 150, HOUR_MS, "boot-a"});
  // Six hours of a console 30 ppm fast (its step 648 ms early), the clock set back 900 ms meanwhile.
  const int64_t six_hours = 6 * HOUR_MS;
  console_memory_watched(m, watch(T0 + six_hours - 648 - 900), {T0 + 150 + six_hours - 900, HOUR_MS + six_hours, "boot-a"});
  ASSERT_TRUE(m.drift_known);
  EXPECT_EQ(m.baseline_step_ms, T0 - 900);
  EXPECT_NEAR(m.drift_ppm, 30, 0.1);
  // Readings a few milliseconds apart are no step.
  console_memory_watched(m, watch(T0 + 2 * six_hours - 1296 - 900),
                         {T0 + 150 + 2 * six_hours - 900 + 3, HOUR_MS + 2 * six_hours, "boot-a"});
  EXPECT_EQ(m.baseline_step_ms, T0 - 900);
}

}  // namespace
