#pragma once
// The clock synchronisation from a remembered rhythm (console_memory.h), instead of a minute of
// polling: one read of the live record, which tells a console reset or powered off since, and a
// short watch of one minute step around its prediction, which alone tells the prediction true to
// the second. Each either confirms what the console shows against the prediction, or gives up with
// the reason, and the caller starts afresh.

#include <cstdint>
#include <ctime>
#include <string>

#include "console/console_timing.h"
#include "history/clock_sync.h"

// Reads the ring state and the live record once, at a moment clear of every busy window and of
// the minute steps the prediction's uncertainty allows for. Synced with the record completed last
// and its completion time, from the prediction, when the live slot and its count are the
// predicted ones; failed with the reason otherwise.
SyncResult sync_by_prediction(ConsoleTiming& timing, uint8_t interval);

// Watches one minute step around its prediction, polling the live record a quarter second apart:
// one that is not a log write where the interval allows, clear of the sensor receive when one is.
// Synced with the minute step measured afresh in timing's rhythm, and the record and time as above;
// failed with the reason when the station does not step where and as predicted.
SyncResult sync_by_watching_prediction(ConsoleTiming& timing, uint8_t interval);

// The minute step a watch around the prediction looks at, the first that starts its polls a second
// or more after now: its predicted moment, how far either side it may lie, the slot whose count
// steps there, and the count before and after.
struct WatchedStep {
  int64_t step_ms = 0;
  int64_t reach_ms = 0;
  uint16_t slot = 0;
  int before = 0, after = 0;
};
WatchedStep predicted_step_to_watch(const ConsoleRhythm& rhythm, uint8_t interval, int64_t now_ms);
// "record S at minute C", as the reasons say it.
std::string predicted_step_seen(uint16_t slot, int count);
// The completion of record, at the log write the rhythm puts nearest to near_ms; failed when that
// log write completed another record.
SyncResult predicted_completion(const ConsoleRhythm& rhythm, uint16_t record, time_t near_s);
