#pragma once
// The station's 256-byte fixed block: settings, alarm thresholds, min/max values and ring state,
// decoded from its bytes into plain values that keep the stored integers. The ring's state as the
// programs use it is model/ring_state.h; the loaders that read the station are history/station_reads.h.

#include <cstdint>

struct StationDateTime {
  uint8_t year;  // two digits
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
};

template <typename T>
struct MinMaxEntry {
  T min;
  T max;
  StationDateTime min_time;
  StationDateTime max_time;
};

struct AlarmSettings {
  uint8_t indoor_relative_humidity_high;
  uint8_t indoor_relative_humidity_low;
  int16_t indoor_temperature_high;
  int16_t indoor_temperature_low;
  uint8_t outdoor_relative_humidity_high;
  uint8_t outdoor_relative_humidity_low;
  int16_t outdoor_temperature_high;
  int16_t outdoor_temperature_low;
  int16_t wind_chill_high;
  int16_t wind_chill_low;
  int16_t dew_point_high;
  int16_t dew_point_low;
  uint16_t absolute_pressure_high;
  uint16_t absolute_pressure_low;
  uint16_t relative_pressure_high;
  uint16_t relative_pressure_low;
  uint8_t average_wind_speed_high_bft;
  uint16_t average_wind_speed_high;
  uint8_t gust_wind_speed_high_bft;
  uint16_t gust_wind_speed_high;
  uint8_t wind_direction;
  uint16_t rainfall_1h_high;
  uint16_t rainfall_24h_high;
  uint8_t time_hour;
  uint8_t time_minute;
};

struct MinMaxRecords {
  MinMaxEntry<uint8_t> indoor_relative_humidity;
  MinMaxEntry<uint8_t> outdoor_relative_humidity;
  MinMaxEntry<int16_t> indoor_temperature;
  MinMaxEntry<int16_t> outdoor_temperature;
  MinMaxEntry<int16_t> wind_chill;
  MinMaxEntry<int16_t> dew_point;
  MinMaxEntry<uint16_t> absolute_pressure;
  MinMaxEntry<uint16_t> relative_pressure;
  uint16_t max_average_wind_speed;
  uint16_t max_gust_wind_speed;
  uint16_t max_rainfall_1h;
  uint16_t max_rainfall_24h;
  uint16_t max_rainfall_week;
  uint32_t max_rainfall_month;  // 20 bits
  uint32_t max_rainfall_total;  // 20 bits
  StationDateTime max_average_wind_speed_time;
  StationDateTime max_gust_wind_speed_time;
  StationDateTime max_rainfall_1h_time;
  StationDateTime max_rainfall_24h_time;
  StationDateTime max_rainfall_week_time;
  StationDateTime max_rainfall_month_time;
  StationDateTime max_rainfall_total_time;
};

struct DeviceConfig {
  uint8_t sampling_interval;
  uint8_t config_flags_1;
  uint8_t config_flags_2;
  uint8_t display_flags_1;
  uint8_t display_flags_2;
  uint8_t alarm_flags_1;
  uint8_t alarm_flags_2;
  uint8_t alarm_flags_3;
  int8_t timezone;
  uint16_t history_record_count;
  uint16_t current_record_address;
  uint16_t relative_pressure;
  uint16_t absolute_pressure;
  AlarmSettings alarm_settings;
  MinMaxRecords min_max_records;
};

// The sampling intervals a console can be set to, in minutes.
constexpr unsigned SAMPLING_INTERVAL_MAX = 240;
bool config_interval_possible(uint8_t minutes);

// Decodes the 36 bytes from address 0, the 41 from 48 and the 158 from 98 into config, whatever
// the header; whether the header is sound (0x55 0xAA).
bool config_decode(const uint8_t* bytes_0, const uint8_t* bytes_48, const uint8_t* bytes_98, DeviceConfig& config);
bool config_header_sound(const uint8_t* bytes_0);
AlarmSettings alarm_settings_decode(const uint8_t* bytes_48);
MinMaxRecords min_max_records_decode(const uint8_t* bytes_98);
