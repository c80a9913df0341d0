#pragma once
// Storing what the station holds: each history record as a sample row plus a qm4270_sample row,
// the live record over the station's live_data row, and the update_complete notification.
// Runs on the connection and error rules of db_connection.h.

#include <cstdint>
#include <ctime>

#include "history/history_set.h"
#include "model/history_record.h"

// The newest stored record of the station; both 0 when it has none. A stored record number
// outside 0..4079 names no slot: a message on the store's stream and exit status 1.
void db_get_latest_record(uint16_t* record_number, time_t* time_stamp, int station_id);
// Inserts every record of the set in set order, without committing; an empty set runs nothing.
void db_insert_samples(const HistorySet& set, int station_id);
// Writes the record over the station's live_data row and commits.
void db_update_live_data(const HistoryRecord& record, int station_id);
// Raises update_complete with the station code as payload and commits.
void db_notify_update_complete(const char* code);
// "N" ... "NNW" for codes 0 to 15, "INV" for every other code: the texts the database receives.
const char* db_compass_point(uint8_t code);
