// The daemon's main loop: one pass per live slot, each with at most one batch and one notification.

#include <optional>

#include "daemon.h"
#include "history/new_records.h"
#include "history/station_reads.h"
#include "model/history_record.h"
#include "platform/clock.h"
#include "platform/stop_request.h"
#include "store/continuation.h"
#include "store/db_connection.h"
#include "store/sample_store.h"

namespace {

enum class PassEnd { next, stop, store_failed };

// While the pointer delay or the sensor receive is unknown (a move not yet seen, still weather), the
// time until the next live slot is spent watching for it.
void learn_rhythm(DaemonSchedule& schedule, ConsoleTiming& timing) {
  constexpr int64_t BEFORE_SLOT_MS = 2000;
  const int64_t slot_ms = int64_t{schedule.next_live_due()} * 1000;
  if (!timing.rhythm().pointer_measured) timing.watch_pointer_move(slot_ms - POINTER_DELAY_LIMIT_MS - BEFORE_SLOT_MS);
  if (timing.rhythm().sensor_known || schedule.follows_sensor()) return;
  timing.watch_sensor(slot_ms - BEFORE_SLOT_MS);
  daemon_follow_sensor(schedule, timing);
}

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

int daemon_main_loop(FILE* stream, DaemonSchedule& schedule, ConsoleTiming& timing, uint16_t current_record,
                     time_t clock_time_stamp, int station_id, const char* code) {
  if (!daemon_update_live(stream, station_id)) return 1;
  bool first_pass = true;
  bool stored_a_batch = false;
  for (;;) {
    if (platform_stop_requested()) return 0;
    fprintf(stream, "CURRENT is #%d\n", current_record);
    uint16_t stored = 0;
    time_t stored_time = 0;
    if (db_get_latest_record(&stored, &stored_time, station_id) != DbStatus::ok) return 1;
    // The station is read next, for as long as a batch takes: no transaction waits on it.
    if (db_commit() != DbStatus::ok) return 1;
    const RingState ring = ring_state_read();
    DownloadPlan plan = history_plan_download(ring, stored_time != 0, stored, current_record);
    RecordRule rule = RecordRule::by_number;
    time_t compare_time = stored_time;
    if (stored_time != 0 && (plan.verdict == DownloadVerdict::fetch || plan.verdict == DownloadVerdict::nothing_new)) {
      // This run is the only writer once it has stored a batch: then the record stored last is its
      // own. Before that the station's slots tell: the slot of the newest stored record holds
      // another after a long outage or on another console, and after the computer's clock was set
      // back the records stored since are stamped before it.
      Continuation found;
      const SlotCheck check = stored_a_batch ? SlotCheck::trust_stored_last : SlotCheck::read_slots;
      if (db_find_continuation(station_id, current_record, check, &found) != DbStatus::ok) return 1;
      if (db_commit() != DbStatus::ok) return 1;
      if (found.rule == RecordRule::by_time) history_report_slot_differs(stream, found.after);
      rule = found.rule;
      compare_time = found.compare_time();
      stored = found.after;
      stored_time = found.after_time;
      plan = history_plan_download(ring, true, stored, current_record, rule);
    }

    if (plan.verdict == DownloadVerdict::station_reset) {
      fprintf(stream,
              "The weather station was reset or cleared: its newest record is %d, the database's newest is "
              "%d. Nothing was stored.\n",
              plan.last, stored);
      return 1;
    }
    if (plan.verdict == DownloadVerdict::fetch) {
      fprintf(stream, "Download history records %d to %d...\n", plan.first, plan.last);
      HistorySet batch = history_load_range(plan.first, plan.last);
      if (batch.empty()) {
        fprintf(stream, "Failed to load history records %d to %d from the weather station.\n", plan.first,
                plan.last);
        return 1;
      }
      if (const std::optional<size_t> unwritten = history_first_never_written(batch)) {
        history_report_never_written(stream, batch[*unwritten].record_number, ring_state_read(),
                                     "Nothing was stored.");
        return 1;
      }
      schedule.timestamp_batch(clock_time_stamp, batch);
      const NewRecords chosen = history_select_new(rule, compare_time != 0, compare_time, history_stamps(batch));
      history_report_new_records(stream, chosen, batch, compare_time);
      // Records of another console that are older than what is stored cannot be followed by number.
      if (!history_keep_new(batch, chosen)) return 1;
      const bool stored_batch = db_insert_samples(batch, station_id) == DbStatus::ok && db_commit() == DbStatus::ok;
      if (!stored_batch) return 1;
      first_pass = false;
      stored_a_batch = true;
    } else if (first_pass) {
      // The first batch must end with the synchronised record; when there is none to store, later
      // batches continue from a known completion instead: the stored record the database already
      // holds, or the synchronised moment itself when the station had completed nothing yet.
      schedule.continue_from(plan.verdict == DownloadVerdict::nothing_new ? stored_time : clock_time_stamp);
      first_pass = false;
    }
    switch (end_pass(stream, code, schedule, timing)) {
      case PassEnd::next:
        break;
      case PassEnd::stop:
        return 0;
      case PassEnd::store_failed:
        return 1;
    }
    const std::optional<uint16_t> live = daemon_update_live(stream, station_id);
    if (!live) return 1;
    current_record = history_prev_record(*live);
  }
}

