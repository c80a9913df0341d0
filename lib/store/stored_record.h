#pragma once
// A stored record read back in the station's own units (tenths, 0.3-mm rain counts, 0/1 flags), so
// that it compares with what a station slot holds whatever types the schema gives its columns.

#include <cstdint>
#include <ctime>
#include <string>

#include "model/history_record.h"

// A column without a value; no station value comes near it.
constexpr int STORED_NO_VALUE = -1000000;

struct StoredRecord {
  int sample_id = 0;
  int record_number = 0;
  time_t time_stamp = 0;  // seconds since 1970 UTC, whatever the column's type and the session's time zone
  int interval = 0;       // minutes
  int indoor_humidity = STORED_NO_VALUE;
  int indoor_temperature = STORED_NO_VALUE;  // tenths of a degree
  int outdoor_humidity = STORED_NO_VALUE;
  int outdoor_temperature = STORED_NO_VALUE;
  int pressure = STORED_NO_VALUE;  // tenths of hPa
  int average_wind = STORED_NO_VALUE;  // tenths of m/s
  int gust_wind = STORED_NO_VALUE;
  int rain = STORED_NO_VALUE;  // the station's counter
  int invalid_data = 0;
  int rain_overflow = 0;
  std::string compass_point;
};

// Whether slot holds the stored record: every value the store keeps the same, the record number and
// interval among them, the outdoor ones only where the store kept them. The stamps are not compared.
bool stored_record_holds(const StoredRecord& stored, const HistoryRecord& slot);
