// The update job: brings the records that are new on the station into the database in one
// transaction, then tells listeners through update_complete.

#include <cstdio>
#include <optional>

#include "history/clock_sync.h"
#include "history/console_timing.h"
#include "history/history_set.h"
#include "history/station_reads.h"
#include "history/time_stamps.h"
#include "model/ring_state.h"
#include "platform/clock.h"
#include "station/station_link.h"
#include "store/compatibility.h"
#include "store/db_connection.h"
#include "store/sample_store.h"
#include "update_jobs.h"

namespace {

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

  printf("Open Device...\n");
  if (!station_open()) return 1;
  printf("Connect to Database...\n");
  if (db_connect(target, user, password) != DbStatus::ok) return abandon();

  int station_id = 0;
  if (db_check_compatibility(code, stderr, station_id) != DbStatus::ok) return abandon();
  // The synchronisation takes up to a minute: no transaction waits on the station meanwhile.
  if (db_commit() != DbStatus::ok) return abandon();

  uint16_t synced_record = 0;
  time_t synced_time = 0;
  // From the synchronisation on, every exchange keeps off the console's busy moments.
  ConsoleTiming timing;
  if (!clock_sync(&synced_record, &synced_time)) {
    fprintf(stderr, "Failed to sync clock.\n");
    return finish(1);
  }
  char text[TIME_TEXT_SIZE];
  platform_format_time(synced_time, text);
  printf("Weather Station current record is %d with time stamp %s\n", synced_record, text);

  const std::optional<DownloadPlan> found = update_find_first_new_record(synced_record, station_id, force_all);
  if (!found) return abandon();
  const DownloadPlan plan = *found;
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

  timing.prepare_for(update_download_exchanges(plan.first, plan.last));
  switch (update_store_records(plan.first, plan.last, synced_time, station_id)) {
    case StoreOutcome::stored:
      break;
    case StoreOutcome::not_loaded:
      return finish(1);
    case StoreOutcome::store_failed:
      return abandon();
  }
  printf("Commit transaction...\n");
  if (db_commit() != DbStatus::ok || db_notify_update_complete(code) != DbStatus::ok) return abandon();
  return finish(0);
}

std::optional<DownloadPlan> update_find_first_new_record(uint16_t last, int station_id, bool force_all) {
  uint16_t newest = 0;
  time_t newest_time = 0;
  if (!force_all) {
    if (db_get_latest_record(&newest, &newest_time, station_id) != DbStatus::ok) return std::nullopt;
    if (newest_time == 0) printf("Database is empty.\n");
  }
  // Read after the synchronisation, so it knows every slot the station has written by now.
  return history_plan_download(ring_state_read(), newest_time != 0, newest, last);
}

StoreOutcome update_store_records(uint16_t first, uint16_t last, time_t last_time, int station_id) {
  printf("Fetching records %d to %d...\n", first, last);
  HistorySet set = update_load_records(first, last);
  if (set.empty()) {
    fprintf(stderr, "Failed to load history records %d to %d from the weather station.\n", first, last);
    return StoreOutcome::not_loaded;
  }
  history_compute_timestamps(set, last_time);
  printf("Inserting records into database...\n");
  return db_insert_samples(set, station_id) == DbStatus::ok ? StoreOutcome::stored : StoreOutcome::store_failed;
}
