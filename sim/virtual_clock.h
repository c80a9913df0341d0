#pragma once
// A clock that moves only when something sleeps or the test advances it, shared by the code under
// test (through the platform clock seam) and the simulated station, so a one-minute clock
// synchronisation runs in microseconds.

#include <cstdint>

#include "platform/clock.h"
#include "sim/simulated_station.h"

class VirtualClock : public Clock {
 public:
  explicit VirtualClock(int64_t start_ms) : now_(start_ms) {}
  int64_t now_ms() override { return now_; }
  void sleep_ms(unsigned ms) override { now_ += ms; }
  void advance_ms(int64_t ms) { now_ += ms; }
  // The station's view of this clock.
  SimTime sim_time() {
    return SimTime{[this] { return now_; }, [this](int64_t ms) { now_ += ms; }};
  }

 private:
  int64_t now_;
};
