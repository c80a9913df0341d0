#pragma once
// For unit tests: a simulated station on a virtual clock, attached to the in-process hidapi
// stand-in and opened through the real USB station link for the lifetime of the object. The
// clock is installed as the platform clock, so the code under test and the station share one
// time line.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "sim/hidapi_inprocess.h"
#include "sim/simulated_station.h"
#include "sim/virtual_clock.h"
#include "station/station_link.h"

// The virtual clock, with a log of the sleeps the code under test asked for.
class TestClock : public VirtualClock {
 public:
  using VirtualClock::VirtualClock;
  void sleep_ms(unsigned ms) override {
    sleeps.push_back(ms);
    VirtualClock::sleep_ms(ms);
    if (after_sleep) after_sleep(ms);
  }

  std::vector<unsigned> sleeps;
  // Called after each sleep; a test can stretch one, as a stalled process would see it.
  std::function<void(unsigned)> after_sleep;
};

class AttachedStation {
 public:
  static constexpr int64_t START_MS = 1'700'000'000'000;

  // seconds_into_minute: how far into the live record's current minute the station starts.
  // on_true_time: the station keeps to the time that passes, unmoved when a test steps the
  // computer's calendar clock (else it follows the calendar clock).
  explicit AttachedStation(std::vector<uint8_t> image, int64_t start_ms = START_MS, double seconds_into_minute = 0,
                           bool on_true_time = false)
      : clock_(start_ms),
        station_(std::move(image),
                 SimTime{[this, on_true_time] { return on_true_time ? clock_.true_ms() : clock_.now_ms(); },
                         [this](int64_t ms) { pass(ms); }},
                 seconds_into_minute) {
    platform_set_clock(&clock_);
    sim_attach(&station_);
    station_open();
  }
  ~AttachedStation() {
    station_close();
    sim_attach(nullptr);
    platform_set_clock(nullptr);
  }
  AttachedStation(const AttachedStation&) = delete;
  AttachedStation& operator=(const AttachedStation&) = delete;

  SimulatedStation& station() { return station_; }
  TestClock& clock() { return clock_; }

  // The address of every read command so far, in order.
  std::vector<int> addresses_read() const {
    std::vector<int> addresses;
    for (const auto& command : station_.commands()) addresses.push_back((command[2] << 8) | command[3]);
    return addresses;
  }

  // Called whenever the station itself lets time pass (report latency, a read waiting out its
  // time-out), after the clock has moved.
  std::function<void(int64_t)> on_station_time;

 private:
  void pass(int64_t ms) {
    clock_.advance_ms(ms);
    if (on_station_time) on_station_time(ms);
  }

  TestClock clock_;
  SimulatedStation station_;
};
