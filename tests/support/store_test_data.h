#pragma once
// History records and stations for the tests and benchmark of the database store.

#include <cstdint>
#include <cstdio>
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

// SQL that stores record at time_stamp (seconds, fractions allowed) for the station as another
// writer would: the values converted as the store converts them, so the record is the one the
// station holds in its slot.
inline std::string store_test_insert_sql(int station_id, const HistoryRecord& r, double time_stamp) {
  auto real = [](double value) {
    char text[32];
    snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(value)));
    return std::string(text);
  };
  const bool no_outdoor = r.status & STATUS_NO_SENSOR_DATA;
  const std::string at = "to_timestamp(" + std::to_string(time_stamp) + ")";
  const char* compass = compass_point_name(r.wind_direction);
  return "with s as (insert into sample (station_id, download_timestamp, time_stamp, indoor_relative_humidity, "
         "indoor_temperature, relative_humidity, temperature, absolute_pressure, average_wind_speed, "
         "gust_wind_speed) values (" +
         std::to_string(station_id) + ", " + at + ", " + at + ", " + std::to_string(r.indoor_relative_humidity) +
         ", " + real(r.indoor_temperature / 10.0) + ", " +
         (no_outdoor ? "null" : std::to_string(r.outdoor_relative_humidity)) + ", " +
         (no_outdoor ? "null" : real(r.outdoor_temperature / 10.0)) + ", " + real(r.absolute_pressure / 10.0) + ", " +
         (no_outdoor ? "null" : real(r.average_wind_speed / 10.0)) + ", " +
         (no_outdoor ? "null" : real(r.gust_wind_speed / 10.0)) +
         ") returning sample_id) insert into qm4270_sample (sample_id, sample_interval, record_number, "
         "last_in_batch, invalid_data, total_rain, rain_overflow, wind_direction) select sample_id, " +
         std::to_string(r.sample_time) + ", " + std::to_string(r.record_number) + ", false, " +
         (no_outdoor ? "true" : "false") + ", " + real(r.total_rain * RAIN_MM_PER_COUNT) + ", " +
         ((r.status & STATUS_RAINFALL_OVERFLOW) ? "true" : "false") + ", '" + (compass ? compass : "INV") +
         "' from s;";
}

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
