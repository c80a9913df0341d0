#pragma once
// What a run has learned of the console's own rhythm, and where it puts the console's busy moments.
// The console completes a record (the log write) on its minute steps, moves its live pointer a
// pointer delay later, and receives its outdoor sensors every 48 s; an exchange close to any of
// them risks locking its USB side up. Plain fields, every time on the computer's clock in unix ms,
// each with when it was measured and how well, so a later run can be handed what an earlier one learned.

#include <cstdint>
#include <optional>

constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t SENSOR_PERIOD_MS = 48'000;
// Keep this far from every busy moment: 3 s either side of a sensor receive, and from 3 s before a
// log write to 3 s after the pointer move that follows it.
constexpr int64_t BUSY_MARGIN_MS = 3'000;
// The latest a console moves its pointer after the log write; assumed until a run sees it.
constexpr int64_t POINTER_DELAY_LIMIT_MS = 30'000;
constexpr int64_t POINTER_DELAY_ASSUMED_MS = POINTER_DELAY_LIMIT_MS;
// How fast an estimate loses its edge as the console's clock drifts from the computer's, until
// the drift itself is measured: a console's crystal, in parts per million.
constexpr double DRIFT_ALLOWANCE_PPM = 50;

struct ConsoleRhythm {
  // A minute step that was a log write: at minute_step_ms the live slot live_slot reached count
  // live_count, the interval, and was complete. Log writes follow every interval minutes.
  bool minute_known = false;
  int64_t minute_step_ms = 0;
  int64_t minute_uncertainty_ms = 0;  // the step lies within this either side
  int64_t minute_measured_ms = 0;     // when it was seen
  uint16_t live_slot = 0;
  uint8_t live_count = 0;
  uint8_t interval_minutes = 0;

  // One sensor receive; the others follow every SENSOR_PERIOD_MS.
  bool sensor_known = false;
  int64_t sensor_receive_ms = 0;
  int64_t sensor_uncertainty_ms = 0;
  int64_t sensor_measured_ms = 0;
  // The same receive kept on the minute step's time line: one crystal drives both, so each new
  // measure of the minute step moves this one with it, and its edge stays sensor_tie_ms plus the
  // minute step's for weeks instead of growing at the drift allowed. A receive near the step last
  // measured; the predictions take whichever of the two is sharper.
  bool sensor_tied = false;
  int64_t sensor_tied_receive_ms = 0;
  int64_t sensor_tie_ms = 0;

  // From the log write to the pointer move, as far as a run has seen it; until it has, at most
  // POINTER_DELAY_ASSUMED_MS.
  bool pointer_measured = false;
  int64_t pointer_delay_min_ms = 0;
  int64_t pointer_delay_max_ms = POINTER_DELAY_ASSUMED_MS;
  int64_t pointer_measured_ms = 0;

  // The console's clock against the computer's (positive: it runs fast), which every prediction
  // counts its minutes and receives at, and how far off that may be.
  double drift_ppm = 0;
  double drift_ppm_allowed = DRIFT_ALLOWANCE_PPM;
  // When a run measured drift_ppm from minute steps hours apart (0: carried or assumed).
  int64_t drift_measured_ms = 0;
};

// A moment seen only as lying after one read began and by the time another ended: the middle of
// the two, give or take half the gap.
struct Estimate {
  int64_t at_ms;
  int64_t uncertainty_ms;
};
Estimate estimate_between(int64_t after_ms, int64_t by_ms);
// The minute step seen between a read that began at after_ms and one that ended at by_ms, with the
// live slot and count the second showed: what every watch of the step writes into the rhythm.
void rhythm_take_minute_step(ConsoleRhythm& rhythm, int64_t after_ms, int64_t by_ms, uint16_t live, uint8_t count);
// The same for a step placed as step, seen by measured_ms: the tied receive moves with the time line.
void rhythm_take_minute_step(ConsoleRhythm& rhythm, Estimate step, int64_t measured_ms, uint16_t live, uint8_t count);
// A sensor receive measured, seen by measured_ms.
void rhythm_take_receive(ConsoleRhythm& rhythm, Estimate receive, int64_t measured_ms);

// Uncertainty of an estimate measured at measured_ms, at_ms later: as measured, plus the drift allowed.
int64_t rhythm_uncertainty(const ConsoleRhythm& rhythm, int64_t uncertainty_ms, int64_t measured_ms,
                           int64_t at_ms);
// That of the minute step and of the sensor receive, at at_ms (of the sharper of its two lines).
int64_t rhythm_minute_uncertainty(const ConsoleRhythm& rhythm, int64_t at_ms);
int64_t rhythm_sensor_uncertainty(const ConsoleRhythm& rhythm, int64_t at_ms);
// A minute and a sensor period of the console's clock, on the computer's.
double rhythm_minute_ms(const ConsoleRhythm& rhythm);
double rhythm_sensor_period_ms(const ConsoleRhythm& rhythm);
// From one log write to the next.
int64_t rhythm_log_period_ms(const ConsoleRhythm& rhythm);

// The log write at or before at_ms, and the slot it completed; nothing when the minute step is
// unknown or the interval 0 (a console that never completes).
struct LogWrite {
  int64_t at_ms;
  uint16_t completed;
};
std::optional<LogWrite> rhythm_log_write_before(const ConsoleRhythm& rhythm, int64_t at_ms);
// The sensor receive nearest at_ms; nothing while its phase is unknown.
std::optional<int64_t> rhythm_nearest_receive(const ConsoleRhythm& rhythm, int64_t at_ms);

// When an exchange starting at at_ms is inside a busy window widened by the predictions'
// uncertainty and, at its start only, by guard_ms: the end of that window (the first moment after it that may itself be
// inside the next one). Nothing when at_ms is free, and always nothing before the minute step is known.
std::optional<int64_t> rhythm_busy_until(const ConsoleRhythm& rhythm, int64_t at_ms, int64_t guard_ms);
// The first moment at or after at_ms outside every widened busy window.
int64_t rhythm_next_free(const ConsoleRhythm& rhythm, int64_t at_ms, int64_t guard_ms);

// The slot that is live at at_ms, when the prediction says so for sure (away from a pointer move).
std::optional<uint16_t> rhythm_live_slot(const ConsoleRhythm& rhythm, int64_t at_ms);
