#pragma once
// A download that learns the console first (ConsoleTiming::prepare_for) lets minutes pass between
// the plan and the read, and on a full ring the station writes its oldest slots anew meanwhile. So
// the slots it could reach during the watch are read before the watch and the rest after it, and a
// slot the station reached before it was read is never taken for the record it held.

#include <cstdint>

#include "console/console_timing.h"
#include "history/history_set.h"

struct LearnedDownload {
  // The records still as they were planned, oldest first; it starts later than first when some
  // were overwritten.
  HistorySet set;
  long overwritten = 0;  // the oldest planned slots the station wrote anew before they were read
};

// Loads first..last (as history_load_range), learning the console on the way for a download of
// about exchanges exchanges. The set is empty when the load failed or every slot was overwritten.
LearnedDownload console_load_learning(ConsoleTiming& timing, uint16_t first, uint16_t last, long exchanges);
