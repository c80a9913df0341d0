#pragma once
// The jobs of the update tool, one per run, each opening the station at its start and
// closing it at its end. Each returns the run's exit status, its messages printed.

#include <cstdint>

#include "console/console_timing.h"
#include "history/history_set.h"

// The usage text on standard output; program is the name the tool was invoked by.
void update_print_usage(const char* program);
// The --help text: every option and setting, the files the tool writes and its exit statuses.
void update_print_help(const char* program);
// The configuration report of the station's fixed block, read as carefully as the history. A block
// whose header is still not sound is not shown: the header message, a line on standard error, 1.
// Returns the exit status.
int update_show_config();
// Record n (0 to 4079), or with -1 every completed record from the oldest; other numbers show nothing.
// Returns the exit status.
int update_show_records(int record_number);
// Every record from the oldest to the synchronised one, time-stamped, as a CSV file at path.
// The file appears only when it is complete. Returns the exit status: 0 when written, else 1.
int update_write_csv(const char* path);

// Stores the records that are new since the newest one stored for the station (all of them with
// force_all). target and code are required; user and password may be absent (nullptr), leaving them
// to libpq. Returns the exit status: 0 when stored or when there was nothing to store, else 1.
int update_database(const char* target, const char* user, const char* password, const char* code,
                    bool force_all);
// About how many exchanges history_load_range(first, last) takes: two for each block of two records.
long update_download_exchanges(uint16_t first, uint16_t last);
// history_load_range(first, last), with a progress line while it downloads when standard error is a terminal.
HistorySet update_load_records(uint16_t first, uint16_t last);
// The same after a synchronisation: the console learned on the way where the download warrants it
// (console/learned_download.h); records the station wrote anew before they were read are said on
// standard error and left out.
HistorySet update_load_learning(ConsoleTiming& timing, uint16_t first, uint16_t last);
