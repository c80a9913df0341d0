// The update job: brings the records that are new on the station into the database in one
// transaction, then tells listeners through update_complete.

#include <cstdio>
#include <cstring>
#include <optional>

#include "console/console_session.h"
#include "history/history_set.h"
#include "history/new_records.h"
#include "history/station_reads.h"
#include "history/time_stamps.h"
#include "model/fixed_block.h"
#include "model/ring_state.h"
#include "platform/clock.h"
#include "platform/stop_request.h"
#include "station/station_link.h"
#include "store/compatibility.h"
#include "store/continuation.h"
#include "store/db_connection.h"
#include "store/sample_store.h"
#include "update_jobs.h"

namespace {

const char* const NOTHING_STORED = "Nothing was stored.";

// The end of a run that failed without a word more to say: the store or the station has said it.
// The open transaction goes with the connection.
int abandon() {
  db_rollback();
  db_disconnect();
  station_close();
  return 1;
}

// The normal ending of a run that got as far as the clock synchronisation.
int finish(int status) {
  printf("Disconnect...\n");
  db_disconnect();
  station_close();
  if (status == 0) printf("Finished.\n");
  return status;
}

}  // namespace

int update_database(const char* target, const char* user, const char* password, const char* code,
                    bool force_all) {
  // Checked before anything is opened: without them the run could only fail later, after a minute.
  if (!target) fprintf(stderr, "Supply database and server name (-d option)\n");
  if (!code) fprintf(stderr, "Supply station code (-s option)\n");
  if (!target || !code) return 1;

  platform_stop_outcome("nothing was stored");
  printf("Open Device...\n");
  if (!station_open()) return 1;
  // From the first exchange on, the remembered rhythm keeps the run off the console's busy moments.
  ConsoleSession session = ConsoleSession::begin();
  printf("Connect to Database...\n");
  if (db_connect(target, user, password) != DbStatus::ok) return abandon();

  int station_id = 0;
  if (db_check_compatibility(code, stderr, station_id) != DbStatus::ok) return abandon();
  if (!db_notification_can_carry(code)) {
    fprintf(stderr,
            "Fatal Error: the station code is %zu bytes long; the update_complete notification carries at most %zu. "
            "Nothing was stored.\n",
            strlen(code), NOTIFY_PAYLOAD_MAX);
    return abandon();
  }
  // The synchronisation takes up to a minute: no transaction waits on the station meanwhile.
  if (db_commit() != DbStatus::ok) return abandon();

  const uint8_t interval = config_read_interval();
  if (!config_interval_possible(interval)) {
    history_report_impossible_interval(stderr, interval, NOTHING_STORED);
    return finish(1);
  }

  const SyncResult synced = session.synchronise(interval);
  const uint16_t synced_record = synced.record_number;
  const time_t synced_time = synced.time_stamp;
  if (!synced.synced()) {
    fprintf(stderr, "Failed to sync clock.\n");
    return finish(1);
  }
  char text[TIME_TEXT_SIZE];
  platform_format_time(synced_time, text);
  printf("Weather Station current record is %d with time stamp %s\n", synced_record, text);
  session.save();

  const std::optional<UpdateChoice> found = update_find_first_new_record(synced_record, station_id, force_all);
  if (!found) return abandon();
  const DownloadPlan plan = found->plan;
  switch (plan.verdict) {
    case DownloadVerdict::nothing_new:
      printf("Nothing to do: new data on weather station.\n");
      return finish(0);
    case DownloadVerdict::nothing_completed:
      fprintf(stderr, "No completed records are stored on the weather station.\n");
      return finish(0);
    case DownloadVerdict::station_reset:
      fprintf(stderr,
              "The weather station was reset or cleared since the last update: its newest record is %d, "
              "the database's newest is %d. Nothing was stored; run with -l to download what it holds now.\n",
              plan.last, history_prev_record(plan.first));
      return finish(1);
    case DownloadVerdict::fetch:
      break;
  }

  session.timing().prepare_for(update_download_exchanges(plan.first, plan.last));
  switch (update_store_records(*found, synced_time, station_id)) {
    case StoreOutcome::stored:
      break;
    case StoreOutcome::not_loaded:
    case StoreOutcome::not_possible:
    case StoreOutcome::nothing_new:
      return finish(1);
    case StoreOutcome::store_failed:
      return abandon();
  }
  printf("Commit transaction...\n");
  {
    // A batch sent is committed and announced whole: a stop waits for both, within the deadline.
    StopShield shield;
    if (db_commit() != DbStatus::ok) return abandon();
    platform_stop_outcome("the batch was stored");
    if (db_notify_update_complete(code) != DbStatus::ok) return abandon();
    session.save();
  }
  platform_stop_point();
  return finish(0);
}

std::optional<UpdateChoice> update_find_first_new_record(uint16_t last, int station_id, bool force_all) {
  UpdateChoice choice;
  uint16_t newest = 0;
  time_t newest_time = 0;
  // Asked with -l too: what is stored already is never stored a second time.
  if (db_get_latest_record(&newest, &newest_time, station_id) != DbStatus::ok) return std::nullopt;
  choice.stored = newest_time != 0;
  if (!choice.stored && !force_all) printf("Database is empty.\n");
  choice.every_record = force_all;
  if (force_all) choice.rule = RecordRule::by_time;
  // Read after the synchronisation, so it knows every slot the station has written by now.
  const RingState ring = ring_state_read();
  choice.plan = history_plan_download(ring, choice.stored, newest, last, choice.rule);
  if (!choice.stored) return choice;
  const bool numbers_may_tell = choice.plan.verdict == DownloadVerdict::fetch ||
                                choice.plan.verdict == DownloadVerdict::nothing_new;
  const bool by_number = choice.rule == RecordRule::by_number && numbers_may_tell;
  Continuation found;
  // By time only the newest stamp is wanted, and the slots are left unread.
  const SlotCheck check = by_number ? SlotCheck::read_slots : SlotCheck::trust_stored_last;
  if (db_find_continuation(station_id, last, check, &found) != DbStatus::ok) return std::nullopt;
  choice.compare_time = found.newest_time;
  if (!by_number) return choice;
  if (found.rule == RecordRule::by_time) history_report_slot_differs(stderr, found.after);
  choice.rule = found.rule;
  choice.compare_time = found.compare_time();
  choice.plan = history_plan_download(ring, choice.stored, found.after, last, choice.rule);
  return choice;
}

StoreOutcome update_store_records(const UpdateChoice& choice, time_t last_time, int station_id) {
  const uint16_t first = choice.plan.first;
  const uint16_t last = choice.plan.last;
  printf("Fetching records %d to %d...\n", first, last);
  HistorySet set = update_load_records(first, last);
  if (set.empty()) {
    fprintf(stderr, "Failed to load history records %d to %d from the weather station.\n", first, last);
    return StoreOutcome::not_loaded;
  }
  if (const std::optional<size_t> unwritten = history_first_never_written(set)) {
    history_report_never_written(stderr, set[*unwritten].record_number, ring_state_read(), NOTHING_STORED);
    return StoreOutcome::not_possible;
  }
  history_compute_timestamps(set, last_time);
  const NewRecords chosen = history_select_new(choice.rule, choice.stored, choice.compare_time, history_stamps(set));
  history_report_new_records(stderr, chosen, set, choice.compare_time, choice.every_record);
  if (!history_keep_new(set, chosen)) return StoreOutcome::nothing_new;
  printf("Inserting records into database...\n");
  return db_insert_samples(set, station_id) == DbStatus::ok ? StoreOutcome::stored : StoreOutcome::store_failed;
}
