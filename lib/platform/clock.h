#pragma once
// The calendar clock and the blocking sleep that the suite waits with, and the time since boot
// that tells a stepped calendar clock or a reboot apart from time passing.
// Abstract so tests can run a virtual time line shared with the simulated station;
// the real implementation is clock_gettime(CLOCK_REALTIME, CLOCK_BOOTTIME), nanosleep and the
// kernel's boot id.

#include <cstdint>
#include <ctime>
#include <string>

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t now_ms() = 0;
  // Milliseconds since this boot, suspended time included; never stepped.
  virtual int64_t boot_ms() = 0;
  // Names this boot of the machine; another boot, another name ("" when unknown).
  virtual std::string boot_id() = 0;
  // Blocks for ms milliseconds; a virtual clock advances instead.
  virtual void sleep_ms(unsigned ms) = 0;
  // The same, but not cut short by a stop request (platform/stop_request.h): for a wait that must
  // end before the program may go on to its end.
  virtual void sleep_through_stop_ms(unsigned ms) { sleep_ms(ms); }
};

// The clock in use: the real one unless a test installed another.
Clock& platform_clock();
// Installs clock (nullptr restores the real one). The caller keeps ownership.
void platform_set_clock(Clock* clock);

// Calendar time in whole seconds, from the clock in use.
time_t platform_time();
// The whole seconds of a time in unix ms, as platform_time gives them.
time_t platform_seconds(int64_t ms);
// Blocking sleep of whole milliseconds on the clock in use.
void platform_sleep_ms(unsigned ms);
// The same, not cut short by a stop request.
void platform_sleep_through_stop_ms(unsigned ms);

// Size of a time text buffer, and the local "%c" text of t written into it.
constexpr int TIME_TEXT_SIZE = 50;
void platform_format_time(time_t t, char (&text)[TIME_TEXT_SIZE]);
