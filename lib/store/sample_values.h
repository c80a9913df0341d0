#pragma once
// A history record turned into the values the store binds: scaled to the units the database holds,
// status bits as 0/1 flags, the wind code as the store's compass text. Kept apart from the SQL so
// it can be checked without a server.

#include <cstdint>

#include "model/history_record.h"

struct SampleValues {
  long long download_time;  // seconds since 1970 UTC, 64-bit to reach past 2038
  long long time_stamp;
  unsigned short indoor_humidity;  // percent
  float indoor_temperature;        // degrees C
  unsigned short outdoor_humidity;
  float outdoor_temperature;
  float pressure;      // hPa
  float average_wind;  // m/s
  float gust_wind;
  float rain;               // millimetres
  unsigned short interval;  // minutes
  unsigned short record_number;
  int last_in_batch;
  int invalid_data;   // NO_SENSOR_DATA
  int rain_overflow;  // RAINFALL_OVERFLOW
  const char* compass_point;
};

// last_in_batch: whether the record ends the batch it is stored with.
SampleValues db_sample_values(const HistoryRecord& record, bool last_in_batch);
// "N" ... "NNW" for codes 0 to 15, "INV" for every other code: the texts the database receives.
const char* db_compass_point(uint8_t code);
// Whether the record's outdoor values are to be left out (NO_SENSOR_DATA).
bool db_lacks_outdoor_values(const HistoryRecord& record);
