#include "platform/clock_reading.h"

#include <cstdlib>

#include "platform/clock.h"

ClockReading platform_clock_reading() {
  Clock& clock = platform_clock();
  ClockReading reading;
  reading.boot_id = clock.boot_id();
  // The calendar clock read between two readings of the time since boot; a pair that a
  // preemption pulled apart is read again, and the middle taken.
  constexpr int64_t kTightMs = 5;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t before = clock.boot_ms();
    reading.calendar_ms = clock.now_ms();
    int64_t after = clock.boot_ms();
    reading.boot_ms = before + (after - before) / 2;
    if (after - before <= kTightMs) break;
  }
  return reading;
}

ClockSince clock_since(const ClockReading& then, const ClockReading& now, int64_t tolerance_ms) {
  ClockSince since;
  // Without a boot id on either side another boot cannot be ruled out; nor after time since
  // boot went back.
  if (then.boot_id.empty() || now.boot_id.empty() || then.boot_id != now.boot_id || now.boot_ms < then.boot_ms) {
    since.change = ClockChange::rebooted;
    return since;
  }
  since.elapsed_ms = now.boot_ms - then.boot_ms;
  int64_t step = (now.calendar_ms - then.calendar_ms) - since.elapsed_ms;
  if (std::llabs(step) > tolerance_ms) {
    since.change = ClockChange::stepped;
    since.step_ms = step;
  }
  return since;
}
