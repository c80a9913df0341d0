#include "console/console_rhythm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "model/history_ring.h"

namespace {

// Windows chain (a receive beside a log write); more than this many in a row means a rhythm gone wrong.
constexpr int WINDOW_CHAIN_LIMIT = 16;

// A receive line: the receives every sensor period from base_ms, and their edge at the moment asked.
struct ReceiveLine {
  int64_t base_ms;
  int64_t uncertainty_ms;
};

int64_t receive_near(const ConsoleRhythm& rhythm, int64_t base_ms, int64_t at_ms) {
  const double period = rhythm_sensor_period_ms(rhythm);
  const double k = std::floor((static_cast<double>(at_ms - base_ms) + period / 2) / period);
  return base_ms + std::llround(k * period);
}

ReceiveLine own_receive(const ConsoleRhythm& rhythm, int64_t at_ms) {
  return {rhythm.sensor_receive_ms,
          rhythm_uncertainty(rhythm, rhythm.sensor_uncertainty_ms, rhythm.sensor_measured_ms, at_ms)};
}

std::optional<ReceiveLine> tied_receive(const ConsoleRhythm& rhythm, int64_t at_ms) {
  if (!rhythm.sensor_tied || !rhythm.minute_known) return std::nullopt;
  return ReceiveLine{rhythm.sensor_tied_receive_ms, rhythm.sensor_tie_ms + rhythm_minute_uncertainty(rhythm, at_ms)};
}

ReceiveLine sharper_receive(const ConsoleRhythm& rhythm, int64_t at_ms) {
  const ReceiveLine own = own_receive(rhythm, at_ms);
  const std::optional<ReceiveLine> tied = tied_receive(rhythm, at_ms);
  return tied && tied->uncertainty_ms < own.uncertainty_ms ? *tied : own;
}

// Ties the receive to the minute step's time line as it now stands, at at_ms, from the sharper line
// the receive has when that is sharper than the tie kept.
void tie_receive(ConsoleRhythm& rhythm, int64_t at_ms, int64_t minute_uncertainty_ms) {
  const ReceiveLine line = sharper_receive(rhythm, at_ms);
  const int64_t tie = line.uncertainty_ms + minute_uncertainty_ms;
  if (rhythm.sensor_tied && rhythm.sensor_tie_ms <= tie) return;
  rhythm.sensor_tied = true;
  rhythm.sensor_tied_receive_ms = receive_near(rhythm, line.base_ms, at_ms);
  rhythm.sensor_tie_ms = tie;
}

}  // namespace

Estimate estimate_between(int64_t after_ms, int64_t by_ms) {
  return {after_ms + (by_ms - after_ms) / 2, (by_ms - after_ms + 1) / 2};
}

void rhythm_take_minute_step(ConsoleRhythm& rhythm, int64_t after_ms, int64_t by_ms, uint16_t live, uint8_t count) {
  rhythm_take_minute_step(rhythm, estimate_between(after_ms, by_ms), by_ms, live, count);
}

void rhythm_take_minute_step(ConsoleRhythm& rhythm, Estimate step, int64_t measured_ms, uint16_t live, uint8_t count) {
  ConsoleRhythm& r = rhythm;
  if (r.sensor_known) {
    bool moved = false;
    if (r.sensor_tied && r.minute_known) {
      // Only the step the old time line predicted, beyond doubt: a minute off would move the
      // receive by a minute, 12 s off its period.
      const double minute = rhythm_minute_ms(r);
      const double j = std::round(static_cast<double>(step.at_ms - r.minute_step_ms) / minute);
      const int64_t predicted = r.minute_step_ms + std::llround(j * minute);
      const int64_t reach = rhythm_minute_uncertainty(r, predicted) + step.uncertainty_ms;
      const int64_t by = step.at_ms - predicted;
      if (reach < MINUTE_MS / 4 && std::llabs(by) <= reach) {
        // Where the console's clock was found to be, the receive is too.
        r.sensor_tied_receive_ms = receive_near(r, r.sensor_tied_receive_ms, step.at_ms) + by;
        moved = true;
      }
    }
    if (!moved) r.sensor_tied = false;
    // A receive measured since, or one from before the tie that is sharper, ties it closer.
    tie_receive(r, step.at_ms, step.uncertainty_ms);
  }
  r.minute_step_ms = step.at_ms;
  r.minute_uncertainty_ms = step.uncertainty_ms;
  r.minute_measured_ms = measured_ms;
  r.live_slot = live;
  r.live_count = count;
}

void rhythm_take_receive(ConsoleRhythm& rhythm, Estimate receive, int64_t measured_ms) {
  ConsoleRhythm& r = rhythm;
  // A tie the receive is not found within was wrong.
  if (const std::optional<ReceiveLine> tied = tied_receive(r, receive.at_ms)) {
    const int64_t off = receive.at_ms - receive_near(r, tied->base_ms, receive.at_ms);
    if (std::llabs(off) > tied->uncertainty_ms + receive.uncertainty_ms) r.sensor_tied = false;
  }
  r.sensor_known = true;
  r.sensor_receive_ms = receive.at_ms;
  r.sensor_uncertainty_ms = receive.uncertainty_ms;
  r.sensor_measured_ms = measured_ms;
  if (r.minute_known) tie_receive(r, receive.at_ms, rhythm_minute_uncertainty(r, receive.at_ms));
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
  return sharper_receive(rhythm, at_ms).uncertainty_ms;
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
  return receive_near(rhythm, sharper_receive(rhythm, at_ms).base_ms, at_ms);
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
