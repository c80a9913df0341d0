#pragma once
// Time stamps of a loaded set, derived from one known completion time.

#include <ctime>

#include "history/history_set.h"

// Backwards from anchor, the completion time of the set's last record (the anchor).
void history_compute_timestamps(HistorySet& set, time_t anchor);
// Forwards from first_time, the completion time of the set's first record.
void history_compute_timestamps_forward(HistorySet& set, time_t first_time);
