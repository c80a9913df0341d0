#pragma once
// qm4270dtest, the daemon: follows the station without end, writing its live record into live_data
// every 48 s and storing each completed history record once, time-stamped, as the station finishes it.
// Every operation prints its account on the daemon's message stream.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "daemon_schedule.h"
#include "console/console_timing.h"
#include "history/history_set.h"
#include "store/store_batch.h"

// Start-up, then the main loop. Returns 1 after a failed start-up step or a fatal condition in the
// loop, 0 when a stop was requested from outside (platform_stop_requested) between two steps.
int daemon_run(const char* target, const char* user, const char* password, const char* code, FILE* stream);
// Points the library's messages at stream, opens the station (taking its lock) and connects.
// False when either failed, its message printed.
bool daemon_open(const char* target, const char* user, const char* password, FILE* stream);
// Rolls back what is open, closes the station and the connection; harmless after a failed open.
void daemon_shutdown();
enum class StartupCheck {
  passed,
  station_reset,  // the station was cleared after the database stored its records
  store_failed,   // the store's report is printed
};
// station_reset when the station's newest completed record lies below the newest stored one on a
// ring that is not full.
StartupCheck daemon_check_station_reset(FILE* stream, int station_id);
// Sleeps in LIVE_INTERVAL_S steps until the station's newest completed record is not the newest stored.
// Returns early when a stop is requested; false when the store failed.
bool daemon_wait_for_new_data(FILE* stream, int station_id);
// Writes the live record over the station's live_data row (committed); its slot number, or nothing
// when the store failed.
std::optional<uint16_t> daemon_update_live(FILE* stream, int station_id);
// The same without a word, for slot live: false when the store failed.
bool daemon_write_live(int station_id, uint16_t live);
// Once the console's sensor receive is known, moves the live grid to follow it (once).
void daemon_follow_sensor(DaemonSchedule& schedule, const ConsoleTiming& timing);
// The first pass's batch, chosen and downloaded before the main loop: the download learns the
// console on the way, which may take minutes, and the live grid starts once the first pass has
// stored it, so it keeps every slot after it.
struct FirstBatch {
  BatchChoice choice;
  HistorySet set;        // the records of choice's plan still as planned (fetch only)
  long overwritten = 0;  // the oldest planned ones the station wrote anew before they were read
};
// Chooses the first pass's batch up to current_record and, when there is one to fetch, downloads it
// (console/learned_download.h). Nothing when the store failed, its report printed.
std::optional<FirstBatch> daemon_first_batch(FILE* stream, ConsoleTiming& timing, int station_id,
                                             uint16_t current_record);
// Stores new records pass by pass on schedule, keeping the station's exchanges off its busy moments
// with timing; the first pass takes first and starts the live grid. Returns 0 on a stop request, 1
// on a fatal condition.
int daemon_main_loop(FILE* stream, DaemonSchedule& schedule, ConsoleTiming& timing, uint16_t current_record,
                     time_t clock_time_stamp, int station_id, const char* code, FirstBatch first);
