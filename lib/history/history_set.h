#pragma once
// A contiguous run of decoded history records, loaded in ring order in at most two bulk reads.
// The set owns its array; whoever loaded it releases it with history_free exactly once.
// The empty set (count 0, no array) is what a failed load returns.

#include <cstdint>

#include "model/history_record.h"

struct HistorySet {
  uint32_t count;
  HistoryRecord* records;
};

// Loads first, next(first), ..., last, wrapping after 4079; first == last + 1 is the whole ring.
// Numbers above 4079 give the empty set.
HistorySet history_load_range(uint16_t first, uint16_t last);
// Loads slots 0 to record count - 1 in slot order; a count above 4080 (a damaged block) is read as 4080.
HistorySet history_load_all();
// Releases the array and leaves the set empty; the empty set is accepted.
void history_free(HistorySet& set);
