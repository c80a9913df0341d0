#include "console/console_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "history/clock_sync.h"
#include "history/station_reads.h"
#include "model/history_ring.h"
#include "platform/clock.h"
#include "platform/message_stream.h"
#include "platform/stop_request.h"

namespace {

// A minute step seen less sharply than this (a stalled process between two polls) fixes nothing.
constexpr int64_t STEP_BRACKET_LIMIT_MS = 10'000;
// Ring reads from before the synchronisation that are still worth weighing afterwards.
constexpr size_t EARLY_RINGS_KEPT = 32;
constexpr int64_t EARLY_RING_AGE_LIMIT_MS = 5 * MINUTE_MS;
// Without a prediction, a slot counts as live this long after a ring read named it (a synchronisation's polls).
constexpr int64_t RING_READ_VALID_MS = 200'000;
// Longer than any pause the windows call for; anything more is a clock set back, not a window.
constexpr int64_t PAUSE_LIMIT_MS = MINUTE_MS;
// Reads of a sensor watch this far apart once a whole period changed nothing (a still day, when the
// watch may take many periods): a change between two still places the receive well enough to keep
// off it (within RECEIVE_BRACKET_LIMIT_MS), and fewer of them fall inside its window.
constexpr unsigned STILL_WATCH_POLL_MS = 4'000;
constexpr unsigned MOVE_POLL_MS = 1'000;
// A ring read this little past the delay believed is the read's own time and the prediction's
// edge, not a slower console.
constexpr int64_t POINTER_READ_SLACK_MS = 1'500;
// A move seen this soon after a read that found it still to come measures the delay: a watch's
// poll and the reads' own time, on a busy machine.
constexpr int64_t POINTER_BRACKET_MS = MOVE_POLL_MS + POINTER_READ_SLACK_MS;
// What an exchange takes on a real link, to tell how long a run of exchanges lasts.
constexpr long EXCHANGE_MS_ASSUMED = 50;
// A change seen across a longer gap than this (a pause across a log write's window) is too vague
// to place a receive by; it can still narrow an estimate already held.
constexpr int64_t RECEIVE_BRACKET_LIMIT_MS = 5'000;

void reading_bytes(const uint8_t* raw, uint8_t* out) { memcpy(out, raw + 1, READING_BYTES); }

int64_t now_ms() { return platform_clock().now_ms(); }

// The wait before a watch's next read. A read the gate would hold across a log write's window sees
// a change of the readings only after it, too loosely to place (RECEIVE_BRACKET_LIMIT_MS), and a
// receive's place against the minute comes round every four minutes: on a calm day every change
// may come there. So the read comes before the window instead, where there is room for it.
unsigned poll_clear_of_windows(const ConsoleRhythm& rhythm, unsigned poll_ms) {
  if (!rhythm.minute_known) return poll_ms;
  // A stable read's exchanges, each of which the gate may hold.
  constexpr int64_t READ_SPAN_MS = 4 * EXCHANGE_MS_ASSUMED;
  constexpr int64_t STEP_MS = 250;
  const int64_t now = now_ms();
  auto free_at = [&](int64_t at) { return rhythm_next_free(rhythm, at, GATE_GUARD_MS) == at; };
  for (int64_t at = now + poll_ms; at >= now + MOVE_POLL_MS; at -= STEP_MS) {
    if (free_at(at) && free_at(at + READ_SPAN_MS)) return static_cast<unsigned>(at - now);
  }
  return poll_ms;
}

}  // namespace

ConsoleTiming::ConsoleTiming() : gate_scope_(this), observer_scope_(this) {}

int64_t ConsoleTiming::wait_until_free() {
  const int64_t began = now_ms();
  for (int64_t now = began;; now = now_ms()) {
    const int64_t free = rhythm_next_free(rhythm_, now, GATE_GUARD_MS);
    if (free <= now) return now - began;
    if (move_in_passing_ && !measuring_ && in_log_write_window(now)) {
      // Held for a log write's window anyway: its pointer move is watched from inside it, once.
      move_in_passing_ = false;
      const int64_t u = rhythm_minute_uncertainty(rhythm_, now);
      if (watch_pointer_move(now + BUSY_MARGIN_MS + GATE_GUARD_MS + u)) continue;
    }
    int64_t until = free;
    if (move_in_passing_ && !measuring_) {
      // A receive's window that runs into a log write's is slept through only up to the log
      // write's, whose move is the one to watch.
      const int64_t u = rhythm_minute_uncertainty(rhythm_, free);
      const std::optional<LogWrite> write = rhythm_log_write_before(rhythm_, free + BUSY_MARGIN_MS + GATE_GUARD_MS + u);
      if (write) {
        int64_t opens = write->at_ms - BUSY_MARGIN_MS - GATE_GUARD_MS - u;
        // Widened as at the moment it opens, so the look then finds it open.
        opens = write->at_ms - BUSY_MARGIN_MS - GATE_GUARD_MS - rhythm_minute_uncertainty(rhythm_, opens);
        if (opens > now && opens < free) until = opens;
      }
    }
    // A read under way is finished before the program stops, and still off the busy moments: a
    // console locked up costs its owner more than a stop that waits a window out.
    platform_sleep_through_stop_ms(static_cast<unsigned>(std::min(until - now, PAUSE_LIMIT_MS)));
  }
}

bool ConsoleTiming::in_log_write_window(int64_t at_ms) const {
  const int64_t u = rhythm_minute_uncertainty(rhythm_, at_ms);
  const std::optional<LogWrite> write = rhythm_log_write_before(rhythm_, at_ms + BUSY_MARGIN_MS + GATE_GUARD_MS + u);
  return write && at_ms <= write->at_ms + rhythm_.pointer_delay_max_ms + BUSY_MARGIN_MS + u;
}

void ConsoleTiming::before_exchange() {
  if (!rhythm_.minute_known || measuring_) return;
  wait_until_free();
}

void ConsoleTiming::minute_step(uint16_t live, uint8_t count, uint8_t interval, int64_t after_ms, int64_t by_ms) {
  if (by_ms - after_ms > STEP_BRACKET_LIMIT_MS || by_ms < after_ms) return;
  rhythm_take_minute_step(rhythm_, after_ms, by_ms, live, count);
  rhythm_.minute_known = true;
  rhythm_.interval_minutes = interval;
  for (const RingSeen& seen : early_rings_) {
    if (by_ms - seen.end_ms < EARLY_RING_AGE_LIMIT_MS) pointer_seen(seen);
  }
  early_rings_.clear();
}

void ConsoleTiming::ring_read(uint16_t live, int64_t start_ms, int64_t end_ms) {
  const RingSeen seen{live, start_ms, end_ms};
  last_ring_ = seen;
  constexpr size_t RECENT_RINGS_KEPT = 4;
  if (recent_rings_.size() == RECENT_RINGS_KEPT) recent_rings_.pop_front();
  recent_rings_.push_back(seen);
  if (rhythm_.minute_known) {
    pointer_seen(seen);
    return;
  }
  if (early_rings_.size() == EARLY_RINGS_KEPT) early_rings_.erase(early_rings_.begin());
  early_rings_.push_back(seen);
}

// Which side of its pointer move the station was on bounds the pointer delay.
void ConsoleTiming::pointer_seen(const RingSeen& seen) {
  const int64_t u = rhythm_minute_uncertainty(rhythm_, seen.end_ms);
  std::optional<LogWrite> write = rhythm_log_write_before(rhythm_, seen.start_ms - u);
  if (!write) return;
  // A read too close to a log write cannot say which one it saw.
  if (seen.end_ms + u >= write->at_ms + rhythm_log_period_ms(rhythm_)) return;
  if (seen.live == write->completed) {
    // Not moved yet: a lower bound, which says nothing of how long the window lasts.
    const int64_t not_before = seen.start_ms - write->at_ms;
    if (not_before <= rhythm_.pointer_delay_min_ms) return;
    if (rhythm_.pointer_measured) {
      // A delay measured is believed: a read just past it says only how well the write was placed.
      if (not_before <= rhythm_.pointer_delay_max_ms + u + POINTER_READ_SLACK_MS) return;
      // Slower this time: the window takes it, the delay stays measured.
      rhythm_.pointer_delay_min_ms = not_before;
      rhythm_.pointer_delay_max_ms = not_before + MOVE_POLL_MS;
      return;
    }
    rhythm_.pointer_delay_min_ms = not_before;
    // Slower than assumed: the console may take as long as any does.
    if (rhythm_.pointer_delay_max_ms < not_before) rhythm_.pointer_delay_max_ms = POINTER_DELAY_LIMIT_MS + u;
  } else if (seen.live == history_next_record(write->completed)) {
    const int64_t by = seen.end_ms - write->at_ms;
    // A move seen within a poll of the latest a console moves still bounds it.
    const int64_t bound = rhythm_.pointer_measured ? rhythm_.pointer_delay_max_ms
                                                   : POINTER_DELAY_LIMIT_MS + u + MOVE_POLL_MS + POINTER_READ_SLACK_MS;
    if (by >= bound) return;
    // The write was placed only to within u: the delay must hold whichever side of it the write was,
    // also once a later watch has sharpened the minute step.
    const int64_t upper = std::max(by + u, rhythm_.pointer_delay_min_ms);
    if (rhythm_.pointer_measured) {
      rhythm_.pointer_delay_max_ms = upper;
      return;
    }
    rhythm_.pointer_delay_max_ms = std::min(rhythm_.pointer_delay_max_ms, upper);
    // Measured only when a read before the move lies close behind: a read long after it (a pass's
    // first read, seconds past the log write) would keep every window that much too long for good.
    // With the write placed loosely, the reads before may be too near it to count as a lower bound,
    // yet one that saw the pointer still to move, a poll or two before, shows this is no lone late read.
    // A watch that stepped over a sensor receive's window saw the move come inside it: the reads on
    // either side bracket it no worse than that window, which is the best any watch can do there.
    const int64_t skipped = watch_skipped_ms_;
    bool after_unmoved_read = false;
    for (const RingSeen& before : recent_rings_) {
      if (before.end_ms < seen.start_ms && before.live == write->completed &&
          seen.end_ms - before.start_ms <= POINTER_BRACKET_MS + MOVE_POLL_MS + skipped)
        after_unmoved_read = true;
    }
    if (by - rhythm_.pointer_delay_min_ms > POINTER_BRACKET_MS + skipped && !after_unmoved_read) return;
    rhythm_.pointer_measured = true;
    rhythm_.pointer_measured_ms = seen.end_ms;
  } else {
    forget();
  }
}

bool ConsoleTiming::is_live(uint16_t slot, int64_t start_ms, int64_t end_ms) const {
  if (rhythm_.minute_known) {
    std::optional<uint16_t> a = rhythm_live_slot(rhythm_, start_ms), b = rhythm_live_slot(rhythm_, end_ms);
    if (a && b) return *a == slot && *b == slot;
  }
  return last_ring_ && last_ring_->live == slot && start_ms - last_ring_->end_ms < RING_READ_VALID_MS;
}

void ConsoleTiming::record_read(uint16_t slot, const uint8_t* raw, int64_t start_ms, int64_t end_ms) {
  if (!is_live(slot, start_ms, end_ms)) return;
  // A record complete and waiting for its pointer move keeps its values.
  if (rhythm_.interval_minutes != 0 && raw[0] >= rhythm_.interval_minutes) return;
  LiveSeen seen{slot, {}, start_ms, end_ms};
  reading_bytes(raw, seen.readings);
  if (last_live_ && last_live_->slot == slot) {
    if (memcmp(last_live_->readings, seen.readings, READING_BYTES) != 0) {
      receive_between(last_live_->start_ms, end_ms);
      quiet_since_ms_ = end_ms;
    }
  } else if (!quiet_since_ms_) {
    // A new slot starts from the last one's readings with a step of its own: no receive in that,
    // nor a sign that the readings move.
    quiet_since_ms_ = end_ms;
  }
  last_live_ = seen;
}

// A change of the readings between two reads: a receive lies within, and within the estimate so far
// unless the estimate was wrong.
void ConsoleTiming::receive_between(int64_t after_ms, int64_t by_ms) {
  if (by_ms - after_ms >= SENSOR_PERIOD_MS) return;
  if (!rhythm_.sensor_known && by_ms - after_ms > RECEIVE_BRACKET_LIMIT_MS) return;
  int64_t low = after_ms, high = by_ms;
  if (std::optional<int64_t> predicted = rhythm_nearest_receive(rhythm_, after_ms + (by_ms - after_ms) / 2)) {
    const int64_t u = rhythm_sensor_uncertainty(rhythm_, by_ms);
    const int64_t both_low = std::max(low, *predicted - u), both_high = std::min(high, *predicted + u);
    if (both_low <= both_high) {
      // A change seen across the whole window predicted tells nothing new (a live read held past a
      // log write, then the next slot's). Taken as a new estimate, it would keep for good the edge
      // grown at the drift allowed so far and the phase at the rate assumed so far; as measured, both
      // follow the drift as it is measured later.
      if (low <= *predicted - u && high >= *predicted + u) return;
      low = both_low;
      high = both_high;
    }
  }
  rhythm_take_receive(rhythm_, estimate_between(low, high), by_ms);
}

int64_t ConsoleTiming::watch_deadline(int64_t now) const {
  // Readings still for this long: a console whose receives change nothing, not a still day.
  const int64_t from = last_live_ && quiet_since_ms_ ? *quiet_since_ms_ : now;
  return from + STILL_PERIODS_LIMIT * SENSOR_PERIOD_MS + STILL_WATCH_POLL_MS;
}

std::optional<int64_t> ConsoleTiming::fresh_readings_after(int64_t at_ms) const {
  std::optional<int64_t> receive = rhythm_nearest_receive(rhythm_, at_ms);
  if (!receive) return std::nullopt;
  // The next one at the console's rate, as every other receive is predicted.
  if (*receive < at_ms) receive = rhythm_nearest_receive(rhythm_, *receive + std::llround(rhythm_sensor_period_ms(rhythm_)));
  // Half a second more than the gate keeps, so the read is not held up at the window's edge.
  constexpr int64_t SLACK_MS = 500;
  return *receive + BUSY_MARGIN_MS + GATE_GUARD_MS + SLACK_MS + rhythm_sensor_uncertainty(rhythm_, *receive);
}

int64_t ConsoleTiming::sensor_free_after(int64_t at_ms) const {
  if (!rhythm_.sensor_known) return at_ms;
  const std::optional<int64_t> receive = rhythm_nearest_receive(rhythm_, at_ms);
  if (!receive) return at_ms;
  const int64_t u = rhythm_sensor_uncertainty(rhythm_, *receive);
  if (at_ms < *receive - BUSY_MARGIN_MS - GATE_GUARD_MS - u || at_ms > *receive + BUSY_MARGIN_MS + u) return at_ms;
  return *receive + BUSY_MARGIN_MS + u + 1;
}

bool ConsoleTiming::watch_pointer_move(int64_t until_ms) {
  if (!rhythm_.minute_known || rhythm_.pointer_measured) return rhythm_.pointer_measured;
  const int64_t now = now_ms();
  std::optional<LogWrite> write = rhythm_log_write_before(rhythm_, now);
  if (!write) return false;
  const int64_t u = rhythm_minute_uncertainty(rhythm_, now);
  // The last write's move may still be to come; else the next write's.
  if (now > write->at_ms + rhythm_.pointer_delay_max_ms) {
    write->at_ms += rhythm_log_period_ms(rhythm_);
    write->completed = history_next_record(write->completed);
  }
  // One poll past the latest a console moves, so a move at the limit is seen too.
  int64_t last_poll = write->at_ms + POINTER_DELAY_LIMIT_MS + u + MOVE_POLL_MS;
  if (write->at_ms - u > until_ms) return false;
  fprintf(platform_messages(), "Watching the station's pointer move after its log write...\n");
  if (write->at_ms - u > now) platform_sleep_through_stop_ms(static_cast<unsigned>(write->at_ms - u - now));
  Measuring measuring(*this);
  int64_t skipped = 0;  // of a sensor receive's window since the last read
  while (!rhythm_.pointer_measured && now_ms() <= last_poll && !platform_stop_requested() && rhythm_.minute_known) {
    // The watch reads at the log write's moment, never at a sensor receive's it happens to meet.
    const int64_t at = now_ms(), free = sensor_free_after(at);
    if (free > at) {
      skipped += free - at;
      platform_sleep_through_stop_ms(static_cast<unsigned>(free - at));
      continue;
    }
    // The ring read tells the observer above which side of the move the station is on.
    watch_skipped_ms_ = skipped;
    ring_state_read();
    watch_skipped_ms_ = skipped = 0;
    const bool moved_unseen =
        !rhythm_.pointer_measured && last_ring_ && last_ring_->live == history_next_record(write->completed) &&
        std::none_of(recent_rings_.begin(), recent_rings_.end(),
                     [&](const RingSeen& r) { return r.live == write->completed && r.start_ms >= write->at_ms - u; });
    if (moved_unseen) {
      // Moved before a read saw it still to come: this write has told all it can (a bound), and
      // polling on in its window would only risk the console. The next write's move, if in time.
      write->at_ms += rhythm_log_period_ms(rhythm_);
      write->completed = history_next_record(write->completed);
      if (write->at_ms - u > until_ms) return false;
      last_poll = write->at_ms + POINTER_DELAY_LIMIT_MS + u + MOVE_POLL_MS;
      const int64_t later = now_ms();
      if (write->at_ms - u > later) platform_sleep_through_stop_ms(static_cast<unsigned>(write->at_ms - u - later));
      continue;
    }
    platform_sleep_ms(MOVE_POLL_MS);
  }
  return rhythm_.pointer_measured;
}

ConsoleTiming::PreparePlan ConsoleTiming::prepare_plan(long exchanges) const {
  // A run with no receive known has one exchange in eight in its window (6 s of every 48); a watch
  // has about one stable read of every period in it, two exchanges, and two more with the change.
  constexpr long SENSOR_SHARE = SENSOR_PERIOD_MS / (2 * BUSY_MARGIN_MS);
  constexpr long WATCH_BUSY_PER_PERIOD = 2, WATCH_BUSY_CHANGE = 4;
  PreparePlan plan;
  if (!rhythm_.minute_known) return plan;
  // A move unknown holds every log write's window at the longest delay: a run crossing log writes
  // watches the next move (a poll a second, all in that window) rather than pause so long.
  plan.pointer = !rhythm_.pointer_measured && rhythm_.interval_minutes != 0 &&
                 exchanges * EXCHANGE_MS_ASSUMED > rhythm_log_period_ms(rhythm_);
  // A run that may cross a log write, where it waits out the longest delay: the move is watched
  // there if it does, and the windows of every later run are the delay's, not the longest.
  plan.pointer_in_passing = !plan.pointer && !rhythm_.pointer_measured && rhythm_.interval_minutes != 0 &&
                            exchanges * EXCHANGE_MS_ASSUMED * 2 > rhythm_log_period_ms(rhythm_);
  const long risked = exchanges / SENSOR_SHARE;
  if (rhythm_.sensor_known || risked <= WATCH_BUSY_CHANGE) return plan;
  plan.sensor_periods =
      std::max<int64_t>(0, std::min<int64_t>(STILL_PERIODS_LIMIT, (risked - WATCH_BUSY_CHANGE) / WATCH_BUSY_PER_PERIOD));
  return plan;
}

int64_t ConsoleTiming::longest_prepare_ms(long exchanges) const {
  const PreparePlan plan = prepare_plan(exchanges);
  const int64_t u = rhythm_minute_uncertainty(rhythm_, now_ms());
  int64_t ms = 0;
  // The next log write, then polls until the latest a console moves.
  if (plan.pointer) ms += rhythm_log_period_ms(rhythm_) + u + POINTER_DELAY_LIMIT_MS + u + 2 * MOVE_POLL_MS;
  // The periods, the read after the last poll, and a pause across a log write's window on the way.
  if (plan.sensor_periods > 0) {
    ms += plan.sensor_periods * SENSOR_PERIOD_MS + STILL_WATCH_POLL_MS + PAUSE_LIMIT_MS;
  }
  return ms;
}

void ConsoleTiming::prepare_for(long exchanges, std::optional<int64_t> until_ms) {
  const PreparePlan plan = prepare_plan(exchanges);
  if (plan.pointer) watch_pointer_move(now_ms() + rhythm_log_period_ms(rhythm_));
  if (plan.pointer_in_passing) move_in_passing_ = true;
  if (plan.sensor_periods > 0) watch_sensor(until_ms, plan.sensor_periods);
}

bool ConsoleTiming::watch_sensor(std::optional<int64_t> until_ms, int64_t periods) {
  if (rhythm_.sensor_known) return true;
  // A read long ago brackets nothing: the watch starts from its own first read.
  if (last_live_ && now_ms() - last_live_->end_ms > RECEIVE_BRACKET_LIMIT_MS) last_live_.reset();
  const int64_t limit =
      std::min(now_ms() + periods * SENSOR_PERIOD_MS + STILL_WATCH_POLL_MS, until_ms.value_or(INT64_MAX));
  auto deadline = [&] { return std::min(limit, watch_deadline(now_ms())); };
  if (now_ms() >= deadline()) return false;
  fprintf(platform_messages(), "Watching the live record for the station's sensor receive...\n");
  for (;;) {
    if (rhythm_.minute_known) {
      // A pause that ends past until_ms would hold the caller past it (a daemon's live slot).
      if (until_ms && rhythm_next_free(rhythm_, now_ms(), GATE_GUARD_MS) > limit) break;
      wait_until_free();
    }
    // Read after a pause even past the deadline: a change during the pause starts the period again.
    const int64_t now = now_ms();
    if (now > limit) break;
    std::optional<uint16_t> live = rhythm_live_slot(rhythm_, now);
    history_read_record(live ? *live : ring_state_read().live);
    if (rhythm_.sensor_known || platform_stop_requested()) break;
    const bool still = quiet_since_ms_ && now_ms() - *quiet_since_ms_ > SENSOR_PERIOD_MS;
    const unsigned poll = still ? STILL_WATCH_POLL_MS : CLOCK_SYNC_POLL_MS;
    if (now_ms() + poll > deadline()) break;
    platform_sleep_ms(poll_clear_of_windows(rhythm_, poll));
  }
  return rhythm_.sensor_known;
}

// What was learned no longer fits the station (reset, cleared or powered off): learn it again.
void ConsoleTiming::forget() {
  fprintf(platform_messages(),
          "The station's timing no longer fits what was learned of it; its busy moments are not avoided "
          "until it is learned again.\n");
  // The console's crystal is the same one: its rate holds.
  const ConsoleRhythm was = rhythm_;
  rhythm_ = ConsoleRhythm{};
  rhythm_.drift_ppm = was.drift_ppm;
  rhythm_.drift_ppm_allowed = was.drift_ppm_allowed;
  rhythm_.drift_measured_ms = was.drift_measured_ms;
  last_live_.reset();
  quiet_since_ms_.reset();
}
