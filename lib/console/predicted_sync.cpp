#include "console/predicted_sync.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/console_memory.h"
#include "history/console_observer.h"
#include "history/station_reads.h"
#include "model/history_ring.h"
#include "platform/clock.h"
#include "platform/stop_request.h"

namespace {

// Kept from a minute step beyond its uncertainty, and what the ring state and the live record's
// reads may take on a slow link.
constexpr int64_t STEP_MARGIN_MS = 300;
constexpr int64_t READ_ALLOWANCE_MS = 1'500;
constexpr int ATTEMPTS = 8;
constexpr unsigned WATCH_POLL_MS = 250;
// The watch starts this long before the step may come, and gives up this long after.
constexpr int64_t WATCH_MARGIN_MS = 500;
constexpr int64_t WATCH_LEAD_MS = 1'000;
// The live pointer is read this long before the watch, well before the step's own busy window.
constexpr int64_t RING_LEAD_MS = 2'000 + READ_ALLOWANCE_MS;
// A step of the computer's clock too small to tell from its readings moves every prediction by as much.
constexpr int64_t UNTOLD_STEP_MS = CLOCK_STEP_TOLERANCE_MS;

int64_t now_ms() { return platform_clock().now_ms(); }

int64_t floor_mod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

time_t whole_seconds(int64_t ms) { return static_cast<time_t>((ms + 500) / 1000); }

// Nothing when the interval is the remembered one; else why the memory does not fit.
std::optional<SyncResult> interval_differs(const ConsoleRhythm& r, uint8_t interval) {
  if (interval == r.interval_minutes) return std::nullopt;
  return sync_failed("its interval is " + std::to_string(interval) + " minutes, not " +
                     std::to_string(r.interval_minutes));
}

// The predicted completion of the record completed last before at_ms.
SyncResult predicted_result(const ConsoleRhythm& r, int64_t at_ms) {
  const LogWrite write = *rhythm_log_write_before(r, at_ms);
  return sync_succeeded(write.completed, whole_seconds(write.at_ms));
}

std::string seen_text(uint16_t slot, int count) {
  return "record " + std::to_string(slot) + " at minute " + std::to_string(count);
}

}  // namespace

SyncResult sync_by_prediction(ConsoleTiming& timing, uint8_t interval) {
  const ConsoleRhythm r = timing.rhythm();
  if (std::optional<SyncResult> differs = interval_differs(r, interval)) return *differs;
  // What is read here is the check itself: nothing for the observer to learn from, or to forget over.
  ConsoleObserverScope aside(nullptr);
  for (int attempt = 0; attempt < ATTEMPTS && !platform_stop_requested(); ++attempt) {
    timing.wait_until_free();
    const int64_t start = now_ms();
    const int64_t keep = rhythm_minute_uncertainty(r, start) + UNTOLD_STEP_MS + STEP_MARGIN_MS;
    const int64_t since_step = floor_mod(start - r.minute_step_ms, MINUTE_MS);
    if (since_step < keep || MINUTE_MS - since_step < keep + READ_ALLOWANCE_MS) {
      const int64_t clear = start - since_step + (since_step < keep ? 0 : MINUTE_MS) + keep;
      platform_sleep_ms(static_cast<unsigned>(clear - start));
      continue;
    }
    const std::optional<uint16_t> live = rhythm_live_slot(r, start);
    const std::optional<LogWrite> write = rhythm_log_write_before(r, start);
    if (!live || !write) {
      platform_sleep_ms(1000);
      continue;
    }
    const RingState ring = ring_state_read();
    const HistoryRecord seen = history_read_record(ring.live);
    // A read slower than allowed may have met the next step: the count would prove nothing.
    if (floor_mod(now_ms() - r.minute_step_ms, MINUTE_MS) < since_step) continue;
    const int expected = static_cast<int>((start - write->at_ms) / MINUTE_MS);
    if (ring.live != *live || seen.sample_time != expected) {
      return sync_failed("it shows " + seen_text(ring.live, seen.sample_time) + ", not " + seen_text(*live, expected));
    }
    return predicted_result(r, start);
  }
  return sync_failed("no moment clear of its busy ones came");
}

WatchedStep predicted_step_to_watch(const ConsoleRhythm& r, uint8_t interval, int64_t now) {
  const int64_t reach =
      rhythm_minute_uncertainty(r, now + MINUTE_MS * (interval + 1)) + UNTOLD_STEP_MS + WATCH_MARGIN_MS;
  const int64_t first = now - floor_mod(now - r.minute_step_ms, MINUTE_MS) + MINUTE_MS;
  // The step to watch: the first not a log write (unless every one is) and clear of the sensor's window.
  std::optional<int64_t> chosen, plain;
  for (int i = 0; i <= interval + 1 && !chosen; ++i) {
    const int64_t step = first + MINUTE_MS * i;
    if (step - reach < now + WATCH_LEAD_MS) continue;
    const LogWrite write = *rhythm_log_write_before(r, step + STEP_MARGIN_MS);
    // The steps are counted in computer minutes here, the log writes in the console's: near is the same.
    if (std::llabs(write.at_ms - step) < STEP_MARGIN_MS && interval > 1) continue;
    if (!plain) plain = step;
    const std::optional<int64_t> receive = rhythm_nearest_receive(r, step);
    const int64_t clear = reach + BUSY_MARGIN_MS + GATE_GUARD_MS + READ_ALLOWANCE_MS;
    if (!receive || std::llabs(*receive - step) > clear) chosen = step;
  }
  if (!chosen) chosen = plain;
  if (!chosen) chosen = first + MINUTE_MS * ((reach + WATCH_LEAD_MS) / MINUTE_MS + 1);
  const int64_t step = *chosen;
  const LogWrite write = *rhythm_log_write_before(r, step + STEP_MARGIN_MS);
  // On a log write the completing slot reaches the interval; else the live slot counts on.
  const bool log_write = std::llabs(write.at_ms - step) < STEP_MARGIN_MS;
  WatchedStep watched;
  watched.step_ms = step;
  watched.reach_ms = reach;
  watched.slot = log_write ? write.completed : history_next_record(write.completed);
  watched.after = log_write ? interval : static_cast<int>(std::llround(static_cast<double>(step - write.at_ms) / rhythm_minute_ms(r)));
  watched.before = watched.after - 1;
  return watched;
}

std::string predicted_step_seen(uint16_t slot, int count) { return seen_text(slot, count); }

SyncResult sync_by_watching_prediction(ConsoleTiming& timing, uint8_t interval) {
  ConsoleRhythm r = timing.rhythm();
  if (std::optional<SyncResult> differs = interval_differs(r, interval)) return *differs;
  const WatchedStep watched = predicted_step_to_watch(r, interval, now_ms());
  const int64_t step = watched.step_ms, reach = watched.reach_ms;
  const uint16_t slot = watched.slot;
  const int after = watched.after, before = watched.before;

  const int64_t from = step - reach;
  timing.wait_until_free();
  const int64_t ring_at = from - RING_LEAD_MS;
  if (now_ms() < ring_at) platform_sleep_ms(static_cast<unsigned>(ring_at - now_ms()));
  // A window still open before it (a slow pointer's) is waited out; the step's own is not.
  const int64_t free = rhythm_next_free(r, now_ms(), GATE_GUARD_MS);
  if (free > now_ms() && free < from) platform_sleep_ms(static_cast<unsigned>(free - now_ms()));
  // The ring read and the polls are the measurement: the gate lets them through, and the observer
  // does not learn from them. A gated ring read could be held past the step by the log write's own
  // window (every step of a one-minute console is one) and see the pointer already moved on.
  ConsoleTiming::Measuring measuring(timing);
  ConsoleObserverScope aside(nullptr);
  const RingState ring = ring_state_read();
  if (ring.live != slot) {
    return sync_failed("its live record is " + std::to_string(ring.live) + ", not " + std::to_string(slot));
  }
  if (now_ms() < from) platform_sleep_ms(static_cast<unsigned>(from - now_ms()));

  std::optional<int64_t> before_ms;
  int64_t by_ms = 0;
  for (;;) {
    const int64_t start = now_ms();
    const uint8_t count = history_read_record(slot).sample_time;
    const int64_t end = now_ms();
    if (count == before) {
      before_ms = start;
      if (end > step + reach || platform_stop_requested()) {
        return sync_failed("its minute did not step within " + std::to_string(reach) + " ms of its prediction");
      }
      platform_sleep_ms(WATCH_POLL_MS);
      continue;
    }
    if (count != after || !before_ms) {
      return sync_failed("it shows " + seen_text(slot, count) + " around its minute step, expected " +
                         seen_text(slot, before) + " then " + std::to_string(after));
    }
    by_ms = end;
    break;
  }
  rhythm_take_minute_step(r, *before_ms, by_ms, slot, static_cast<uint8_t>(after));
  timing.set_rhythm(r);
  return predicted_result(r, by_ms);
}

SyncResult predicted_completion(const ConsoleRhythm& r, uint16_t record, time_t near_s) {
  const std::optional<LogWrite> write =
      rhythm_log_write_before(r, int64_t{near_s} * 1000 + rhythm_log_period_ms(r) / 2);
  if (!write || write->completed != record) {
    return sync_failed("its record " + std::to_string(record) + " was not completed where it was predicted");
  }
  return sync_succeeded(write->completed, whole_seconds(write->at_ms));
}
