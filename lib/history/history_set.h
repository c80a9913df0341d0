#pragma once
// A contiguous run of decoded history records, loaded in ring order in at most two bulk reads.
// The set owns its records; the empty set is what a failed load returns. Its last record is the
// one a batch ends with (stored as last in batch, the anchor of the time stamps).

#include <cstdint>
#include <vector>

#include "model/history_record.h"

using HistorySet = std::vector<HistoryRecord>;

// Loads first, next(first), ..., last, wrapping after 4079; first == last + 1 is the whole ring.
// Numbers above 4079 give the empty set.
HistorySet history_load_range(uint16_t first, uint16_t last);
// Loads slots 0 to record count - 1 in slot order; a count above 4080 (a damaged block) is read as 4080.
HistorySet history_load_all();
