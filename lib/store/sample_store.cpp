#include "store/sample_store.h"

#include <cstdlib>

#include "store/db_connection.h"
#include "store/sample_values.h"
#include "store/store_sql.h"

void db_get_latest_record(uint16_t* record_number, time_t* time_stamp, int station_id) {
  long long seconds = 0;
  int number = 0;
  sql_latest_record(station_id, &seconds, &number);
  if (number < 0 || number >= HISTORY_RECORD_COUNT) {
    FILE* out = db_messages();
    fprintf(out, "Fatal Error: the newest record stored for station %d has record number %d, outside 0 to %d\n",
            station_id, number, HISTORY_LAST_RECORD);
    fflush(out);
    exit(1);
  }
  *record_number = static_cast<uint16_t>(number);
  *time_stamp = static_cast<time_t>(seconds);
}

void db_insert_samples(const HistorySet& set, int station_id) {
  for (uint32_t i = 0; i < set.count; ++i) {
    const HistoryRecord& record = set.records[i];
    SampleValues values = db_sample_values(record);
    int sample_id = db_lacks_outdoor_values(record) ? sql_insert_sample_short(values, station_id)
                                                    : sql_insert_sample_full(values, station_id);
    sql_insert_qm4270_sample(values, sample_id);
  }
}

void db_update_live_data(const HistoryRecord& record, int station_id) {
  SampleValues values = db_sample_values(record);
  if (db_lacks_outdoor_values(record)) {
    sql_update_live_short(values, station_id);
  } else {
    sql_update_live_full(values, station_id);
  }
  sql_commit();
}

void db_notify_update_complete(const char* code) {
  sql_notify_update_complete(code);
  sql_commit();
}
