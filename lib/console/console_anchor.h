#pragma once
// Keeps a long run's rhythm anchored to the console's own clock: the minute step is checked again
// now and then by a read or a few at its predicted moment, each halving what is not known of it,
// and the console's rate is measured from steps hours apart, so the predictions (the busy windows,
// the completions the daemon stamps its records with) follow a drifting console for weeks. A step of
// the computer's calendar clock is noticed against the time since boot and carried into the rhythm.

#include <cstdint>
#include <optional>

#include "console/console_timing.h"
#include "platform/clock_reading.h"

// In its first hour a run checks the minute step this often, to sharpen what the synchronisation
// gave; later only as the prediction would blur past ANCHOR_UNCERTAINTY_LIMIT_MS at the drift
// allowed (a second is the most the stamps and windows are built for), and at least twice a day.
// On a one-minute console every minute step is a log write, so each check's read lies in its busy
// window: the fewer the better.
constexpr int64_t ANCHOR_LEARNING_MS = 3'600'000;
constexpr int64_t ANCHOR_LEARNING_EVERY_MS = 10 * 60'000;
// On a one-minute console, at most two an hour from the start too.
constexpr int64_t ANCHOR_LOG_WRITE_LEARNING_EVERY_MS = 30 * 60'000;
constexpr int64_t ANCHOR_EVERY_MS = 12 * 3'600'000;
constexpr int64_t ANCHOR_UNCERTAINTY_LIMIT_MS = 500;
// Reads a check makes at a log write (one stable read: two exchanges, three when they straddle
// the step), and at a plain minute step, where nothing is busy.
constexpr int ANCHOR_LOG_WRITE_READS = 1;
constexpr int ANCHOR_PLAIN_READS = 8;
// A drift measured no sharper than this still allows for this much.
constexpr double ANCHOR_DRIFT_FLOOR_PPM = 1;

class ConsoleAnchor {
 public:
  // From now on; the timing's rhythm is the one it keeps.
  explicit ConsoleAnchor(ConsoleTiming& timing);

  ConsoleTiming& timing() { return timing_; }
  const ConsoleTiming& timing() const { return timing_; }

  // When a check is due and a minute step clear of the sensor receive comes early enough, reads the
  // console at it, finished by until_ms. True when the minute step was measured.
  bool keep_anchored(int64_t until_ms);
  // Moves the rhythm with any step of the computer's calendar clock since it was last moved (the
  // console's moments did not move, only the clock they are read on), however small, so the checks'
  // predictions and the drift's baseline stay on the clock as it is set. The steps carried since
  // the last one said, in ms, once they add up to more than CLOCK_STEP_TOLERANCE_MS (said on the
  // message stream); else 0.
  int64_t notice_clock_step();

  // When the console completed slot, on the log write of it nearest near_ms, as predicted; nothing
  // while the minute step is unknown or too vague to date a record by.
  std::optional<int64_t> completion_ms(uint16_t slot, int64_t near_ms) const;

  // Exchanges this run made inside a log write's window to measure the minute step.
  long log_window_reads() const { return log_window_reads_; }

 private:
  struct Step {
    int64_t at_ms;
    uint16_t slot;       // the slot whose count steps
    uint8_t before, after;
    bool log_write;
  };
  std::optional<Step> next_step(int64_t from_ms, int64_t until_ms) const;
  bool due(int64_t now_ms) const;
  void measured(int64_t low_ms, int64_t high_ms, const Step& step);
  void measure_drift(int64_t step_ms, int64_t uncertainty_ms);
  // Moves the rhythm by step_ms, onto the clock as now reads it.
  void carry(int64_t step_ms, const ClockReading& now);

  ConsoleTiming& timing_;
  int64_t started_ms_;
  int64_t last_check_ms_ = 0;
  ClockReading last_reading_;
  int64_t unsaid_step_ms_ = 0;
  // The sharpest early step, which the drift is measured against.
  bool baseline_known_ = false;
  int64_t baseline_ms_ = 0;
  int64_t baseline_uncertainty_ms_ = 0;
  long log_window_reads_ = 0;
};
