#pragma once
// A history record for the tests: every stored field set to a distinct plausible value, the
// NO_SENSOR_DATA bit set, wind ENE, completed at 2023-11-14 22:13:20 UTC and read 30 minutes later.

#include "model/history_record.h"

inline HistoryRecord example_record() {
  HistoryRecord r{};
  r.record_number = 17;
  r.sample_time = 30;
  r.indoor_relative_humidity = 45;
  r.indoor_temperature = 215;
  r.outdoor_relative_humidity = 80;
  r.outdoor_temperature = -261;
  r.absolute_pressure = 10110;
  r.average_wind_speed = 12;
  r.gust_wind_speed = 34;
  r.wind_direction = 3;
  r.total_rain = 1234;
  r.status = 0x40;
  r.download_time = 1700001800;
  r.time_stamp = 1700000000;
  return r;
}
