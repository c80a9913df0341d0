#include "store/store_batch.h"

#include <cstring>

#include "history/new_records.h"
#include "history/station_reads.h"
#include "model/fixed_block.h"
#include "store/compatibility.h"
#include "store/continuation.h"
#include "store/db_connection.h"

namespace {

const char* const NOTHING_STORED = "Nothing was stored.";

}  // namespace

StartupChecks store_check_startup(const char* code, bool needs_live_row, FILE* reports) {
  StartupChecks checks;
  if (db_check_compatibility(code, reports, checks.station_id) != DbStatus::ok) return checks;
  // Before any wait: without its live_data row the daemon would run on and store no live record.
  if (needs_live_row && db_check_live_data_row(checks.station_id) != DbStatus::ok) return checks;
  if (!db_notification_can_carry(code)) {
    fprintf(reports,
            "Fatal Error: the station code is %zu bytes long; the update_complete notification carries at most %zu. "
            "Nothing was stored.\n",
            strlen(code), NOTIFY_PAYLOAD_MAX);
    return checks;
  }
  // The station is read next, and the synchronisation after it takes up to a minute: no transaction
  // waits on the station meanwhile.
  if (db_commit() != DbStatus::ok) return checks;
  checks.interval = config_read_interval();
  if (!config_interval_possible(checks.interval)) {
    history_report_impossible_interval(reports, checks.interval, NOTHING_STORED);
    checks.end = StartupChecks::End::impossible_interval;
    return checks;
  }
  checks.end = StartupChecks::End::passed;
  return checks;
}

DbStatus store_choose_batch(const BatchSteps& steps, int station_id, uint16_t last, bool stored_last_is_ours,
                            BatchChoice& choice) {
  // Asked with every_record too: what is stored already is never stored a second time.
  std::optional<LatestRecord> newest;
  if (DbStatus s = db_get_latest_record(station_id, newest); s != DbStatus::ok) return s;
  if (!newest && steps.say_empty) fprintf(steps.progress, "Database is empty.\n");
  // The station is read next, for as long as a batch takes: no transaction waits on it.
  if (DbStatus s = db_commit(); s != DbStatus::ok) return s;

  BatchChoice chosen;
  chosen.newest = newest;
  chosen.rule = steps.every_record ? RecordRule::by_time : RecordRule::by_number;
  if (newest) {
    chosen.after = newest->record_number;
    chosen.after_time = newest->time_stamp;
    chosen.compare_time = newest->time_stamp;
  }
  // Read after the synchronisation, so it knows every slot the station has written by now.
  const RingState ring = ring_state_read();
  chosen.plan = history_plan_download(ring, newest.has_value(), chosen.after, last, chosen.rule);
  const bool numbers_may_tell =
      chosen.plan.verdict == DownloadVerdict::fetch || chosen.plan.verdict == DownloadVerdict::nothing_new;
  if (newest && chosen.rule == RecordRule::by_number && numbers_may_tell) {
    // A run that stored the record stored last knows it is its own. Otherwise the station's slots
    // tell: the slot of the newest stored record holds another after a long outage or on another
    // console, and after the computer's clock was set back the records stored since are stamped
    // before it.
    Continuation found{};
    const SlotCheck check = stored_last_is_ours ? SlotCheck::trust_stored_last : SlotCheck::read_slots;
    if (DbStatus s = db_find_continuation(station_id, last, check, found); s != DbStatus::ok) return s;
    if (DbStatus s = db_commit(); s != DbStatus::ok) return s;
    if (found.rule == RecordRule::by_time) history_report_slot_differs(steps.reports, found.after);
    chosen.rule = found.rule;
    chosen.compare_time = found.compare_time();
    chosen.after = found.after;
    chosen.after_time = found.after_time;
    chosen.plan = history_plan_download(ring, true, chosen.after, last, chosen.rule);
  }
  choice = chosen;
  return DbStatus::ok;
}

BatchOutcome store_batch(const BatchSteps& steps, const BatchChoice& choice, int station_id) {
  const uint16_t first = choice.plan.first;
  const uint16_t last = choice.plan.last;
  HistorySet set = steps.load(first, last);
  if (set.empty()) {
    fprintf(steps.reports, "Failed to load history records %d to %d from the weather station.\n", first, last);
    return BatchOutcome::not_loaded;
  }
  if (const std::optional<size_t> unwritten = history_first_never_written(set)) {
    history_report_never_written(steps.reports, set[*unwritten].record_number, ring_state_read(), NOTHING_STORED);
    return BatchOutcome::not_possible;
  }
  steps.stamp(set);
  const bool stored = choice.newest.has_value();
  std::optional<size_t> newest_slot_at;
  for (size_t i = 0; stored && i < set.size(); ++i) {
    if (set[i].record_number == choice.newest->record_number) newest_slot_at = i;
  }
  const NewRecords chosen =
      history_select_new(choice.rule, stored, choice.compare_time, history_stamps(set), newest_slot_at);
  history_report_new_records(steps.reports, chosen, set, choice.compare_time, steps.every_record);
  // Records of another console that are older than what is stored cannot be followed by number.
  if (!history_keep_new(set, chosen)) return BatchOutcome::nothing_new;
  if (steps.inserting) fputs(steps.inserting, steps.progress);
  return db_insert_samples(set, station_id) == DbStatus::ok ? BatchOutcome::stored : BatchOutcome::store_failed;
}
