// The daemon's start-up: the same compatibility checks as the update tool, a check that the station
// was not cleared under the database, a wait for a record worth synchronising on, one clock
// synchronisation, then the main loop.

#include <optional>
#include <string>

#include "daemon.h"
#include "console/console_session.h"
#include "history/station_reads.h"
#include "model/history_record.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/message_stream.h"
#include "platform/stop_request.h"
#include "station/station_link.h"
#include "station/station_lock.h"
#include "store/store_batch.h"
#include "store/db_connection.h"
#include "store/sample_store.h"

namespace {

// The newest stored record; false when the store failed, its report printed.
bool newest_stored_record(int station_id, std::optional<LatestRecord>& newest) {
  // What follows waits on the station: no transaction stays open across it.
  return db_get_latest_record(station_id, newest) == DbStatus::ok && db_commit() == DbStatus::ok;
}

// The way out of a station reset that the man page gives, as a command for this station.
void print_reset_hint(FILE* stream, const char* target, const char* user, const char* code) {
  std::string command = "qm4270 -d " + command_line_shell_word(target);
  if (user) command += " -u " + command_line_shell_word(user);
  command += " -s " + command_line_shell_word(code) + " -l";
  fprintf(stream,
          "There is no such manual: store what the station holds now, once, with\n  %s\nthen start "
          "qm4270dtest again (see qm4270dtest(1)).\n",
          command.c_str());
}

}  // namespace

bool daemon_open(const char* target, const char* user, const char* password, FILE* stream) {
  platform_set_messages(stream);
  fprintf(stream, "Open Device...\n");
  if (!station_open()) return false;
  fprintf(stream, "Connect to Database...\n");
  return db_connect(target, user, password) == DbStatus::ok;
}

void daemon_shutdown() {
  station_close();
  db_rollback();
  db_disconnect();
}

StartupCheck daemon_check_station_reset(FILE* stream, int station_id) {
  fprintf(stream, "Checking for station reset condition...");
  std::optional<LatestRecord> stored;
  if (!newest_stored_record(station_id, stored)) return StartupCheck::store_failed;
  const RingState ring = ring_state_read();
  // An empty database was not cleared under.
  if (stored && ring.cleared_since(stored->record_number)) {
    fprintf(stream,
            "\nFatal Error: qm4270d cannot be restarted after a device reset. Consult\n"
            "installation reference manual for maintenance procedure to clear error\n"
            "condition.\n");
    return StartupCheck::station_reset;
  }
  fprintf(stream, "OK\n");
  return StartupCheck::passed;
}

bool daemon_wait_for_new_data(FILE* stream, int station_id) {
  fprintf(stream, "Waiting for new data before attempting clock sync...\n");
  for (int waited = 0; !platform_stop_requested(); ++waited) {
    std::optional<LatestRecord> stored;
    if (!newest_stored_record(station_id, stored)) return false;
    const RingState ring = ring_state_read();
    // With nothing stored, a station that has completed only record 0 waits for the next one too.
    if (ring.newest_completed() != (stored ? stored->record_number : 0)) break;
    // Up to an interval (half an hour as the console comes): live_data is not left empty meanwhile.
    if (!daemon_write_live(station_id, ring.live)) return false;
    fprintf(stream, "%d...", waited);
    platform_sleep_ms(LIVE_INTERVAL_S * 1000);
  }
  fprintf(stream, "\n");
  return true;
}

int daemon_run(const char* target, const char* user, const char* password, const char* code, FILE* stream) {
  fprintf(stream, "Daemon started.\n");
  if (!daemon_open(target, user, password, stream)) {
    // Stopped while another program held the station: nothing was started, so a clean stop.
    return station_lock() == StationLock::stopped ? 0 : 1;
  }
  // From the first exchange on, the remembered rhythm keeps the daemon off the console's busy moments.
  ConsoleSession session = ConsoleSession::begin();
  ConsoleTiming& timing = session.timing();
  const StartupChecks checks = store_check_startup(code, true, stream);
  if (checks.end != StartupChecks::End::passed) return 1;
  const int station_id = checks.station_id;
  switch (daemon_check_station_reset(stream, station_id)) {
    case StartupCheck::passed:
      break;
    case StartupCheck::station_reset:
      fprintf(stream, "Fatal error detected. Terminating.\n");
      print_reset_hint(stream, target, user, code);
      return 1;
    case StartupCheck::store_failed:
      return 1;
  }
  if (!daemon_wait_for_new_data(stream, station_id)) return 1;
  if (platform_stop_requested()) return 0;

  // Learns the console's rhythm from the synchronisation on, and keeps every exchange after it off
  // the console's busy moments.
  const SyncResult synced = session.synchronise(checks.interval);
  // A stop during the synchronisation cuts its polls short; that is a stop, not a failed sync.
  if (platform_stop_requested()) return 0;
  if (!synced.synced()) return 1;
  const uint16_t current_record = synced.record_number;
  const time_t clock_time_stamp = synced.time_stamp;
  // The first pass's download, before the live grid starts: it learns the pointer move and the
  // sensor receive where it is long enough to be worth it, reading the oldest slots before it
  // watches, so a full ring's oldest records do not go meanwhile.
  std::optional<FirstBatch> first = daemon_first_batch(stream, timing, station_id, current_record);
  if (!first) return 1;
  session.save();
  if (platform_stop_requested()) return 0;
  // From here the stamps and the busy moments follow the console's clock, checked as the run goes on.
  ConsoleAnchor anchor(timing);
  DaemonSchedule schedule;
  schedule.follow_console(anchor);
  schedule.keep_watches(session);
  const int status =
      daemon_main_loop(stream, schedule, timing, current_record, clock_time_stamp, station_id, code, std::move(*first));
  session.save();
  return status;
}
