#pragma once
// The computer's clocks read together, so that a later run can tell whether its calendar clock
// was stepped, or the machine rebooted, since: between two readings of one boot the calendar
// clock and the time since boot move by the same amount unless someone set the clock.

#include <cstdint>
#include <string>

struct ClockReading {
  int64_t calendar_ms = 0;  // Clock::now_ms()
  int64_t boot_ms = 0;      // Clock::boot_ms()
  std::string boot_id;      // Clock::boot_id()
};

// The clock in use, read now.
ClockReading platform_clock_reading();

enum class ClockChange {
  none,      // time has only passed
  stepped,   // the calendar clock was set by more than the tolerance
  rebooted,  // another boot, or one that cannot be told apart from another
};

struct ClockSince {
  ClockChange change = ClockChange::none;
  int64_t step_ms = 0;     // how far the calendar clock was set (stepped; 0 otherwise)
  int64_t elapsed_ms = 0;  // time passed since (none and stepped; 0 when rebooted)
};

// What became of the clock between then and now; a step within tolerance_ms counts as none.
ClockSince clock_since(const ClockReading& then, const ClockReading& now, int64_t tolerance_ms);
