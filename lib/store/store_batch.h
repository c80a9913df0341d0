#pragma once
// Storing a batch of new records, the one sequence of every program that stores history: the checks
// after connecting, what to download after a clock synchronisation, the checks of what came, its
// stamps, the choice of the new records and their insert. Each program brings its own streams and
// words, its download and its stamping; the decisions are made here.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>

#include "history/history_set.h"
#include "model/ring_state.h"
#include "store/db_status.h"
#include "store/sample_store.h"

// What the start-up checks found.
struct StartupChecks {
  enum class End {
    passed,
    refused,              // the database or the code: its message printed, nothing stored
    impossible_interval,  // the station's sampling interval: said, nothing stored
  };
  End end = End::refused;
  int station_id = 0;
  uint8_t interval = 0;  // minutes; read once the database has passed
};
// Compatibility, the station's live_data row where the program writes it (needs_live_row), the code's
// length for the notification, then the station's sampling interval. Every message goes to reports;
// nothing is left open in a transaction when the station is read.
StartupChecks store_check_startup(const char* code, bool needs_live_row, FILE* reports);

// How one program runs the sequence.
struct BatchSteps {
  FILE* progress = stdout;  // the steps as they come
  FILE* reports = stderr;   // what is wrong, left out or chosen otherwise
  bool say_empty = false;   // "Database is empty." on progress when nothing is stored
  bool every_record = false;  // every record on the station, the new ones chosen by time
  // Loads first..last from the station (saying so on its own terms); empty when it could not.
  std::function<HistorySet(uint16_t first, uint16_t last)> load;
  // Gives every record of the loaded set its time stamp.
  std::function<void(HistorySet& set)> stamp;
  const char* inserting = nullptr;  // a line for progress before the insert, when the program says one
};

// What a pass downloads and how it tells the new records from the stored ones.
struct BatchChoice {
  DownloadPlan plan{};
  RecordRule rule = RecordRule::by_number;
  std::optional<LatestRecord> newest;  // the newest stored record by time stamp
  uint16_t after = 0;                  // the stored record the plan continues after (when something is stored)
  time_t after_time = 0;               // its time stamp
  time_t compare_time = 0;             // what the records to store are told from (Continuation::compare_time)
};

// What to download up to synchronised record last: after the stored record the station's slots
// continue (by number), or every record on the station (by time, with every_record or when the
// slots tell nothing). stored_last_is_ours: this run stored the record stored last, so the slots
// need not be read for it. Leaves no transaction open. The store's report printed when it failed.
DbStatus store_choose_batch(const BatchSteps& steps, int station_id, uint16_t last, bool stored_last_is_ours,
                            BatchChoice& choice);

enum class BatchOutcome {
  stored,        // inserted, not committed
  not_loaded,    // the station's records could not be loaded: said on reports
  not_possible,  // the range holds a record the station never wrote: said on reports
  nothing_new,   // every record downloaded is stored already: said on reports
  store_failed,  // the store refused them: its report printed
};
// Loads the choice's range, checks it, stamps it, keeps the new records and inserts them without
// committing. For a choice whose plan is DownloadVerdict::fetch.
BatchOutcome store_batch(const BatchSteps& steps, const BatchChoice& choice, int station_id);
