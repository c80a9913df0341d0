#pragma once
// What a download may store, and the account of it: records the station never wrote, and which of a
// time-stamped set are new (model/ring_state.h decides), told on the caller's stream with the same
// words by every program that stores history.

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "history/history_set.h"
#include "model/ring_state.h"

// The index of the first record in set that the station never wrote; nothing when there is none.
std::optional<size_t> history_first_never_written(const HistorySet& set);
// Says that record never_written makes ring an impossible history state, then outcome ("Nothing was
// stored.").
void history_report_never_written(FILE* out, uint16_t never_written, RingState ring, const char* outcome);
// Says that the sampling interval is not one a console can have, then outcome.
void history_report_impossible_interval(FILE* out, unsigned minutes, const char* outcome);

// The time stamps of the set, oldest first.
std::vector<time_t> history_stamps(const HistorySet& set);
// Says why the records are chosen by time: the station's slot of the newest stored record holds another.
void history_report_slot_differs(FILE* out, uint16_t newest_stored);
// Says what history_select_new found: the gap after the newest stored record, the records left out, or
// a clock set back. set is the downloaded set before the chosen records are kept. every_record: the
// user asked for every record on the station, so the stored ones among them are no surprise.
void history_report_new_records(FILE* out, const NewRecords& chosen, const HistorySet& set,
                                time_t newest_stored_time, bool every_record = false);
// Says that the station wrote the overwritten oldest slots of a download from first on anew before
// they could be read, so their records are lost; nothing when none was.
void history_report_overwritten(FILE* out, uint16_t first, long overwritten);
// Drops the records before chosen.first; true when any is left.
bool history_keep_new(HistorySet& set, const NewRecords& chosen);
