#include "console/console_rhythm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "model/history_ring.h"

namespace {

// Windows chain (a receive beside a log write); more than this many in a row means a rhythm gone wrong.
constexpr int WINDOW_CHAIN_LIMIT = 16;

}  // namespace

Estimate estimate_between(int64_t after_ms, int64_t by_ms) {
  return {after_ms + (by_ms - after_ms) / 2, (by_ms - after_ms + 1) / 2};
}

void rhythm_take_minute_step(ConsoleRhythm& rhythm, int64_t after_ms, int64_t by_ms, uint16_t live, uint8_t count) {
  const Estimate step = estimate_between(after_ms, by_ms);
  rhythm.minute_step_ms = step.at_ms;
  rhythm.minute_uncertainty_ms = step.uncertainty_ms;
  rhythm.minute_measured_ms = by_ms;
  rhythm.live_slot = live;
  rhythm.live_count = count;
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

double rhythm_minute_ms(const ConsoleRhythm& rhythm) {
  return static_cast<double>(MINUTE_MS) / (1.0 + rhythm.drift_ppm * 1e-6);
}

double rhythm_sensor_period_ms(const ConsoleRhythm& rhythm) {
  return static_cast<double>(SENSOR_PERIOD_MS) / (1.0 + rhythm.drift_ppm * 1e-6);
}

int64_t rhythm_log_period_ms(const ConsoleRhythm& rhythm) {
  return std::llround(rhythm_minute_ms(rhythm) * rhythm.interval_minutes);
}

std::optional<LogWrite> rhythm_log_write_before(const ConsoleRhythm& rhythm, int64_t at_ms) {
  if (!rhythm.minute_known || rhythm.interval_minutes == 0) return std::nullopt;
  // Counted in the console's minutes, unrounded: over days a rounded period would add up.
  const double minute = rhythm_minute_ms(rhythm);
  const double period = minute * rhythm.interval_minutes;
  const int64_t minutes_left = rhythm.live_count >= rhythm.interval_minutes
                                   ? 0
                                   : rhythm.interval_minutes - rhythm.live_count;
  // The first log write from the step on completes the slot that was live at the step.
  const double first = static_cast<double>(rhythm.minute_step_ms) + minute * static_cast<double>(minutes_left);
  auto k = static_cast<int64_t>(std::floor((static_cast<double>(at_ms) - first) / period));
  int64_t write = std::llround(first + static_cast<double>(k) * period);
  // The rounding must not put the write after at_ms.
  if (write > at_ms) write = std::llround(first + static_cast<double>(--k) * period);
  return LogWrite{write, history_record_after(rhythm.live_slot, k)};
}

std::optional<int64_t> rhythm_nearest_receive(const ConsoleRhythm& rhythm, int64_t at_ms) {
  if (!rhythm.sensor_known) return std::nullopt;
  const double period = rhythm_sensor_period_ms(rhythm);
  const double k = std::floor((static_cast<double>(at_ms - rhythm.sensor_receive_ms) + period / 2) / period);
  return rhythm.sensor_receive_ms + std::llround(k * period);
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
