/*
 * Finds the record after which a download goes on. It fetches the newest record by time stamp and
 * the one inserted last, then either trusts the latter or compares both with their slots on the
 * station and leaves the choice to history_choose_continuation. A store error returns before out
 * is set.
 */
#include "store/continuation.h"

#include <optional>

#include "history/station_reads.h"
#include "store/sample_store.h"

namespace {

// The slot is read from the station only when check is true, because && stops at a false left
// side.
StoredCandidate candidate(const StoredRecord& stored, bool check) {
  const auto number = static_cast<uint16_t>(stored.record_number);
  return StoredCandidate{number, stored.time_stamp, check && stored_record_holds(stored, history_read_record(number))};
}

}  // namespace

DbStatus db_find_continuation(int station_id, uint16_t last, SlotCheck check, Continuation& out) {
  std::optional<StoredRecord> newest;
  std::optional<StoredRecord> stored_last;
  if (DbStatus s = db_get_newest_stored(NewestBy::time_stamp, station_id, newest); s != DbStatus::ok) return s;
  if (DbStatus s = db_get_newest_stored(NewestBy::insertion, station_id, stored_last); s != DbStatus::ok) return s;
  if (!newest || !stored_last) {
    // The schema's view names a record its tables do not hold: nothing to follow by number.
    out = Continuation{RecordRule::by_time, 0, 0, 0};
    return DbStatus::ok;
  }
  if (check == SlotCheck::trust_stored_last) {
    // The record stored last gives the number to follow, while the newest time stamp may belong to
    // another record.
    out = Continuation{RecordRule::by_number, static_cast<uint16_t>(stored_last->record_number),
                        stored_last->time_stamp, newest->time_stamp};
    return DbStatus::ok;
  }
  const StoredCandidate by_time = candidate(*newest, true);
  // One record, one read of its slot.
  const StoredCandidate by_insertion =
      stored_last->sample_id == newest->sample_id ? by_time : candidate(*stored_last, true);
  out = history_choose_continuation(last, by_time, by_insertion);
  return DbStatus::ok;
}
