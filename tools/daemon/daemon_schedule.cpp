#include "daemon_schedule.h"

#include <cinttypes>

#include "history/time_stamps.h"
#include "platform/clock.h"

namespace {

constexpr time_t SLEEP_WARNING_S = 60;

}  // namespace

void DaemonSchedule::continue_from(time_t stored_time_stamp) { last_stored_time_stamp_ = stored_time_stamp; }

void DaemonSchedule::timestamp_batch(time_t clock_time_stamp, HistorySet& batch) {
  if (batch.empty()) return;
  if (last_stored_time_stamp_ == 0 && clock_time_stamp != 0) {
    history_compute_timestamps(batch, clock_time_stamp);
  } else {
    history_compute_timestamps_forward(
        batch, last_stored_time_stamp_ + SECONDS_PER_SAMPLE_MINUTE * batch.front().sample_time);
  }
  last_stored_time_stamp_ = batch.back().time_stamp;
}

void DaemonSchedule::follow_sensor(int64_t first_read_ms) {
  if (follows_sensor_) return;
  follows_sensor_ = true;
  // Whole seconds, as the grid keeps them: rounded up, so the slot never comes before the moment.
  time_t slot = static_cast<time_t>((first_read_ms + 999) / 1000);
  // The new slot nearest the old one: no sooner than half a slot from now, so the pass under way
  // (the first batch) does not miss it, and no later than half a slot after the old one.
  const time_t due = next_live_due_ != 0 ? next_live_due_ : platform_time() + LIVE_INTERVAL_S;
  slot -= (slot - due) / LIVE_INTERVAL_S * LIVE_INTERVAL_S;
  while (slot - due > LIVE_INTERVAL_S / 2) slot -= LIVE_INTERVAL_S;
  while (due - slot > LIVE_INTERVAL_S / 2) slot += LIVE_INTERVAL_S;
  next_live_due_ = slot;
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
  platform_sleep_ms(static_cast<unsigned>(sleep * 1000));
  next_live_due_ += LIVE_INTERVAL_S;
}
