// The daemon's main loop: one pass per live slot, each with at most one batch and one notification.

#include <optional>

#include "daemon.h"
#include "console/console_rhythm.h"
#include "console/learned_download.h"
#include "history/new_records.h"
#include "history/station_reads.h"
#include "model/history_record.h"
#include "platform/clock.h"
#include "platform/stop_request.h"
#include "store/db_connection.h"
#include "store/sample_store.h"
#include "store/store_batch.h"

namespace {

enum class PassEnd { next, stop, store_failed };

// While the pointer delay or the sensor receive is unknown (a move not yet seen, still weather), the
// time until the next live slot is spent watching for it.
void learn_rhythm(DaemonSchedule& schedule, ConsoleTiming& timing) {
  constexpr int64_t BEFORE_SLOT_MS = 2000;
  const int64_t slot_ms = int64_t{schedule.next_live_due()} * 1000;
  if (!timing.rhythm().pointer_measured) timing.watch_pointer_move(slot_ms - POINTER_DELAY_LIMIT_MS - BEFORE_SLOT_MS);
  if (schedule.follows_sensor()) return;
  // Learned by now perhaps (the first download watches for it): the grid follows it all the same.
  if (!timing.rhythm().sensor_known) timing.watch_sensor(slot_ms - BEFORE_SLOT_MS);
  daemon_follow_sensor(schedule, timing);
}

// A live read the gate holds for a log write's window while the pointer delay is unknown waits out
// the longest delay a console has, half a minute, and the pass after it may then run into the next
// slot. Such a read watches the move from inside the window it waits in anyway: one that begins
// before the move measures it, one after it bounds it, and the slots come 12 s earlier against the
// minute pass by pass, so a few held reads measure it. Only while this run's own reads are what
// the daemon knows of the move: a delay the first download measured or bounded is left to its rules.
class MoveWatchInPassing {
 public:
  void before_live_read(ConsoleTiming& timing) {
    const ConsoleRhythm& r = timing.rhythm();
    if (!r.minute_known || r.pointer_measured) return;
    if (!looked_) {
      looked_ = true;
      allowed_ = r.pointer_delay_min_ms == 0 && r.pointer_delay_max_ms >= POINTER_DELAY_ASSUMED_MS;
    }
    if (!allowed_ || watches_ == WATCHES_LIMIT) return;
    const int64_t now = platform_clock().now_ms();
    const int64_t free = rhythm_next_free(r, now, GATE_GUARD_MS);
    if (free <= now) return;
    const int64_t min_before = r.pointer_delay_min_ms, max_before = r.pointer_delay_max_ms;
    timing.watch_pointer_move(free);
    // A sensor receive's window alone holds nothing to watch: that is no watch.
    const ConsoleRhythm& after = timing.rhythm();
    if (after.pointer_measured || after.pointer_delay_min_ms != min_before || after.pointer_delay_max_ms != max_before) {
      ++watches_;
    }
  }

 private:
  static constexpr int WATCHES_LIMIT = 4;
  bool looked_ = false, allowed_ = false;
  int watches_ = 0;
};

// Ends a pass: listeners are told once per pass, then the loop waits for the next live slot.
PassEnd end_pass(FILE* stream, const char* code, DaemonSchedule& schedule, ConsoleTiming& timing) {
  if (db_notify_update_complete(code) != DbStatus::ok) return PassEnd::store_failed;
  learn_rhythm(schedule, timing);
  schedule.sleep_until_next_live(stream);
  fprintf(stream, "WAKE!\n");
  return platform_stop_requested() ? PassEnd::stop : PassEnd::next;
}

}  // namespace

bool daemon_write_live(int station_id, uint16_t live) {
  return db_update_live_data(history_read_record(live), station_id) == DbStatus::ok;
}

std::optional<uint16_t> daemon_update_live(FILE* stream, int station_id) {
  const uint16_t live = ring_state_read().live;
  if (!daemon_write_live(station_id, live)) return std::nullopt;
  fprintf(stream, "LIVE is #%d\n", live);
  return live;
}

void daemon_follow_sensor(DaemonSchedule& schedule, const ConsoleTiming& timing) {
  if (std::optional<int64_t> fresh = timing.fresh_readings_after(platform_clock().now_ms())) {
    schedule.follow_sensor(*fresh);
  }
}

namespace {

BatchSteps batch_steps(FILE* stream) {
  BatchSteps steps;
  steps.progress = stream;
  steps.reports = stream;
  return steps;
}

LearnedDownload learned_download(ConsoleTiming& timing, uint16_t first, uint16_t last) {
  // About an exchange a record: two for each 32-byte block of two.
  return console_load_learning(timing, first, last, history_records_from_to(first, last));
}

}  // namespace

std::optional<FirstBatch> daemon_first_batch(FILE* stream, ConsoleTiming& timing, int station_id,
                                             uint16_t current_record) {
  FirstBatch first;
  if (store_choose_batch(batch_steps(stream), station_id, current_record, false, first.choice) != DbStatus::ok) {
    return std::nullopt;
  }
  if (first.choice.plan.verdict == DownloadVerdict::fetch) {
    LearnedDownload loaded = learned_download(timing, first.choice.plan.first, first.choice.plan.last);
    first.set = std::move(loaded.set);
    first.overwritten = loaded.overwritten;
  }
  return first;
}

int daemon_main_loop(FILE* stream, DaemonSchedule& schedule, ConsoleTiming& timing, uint16_t current_record,
                     time_t clock_time_stamp, int station_id, const char* code, FirstBatch first) {
  MoveWatchInPassing move_watch;
  move_watch.before_live_read(timing);
  if (!daemon_update_live(stream, station_id)) return 1;
  BatchSteps steps = batch_steps(stream);
  std::optional<FirstBatch> preloaded = std::move(first);
  steps.load = [stream, &timing, &preloaded](uint16_t from, uint16_t last) {
    fprintf(stream, "Download history records %d to %d...\n", from, last);
    LearnedDownload loaded;
    if (preloaded) {
      loaded.set = std::move(preloaded->set);
      loaded.overwritten = preloaded->overwritten;
      preloaded.reset();
    } else {
      loaded = learned_download(timing, from, last);
    }
    history_report_overwritten(stream, from, loaded.overwritten);
    return std::move(loaded.set);
  };
  steps.stamp = [&schedule, clock_time_stamp](HistorySet& batch) { schedule.timestamp_batch(clock_time_stamp, batch); };
  bool first_pass = true;
  // This run is the only writer once it has stored a batch: then the record stored last is its own.
  bool stored_a_batch = false;
  for (;;) {
    if (platform_stop_requested()) return 0;
    fprintf(stream, "CURRENT is #%d\n", current_record);
    BatchChoice choice;
    if (preloaded) {
      choice = preloaded->choice;
      // A first pass with nothing to fetch loads nothing.
      if (choice.plan.verdict != DownloadVerdict::fetch) preloaded.reset();
    } else if (store_choose_batch(steps, station_id, current_record, stored_a_batch, choice) != DbStatus::ok) {
      return 1;
    }
    switch (choice.plan.verdict) {
      case DownloadVerdict::station_reset:
        fprintf(stream,
                "The weather station was reset or cleared: its newest record is %d, the database's newest is "
                "%d. Nothing was stored.\n",
                choice.plan.last, choice.after);
        return 1;
      case DownloadVerdict::fetch:
        if (store_batch(steps, choice, station_id) != BatchOutcome::stored || db_commit() != DbStatus::ok) return 1;
        first_pass = false;
        stored_a_batch = true;
        break;
      case DownloadVerdict::nothing_new:
      case DownloadVerdict::nothing_completed:
        if (!first_pass) break;
        // The first batch must end with the synchronised record; when there is none to store, later
        // batches continue from a known completion instead: the stored record the database already
        // holds, or the synchronised moment itself when the station had completed nothing yet.
        schedule.continue_from(choice.plan.verdict == DownloadVerdict::nothing_new ? choice.after_time
                                                                                   : clock_time_stamp);
        first_pass = false;
        break;
    }
    if (schedule.next_live_due() == 0) {
      // The first batch may be the whole ring, and storing it may take longer than a slot: the live
      // grid starts once it is stored, with the live record read again after it.
      if (stored_a_batch) {
        move_watch.before_live_read(timing);
        if (!daemon_write_live(station_id, ring_state_read().live)) return 1;
      }
      schedule.start_live_grid(timing.fresh_readings_after(platform_clock().now_ms()));
    }
    switch (end_pass(stream, code, schedule, timing)) {
      case PassEnd::next:
        break;
      case PassEnd::stop:
        return 0;
      case PassEnd::store_failed:
        return 1;
    }
    move_watch.before_live_read(timing);
    const std::optional<uint16_t> live = daemon_update_live(stream, station_id);
    if (!live) return 1;
    current_record = history_prev_record(*live);
  }
}
