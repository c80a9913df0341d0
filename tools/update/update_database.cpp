// The update job: brings the records that are new on the station into the database in one
// transaction, then tells listeners through update_complete.

#include <cstdio>

#include "history/clock_sync.h"
#include "history/download_plan.h"
#include "history/history_set.h"
#include "history/time_stamps.h"
#include "model/fixed_block.h"
#include "platform/clock.h"
#include "station/station_link.h"
#include "store/db_connection.h"
#include "store/sample_store.h"
#include "update_jobs.h"

namespace {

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
  station_open();
  printf("Connect to Database...\n");
  db_connect(target, user, password);

  int station_id = 0;
  if (!db_check_compatibility(code, stderr, &station_id)) return 1;
  // The synchronisation takes up to a minute: no transaction waits on the station meanwhile.
  db_commit();

  uint16_t synced_record = 0;
  time_t synced_time = 0;
  if (!clock_sync(&synced_record, &synced_time)) {
    fprintf(stderr, "Failed to sync clock.\n");
    return finish(1);
  }
  char text[TIME_TEXT_SIZE];
  platform_format_time(synced_time, text);
  printf("Weather Station current record is %d with time stamp %s\n", synced_record, text);

  const DownloadPlan plan = update_find_first_new_record(synced_record, station_id, force_all);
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

  if (!update_store_records(plan.first, plan.last, synced_time, station_id)) return finish(1);
  printf("Commit transaction...\n");
  db_commit();
  db_notify_update_complete(code);
  return finish(0);
}

DownloadPlan update_find_first_new_record(uint16_t last, int station_id, bool force_all) {
  uint16_t newest = 0;
  time_t newest_time = 0;
  if (!force_all) {
    db_get_latest_record(&newest, &newest_time, station_id);
    if (newest_time == 0) printf("Database is empty.\n");
  }
  // Read after the synchronisation, so it knows every slot the station has written by now.
  RingState ring{0, 0};
  config_read_history_state(&ring.record_count, nullptr, &ring.live);
  return history_plan_download(ring, newest_time != 0, newest, last);
}

bool update_store_records(uint16_t first, uint16_t last, time_t last_time, int station_id) {
  printf("Fetching records %d to %d...\n", first, last);
  HistorySet set = update_load_records(first, last);
  if (set.count == 0) {
    fprintf(stderr, "Failed to load history records %d to %d from the weather station.\n", first, last);
    return false;
  }
  history_compute_timestamps(set, last_time);
  printf("Inserting records into database...\n");
  db_insert_samples(set, station_id);
  history_free(set);
  return true;
}
