/*
 * Stores history records and live readings, and reads the newest stored record back. The functions
 * call the sql_ statements, turn a failed one into sql_error, and answer bad_data after a message
 * when a stored record number or a missing live_data row makes the result unusable. Inserts stay
 * pending until someone commits, while the live update and the notification commit by themselves,
 * so a batch is inserted, committed and then announced.
 */
#include "store/sample_store.h"

#include <cstdio>
#include <cstring>

#ifndef QM4270_DATA_DIR
#error "QM4270_DATA_DIR comes from the build: where db/*.sql is installed"
#endif

#include "platform/message_stream.h"
#include "store/sample_values.h"
#include "store/store_sql.h"

namespace {

DbStatus status(bool succeeded) { return succeeded ? DbStatus::ok : DbStatus::sql_error; }

// Without its row the live record has nowhere to go, and an update of no row is no error to the server.
DbStatus report_missing_live_row(int station_id) {
  FILE* out = platform_messages();
  fprintf(out,
          "Fatal Error: station_id %d has no row in table live_data, where its live record is written. Add it "
          "with: insert into live_data (station_id) values (%d); (" QM4270_DATA_DIR
          "/create_station.sql adds it with each new station.)\n",
          station_id, station_id);
  fflush(out);
  return DbStatus::bad_data;
}

}  // namespace

DbStatus db_get_latest_record(int station_id, std::optional<LatestRecord>& newest) {
  long long seconds = 0;
  int number = 0;
  bool found = false;
  if (!sql_latest_record(station_id, &seconds, &number, &found)) return DbStatus::sql_error;
  // The flag decides, not the seconds, because 0 seconds is a valid time stamp.
  if (!found) {
    newest.reset();
    return DbStatus::ok;
  }
  // Checked while still an int: cast to uint16_t first, 65541 would become 5 and pass as a slot.
  if (number < 0 || number >= HISTORY_RECORD_COUNT) {
    FILE* out = platform_messages();
    fprintf(out, "Fatal Error: the newest record stored for station %d has record number %d, outside 0 to %d\n",
            station_id, number, HISTORY_LAST_RECORD);
    fflush(out);
    return DbStatus::bad_data;
  }
  newest = LatestRecord{static_cast<uint16_t>(number), static_cast<time_t>(seconds)};
  return DbStatus::ok;
}

DbStatus db_get_newest_stored(NewestBy by, int station_id, std::optional<StoredRecord>& newest) {
  StoredRecord record;
  bool found = false;
  if (!sql_newest_stored(station_id, by == NewestBy::insertion, &record, &found)) return DbStatus::sql_error;
  if (!found) {
    newest.reset();
    return DbStatus::ok;
  }
  if (record.record_number < 0 || record.record_number >= HISTORY_RECORD_COUNT) {
    FILE* out = platform_messages();
    fprintf(out, "Fatal Error: the newest record stored for station %d has record number %d, outside 0 to %d\n",
            station_id, record.record_number, HISTORY_LAST_RECORD);
    fflush(out);
    return DbStatus::bad_data;
  }
  newest = record;
  return DbStatus::ok;
}

bool db_notification_can_carry(const char* code) { return strlen(code) <= NOTIFY_PAYLOAD_MAX; }

DbStatus db_insert_samples(const HistorySet& set, int station_id) {
  for (size_t i = 0; i < set.size(); ++i) {
    const HistoryRecord& record = set[i];
    // Only the final index is flagged: in a set of four, i = 3 gives 3 + 1 == 4.
    SampleValues values = db_sample_values(record, i + 1 == set.size());
    int sample_id = 0;
    const bool inserted = db_lacks_outdoor_values(record) ? sql_insert_sample_short(values, station_id, &sample_id)
                                                          : sql_insert_sample_full(values, station_id, &sample_id);
    // The sample row comes first because its sample_id ties the second row to it. A failure
    // returns at once, with earlier records of the set neither committed nor rolled back here.
    if (!inserted || !sql_insert_qm4270_sample(values, sample_id)) return DbStatus::sql_error;
  }
  return DbStatus::ok;
}

DbStatus db_update_live_data(const HistoryRecord& record, int station_id) {
  // The live record belongs to no batch.
  SampleValues values = db_sample_values(record, false);
  const bool updated = db_lacks_outdoor_values(record) ? sql_update_live_short(values, station_id)
                                                       : sql_update_live_full(values, station_id);
  // Read before the commit, which is a statement of its own, so that the count is the update's.
  const long rows = updated ? sql_rows_processed() : 0;
  // Committed also when no row was touched: what is pending is not lost with the live record.
  if (!updated || !sql_commit()) return DbStatus::sql_error;
  return rows == 0 ? report_missing_live_row(station_id) : DbStatus::ok;
}

DbStatus db_check_live_data_row(int station_id) {
  int rows = 0;
  if (!sql_live_data_rows(station_id, &rows)) return DbStatus::sql_error;
  return rows == 0 ? report_missing_live_row(station_id) : DbStatus::ok;
}

DbStatus db_notify_update_complete(const char* code) {
  // PostgreSQL delivers a notification when its transaction commits, so without the commit no
  // listener would hear it.
  return status(sql_notify_update_complete(code) && sql_commit());
}
