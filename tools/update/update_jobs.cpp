/*
 * Carries out the jobs that show the configuration, show records or write a CSV file, and supplies
 * the usage and help texts and the record downloads. A job opens the station, begins a console
 * session to time its reads, reads, and closes the station again before returning. Along the way
 * it keeps the stop outcome up to date, the words a stopped run reports about what was done. The
 * CSV job also synchronises with the console's clock, because its records need time stamps, and
 * builds its file aside until the very end. Jobs return the exit status, 0 or 1.
 */
#include "update_jobs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "console/console_session.h"
#include "console/learned_download.h"
#include "history/history_set.h"
#include "history/new_records.h"
#include "history/station_reads.h"
#include "history/time_stamps.h"
#include "model/history_record.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/command_line_help.h"
#include "platform/stop_request.h"
#include "report/console_report.h"
#include "report/csv_export.h"
#include "station/station_link.h"
#include "station/station_read_progress.h"

namespace {

// An error of 0 is reported as EIO, so a failure that left no errno is not described as a success.
void report_write_failure(const char* path, int error) {
  fprintf(stderr, "Failed to write file %s: %s\n", path, strerror(error ? error : EIO));
}

const char* const NOTHING_WRITTEN = "Nothing was written.";
const char* const NOTHING_COMPLETED = "No completed records are stored on the weather station.\n";

}  // namespace

void update_print_usage(const char* program) {
  printf("\nUsage: %s [options]\n", program);
  printf("Downloads history records from a Fine Offset QM4270-compatible weather station.\n");
  printf("\nDatabase update options:\n");
  printf("\t-d database\tThe database to connect to\n");
  printf("\t-u user\t\tThe user account on the database server\n");
  printf("\t-p password\tThe database account password\n");
  printf("\t-l\t\tForce all records to be downloaded, not just new ones.\n");
  printf("\nOther output options:\n");
  printf("\t-c\t\tDisplay device configuration\n");
  printf("\t-f filename\tWrite all history records to a CSV file\n");
  printf("\t-r<record_id>\tDisplay a specific record from the weather station.\n");
  printf("\t\t\tIf no recordid is specified, all records are shown.\n");
  printf("\n\nNote that -c, -f, -r and -dupl are mutually exclusive. You ");
  printf("can not, for\nexample, update the database *and* write to a CSV ");
  printf("file at once.\n");
  printf("\nThe -l option should only be used in the following cases:\n");
  printf("\t* The weather stations memory has been cleared\n");
  printf("\t* The database has not been updated in a long time. No records in the\n\t  database exist on the weather station.\n");
  printf("Otherwise you will end up with duplicate data in the database.\n");
}

// Put together at each call, since the password, state file, lock file and stop status entries
// come from functions.
void update_print_help(const char* program) {
  const HelpText help = {
      {"-d DATABASE -s STATION [-u USER] [-p PASSWORD] [-l]", "-c", "-r[RECORD]", "-f FILE"},
      "Downloads history records from a Fine Offset QM4270-compatible weather station. Each run does one "
      "job: store the records that are new since the last update in a PostgreSQL database, show the "
      "station's configuration, show its records, or write them to a CSV file. The options of two jobs "
      "cannot be combined.",
      {{"Update job (store the new records in the database):", nullptr,
        {{"-d DATABASE", "the database, as an embedded-SQL target: DBNAME, DBNAME@HOST[:PORT], "
                         "tcp:postgresql://HOST[:PORT]/DBNAME or "
                         "unix:postgresql://localhost[:PORT]/DBNAME[?host=DIR]; required"},
         {"-s STATION", "the station's code in table station, of the QM4270 hardware type; required"},
         {"-u USER", "the database user; without it PGUSER, else the login name"},
         {"-p PASSWORD", "the database password; other users may see it in the process list until the "
                         "program wipes it, and it stays in the shell's history: better PGPASSWORD or "
                         "~/.pgpass"},
         {"-l", "download every record on the station, not only the new ones, and store those stamped "
                "after the newest stored record: after the station's memory was cleared; a record already "
                "stored is never stored twice"}}},
       {"Other jobs:", nullptr,
        {{"-c", "show the device configuration"},
         {"-r[RECORD]", "show ring slot RECORD (0 to 4079, as in -r17 or -r 17), or without it every "
                        "completed record, the oldest first; any other RECORD is refused"},
         {"-f FILE", "write every history record, time-stamped, to the CSV file FILE"}}}},
      {command_line_password_help(),
       {"Files written:",
        "The update job writes to the database and the console's remembered timing, the CSV job FILE and "
        "the remembered timing; every job takes the station lock.",
        {{"FILE", "the CSV file of -f, written beside it and renamed into place once complete; after a "
                  "failure an existing FILE is left as it was"},
         command_line_state_file_help(), command_line_lock_file_help()}},
       {"Exit status:", nullptr,
        {{"0", "the job is done: shown, written, stored, or nothing new to store"},
         {"1", "a usage error (the usage text follows), no station found, a failed clock synchronisation, a "
               "failed connection or SQL error, a database or station code the checks refuse, a station "
               "reset since the last update, a fixed block that reads as damaged (-c), a file that cannot be "
               "written; each with a message on standard error"},
         command_line_stop_status_help()}}},
  };
  command_line_print_help(program, "qm4270", help);
}

// Bytes are rounded up to whole blocks, then doubled, as a block that is read until two reads
// agree takes at least two exchanges. With 16-byte records and 32-byte blocks, 3 records are 48
// bytes, (48 + 31) / 32 = 2 blocks, and so 4 exchanges.
long update_download_exchanges(uint16_t first, uint16_t last) {
  const long count = history_records_from_to(first, last);
  return 2 * ((count * HISTORY_RECORD_SIZE + STATION_BLOCK_SIZE - 1) / STATION_BLOCK_SIZE);
}

HistorySet update_load_records(uint16_t first, uint16_t last) {
  const long count = history_records_from_to(first, last);
  // Not used by name: the object does its work by being alive while the load runs, so it has to be
  // created first and stay in this scope.
  StationReadProgress progress("Downloading", "records", count, HISTORY_RECORD_SIZE);
  return history_load_range(first, last);
}

// Downloads like the plain load, but also lets the download adjust the caller's timing, which is
// why that is taken by reference; keeping the result is left to the caller's session. Records
// overwritten during the download are reported on standard error, not treated as a failure.
HistorySet update_load_learning(ConsoleTiming& timing, uint16_t first, uint16_t last) {
  const long count = history_records_from_to(first, last);
  StationReadProgress progress("Downloading", "records", count, HISTORY_RECORD_SIZE);
  LearnedDownload loaded = console_load_learning(timing, first, last, update_download_exchanges(first, last));
  history_report_overwritten(stderr, first, loaded.overwritten);
  // The set is a member of a local, which a plain return would copy; the move hands over its
  // contents.
  return std::move(loaded.set);
}

// Shows the settings only if the stable load accepts the fixed block. Otherwise the station is
// closed first, then the reason is given and the status is 1.
int update_show_config() {
  platform_stop_outcome("nothing was shown");
  if (!station_open()) return 1;
  // The remembered rhythm keeps the reads off the console's busy moments while it lives.
  const ConsoleSession session = ConsoleSession::begin();
  DeviceConfig config;
  const bool sound = config_load_stable(config);
  if (sound) report_config(config);
  // Set before closing, so a stop from here on already reports what has happened.
  platform_stop_outcome(sound ? "the configuration was shown" : "nothing was shown");
  station_close();
  if (!sound) {
    // Pushes out what was printed so far, so the message on standard error comes after it.
    fflush(stdout);
    fprintf(stderr,
            "The station's fixed block does not begin with 0x55 0xAA even when read until two reads agree, so "
            "its settings are not shown. Run qm4270 -c again; if this stays, the station's memory is damaged "
            "(qm4270memdump saves it as it is).\n");
    return 1;
  }
  return 0;
}

// Takes -1 for all completed records, or a slot from 0 to HISTORY_LAST_RECORD. Another number
// would print nothing and still return 0, so the caller has to refuse it beforehand. Records are
// shown without a clock synchronisation.
int update_show_records(int record_number) {
  platform_stop_outcome("nothing was shown");
  if (!station_open()) return 1;
  // The remembered rhythm keeps the reads off the console's busy moments while it lives.
  const ConsoleSession session = ConsoleSession::begin();
  if (record_number == -1) {
    printf("Loading all records...");
    const RingState ring = ring_state_read();
    // An empty ring has no valid range to load, so it is answered here; the leading line break
    // ends the unfinished "Loading" line.
    if (ring.nothing_completed(ring.newest_completed())) {
      printf("\n%s", NOTHING_COMPLETED);
    } else {
      HistorySet set = update_load_records(ring.first_written(), ring.newest_completed());
      report_history_set(set);
    }
  } else if (record_number >= 0 && record_number <= HISTORY_LAST_RECORD) {
    printf("Weather station record %d:\n", record_number);
    // The range check above makes the narrowing cast lossless.
    report_history_record(history_read_record(static_cast<uint16_t>(record_number)));
  }
  platform_stop_outcome("the records were shown");
  station_close();
  return 0;
}

// Writes the time-stamped history in a fixed order: open the file, check the interval,
// synchronise, download, confirm, stamp, write, commit. Failures after the session has begun close
// the station and abandon the file, so an existing file at the path survives until the commit
// replaces it.
int update_write_csv(const char* path) {
  platform_stop_outcome("the file was not written");
  // Opened before the station, so a path that cannot be written costs no station time.
  AtomicFile file;
  if (!file.open(path, "w")) {
    // Saved at once, because the prints below may change errno before the reason is worked out.
    const int error = errno;
    fprintf(stderr, "Failed to open file.\n");
    fprintf(stderr, "Cannot write '%s': %s\n", path, atomic_file_reason(path, error));
    return 1;
  }
  if (!station_open()) return 1;
  ConsoleSession session = ConsoleSession::begin();
  const uint8_t interval = config_read_interval();
  // The synchronisation depends on this interval, so an impossible one ends the job before any
  // waiting or downloading.
  if (!config_interval_possible(interval)) {
    history_report_impossible_interval(stderr, interval, NOTHING_WRITTEN);
    station_close();
    file.abandon();
    return 1;
  }

  const SyncResult synced = session.synchronise_for_download(interval);
  // This number and the synchronised time stamp belong together: the record is the last one
  // downloaded, and the stamps of the set are worked out from a time for it.
  const uint16_t synced_record = synced.record_number;
  if (!synced.synced()) {
    fprintf(stderr, "Failed to sync clock.\n");
    station_close();
    file.abandon();
    return 1;
  }
  char text[TIME_TEXT_SIZE];
  platform_format_time(synced.time_stamp, text);
  printf("Weather Station current record is %d with time stamp %s\n", synced_record, text);
  // Saved already here, so what the synchronisation learned is kept even if the download or a
  // later check fails.
  session.save();
  printf("Download history data. This could take some time...\n");
  // Read after the synchronisation: the record after the synchronised one is live by now.
  const RingState ring = ring_state_read();
  HistorySet set;
  if (ring.nothing_completed(synced_record)) {
    // Not a failure: the set stays empty, the steps below run on it, and the job still writes its
    // file and returns 0.
    fputs(NOTHING_COMPLETED, stderr);
  } else {
    set = update_load_learning(session.timing(), ring.first_written(), synced_record);
  }
  // A single never-written record inside the range rejects the whole download, rather than letting
  // its contents reach the file.
  if (const std::optional<size_t> unwritten = history_first_never_written(set)) {
    history_report_never_written(stderr, set[*unwritten].record_number, ring, NOTHING_WRITTEN);
    station_close();
    file.abandon();
    return 1;
  }
  // Stamped only once the remembered timing is confirmed by what the station did meanwhile.
  const SyncResult confirmed = set.empty() ? synced : session.confirm();
  if (!confirmed.synced()) {
    fprintf(stderr, "Failed to sync clock.\n");
    station_close();
    file.abandon();
    return 1;
  }
  printf("Updating timestamps...\n");
  history_compute_timestamps(set, confirmed.time_stamp);
  printf("Write file...\n");
  bool written = csv_write_history(file.stream(), set);
  // Taken before saving the session and closing the station, either of which may overwrite errno;
  // the failure is reported only after both.
  int write_error = errno;
  session.save();
  station_close();

  if (!written) {
    file.abandon();
    report_write_failure(path, write_error);
    return 1;
  }
  // The last moment a stop leaves no file: after it, the file is whole.
  platform_stop_point();
  // Until this succeeds the path holds no new data, even though all rows have been written to the
  // stream.
  if (!file.commit()) {
    report_write_failure(path, errno);
    return 1;
  }
  // Changed only after the commit, so a stop noticed earlier still says that the file was not
  // written.
  platform_stop_outcome("the file was written");
  return 0;
}
