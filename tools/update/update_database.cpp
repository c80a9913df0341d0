// The update job: brings the records that are new on the station into the database in one
// transaction, then tells listeners through update_complete.

#include <cstdio>

#include "console/console_session.h"
#include "history/history_set.h"
#include "history/time_stamps.h"
#include "platform/clock.h"
#include "platform/stop_request.h"
#include "station/station_link.h"
#include "store/db_connection.h"
#include "store/sample_store.h"
#include "store/store_batch.h"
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

  platform_stop_outcome("nothing was stored");
  printf("Open Device...\n");
  if (!station_open()) return 1;
  // From the first exchange on, the remembered rhythm keeps the run off the console's busy moments.
  ConsoleSession session = ConsoleSession::begin();
  printf("Connect to Database...\n");
  if (db_connect(target, user, password) != DbStatus::ok) return abandon();

  const StartupChecks checks = store_check_startup(code, false, stderr);
  switch (checks.end) {
    case StartupChecks::End::passed:
      break;
    case StartupChecks::End::refused:
      return abandon();
    case StartupChecks::End::impossible_interval:
      return finish(1);
  }
  const int station_id = checks.station_id;

  const SyncResult synced = session.synchronise_for_download(checks.interval);
  const uint16_t synced_record = synced.record_number;
  if (!synced.synced()) {
    fprintf(stderr, "Failed to sync clock.\n");
    return finish(1);
  }
  char text[TIME_TEXT_SIZE];
  platform_format_time(synced.time_stamp, text);
  printf("Weather Station current record is %d with time stamp %s\n", synced_record, text);
  session.save();

  BatchSteps steps;
  steps.say_empty = !force_all;
  steps.every_record = force_all;
  steps.load = [&session](uint16_t first, uint16_t last) {
    printf("Fetching records %d to %d...\n", first, last);
    HistorySet set = update_load_learning(session.timing(), first, last);
    // Nothing is stamped before the remembered timing is confirmed by what the station did meanwhile.
    if (!session.confirm().synced()) {
      fprintf(stderr, "Failed to sync clock.\n");
      return HistorySet{};
    }
    return set;
  };
  steps.stamp = [&session](HistorySet& set) { history_compute_timestamps(set, session.confirm().time_stamp); };
  steps.inserting = "Inserting records into database...\n";
  BatchChoice choice;
  if (store_choose_batch(steps, station_id, synced_record, false, choice) != DbStatus::ok) return abandon();
  switch (choice.plan.verdict) {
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
              choice.plan.last, choice.after);
      return finish(1);
    case DownloadVerdict::fetch:
      break;
  }

  switch (store_batch(steps, choice, station_id)) {
    case BatchOutcome::stored:
      break;
    case BatchOutcome::not_loaded:
    case BatchOutcome::not_possible:
    case BatchOutcome::nothing_new:
      return finish(1);
    case BatchOutcome::store_failed:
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
