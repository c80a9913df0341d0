#pragma once
// Storing what the station holds: each history record as a sample row plus a qm4270_sample row,
// the live record over the station's live_data row, and the update_complete notification.
// Runs on the connection and error rules of db_connection.h.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

#include "history/history_set.h"
#include "model/history_record.h"
#include "store/db_status.h"
#include "store/stored_record.h"

struct LatestRecord {
  uint16_t record_number;
  time_t time_stamp;
};
// The newest stored record of the station (qm4270_latest_record_number); nothing when it has none.
// A stored record number outside 0..4079 names no slot: bad_data, after a message on the message stream.
DbStatus db_get_latest_record(int station_id, std::optional<LatestRecord>& newest);
enum class NewestBy {
  time_stamp,  // the record qm4270_latest_record_number gives
  insertion,   // the record stored last: after the computer's clock was set back, stamped before others
};
// The station's newest stored record in the sense asked for, in the station's units; nothing when
// the station has none. A record number outside 0..4079: bad_data, after a message.
DbStatus db_get_newest_stored(NewestBy by, int station_id, std::optional<StoredRecord>& newest);
// The longest station code the update_complete notification can carry as its payload, in bytes.
constexpr size_t NOTIFY_PAYLOAD_MAX = 7999;
// Whether code fits the notification; checked before anything is stored, so a run never commits a
// batch and then fails to tell listeners of it.
bool db_notification_can_carry(const char* code);
// Inserts every record of the set in set order, without committing; an empty set runs nothing.
DbStatus db_insert_samples(const HistorySet& set, int station_id);
// Writes the record over the station's live_data row and commits. Without that row: bad_data, after a
// message naming the station, and what was pending is committed all the same.
DbStatus db_update_live_data(const HistoryRecord& record, int station_id);
// Whether the station has the live_data row the above writes: bad_data after the same message when not.
DbStatus db_check_live_data_row(int station_id);
// Raises update_complete with the station code as payload and commits.
DbStatus db_notify_update_complete(const char* code);
