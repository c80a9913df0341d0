/*
 * Turns a ConsoleMemory into a checked text record in the state file and back, and works out what
 * the remembered timing is still worth to a later run. Loading parses and range-checks the fields,
 * the check then compares the clocks, and only when these agree carries the rhythm forward to now
 * and grades it by its uncertainty. After a watch, the update functions move the memory's clock
 * and baseline on and keep the sharper drift, ready for the next save. The moments are calendar
 * milliseconds and mean something only beside the clock reading stored with them.
 */
#include "console/console_memory.h"

#include <algorithm>
#include <cmath>

#include "model/history_ring.h"
#include "platform/state_file.h"

namespace {

// The boot id, when the clock had none: a value must not be empty.
constexpr char NO_BOOT_ID[] = "unknown";

// Above 1 when the console runs fast. Callers divide a period by it: at +30 ppm a console minute
// lasts 60,000 / 1.00003, about 59,998.2 ms of the computer's clock.
double console_rate(const ConsoleMemory& memory) { return 1.0 + (memory.drift_known ? memory.drift_ppm : 0) * 1e-6; }

// The whole periods from from_ms to at_ms, and from_ms moved on by them.
int64_t carried(int64_t& from_ms, int64_t at_ms, double period_ms) {
  // A moment still ahead of at_ms stays where it is; nothing is carried backwards.
  if (at_ms <= from_ms) return 0;
  // From 0 to 150,000 at a period of 60,000, k is 2 and from_ms becomes 120,000. Rounding once
  // over the whole product keeps a fractional period from adding up an error per period.
  const auto k = static_cast<int64_t>(std::floor(static_cast<double>(at_ms - from_ms) / period_ms));
  from_ms += std::llround(static_cast<double>(k) * period_ms);
  return k;
}

// A field out of its range is as damaged as one that is missing.
bool in_range(StateRecord& record, const char* key, int64_t& value, int64_t low, int64_t high, std::string& reason) {
  // Returns with reason untouched, which is how the caller tells a field that could not be read
  // from one out of its range.
  if (!record.get_int(key, value)) return false;
  if (value >= low && value <= high) return true;
  reason = std::string(key) + " is out of its range";
  return false;
}

// A NaN fails both comparisons, so it is refused like a value out of range.
bool in_range(StateRecord& record, const char* key, double& value, double low, double high, std::string& reason) {
  if (!record.get_double(key, value)) return false;
  if (value >= low && value <= high) return true;
  reason = std::string(key) + " is out of its range";
  return false;
}

// Every moment and span is checked against these before any arithmetic: a hand-edited memory
// with a checksum to match must not overflow the sums and products the predictions make.
constexpr int64_t MS_LIMIT = 253'402'300'800'000;  // the year 10000
// Serves for spans such as uncertainties as well as for moments; zero passes, a negative value
// does not.
bool moment(StateRecord& record, const char* key, int64_t& value, std::string& reason) {
  return in_range(record, key, value, 0, MS_LIMIT, reason);
}
// A delay measured at the limit comes out above it by the reads' time and the log write's uncertainty.
constexpr int64_t POINTER_DELAY_KEPT_LIMIT_MS = 2 * POINTER_DELAY_LIMIT_MS;
// A measured drift lies well inside this; beyond it the console's rate could reach zero.
constexpr double DRIFT_PPM_LIMIT = 10'000;
// A million ppm is an uncertainty as long as the time the drift was measured over.
constexpr double DRIFT_UNCERTAINTY_PPM_LIMIT = 1'000'000;

}  // namespace

// minute_known and the rhythm's own drift fields are not written: the reader takes the minute step
// as known, and the drift goes out from the memory's fields instead.
StateRecord console_memory_record(const ConsoleMemory& memory) {
  const ConsoleRhythm& r = memory.rhythm;
  StateRecord record;
  record.set_int("minute_step_ms", r.minute_step_ms);
  record.set_int("minute_uncertainty_ms", r.minute_uncertainty_ms);
  record.set_int("minute_measured_ms", r.minute_measured_ms);
  record.set_int("live_slot", r.live_slot);
  record.set_int("live_count", r.live_count);
  record.set_int("interval_minutes", r.interval_minutes);
  record.set_int("sensor_known", r.sensor_known ? 1 : 0);
  record.set_int("sensor_receive_ms", r.sensor_receive_ms);
  record.set_int("sensor_uncertainty_ms", r.sensor_uncertainty_ms);
  record.set_int("sensor_measured_ms", r.sensor_measured_ms);
  // Absent when the receive is not tied to the minute step, as in a memory kept before it could be.
  if (r.sensor_known && r.sensor_tied) {
    // These two are written together, since the reader looks for the first and then requires the
    // second.
    record.set_int("sensor_tied_receive_ms", r.sensor_tied_receive_ms);
    record.set_int("sensor_tie_ms", r.sensor_tie_ms);
  }
  record.set_int("pointer_measured", r.pointer_measured ? 1 : 0);
  record.set_int("pointer_delay_min_ms", r.pointer_delay_min_ms);
  record.set_int("pointer_delay_max_ms", r.pointer_delay_max_ms);
  record.set_int("pointer_measured_ms", r.pointer_measured_ms);
  record.set_int("clock_calendar_ms", memory.clock.calendar_ms);
  record.set_int("clock_boot_ms", memory.clock.boot_ms);
  record.set_string("boot_id", memory.clock.boot_id.empty() ? NO_BOOT_ID : memory.clock.boot_id);
  record.set_int("watched_ms", memory.watched_ms);
  // Optional groups are left out rather than written as zeros; the reader takes their presence as
  // the known flag.
  if (memory.baseline_known) {
    record.set_int("baseline_step_ms", memory.baseline_step_ms);
    record.set_int("baseline_uncertainty_ms", memory.baseline_uncertainty_ms);
  }
  if (memory.drift_known) {
    record.set_double("drift_ppm", memory.drift_ppm);
    record.set_double("drift_uncertainty_ppm", memory.drift_uncertainty_ppm);
    record.set_int("drift_measured_ms", memory.drift_measured_ms);
  }
  return record;
}

// Fills a local copy, so on failure the caller's memory is unchanged. The reason must come in
// empty, or an old text would hide the record's own error.
bool console_memory_from_record(StateRecord& record, ConsoleMemory& memory, std::string& reason) {
  ConsoleMemory m;
  ConsoleRhythm& r = m.rhythm;
  int64_t slot = 0, count = 0, interval = 0, sensor = 0, pointer = 0;
  // The order matters: interval_minutes is read before live_count and the shortest pointer delay
  // before the longest, because each bounds the field after it. An interval of at least 1 also
  // keeps later divisions by it from dividing by zero.
  bool ok = moment(record, "minute_step_ms", r.minute_step_ms, reason) &&
            moment(record, "minute_uncertainty_ms", r.minute_uncertainty_ms, reason) &&
            moment(record, "minute_measured_ms", r.minute_measured_ms, reason) &&
            in_range(record, "live_slot", slot, 0, HISTORY_LAST_RECORD, reason) &&
            in_range(record, "interval_minutes", interval, 1, 255, reason) &&
            in_range(record, "live_count", count, 0, interval, reason) &&
            in_range(record, "sensor_known", sensor, 0, 1, reason) &&
            moment(record, "sensor_receive_ms", r.sensor_receive_ms, reason) &&
            moment(record, "sensor_uncertainty_ms", r.sensor_uncertainty_ms, reason) &&
            moment(record, "sensor_measured_ms", r.sensor_measured_ms, reason) &&
            in_range(record, "pointer_measured", pointer, 0, 1, reason) &&
            in_range(record, "pointer_delay_min_ms", r.pointer_delay_min_ms, 0, POINTER_DELAY_KEPT_LIMIT_MS, reason) &&
            in_range(record, "pointer_delay_max_ms", r.pointer_delay_max_ms, r.pointer_delay_min_ms,
                     POINTER_DELAY_KEPT_LIMIT_MS, reason) &&
            moment(record, "pointer_measured_ms", r.pointer_measured_ms, reason) &&
            moment(record, "clock_calendar_ms", m.clock.calendar_ms, reason) &&
            moment(record, "clock_boot_ms", m.clock.boot_ms, reason) &&
            record.get_string("boot_id", m.clock.boot_id) && moment(record, "watched_ms", m.watched_ms, reason);
  if (!ok) {
    if (reason.empty()) reason = record.error();
    return false;
  }
  r.minute_known = true;
  r.live_slot = static_cast<uint16_t>(slot);
  r.live_count = static_cast<uint8_t>(count);
  r.interval_minutes = static_cast<uint8_t>(interval);
  r.sensor_known = sensor == 1;
  r.pointer_measured = pointer == 1;
  // Undoes the placeholder, so a clock without a boot id compares as it did before saving.
  if (m.clock.boot_id == NO_BOOT_ID) m.clock.boot_id.clear();
  r.sensor_tied = r.sensor_known && record.has("sensor_tied_receive_ms");
  if (r.sensor_tied && !(moment(record, "sensor_tied_receive_ms", r.sensor_tied_receive_ms, reason) &&
                         moment(record, "sensor_tie_ms", r.sensor_tie_ms, reason))) {
    if (reason.empty()) reason = record.error();
    return false;
  }
  m.baseline_known = record.has("baseline_step_ms");
  if (m.baseline_known && !(moment(record, "baseline_step_ms", m.baseline_step_ms, reason) &&
                            moment(record, "baseline_uncertainty_ms", m.baseline_uncertainty_ms, reason))) {
    if (reason.empty()) reason = record.error();
    return false;
  }
  m.drift_known = record.has("drift_ppm");
  if (m.drift_known &&
      !(in_range(record, "drift_ppm", m.drift_ppm, -DRIFT_PPM_LIMIT, DRIFT_PPM_LIMIT, reason) &&
        in_range(record, "drift_uncertainty_ppm", m.drift_uncertainty_ppm, 0, DRIFT_UNCERTAINTY_PPM_LIMIT, reason) &&
        moment(record, "drift_measured_ms", m.drift_measured_ms, reason))) {
    if (reason.empty()) reason = record.error();
    return false;
  }
  // Asked again after the optional groups, before anything reaches the caller.
  if (!record.ok()) {
    reason = record.error();
    return false;
  }
  memory = m;
  return true;
}

// No state directory or no file yet is an ordinary first run and passes silently; anything else
// that prevents use is told on errors, and the run goes on without a memory.
std::optional<ConsoleMemory> console_memory_load(FILE* errors) {
  const StateLocation location = state_location();
  if (location.directory.empty()) return std::nullopt;
  const std::string path = state_path(location, CONSOLE_MEMORY_FILE);
  const StateRead read = state_file_read(path);
  if (read.status == StateReadStatus::missing) return std::nullopt;
  std::string reason = read.reason;
  if (read.status == StateReadStatus::found) {
    StateParse parse = state_text_parse(read.text, CONSOLE_MEMORY, state_owner_here());
    ConsoleMemory memory;
    reason = parse.reason;
    if (parse.status == StateTextStatus::ok && console_memory_from_record(parse.record, memory, reason)) return memory;
  }
  fprintf(errors, "Ignoring the station's remembered timing in %s: %s.\n", path.c_str(), reason.c_str());
  return std::nullopt;
}

bool console_memory_save(const ConsoleMemory& memory, FILE* errors) {
  const StateText text = state_text_format(CONSOLE_MEMORY, state_owner_here(), console_memory_record(memory));
  StateWrite write;
  if (text.ok) {
    write = state_file_write(state_location(), CONSOLE_MEMORY_FILE, text.text);
  } else {
    // Put where a failed write leaves its reason, so the one message below can give either.
    write.reason = text.reason;
  }
  if (!write.ok) fprintf(errors, "Cannot keep the station's timing for the next run: %s.\n", write.reason.c_str());
  return write.ok;
}

// at_ms must be on the same calendar clock as the memory's moments; console_memory_check rules out
// a restart or a step before it calls this.
ConsoleRhythm console_rhythm_carried(const ConsoleMemory& memory, int64_t at_ms) {
  ConsoleRhythm r = memory.rhythm;
  r.drift_ppm_allowed = memory.drift_known ? std::max(memory.drift_uncertainty_ppm, 1.0) : DRIFT_LIMIT_PPM;
  // The run predicts at the measured rate, as it was carried here.
  r.drift_ppm = memory.drift_known ? memory.drift_ppm : 0;
  // Zero marks the drift as not measured by this run, so console_memory_take_drift does not hand a
  // remembered value back as a new one.
  r.drift_measured_ms = 0;
  const double rate = console_rate(memory);
  if (r.minute_known) {
    const int64_t minutes = carried(r.minute_step_ms, at_ms, static_cast<double>(MINUTE_MS) / rate);
    if (minutes > 0 && r.interval_minutes > 0) {
      // With interval 5, count 3 and 9 minutes gone, n is 12: the slot moves on by 11 / 5 = 2 and
      // the count becomes 11 % 5 + 1 = 2. As minutes is above zero, n - 1 cannot be negative even
      // from a count of 0.
      const int64_t n = r.live_count + minutes;
      r.live_slot = history_record_after(r.live_slot, (n - 1) / r.interval_minutes);
      r.live_count = static_cast<uint8_t>((n - 1) % r.interval_minutes + 1);
    }
  }
  // Only the moved moment is wanted here, so the count of periods is dropped.
  if (r.sensor_known) carried(r.sensor_receive_ms, at_ms, static_cast<double>(SENSOR_PERIOD_MS) / rate);
  if (r.sensor_tied) carried(r.sensor_tied_receive_ms, at_ms, static_cast<double>(SENSOR_PERIOD_MS) / rate);
  return r;
}

MemoryVerdict console_memory_check(const ConsoleMemory& memory, const ClockReading& now) {
  MemoryVerdict verdict;
  // Compared first, because the carrying below subtracts old moments from the present one and
  // needs both on one clock.
  const ClockSince since = clock_since(memory.clock, now, CLOCK_STEP_TOLERANCE_MS);
  if (since.change == ClockChange::rebooted) {
    verdict.reason = "the computer was started again since";
    return verdict;
  }
  if (since.change == ClockChange::stepped) {
    char text[80];
    snprintf(text, sizeof text, "the computer's clock was set by %+.1f s since", static_cast<double>(since.step_ms) / 1000);
    verdict.reason = text;
    return verdict;
  }
  verdict.rhythm = console_rhythm_carried(memory, now.calendar_ms);
  const ConsoleRhythm& r = verdict.rhythm;
  const int64_t u = rhythm_minute_uncertainty(r, now.calendar_ms);
  if (!r.minute_known || u > REMEASURE_UNCERTAINTY_MS) {
    verdict.reason = "it is too old to tell the station's minute step";
    return verdict;
  }
  const int64_t since_watch = now.calendar_ms - memory.watched_ms;
  // A watch dated after now does not count as fresh.
  const bool fresh = since_watch >= 0 && since_watch < REMEASURE_EVERY_MS;
  // One read is enough only when the prediction is sharp and the last watch recent; failing
  // either, the timing is measured again.
  verdict.fit = u <= ONE_READ_UNCERTAINTY_MS && fresh ? MemoryFit::one_read : MemoryFit::remeasure;
  return verdict;
}

void console_memory_watched(ConsoleMemory& memory, const ConsoleRhythm& rhythm, const ClockReading& clock) {
  // The baseline was watched on the calendar clock as the last watch read it: a run that carried its
  // rhythm over a step of that clock since moves the baseline with it.
  const ClockSince since = clock_since(memory.clock, clock, CLOCK_READING_JITTER_MS);
  // Must come before memory.clock is replaced, as the step is found against the old reading.
  if (memory.baseline_known && since.change == ClockChange::stepped) memory.baseline_step_ms += since.step_ms;
  memory.watched_ms = rhythm.minute_measured_ms;
  memory.clock = clock;
  const int64_t step = rhythm.minute_step_ms, u = rhythm.minute_uncertainty_ms;
  if (memory.baseline_known) {
    const int64_t elapsed = step - memory.baseline_step_ms;
    if (elapsed >= DRIFT_BASELINE_MIN_MS) {
      const double e = static_cast<double>(elapsed);
      const double minute = static_cast<double>(MINUTE_MS);
      // Finds the whole minutes while the console has gained or lost less than half a minute. For
      // 86,397,408 ms this gives 1,440, so the console counted 2,592 ms more than the computer:
      // about +30 ppm.
      const double minutes = std::round(e / minute);
      // Both ends may be off, so their uncertainties add: 300 ms each over a day make about 6.9
      // ppm.
      const double uncertainty = static_cast<double>(u + memory.baseline_uncertainty_ms) / e * 1e6;
      if (!memory.drift_known || uncertainty <= memory.drift_uncertainty_ppm) {
        memory.drift_known = true;
        memory.drift_ppm = (minutes * minute - e) / e * 1e6;
        memory.drift_uncertainty_ppm = uncertainty;
        memory.drift_measured_ms = rhythm.minute_measured_ms;
      }
      // The baseline stays, so later watches measure over a longer span and come out sharper.
      return;
    }
    // Too early for a drift: a sharper step replaces the baseline, and so does one that lies
    // before it.
    if (elapsed >= 0 && u >= memory.baseline_uncertainty_ms) return;
  }
  memory.baseline_known = true;
  memory.baseline_step_ms = step;
  memory.baseline_uncertainty_ms = u;
}

void console_memory_take_drift(ConsoleMemory& memory, const ConsoleRhythm& rhythm) {
  if (rhythm.drift_measured_ms == 0) return;
  // On a tie the remembered drift stays.
  if (memory.drift_known && memory.drift_uncertainty_ppm <= rhythm.drift_ppm_allowed) return;
  memory.drift_known = true;
  memory.drift_ppm = rhythm.drift_ppm;
  memory.drift_uncertainty_ppm = rhythm.drift_ppm_allowed;
  memory.drift_measured_ms = rhythm.drift_measured_ms;
}
