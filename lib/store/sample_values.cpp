/*
 * Turns a history record into the values that are bound to the SQL statements. Tenths become whole
 * units, rain counts become millimetres, status bits become 0 or 1, and the wind code becomes text
 * that is never null.
 */
#include "store/sample_values.h"


namespace {

// Divided in double precision and rounded once, so e.g. 215 tenths give the float nearest 21.5.
float tenths(int value) { return static_cast<float>(value / 10.0); }

}  // namespace

const char* db_compass_point(uint8_t code) {
  const char* name = compass_point_name(code);
  return name ? name : "INV";
}

bool db_lacks_outdoor_values(const HistoryRecord& record) { return (record.status & STATUS_NO_SENSOR_DATA) != 0; }

SampleValues db_sample_values(const HistoryRecord& record, bool last_in_batch) {
  SampleValues v{};
  v.download_time = static_cast<long long>(record.download_time);
  v.time_stamp = static_cast<long long>(record.time_stamp);
  v.indoor_humidity = record.indoor_relative_humidity;
  v.indoor_temperature = tenths(record.indoor_temperature);
  v.outdoor_humidity = record.outdoor_relative_humidity;
  v.outdoor_temperature = tenths(record.outdoor_temperature);
  v.pressure = tenths(record.absolute_pressure);
  v.average_wind = tenths(record.average_wind_speed);
  v.gust_wind = tenths(record.gust_wind_speed);
  // Counts, not tenths: 3 counts of 0.3 mm give 0.9.
  v.rain = static_cast<float>(record.total_rain * RAIN_MM_PER_COUNT);
  v.interval = record.sample_time;
  v.record_number = record.record_number;
  v.last_in_batch = last_in_batch ? 1 : 0;
  // The outdoor fields above are filled in even when this is 1; callers ask
  // db_lacks_outdoor_values themselves and pick the statement that omits them.
  v.invalid_data = db_lacks_outdoor_values(record) ? 1 : 0;
  v.rain_overflow = (record.status & STATUS_RAINFALL_OVERFLOW) != 0 ? 1 : 0;
  v.compass_point = db_compass_point(record.wind_direction);
  return v;
}
