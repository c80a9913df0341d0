#pragma once
// A clock that moves only when something sleeps or the test advances it, shared by the code under
// test (through the platform clock seam) and the simulated station, so a one-minute clock
// synchronisation runs in microseconds. A test may also step the computer's calendar clock, which
// leaves the time since boot and the station's time line alone, or reboot the computer.

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "sim/simulated_station.h"

class VirtualClock : public Clock {
 public:
  // The computer has been up this long when a test starts.
  static constexpr int64_t UPTIME_MS = 3'600'000;

  explicit VirtualClock(int64_t start_ms) : now_(start_ms) {}
  int64_t now_ms() override { return now_; }
  int64_t boot_ms() override { return boot_; }
  std::string boot_id() override { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + boots_); }
  void sleep_ms(unsigned ms) override { advance_ms(ms); }
  void advance_ms(int64_t ms) {
    now_ += ms;
    boot_ += ms;
  }
  // The calendar clock set forward (ms > 0) or back; time goes on as before.
  void step_calendar_ms(int64_t ms) {
    now_ += ms;
    steps_ += ms;
  }
  // The computer starts again, up for uptime_ms at once; the calendar clock is not stepped.
  void reboot(int64_t uptime_ms = 0) {
    boot_ = uptime_ms;
    ++boots_;
  }
  // The computer up this long on the same boot: a test that carries a run on in a clock of its own.
  void set_uptime_ms(int64_t uptime_ms) { boot_ = uptime_ms; }
  // The time line that passes, unmoved by steps of the calendar clock: the station's.
  int64_t true_ms() const { return now_ - steps_; }
  // The station's view of this clock.
  SimTime sim_time() {
    return SimTime{[this] { return true_ms(); }, [this](int64_t ms) { advance_ms(ms); }};
  }

 private:
  int64_t now_;
  int64_t boot_ = UPTIME_MS;
  int64_t steps_ = 0;
  int boots_ = 0;
};
