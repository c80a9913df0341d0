#pragma once
// For tests: a simulated station on a virtual clock, attached to the in-process hidapi stand-in
// and opened through the real station link for the lifetime of the object.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "sim/simulated_station.h"
#include "sim/virtual_clock.h"
#include "station/station_link.h"

class AttachedStation {
 public:
  static constexpr int64_t START_MS = 1'700'000'000'000;

  explicit AttachedStation(std::vector<uint8_t> image, int64_t start_ms = START_MS)
      : clock_(start_ms), station_(std::move(image), clock_.sim_time()) {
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
  VirtualClock& clock() { return clock_; }

  // The address of every read command so far, in order.
  std::vector<int> addresses_read() const {
    std::vector<int> addresses;
    for (const auto& command : station_.commands()) addresses.push_back((command[2] << 8) | command[3]);
    return addresses;
  }

 private:
  VirtualClock clock_;
  SimulatedStation station_;
};
