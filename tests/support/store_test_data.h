#pragma once
// History records and stations for the tests and benchmark of the database store.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "history/history_set.h"
#include "history_record_fixture.h"
#include "model/history_record.h"
#include "store/db_status.h"

// For a forked child: ends it as a program's main does after a store failure, with status 1.
inline void end_on_failure(DbStatus status) {
  if (status != DbStatus::ok) exit(1);
}

// A plausible full record: every field set, no status bit, wind ENE, read 10 minutes after it completed.
inline HistoryRecord store_test_record(uint16_t record_number, time_t time_stamp) {
  HistoryRecord r = example_record();
  r.outdoor_relative_humidity = 87;
  r.outdoor_temperature = -123;
  r.absolute_pressure = 10132;
  r.average_wind_speed = 34;
  r.gust_wind_speed = 71;
  r.status = 0x00;
  r.record_number = record_number;
  r.download_time = time_stamp + 600;
  r.time_stamp = time_stamp;
  return r;
}

// count records stepping through the ring from first, 30 minutes apart, ending at last_stamp,
// the last one marked as the end of its set, as a history load gives them.
inline std::vector<HistoryRecord> store_test_records(uint16_t first, uint32_t count, time_t last_stamp) {
  std::vector<HistoryRecord> records;
  uint16_t number = first;
  for (uint32_t i = 0; i < count; ++i) {
    records.push_back(store_test_record(number, last_stamp - static_cast<time_t>(count - 1 - i) * 1800));
    number = static_cast<uint16_t>((number + 1) % HISTORY_RECORD_COUNT);
  }
  return records;
}

// The records as the set a history load gives.
inline const HistorySet& store_test_set(const std::vector<HistoryRecord>& records) { return records; }

// SQL that adds a QM4270 station with its live_data row.
inline std::string store_test_station_sql(int station_id, const std::string& code) {
  std::string quoted = "'";
  for (char c : code) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += "'";
  return "insert into station (station_id, code, station_type_id) select " + std::to_string(station_id) + ", " +
         quoted +
         ", station_type_id from station_type where code = 'FOQM4270'; insert into live_data (station_id) values (" +
         std::to_string(station_id) + ");";
}
