#include "console/console_rhythm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "model/history_ring.h"

namespace {

// Windows chain (a receive beside a log write); more than this many in a row means a rhythm gone wrong.
constexpr int WINDOW_CHAIN_LIMIT = 16;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Estimate estimate_between(int64_t after_ms, int64_t by_ms) {
  return {after_ms + (by_ms - after_ms) / 2, (by_ms - after_ms + 1) / 2};
}

int64_t rhythm_uncertainty(const ConsoleRhythm& rhythm, int64_t uncertainty_ms, int64_t measured_ms,
                           int64_t at_ms) {
  const double drift = std::fabs(static_cast<double>(at_ms - measured_ms)) * rhythm.drift_ppm_allowed * 1e-6;
  return uncertainty_ms + static_cast<int64_t>(std::ceil(drift));
}

int64_t rhythm_minute_uncertainty(const ConsoleRhythm& rhythm, int64_t at_ms) {
  return rhythm_uncertainty(rhythm, rhythm.minute_uncertainty_ms, rhythm.minute_measured_ms, at_ms);
}

int64_t rhythm_sensor_uncertainty(const ConsoleRhythm& rhythm, int64_t at_ms) {
  return rhythm_uncertainty(rhythm, rhythm.sensor_uncertainty_ms, rhythm.sensor_measured_ms, at_ms);
}

int64_t rhythm_log_period_ms(const ConsoleRhythm& rhythm) { return MINUTE_MS * rhythm.interval_minutes; }

std::optional<LogWrite> rhythm_log_write_before(const ConsoleRhythm& rhythm, int64_t at_ms) {
  if (!rhythm.minute_known || rhythm.interval_minutes == 0) return std::nullopt;
  const int64_t period = rhythm_log_period_ms(rhythm);
  const int64_t minutes_left = rhythm.live_count >= rhythm.interval_minutes
                                   ? 0
                                   : rhythm.interval_minutes - rhythm.live_count;
  // The first log write from the step on completes the slot that was live at the step.
  const int64_t first = rhythm.minute_step_ms + MINUTE_MS * minutes_left;
  const int64_t k = floor_div(at_ms - first, period);
  return LogWrite{first + k * period, history_record_after(rhythm.live_slot, k)};
}

std::optional<int64_t> rhythm_nearest_receive(const ConsoleRhythm& rhythm, int64_t at_ms) {
  if (!rhythm.sensor_known) return std::nullopt;
  const int64_t k = floor_div(at_ms - rhythm.sensor_receive_ms + SENSOR_PERIOD_MS / 2, SENSOR_PERIOD_MS);
  return rhythm.sensor_receive_ms + k * SENSOR_PERIOD_MS;
}

std::optional<int64_t> rhythm_busy_until(const ConsoleRhythm& rhythm, int64_t at_ms, int64_t guard_ms) {
  if (!rhythm.minute_known) return std::nullopt;
  std::optional<int64_t> until;
  auto inside = [&](int64_t from, int64_t to) {
    if (at_ms > from && at_ms < to) until = std::max(until.value_or(to), to);
  };
  // The guard covers the moment between the gate's look and the command, which only ever comes
  // later: it widens a window's start, never its end.
  if (std::optional<int64_t> receive = rhythm_nearest_receive(rhythm, at_ms)) {
    const int64_t half = BUSY_MARGIN_MS + rhythm_sensor_uncertainty(rhythm, at_ms);
    inside(*receive - half - guard_ms, *receive + half);
  }
  const int64_t u = rhythm_minute_uncertainty(rhythm, at_ms);
  const int64_t before = BUSY_MARGIN_MS + guard_ms + u;
  const int64_t after = rhythm.pointer_delay_max_ms + BUSY_MARGIN_MS + u;
  // The next log write's window may have begun already; the last one's may not have ended.
  if (std::optional<LogWrite> next = rhythm_log_write_before(rhythm, at_ms + before)) {
    const int64_t period = rhythm_log_period_ms(rhythm);
    for (int64_t write : {next->at_ms, next->at_ms - period}) inside(write - before, write + after);
  }
  return until;
}

int64_t rhythm_next_free(const ConsoleRhythm& rhythm, int64_t at_ms, int64_t guard_ms) {
  int64_t t = at_ms;
  for (int i = 0; i < WINDOW_CHAIN_LIMIT; ++i) {
    std::optional<int64_t> until = rhythm_busy_until(rhythm, t, guard_ms);
    if (!until) return t;
    t = *until;
  }
  return t;
}

std::optional<uint16_t> rhythm_live_slot(const ConsoleRhythm& rhythm, int64_t at_ms) {
  const int64_t u = rhythm_minute_uncertainty(rhythm, at_ms);
  std::optional<LogWrite> last = rhythm_log_write_before(rhythm, at_ms - u);
  if (!last) return std::nullopt;
  if (at_ms + u >= last->at_ms + rhythm_log_period_ms(rhythm)) return std::nullopt;
  if (at_ms > last->at_ms + rhythm.pointer_delay_max_ms + u) return history_next_record(last->completed);
  if (at_ms < last->at_ms + rhythm.pointer_delay_min_ms - u) return last->completed;
  return std::nullopt;
}
