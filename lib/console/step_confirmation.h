#pragma once
// The check of a remembered minute step that costs no wait: reads of the live record placed a
// quarter second apart around one predicted minute step, between the exchanges of a download that
// goes on meanwhile. It sits in front of the console's exchange gate for its lifetime, so the
// download's own exchanges are what give it its moments; after the download it finishes the watch
// itself when the step is still to come.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "console/console_timing.h"
#include "station/station_link.h"

class StepConfirmation : public StationExchangeGate {
 public:
  enum class Outcome {
    pending,    // the step is still to come
    confirmed,  // it stepped where predicted: timing's rhythm holds the step measured afresh
    refuted,    // it did not: reason() says how
    missed,     // step after step, the polls came too late to tell; the memory is not at fault
  };

  // Chooses the step: the first a little ahead that is not a log write, clear of the sensor's window.
  // on_refuted is called once, at the poll that refutes the memory, so the rest of the download
  // need not keep to windows the memory put wrong.
  StepConfirmation(ConsoleTiming& timing, uint8_t interval, std::function<void()> on_refuted);
  StepConfirmation(const StepConfirmation&) = delete;
  StepConfirmation& operator=(const StepConfirmation&) = delete;

  void before_exchange() override;
  // Waits for the step and polls it as the download would have; the outcome, never pending.
  Outcome finish();

  Outcome outcome() const { return outcome_; }
  const std::string& reason() const { return reason_; }
  // The polls made, for the figures.
  long polls() const { return polls_; }

 private:
  void choose_step();
  void refute(std::string reason);
  void poll_if_due();
  void poll();
  // Whether a poll starting now comes too late to place the chosen step; the next is chosen then.
  bool late(int64_t start);

  ConsoleTiming& timing_;
  uint8_t interval_;
  std::function<void()> on_refuted_;
  int chosen_ = 0;
  uint16_t slot_ = 0;
  int before_ = 0, after_ = 0;
  int64_t step_ms_ = 0, reach_ms_ = 0;
  int64_t next_poll_ms_ = 0;
  std::optional<int64_t> before_seen_ms_;
  Outcome outcome_ = Outcome::pending;
  std::string reason_;
  long polls_ = 0;
  bool polling_ = false;
  // Last, so the console's own gate is back before anything else goes.
  StationExchangeGateScope gate_scope_;
};
