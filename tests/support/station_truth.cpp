/*
 * Turns the simulator's text log into runs, works out from a log or a memory image when each ring
 * slot was completed, and scores stored records against that list. station_runs() feeds most of
 * the rest: its runs give the completions, the busy lines, the moves that still_held() replays and
 * the settings continued_station() builds. image_completions() covers records older than the log
 * and needs the completion time that a run reports at its start. Both sources yield Completion
 * lists, which check_against_truth() takes as its truth. No state is kept between calls.
 */
#include "station_truth.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "memory_view.h"

namespace {

// Slot numbers run from 0 to 4079 and wrap; at 16 bytes a slot from 0x100 on, the ring ends at
// 0x10000.
constexpr int SLOTS = 4080;
constexpr int64_t MINUTE_MS = 60'000;
constexpr size_t PROBLEMS_SHOWN = 8;

// counter must be one of check's own three fault counters: their sum, read before the increment,
// decides whether the text is still kept. After eight texts faults are only counted.
void note(TruthCheck& check, size_t& counter, const std::string& text) {
  if (check.duplicates + check.strangers + check.skipped < PROBLEMS_SHOWN) check.problems += text + "\n";
  ++counter;
}

}  // namespace

// Each "started" line opens a new run, and every later line belongs to the newest one, so the
// order of the log matters. Unknown words and lines whose numbers do not parse are passed over,
// which leaves the field's default standing.
std::vector<StationRun> station_runs(const std::string& log) {
  std::vector<StationRun> runs;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    long long a = 0, b = 0;
    std::string text;
    if (word == "started" && words >> a >> b) {
      runs.emplace_back();
      runs.back().started_ms = a;
      runs.back().previous_completion_ms = b;
    } else if (runs.empty()) {
      // Nothing can be filed before the first "started" line; this also keeps runs.back() below
      // from being called on an empty vector.
      continue;
    } else if (word == "completed" && words >> a >> b) {
      runs.back().completions.emplace_back(static_cast<int>(a), b);
    } else if (word == "stopped" && words >> a) {
      runs.back().stopped_ms = a;
    } else if (word == "moved" && words >> a >> b) {
      runs.back().moves.emplace_back(static_cast<int>(a), b);
    } else if (word == "received" && words >> a >> text) {
      runs.back().receives.emplace_back(a, text == "changed");
    } else if (word == "busy" && words >> a >> text >> b) {
      runs.back().busy.push_back(BusyLine{a, text == "sensor", b});
    } else if (word == "exchanges" && words >> a) {
      runs.back().exchanges = static_cast<long>(a);
    } else if (word == "busy-exchanges" && words >> a) {
      runs.back().busy_exchanges = static_cast<long>(a);
    } else if (word == "sensor" && words >> a) {
      runs.back().sensor_phase_ms = a;
    } else if (word == "locked" && words >> a) {
      runs.back().locked_ms = a;
    }
  }
  return runs;
}

std::map<std::string, std::string> continued_station(const StationRun& run, int speedup) {
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A run that completed nothing hands on the anchor it was itself started with.
  const int64_t anchor = run.completions.empty() ? run.previous_completion_ms : run.completions.back().second;
  char offset[64];
  // The offset is signed seconds relative to the present: a run that stopped 5000 ms ago, at
  // speedup 60, gives "-5.000 x60". The run must therefore have a stop time.
  snprintf(offset, sizeof offset, "%+.3f x%d", static_cast<double>(run.stopped_ms - now_ms) / 1000.0, speedup);
  std::map<std::string, std::string> env = {{"FAKETIME", offset},
                                            {"QM4270_SIM_PREVIOUS_COMPLETION_MS", std::to_string(anchor)}};
  if (run.sensor_phase_ms >= 0) env["QM4270_SIM_SENSOR_MS"] = std::to_string(run.sensor_phase_ms);
  if (run.locked_ms >= 0) env.emplace("QM4270_SIM_LOCKED", std::to_string(1));
  return env;
}

std::vector<BusyLine> busy_since(const std::vector<StationRun>& runs, int64_t from_ms) {
  std::vector<BusyLine> found;
  for (const StationRun& run : runs) {
    for (const BusyLine& line : run.busy) {
      if (line.start_ms >= from_ms) found.push_back(line);
    }
  }
  return found;
}

// Walks backwards from the live slot, filling the result from its end so that it comes out oldest
// first. With the pointer at 0x130 the live slot is 3, and slots 2, 1 and 0 are dated in that
// order.
std::vector<Completion> image_completions(const std::vector<uint8_t>& image, int64_t previous_completion_ms) {
  const int count = memory_u16(image, 27);
  const int live = (memory_u16(image, 30) - 0x100) / 16;
  const bool full = count >= SLOTS;
  // Before the ring is full the written slots are 0 up to the live one.
  const int completed = full ? SLOTS - 2 : live;
  std::vector<Completion> found(static_cast<size_t>(completed));
  int64_t when = previous_completion_ms;
  int slot = live;
  for (int i = completed - 1; i >= 0; --i) {
    const int later = slot;
    slot = (slot + SLOTS - 1) % SLOTS;
    // A record's interval byte holds the minutes since the record before it, so the step back uses
    // the later slot's byte. The newest record needs no step, as previous_completion_ms is already
    // its time.
    if (i < completed - 1) when -= MINUTE_MS * image[ring_slot_address(later)];
    found[static_cast<size_t>(i)] = Completion{slot, when};
  }
  return found;
}

// A slot number appears more than once here when the ring has gone round.
std::vector<Completion> logged_completions(const std::vector<StationRun>& runs) {
  std::vector<Completion> all;
  for (const StationRun& run : runs) {
    for (const auto& [record, ms] : run.completions) all.push_back(Completion{record, ms});
  }
  return all;
}

std::vector<Completion> still_held(const std::vector<Completion>& image, const StationRun& run, int64_t at_ms) {
  std::vector<bool> gone(SLOTS, false);
  int live = -1;
  for (const auto& [slot, ms] : run.moves) {
    // Relies on the moves being in time order, as the log lists them.
    if (ms > at_ms) break;
    gone[static_cast<size_t>(slot)] = true;
    live = slot;
  }
  // After moves to slots 10 and 11, slots 10, 11 and 12 are gone. Without any move the image's
  // list is returned whole, since it already omits the slot after the live one.
  if (live >= 0) gone[static_cast<size_t>((live + 1) % SLOTS)] = true;
  std::vector<Completion> held;
  for (const Completion& c : image) {
    if (!gone[static_cast<size_t>(c.record_number)]) held.push_back(c);
  }
  return held;
}

TruthCheck check_against_truth(const std::vector<StoredSample>& stored, const std::vector<Completion>& truth,
                               int64_t must_store_before_ms, int64_t tolerance_ms) {
  TruthCheck check;
  check.stored = stored.size();
  // One slot can have several completions, a full turn of the ring apart, so each slot number maps
  // to all its indexes in truth.
  std::multimap<int, size_t> by_slot;
  for (size_t i = 0; i < truth.size(); ++i) by_slot.emplace(truth[i].record_number, i);
  std::vector<int> times_stored(truth.size(), 0);
  double error_sum = 0;
  for (const StoredSample& s : stored) {
    const int64_t stamp_ms = s.time_stamp * 1000;
    // truth.size() stands for "no completion found", as it is no valid index.
    size_t best = truth.size();
    int64_t best_error = 0;
    auto [from, to] = by_slot.equal_range(s.record_number);
    for (auto it = from; it != to; ++it) {
      const int64_t error = stamp_ms - truth[it->second].completed_ms;
      // Sizes are compared without sign, but the signed error is kept for the mean; on a tie the
      // earlier entry in truth stays.
      if (best == truth.size() || std::llabs(error) < std::llabs(best_error)) {
        best = it->second;
        best_error = error;
      }
    }
    char text[200];
    if (best == truth.size()) {
      snprintf(text, sizeof text, "record %d stamped %" PRId64 " s: the station never completed that slot",
               s.record_number, s.time_stamp);
      note(check, check.strangers, text);
      continue;
    }
    // A record too far off does not mark its completion as stored, so the same mistake can count
    // once as a stranger and again as a skipped completion.
    if (std::llabs(best_error) > tolerance_ms) {
      snprintf(text, sizeof text,
               "record %d stamped %" PRId64 " s: %+" PRId64 " ms off its nearest completion (%" PRId64 " ms)",
               s.record_number, s.time_stamp, best_error, truth[best].completed_ms);
      note(check, check.strangers, text);
      continue;
    }
    // The first record to reach a completion is the match; later ones are duplicates and stay out
    // of the error figures.
    if (times_stored[best]++ > 0) {
      snprintf(text, sizeof text, "record %d completed %" PRId64 " ms stored again", s.record_number,
               truth[best].completed_ms);
      note(check, check.duplicates, text);
      continue;
    }
    ++check.matched;
    error_sum += static_cast<double>(best_error);
    if (std::llabs(best_error) > check.worst_error_ms) check.worst_error_ms = std::llabs(best_error);
  }
  // Errors of -400 and +200 ms give a mean of -100 and a worst error of 400.
  if (check.matched > 0) check.mean_error_ms = error_sum / static_cast<double>(check.matched);
  for (size_t i = 0; i < truth.size(); ++i) {
    // Only now are all stored records seen, so a count of zero really means missing.
    if (times_stored[i] == 0 && truth[i].completed_ms < must_store_before_ms) {
      char text[120];
      snprintf(text, sizeof text, "record %d completed %" PRId64 " ms not stored", truth[i].record_number,
               truth[i].completed_ms);
      note(check, check.skipped, text);
    }
  }
  return check;
}
