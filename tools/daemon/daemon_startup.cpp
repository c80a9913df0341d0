// The daemon's start-up: the same compatibility checks as the update tool, a check that the station
// was not cleared under the database, a wait for a record worth synchronising on, one clock
// synchronisation, then the main loop.

#include "daemon.h"
#include "history/clock_sync.h"
#include "history/history_messages.h"
#include "model/fixed_block.h"
#include "model/history_record.h"
#include "platform/clock.h"
#include "platform/stop_request.h"
#include "station/station_link.h"
#include "store/db_connection.h"
#include "store/sample_store.h"

namespace {

uint16_t newest_stored_record(int station_id) {
  uint16_t stored = 0;
  time_t stored_time = 0;
  db_get_latest_record(&stored, &stored_time, station_id);
  // What follows waits on the station: no transaction stays open across it.
  db_commit();
  return stored;
}

}  // namespace

void daemon_open(const char* target, const char* user, const char* password, FILE* stream) {
  history_message_stream = stream;
  db_message_stream = stream;
  fprintf(stream, "Open Device...\n");
  station_open();
  fprintf(stream, "Connect to Database...\n");
  db_connect(target, user, password);
}

void daemon_shutdown() {
  station_close();
  db_disconnect();
}

int daemon_check_station_reset(FILE* stream, int station_id) {
  fprintf(stream, "Checking for station reset condition...");
  const uint16_t stored = newest_stored_record(station_id);
  uint16_t count = 0;
  uint16_t live = 0;
  config_read_history_state(&count, nullptr, &live);
  if (count <= HISTORY_LAST_RECORD && history_prev_record(live) < stored) {
    fprintf(stream,
            "\nFatal Error: qm4270d cannot be restarted after a device reset. Consult\n"
            "installation reference manual for maintenance procedure to clear error\n"
            "condition.\n");
    return 1;
  }
  fprintf(stream, "OK\n");
  return 0;
}

void daemon_wait_for_new_data(FILE* stream, int station_id) {
  fprintf(stream, "Waiting for new data before attempting clock sync...\n");
  for (int waited = 0; !platform_stop_requested(); ++waited) {
    const uint16_t stored = newest_stored_record(station_id);
    uint16_t live = 0;
    config_read_history_state(nullptr, nullptr, &live);
    if (history_prev_record(live) != stored) break;
    fprintf(stream, "%d...", waited);
    platform_sleep_ms(LIVE_INTERVAL * 1000);
  }
  fprintf(stream, "\n");
}

int daemon_run(const char* target, const char* user, const char* password, const char* code, FILE* stream) {
  fprintf(stream, "Daemon started.\n");
  daemon_open(target, user, password, stream);
  int station_id = 0;
  if (!db_check_compatibility(code, stream, &station_id)) return 1;
  if (daemon_check_station_reset(stream, station_id)) {
    fprintf(stream, "Fatal error detected. Terminating.\n");
    return 1;
  }
  daemon_wait_for_new_data(stream, station_id);
  if (platform_stop_requested()) return 0;

  uint16_t current_record = 0;
  time_t clock_time_stamp = 0;
  const int synced = clock_sync(&current_record, &clock_time_stamp);
  // A stop during the synchronisation cuts its polls short; that is a stop, not a failed sync.
  if (platform_stop_requested()) return 0;
  if (!synced) return 1;
  daemon_sleep_until_next_live(stream);
  return daemon_main_loop(stream, current_record, clock_time_stamp, station_id, code);
}
