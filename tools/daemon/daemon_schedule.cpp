#include "daemon_schedule.h"

#include <cinttypes>

#include <cstdlib>

#include "history/time_stamps.h"
#include "platform/clock.h"
#include "platform/message_stream.h"

namespace {

constexpr time_t SLEEP_WARNING_S = 60;
// A check of the console's minute step during a sleep ends this long before the slot.
constexpr int64_t CHECK_BEFORE_SLOT_MS = 1'500;
// A stamp that moves by more than this from the last one carried forwards is a correction worth a word.
constexpr time_t CORRECTION_SAID_S = 1;
// The grid moves a second earlier once the slot would still come this long after the fresh
// readings. On a console that runs fast the receive comes earlier slot by slot: a grid that moved
// only once it was two seconds behind read readings a second staler than on a slow console. The
// band keeps a moment that wavers on a second's edge from moving the grid to and fro.
constexpr int64_t EARLIER_DEAD_BAND_MS = 250;

// value moved by whole periods to the one nearest anchor, no further than half a period either way.
int64_t nearest_to(int64_t value, int64_t anchor, int64_t period) {
  value -= (value - anchor) / period * period;
  while (value - anchor > period / 2) value -= period;
  while (anchor - value > period / 2) value += period;
  return value;
}

}  // namespace

void DaemonSchedule::continue_from(time_t stored_time_stamp) { last_stored_time_stamp_ = stored_time_stamp; }

bool DaemonSchedule::stamp_from_time_line(HistorySet& batch) {
  if (anchor_ == nullptr || last_stored_time_stamp_ == 0) return false;
  const std::optional<int64_t> completed = anchor_->completion_ms(batch.back().record_number, platform_clock().now_ms());
  if (!completed) return false;
  const size_t n = batch.size();
  batch[n - 1].time_stamp = static_cast<time_t>((*completed + 500) / 1000);
  for (size_t i = n - 1; i > 0; --i) {
    batch[i - 1].time_stamp = batch[i].time_stamp - SECONDS_PER_SAMPLE_MINUTE * batch[i].sample_time;
  }
  const time_t forward = last_stored_time_stamp_ + SECONDS_PER_SAMPLE_MINUTE * batch[0].sample_time;
  // Time runs on: a stamp never goes back to the one before it, unless its record took no time.
  time_t before = last_stored_time_stamp_;
  for (size_t i = 0; i < n; ++i) {
    time_t& stamp = batch[i].time_stamp;
    if (batch[i].sample_time == 0) {
      stamp = before;
    } else if (stamp <= before) {
      stamp = before + 1;
    }
    before = stamp;
  }
  const time_t moved = batch[0].time_stamp - forward;
  if (std::llabs(static_cast<long long>(moved)) > CORRECTION_SAID_S) {
    fprintf(platform_messages(),
            "The station's clock has drifted: record %d is stamped %+lld s from the last time stamp carried "
            "forwards, as the station's timing puts it.\n",
            batch[0].record_number, static_cast<long long>(moved));
  }
  return true;
}

void DaemonSchedule::timestamp_batch(time_t clock_time_stamp, HistorySet& batch) {
  if (batch.empty()) return;
  if (last_stored_time_stamp_ == 0 && clock_time_stamp != 0) {
    history_compute_timestamps(batch, clock_time_stamp);
  } else if (!stamp_from_time_line(batch)) {
    history_compute_timestamps_forward(
        batch, last_stored_time_stamp_ + SECONDS_PER_SAMPLE_MINUTE * batch.front().sample_time);
  }
  last_stored_time_stamp_ = batch.back().time_stamp;
}

void DaemonSchedule::follow_sensor(int64_t first_read_ms) {
  if (follows_sensor_) return;
  // Whole seconds, as the grid keeps them, rounded up so the slot never comes before the moment;
  // the new slot is the one nearest the old, no further than half a slot from it either way.
  const time_t now = platform_time();
  const time_t due = next_live_due_ != 0 ? next_live_due_ : now + LIVE_INTERVAL_S;
  const auto slot = static_cast<time_t>(nearest_to((first_read_ms + 999) / 1000, due, LIVE_INTERVAL_S));
  // A watch that learned the receive late in its pass may leave that slot too close, or gone: the
  // next slot stays as it was, and the next pass, early in its slot, moves the grid.
  if (slot < now + FIRST_SLOT_LEAD_S) return;
  follows_sensor_ = true;
  next_live_due_ = slot;
}

void DaemonSchedule::start_live_grid(std::optional<int64_t> first_read_ms) {
  const time_t now = platform_time();
  next_live_due_ = now + LIVE_INTERVAL_S;
  if (!first_read_ms) return;
  follows_sensor_ = true;
  const time_t earliest = now + FIRST_SLOT_LEAD_S;
  // Whole seconds, rounded up as follow_sensor does, then the slot of that grid in [earliest, earliest + 48).
  const time_t slot = static_cast<time_t>((*first_read_ms + 999) / 1000);
  next_live_due_ = earliest + ((slot - earliest) % LIVE_INTERVAL_S + LIVE_INTERVAL_S) % LIVE_INTERVAL_S;
}

void DaemonSchedule::refollow_sensor(int64_t first_read_ms) {
  if (!follows_sensor_ || next_live_due_ == 0) return;
  constexpr int64_t SLOT_MS = int64_t{LIVE_INTERVAL_S} * 1000;
  const int64_t due_ms = int64_t{next_live_due_} * 1000;
  // The fresh moment of the slot to come: the one nearest it.
  const int64_t fresh = nearest_to(first_read_ms, due_ms, SLOT_MS);
  // A second a step: the sleep between two slots stays within a second of the grid's.
  if (fresh > due_ms) {
    ++next_live_due_;
  } else if (due_ms - 1000 - fresh >= EARLIER_DEAD_BAND_MS && next_live_due_ - 1 > platform_time()) {
    --next_live_due_;
  }
}

void DaemonSchedule::sleep_until_next_live(FILE* stream) {
  const time_t now = platform_time();
  if (next_live_due_ == 0) {
    next_live_due_ = now + LIVE_INTERVAL_S;
    return;
  }
  if (now > next_live_due_) {
    fprintf(stream, "Missed live. Recalculating...\n");
    time_t lag = now - next_live_due_;
    if (lag % LIVE_INTERVAL_S != 0) lag += LIVE_INTERVAL_S - lag % LIVE_INTERVAL_S;
    next_live_due_ += lag;
  }
  if (now == next_live_due_) {
    fprintf(stream, "No need for sleep\n");
    next_live_due_ += LIVE_INTERVAL_S;
    return;
  }
  const time_t sleep = next_live_due_ - now;
  if (sleep > SLEEP_WARNING_S) {
    fprintf(stream, "WARNING: Sleep time is %" PRId64 " (should be ~48).\n", static_cast<int64_t>(sleep));
  }
  fprintf(stream, "Current time is %" PRId64 "\n", static_cast<int64_t>(now));
  fprintf(stream, "Next live due at %" PRId64 "\n", static_cast<int64_t>(next_live_due_));
  fprintf(stream, "Sleep for %" PRId64 " seconds\n", static_cast<int64_t>(sleep));
  fflush(stream);
  const int64_t due_ms = int64_t{next_live_due_} * 1000;
  if (anchor_ != nullptr) {
    // The console's minute step is checked in the sleep, so the sleep still ends at the slot.
    if (anchor_->keep_anchored(due_ms - CHECK_BEFORE_SLOT_MS)) {
      if (session_ != nullptr) session_->save();
      fflush(stream);
    }
    const int64_t left = due_ms - platform_clock().now_ms();
    if (left > 0) platform_sleep_ms(static_cast<unsigned>(left));
  } else {
    platform_sleep_ms(static_cast<unsigned>(sleep * 1000));
  }
  next_live_due_ += LIVE_INTERVAL_S;
  if (anchor_ != nullptr) {
    if (std::optional<int64_t> fresh = anchor_->timing().fresh_readings_after(platform_clock().now_ms())) {
      refollow_sensor(*fresh);
    }
  }
}
