#pragma once
// What really happened on the simulated station, from its log (QM4270_SIM_LOG) and its image, and a
// check of the records a program stored against it: each record once, none skipped, each time
// stamp near the moment the station completed the record.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// An exchange that started inside a busy window ("busy" line).
struct BusyLine {
  int64_t start_ms = 0;
  bool sensor = false;     // a sensor receive's window ("sensor"), else a log write's ("log")
  int64_t offset_ms = 0;   // start minus the sensor receive, or minus the log write
};

// One process's life with the station: the lines from its "started" line on.
struct StationRun {
  int64_t started_ms = 0;
  int64_t previous_completion_ms = 0;  // of the record before the live one, at start
  std::vector<std::pair<int, int64_t>> completions;  // the log writes
  int64_t stopped_ms = -1;  // -1: the process did not reach its exit
  std::vector<std::pair<int, int64_t>> moves;        // the slot that became live, when
  std::vector<std::pair<int64_t, bool>> receives;    // sensor receives, and whether they changed the readings
  std::vector<BusyLine> busy;                        // one a window an exchange started in
  long exchanges = -1;                               // at exit: read commands received
  long busy_exchanges = -1;                          // at exit: exchanges in a window, each once
  int64_t sensor_phase_ms = -1;                      // at exit: a sensor receive's moment
  int64_t locked_ms = -1;                            // when the console locked up
};
std::vector<StationRun> station_runs(const std::string& log);

// The busy lines of exchanges that started at or after from_ms, in every run.
std::vector<BusyLine> busy_since(const std::vector<StationRun>& runs, int64_t from_ms);

// The settings that carry a station saved at the end of run (QM4270_SIM_SAVE) on in a new process
// at speedup, as if nothing had happened in between: the new process's clock starts at the stop
// time, the station's time line is anchored at its last completion, its sensor receives keep
// their phase, and a console that locked up stays locked.
std::map<std::string, std::string> continued_station(const StationRun& run, int speedup);

struct Completion {
  int record_number;
  int64_t completed_ms;
};
// The records an image holds completed, each with its true completion time, given when the record
// before the live one was completed: the slots a download of everything takes (a full ring leaves
// out the slot after the live one, which the station may be overwriting), oldest first.
std::vector<Completion> image_completions(const std::vector<uint8_t>& image, int64_t previous_completion_ms);
// Every completion of every run, in order.
std::vector<Completion> logged_completions(const std::vector<StationRun>& runs);
// Of a full ring's records at the start of run (image_completions), those the station still held
// safe to read at at_ms: not yet overwritten by the live slot, nor the slot right after it, which
// the station may be overwriting. What a first download started then can owe.
std::vector<Completion> still_held(const std::vector<Completion>& image, const StationRun& run, int64_t at_ms);

struct StoredSample {
  int record_number;
  int64_t time_stamp;  // seconds
  bool last_in_batch;
};

struct TruthCheck {
  size_t stored = 0;
  size_t matched = 0;     // stored records that are a true completion, each counted once
  size_t duplicates = 0;  // stored records of a completion stored already
  size_t strangers = 0;   // stored records that match no completion within the tolerance
  size_t skipped = 0;     // completions before the cut-off that were not stored
  int64_t worst_error_ms = 0;  // the largest |time stamp - completion| of the matched records
  double mean_error_ms = 0;    // signed: time stamp minus completion
  std::string problems;        // the first few faults found, one a line
  bool clean() const { return duplicates == 0 && strangers == 0 && skipped == 0; }
};
// Matches each stored record to the completion of its slot nearest its time stamp, within
// tolerance_ms; completions at or after must_store_before_ms may be missing.
TruthCheck check_against_truth(const std::vector<StoredSample>& stored, const std::vector<Completion>& truth,
                               int64_t must_store_before_ms, int64_t tolerance_ms);
