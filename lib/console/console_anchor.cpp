#include "console/console_anchor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "console/console_memory.h"
#include "history/console_observer.h"
#include "history/station_reads.h"
#include "model/history_ring.h"
#include "platform/clock.h"
#include "platform/message_stream.h"
#include "platform/stop_request.h"

namespace {

// What a stable read of one record takes on a slow link, until one was timed; and the room kept
// before a read so the sleep to it does not start late.
constexpr int64_t READ_ESTIMATE_MS = 150;
constexpr int64_t READ_ALLOWANCE_MS = 1'500;
constexpr int64_t LEAD_MS = 500;
// A check is not made more often than this after the first hour, whatever the prediction says,
// and looks this far ahead for the blur.
constexpr int64_t ANCHOR_SOONEST_MS = 30 * 60'000;
constexpr int64_t ANCHOR_LOOKAHEAD_MS = 10 * 60'000;
// When the console steps away from its prediction: polls until the step is seen, for so long.
constexpr unsigned LOST_POLL_MS = 250;
constexpr int64_t LOST_LIMIT_MS = 5'000;

int64_t now_ms() { return platform_clock().now_ms(); }

}  // namespace

ConsoleAnchor::ConsoleAnchor(ConsoleTiming& timing)
    : timing_(timing), started_ms_(now_ms()), last_reading_(platform_clock_reading()) {}

int64_t ConsoleAnchor::notice_clock_step() {
  const ClockReading now = platform_clock_reading();
  if (now.boot_id != last_reading_.boot_id) return 0;
  // Against the clocks the rhythm was last carried to, not the last look: small steps add up.
  const int64_t step = (now.calendar_ms - last_reading_.calendar_ms) - (now.boot_ms - last_reading_.boot_ms);
  if (std::llabs(step) <= CLOCK_READING_JITTER_MS) return 0;
  // Carried however small, so a check's prediction is on the clock as it is set now; said once the
  // steps add up to one a later run could tell.
  carry(step, now);
  unsaid_step_ms_ += step;
  if (std::llabs(unsaid_step_ms_) <= CLOCK_STEP_TOLERANCE_MS) return 0;
  const int64_t said = unsaid_step_ms_;
  unsaid_step_ms_ = 0;
  fprintf(platform_messages(), "The computer's clock was set by %+.1f s; the station's timing is carried over to it.\n",
          static_cast<double>(said) / 1000);
  return said;
}

void ConsoleAnchor::carry(int64_t step, const ClockReading& now) {
  last_reading_ = now;
  timing_.set_watch_clock(now);
  ConsoleRhythm r = timing_.rhythm();
  for (int64_t* at : {&r.minute_step_ms, &r.minute_measured_ms, &r.sensor_receive_ms, &r.sensor_measured_ms,
                      &r.sensor_tied_receive_ms, &r.pointer_measured_ms}) {
    if (*at != 0) *at += step;
  }
  if (r.drift_measured_ms != 0) r.drift_measured_ms += step;
  timing_.set_rhythm(r);
  baseline_ms_ += step;
  started_ms_ += step;
  if (last_check_ms_ != 0) last_check_ms_ += step;
}

bool ConsoleAnchor::due(int64_t now) const {
  const ConsoleRhythm& r = timing_.rhythm();
  if (!r.minute_known || r.interval_minutes == 0) return false;
  if (last_check_ms_ == 0) return true;
  const int64_t since = now - last_check_ms_;
  if (now - started_ms_ < ANCHOR_LEARNING_MS) {
    return since >= (r.interval_minutes == 1 ? ANCHOR_LOG_WRITE_LEARNING_EVERY_MS : ANCHOR_LEARNING_EVERY_MS);
  }
  if (since >= ANCHOR_EVERY_MS) return true;
  // Before the prediction grows vague, if the console drifts faster than measured so far.
  return since >= ANCHOR_SOONEST_MS &&
         rhythm_minute_uncertainty(r, now + ANCHOR_LOOKAHEAD_MS) > ANCHOR_UNCERTAINTY_LIMIT_MS;
}

std::optional<ConsoleAnchor::Step> ConsoleAnchor::next_step(int64_t from_ms, int64_t until_ms) const {
  const ConsoleRhythm& r = timing_.rhythm();
  const double minute = rhythm_minute_ms(r);
  const auto first = std::max<int64_t>(
      1, static_cast<int64_t>(std::floor(static_cast<double>(from_ms - r.minute_step_ms) / minute)) + 1);
  for (int64_t j = first;; ++j) {
    const int64_t m = r.minute_step_ms + std::llround(static_cast<double>(j) * minute);
    const int64_t u = rhythm_minute_uncertainty(r, m);
    if (m - u - LEAD_MS < from_ms) continue;
    if (m + u + READ_ALLOWANCE_MS > until_ms) return std::nullopt;
    // The count after the step, and the slot it belongs to, as the console carries them on.
    const int64_t n = r.live_count + j;
    const Step step{m, history_record_after(r.live_slot, (n - 1) / r.interval_minutes),
                    static_cast<uint8_t>((n - 1) % r.interval_minutes), static_cast<uint8_t>((n - 1) % r.interval_minutes + 1),
                    (n - 1) % r.interval_minutes + 1 == r.interval_minutes};
    // Where the interval allows, a step that is no log write, away from every busy moment.
    if (step.log_write && r.interval_minutes > 1) continue;
    if (std::optional<int64_t> receive = rhythm_nearest_receive(r, m)) {
      const int64_t clear = BUSY_MARGIN_MS + GATE_GUARD_MS + u + rhythm_sensor_uncertainty(r, m) + READ_ALLOWANCE_MS;
      if (std::llabs(*receive - m) < clear) continue;
    }
    if (!step.log_write && (rhythm_busy_until(r, m - u - LEAD_MS, GATE_GUARD_MS) ||
                            rhythm_busy_until(r, m + u + READ_ALLOWANCE_MS, GATE_GUARD_MS))) {
      continue;
    }
    return step;
  }
}

bool ConsoleAnchor::keep_anchored(int64_t until_ms) {
  notice_clock_step();
  const int64_t now = now_ms();
  if (!due(now)) return false;
  const std::optional<Step> step = next_step(now, until_ms);
  if (!step) return false;
  last_check_ms_ = now;
  const int budget = step->log_write ? ANCHOR_LOG_WRITE_READS : ANCHOR_PLAIN_READS;
  const int64_t u = rhythm_minute_uncertainty(timing_.rhythm(), step->at_ms);
  int64_t low = step->at_ms - u, high = step->at_ms + u;
  int64_t read_ms = READ_ESTIMATE_MS;
  bool stepped = false;
  // The reads are the measurement: the gate lets them through, and the observer does not learn from them.
  ConsoleTiming::Measuring measuring(timing_);
  ConsoleObserverScope aside(nullptr);
  auto read = [&](int64_t& start, int64_t& end) {
    start = now_ms();
    const uint8_t count = history_read_record(step->slot).sample_time;
    end = now_ms();
    read_ms = end - start;
    if (step->log_write) ++log_window_reads_;
    return count;
  };
  for (int reads = 0; reads < budget && !stepped && !platform_stop_requested(); ++reads) {
    // Each read in the middle of what is still open halves it; a step already passed ends the search.
    const int64_t target = low + (high - low) / 2 - read_ms / 2;
    const int64_t at = now_ms();
    if (target < at && reads > 0) break;
    if (target > at) platform_sleep_ms(static_cast<unsigned>(target - at));
    int64_t start = 0, end = 0;
    const uint8_t count = read(start, end);
    if (count == step->after) {
      high = std::min(high, end);
      stepped = true;
    } else if (count == step->before) {
      low = std::max(low, start);
    } else {
      return false;  // not the slot or count predicted: the pass's own reads tell the timing so
    }
  }
  if (low >= high) {
    // Later than predicted, the drift allowed notwithstanding: watch it step, as a synchronisation would.
    const int64_t limit = now_ms() + LOST_LIMIT_MS;
    while (!stepped && now_ms() < limit && !platform_stop_requested()) {
      platform_sleep_ms(LOST_POLL_MS);
      int64_t start = 0, end = 0;
      const uint8_t count = read(start, end);
      if (count == step->after) {
        high = end;
        stepped = true;
      } else if (count == step->before) {
        low = start;
      } else {
        return false;
      }
    }
    if (!stepped) return false;
  }
  measured(low, high, *step);
  // A watch: the memory keeps the clocks the rhythm is now on.
  timing_.set_watch_clock(last_reading_);
  return true;
}

void ConsoleAnchor::measured(int64_t low_ms, int64_t high_ms, const Step& step) {
  const Estimate estimate = estimate_between(low_ms, high_ms);
  ConsoleRhythm r = timing_.rhythm();
  rhythm_take_minute_step(r, estimate, estimate.at_ms, step.slot, step.after);
  timing_.set_rhythm(r);
  measure_drift(estimate.at_ms, estimate.uncertainty_ms);
}

void ConsoleAnchor::measure_drift(int64_t step_ms, int64_t uncertainty_ms) {
  const int64_t elapsed = step_ms - baseline_ms_;
  if (!baseline_known_ || (elapsed < DRIFT_BASELINE_MIN_MS && uncertainty_ms < baseline_uncertainty_ms_)) {
    baseline_known_ = true;
    baseline_ms_ = step_ms;
    baseline_uncertainty_ms_ = uncertainty_ms;
    return;
  }
  if (elapsed < DRIFT_BASELINE_MIN_MS) return;
  ConsoleRhythm r = timing_.rhythm();
  const double e = static_cast<double>(elapsed);
  // Counted at the rate known so far, the minutes between the two steps are whole beyond doubt.
  const double minutes = std::round(e / rhythm_minute_ms(r));
  const double drift = (minutes * static_cast<double>(MINUTE_MS) - e) / e * 1e6;
  const double uncertainty = static_cast<double>(uncertainty_ms + baseline_uncertainty_ms_) / e * 1e6;
  if (uncertainty >= r.drift_ppm_allowed) return;
  r.drift_ppm = drift;
  r.drift_ppm_allowed = std::max(uncertainty, ANCHOR_DRIFT_FLOOR_PPM);
  r.drift_measured_ms = now_ms();
  timing_.set_rhythm(r);
  fprintf(platform_messages(),
          "The station's clock runs %+.2f ppm against the computer's (within %.2f ppm), from minute steps %.1f "
          "hours apart.\n",
          drift, uncertainty, e / 3'600'000);
}

std::optional<int64_t> ConsoleAnchor::completion_ms(uint16_t slot, int64_t near_ms) const {
  const ConsoleRhythm& r = timing_.rhythm();
  if (rhythm_minute_uncertainty(r, near_ms) > REMEASURE_UNCERTAINTY_MS) return std::nullopt;
  const std::optional<LogWrite> write = rhythm_log_write_before(r, near_ms);
  if (!write) return std::nullopt;
  int64_t back = (write->completed - slot + HISTORY_RECORD_COUNT) % HISTORY_RECORD_COUNT;
  if (back > HISTORY_RECORD_COUNT / 2) back -= HISTORY_RECORD_COUNT;
  return write->at_ms - std::llround(static_cast<double>(back) * rhythm_minute_ms(r) * r.interval_minutes);
}
