/*
 * Words the reports on a download and trims the set to the records worth storing. The functions
 * keep no state between calls: the caller passes the stream, the set and the choice already made.
 * history_report_new_records has to run before history_keep_new, because the indexes and counts in
 * chosen refer to the whole downloaded set. The reports only print, so stopping or going on is
 * left to the caller.
 */
#include "history/new_records.h"

#include <string>

#include "model/fixed_block.h"
#include "model/history_record.h"
#include "model/history_ring.h"
#include "platform/clock.h"

namespace {

// "2 days 21 hours 5 minutes": whole minutes, leading zero parts left out.
std::string duration_text(time_t seconds) {
  // Seconds are dropped, not rounded: 7559 s is 125 whole minutes, giving 2 hours 5 minutes.
  const long long minutes = seconds / 60;
  const long long days = minutes / 1440;
  const long long hours = minutes / 60 % 24;
  std::string text;
  auto part = [&text](long long n, const char* unit) {
    if (!text.empty()) text += ' ';
    text += std::to_string(n) + ' ' + unit + (n == 1 ? "" : "s");
  };
  if (days) part(days, "day");
  // Once days are shown, hours are too, even at zero: 259260 s is 4321 minutes, written as 3 days
  // 0 hours 1 minute.
  if (days || hours) part(hours, "hour");
  // Minutes are written unconditionally, so a gap under a minute reads "0 minutes" and not an
  // empty text.
  part(minutes % 60, "minute");
  return text;
}

}  // namespace

// The result is a position in the set, not a record number: in a set holding 4079, 0, 1, position
// 1 is record 0.
std::optional<size_t> history_first_never_written(const HistorySet& set) {
  for (size_t i = 0; i < set.size(); ++i) {
    if (history_record_never_written(set[i])) return i;
  }
  return std::nullopt;
}

// never_written is printed as a record number, so a position from history_first_never_written has
// to be turned into one through the set first.
void history_report_never_written(FILE* out, uint16_t never_written, RingState ring, const char* outcome) {
  fprintf(out,
          "History record %d holds only zero bytes: the weather station never wrote it, so its history state "
          "(record count %u, current record %u) is not one it can be in. %s\n",
          never_written, unsigned{ring.record_count}, unsigned{ring.live}, outcome);
}

void history_report_impossible_interval(FILE* out, unsigned minutes, const char* outcome) {
  fprintf(out, "The weather station's sampling interval is %u minutes, which no console can be set to (1 to %u). %s\n",
          minutes, SAMPLING_INTERVAL_MAX, outcome);
}

// Stamps keep the positions of their records, so an index into the result is also an index into
// set.
std::vector<time_t> history_stamps(const HistorySet& set) {
  std::vector<time_t> stamps;
  stamps.reserve(set.size());
  for (const HistoryRecord& r : set) stamps.push_back(r.time_stamp);
  return stamps;
}

void history_report_slot_differs(FILE* out, uint16_t newest_stored) {
  fprintf(out,
          "Record %d on the weather station is not the newest record stored for it: the ring has passed it, or "
          "this is not the console that was stored. The records to store are chosen by their time stamps.\n",
          newest_stored);
}

// The conditions are tested one after another and several may hold, so one call can print more
// than one message, or none. every_record changes only how the already stored records are worded.
void history_report_new_records(FILE* out, const NewRecords& chosen, const HistorySet& set,
                                time_t newest_stored_time, bool every_record) {
  char stored_text[TIME_TEXT_SIZE];
  platform_format_time(newest_stored_time, stored_text);
  if (chosen.ring_newer) {
    fprintf(out,
            "Every record on the weather station is newer than the newest stored one (%s); the oldest was "
            "completed %s after it. Records completed in between are no longer on the station and are lost.\n",
            stored_text, duration_text(chosen.gap).c_str());
  }
  if (chosen.inside_stored > 0 && every_record) {
    fprintf(out,
            "%zu of the %zu records on the weather station were stored already (stamped at or before the newest "
            "stored record, %s) and are not stored again.\n",
            chosen.inside_stored, set.size(), stored_text);
  } else if (chosen.inside_stored > 0) {
    fprintf(out,
            "%zu records on the weather station are stamped at or before the newest stored record (%s) and are "
            "not stored: check whether the console was swapped, reset or shared under one station code, and "
            "whether the computer's clock is right.\n",
            chosen.inside_stored, stored_text);
  }
  // The count is tested as well because first == set.size() also holds for an empty set with first
  // at 0.
  if (chosen.inside_stored > 0 && chosen.first == set.size()) {
    fprintf(out, "No record on the weather station is newer than the stored ones. Nothing was stored.\n");
  }
  // front() is undefined on an empty set, hence the second condition.
  if (chosen.clock_back && !set.empty()) {
    char first_text[TIME_TEXT_SIZE];
    platform_format_time(set.front().time_stamp, first_text);
    fprintf(out,
            "Warning: record %d is stamped %s, not after the newest stored record (%s): the computer's clock was "
            "set back since then. The records are stored by their numbers all the same.\n",
            set.front().record_number, first_text, stored_text);
  }
}

void history_report_overwritten(FILE* out, uint16_t first, long overwritten) {
  // Past this point the count is at least 1, and the last lost record lies overwritten - 1 steps
  // after first: 3 from 10 are 10 to 12.
  if (overwritten <= 0) return;
  fprintf(out,
          "Records %d to %d were written anew on the weather station before they could be read: the station "
          "overwrote them while the download waited, and they are lost.\n",
          first, history_record_after(first, overwritten - 1));
}

// chosen.first must not exceed set.size(). When equal, everything is erased and the result is
// false. Afterwards the positions in chosen no longer fit the set.
bool history_keep_new(HistorySet& set, const NewRecords& chosen) {
  set.erase(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(chosen.first));
  return !set.empty();
}
