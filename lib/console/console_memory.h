#pragma once
// The console's rhythm remembered from one run to the next (one memory per machine and user, in
// the state directory), and how much of it a later run may still believe: the computer's clocks
// must have only run on since, and the prediction must still be sharp enough, the console's
// drift allowed for.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "console/console_rhythm.h"
#include "platform/clock_reading.h"
#include "platform/state_record.h"

// Until the drift is measured, a console's clock may run this far off the computer's.
constexpr double DRIFT_LIMIT_PPM = 50;
// The drift is measured from two watched minute steps at least this far apart.
constexpr int64_t DRIFT_BASELINE_MIN_MS = 2 * 3'600'000;
// The prediction is believed for a synchronisation in one read while it is this sharp, and the
// minute step is watched again this often anyway.
constexpr int64_t ONE_READ_UNCERTAINTY_MS = 1'000;
constexpr int64_t REMEASURE_EVERY_MS = 6 * 3'600'000;
// A prediction vaguer than this is not worth a watch around it: the synchronisation starts afresh.
constexpr int64_t REMEASURE_UNCERTAINTY_MS = 15'000;
// The calendar clock and the time since boot may part by this much without a step.
constexpr int64_t CLOCK_STEP_TOLERANCE_MS = 1'000;
// Two readings of the clocks part by this much from the reading alone: less is no step to carry.
constexpr int64_t CLOCK_READING_JITTER_MS = 5;

struct ConsoleMemory {
  ConsoleRhythm rhythm;   // its minute step and sensor receive as measured, or carried on by a later run
  // The computer's clocks when a run last watched the minute step: a later run measures a step of
  // the clock against that, so steps too small to tell one at a time cannot add up over runs.
  ClockReading clock;
  int64_t watched_ms = 0; // when a run last watched the minute step
  // A watched minute step of the same console, hours back: what the drift is measured against.
  bool baseline_known = false;
  int64_t baseline_step_ms = 0;
  int64_t baseline_uncertainty_ms = 0;
  // The console's clock against the computer's (positive: it runs fast), once measured.
  bool drift_known = false;
  double drift_ppm = 0;
  double drift_uncertainty_ppm = 0;
  int64_t drift_measured_ms = 0;
};

StateRecord console_memory_record(const ConsoleMemory& memory);
// False, with the reason, when a field is missing, not a number or out of its range.
bool console_memory_from_record(StateRecord& record, ConsoleMemory& memory, std::string& reason);

// The memory of this machine and user: nothing when there is none (silently) or when it cannot
// be believed (unreadable, damaged, foreign: one line on errors saying so).
std::optional<ConsoleMemory> console_memory_load(FILE* errors);
// Keeps memory for the next run; false, with one line on errors, when it cannot be written.
bool console_memory_save(const ConsoleMemory& memory, FILE* errors);

enum class MemoryFit {
  one_read,   // sharp enough: one read of the live record, then one minute step watched where predicted
  remeasure,  // the minute step is watched around its prediction
  discard,    // nothing of it holds: the synchronisation starts afresh
};
struct MemoryVerdict {
  MemoryFit fit = MemoryFit::discard;
  ConsoleRhythm rhythm;  // carried on to now (one_read and remeasure)
  std::string reason;    // why it is discarded, as a phrase
};
// What the memory is still worth now, the computer's clocks read as now.
MemoryVerdict console_memory_check(const ConsoleMemory& memory, const ClockReading& now);

// The rhythm carried on to at_ms: its minute step and sensor receive moved to the last ones
// before at_ms at the console's rate, the slot and count with them; the drift allowed is the
// measured one's uncertainty, else DRIFT_LIMIT_PPM.
ConsoleRhythm console_rhythm_carried(const ConsoleMemory& memory, int64_t at_ms);

// A run watched the minute step (rhythm's), the computer's clocks read as clock: the memory takes
// both, and the drift once the baseline is hours back. The baseline is kept while it is the longer
// and the sharper one.
void console_memory_watched(ConsoleMemory& memory, const ConsoleRhythm& rhythm, const ClockReading& clock);

// A run measured the drift itself (rhythm.drift_measured_ms): the memory keeps it when it is the
// sharper measurement.
void console_memory_take_drift(ConsoleMemory& memory, const ConsoleRhythm& rhythm);
