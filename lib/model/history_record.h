#pragma once
// The 16-byte history record and its decoding. The ring of slots the records live in, with
// its numbering, is history_ring.h.

#include <cstdint>
#include <ctime>

#include "model/history_ring.h"

constexpr uint8_t STATUS_NO_SENSOR_DATA = 0x40;
constexpr uint8_t STATUS_RAINFALL_OVERFLOW = 0x80;

// sample_time counts whole minutes; total_rain counts 0.3 mm steps.
constexpr time_t SECONDS_PER_SAMPLE_MINUTE = 60;
constexpr double RAIN_MM_PER_COUNT = 0.3;

struct HistoryRecord {
  uint8_t sample_time;  // minutes since the previous record
  uint8_t indoor_relative_humidity;
  int16_t indoor_temperature;  // tenths of a degree C
  uint8_t outdoor_relative_humidity;
  int16_t outdoor_temperature;
  uint16_t absolute_pressure;   // tenths of hPa
  uint16_t average_wind_speed;  // tenths of m/s, 12 bits
  uint16_t gust_wind_speed;
  uint8_t wind_direction;  // code; above 15 is invalid
  uint16_t total_rain;     // 0.3 mm per count
  uint8_t status;
  uint16_t record_number;  // slot 0..4079
  time_t download_time;
  time_t time_stamp;  // 0 until computed
};

// Decodes the eleven stored fields; record_number, download_time and time_stamp are 0.
HistoryRecord history_decode_record(const uint8_t* raw);

// Whether the record's 16 bytes were all zero: a slot the station never wrote (no console writes a
// record with pressure 0).
bool history_record_never_written(const HistoryRecord& record);

// "N" ... "NNW" for codes 0 to 15; nullptr for every other code, which names no direction.
const char* compass_point_name(uint8_t code);
// The compass point, or "INVALID" for a code that names none.
const char* wind_direction_name(uint8_t code);
// "RESERVED_A" ... "RAINFALL_OVERFLOW" for status bits 0 to 7.
const char* history_status_bit_name(int bit);
