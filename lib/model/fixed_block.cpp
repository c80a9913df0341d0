/*
 * Decodes the fixed block from three byte ranges that start at addresses 0, 48 and 98, without
 * reading or printing anything itself. config_decode takes the header fields directly and leaves
 * the other two ranges to their own decoders, which can also be called alone. Positions are
 * written as station addresses, and each range's base is subtracted where the byte is fetched. The
 * pointers carry no length, so the caller must supply the full 36, 41 and 158 bytes.
 */
#include "model/fixed_block.h"

#include "model/byte_encoding.h"

namespace {

uint16_t u16(const uint8_t* p) { return decode_unsigned16(p[0], p[1]); }
int16_t sm16(const uint8_t* p) { return decode_sign_magnitude16(p[0], p[1]); }

StationDateTime date_at(const uint8_t* p) {
  // The braces fill StationDateTime by position, so its fields must stay in the order year, month,
  // day, hour, minute.
  return StationDateTime{decode_bcd(p[0]), decode_bcd(p[1]), decode_bcd(p[2]), decode_bcd(p[3]), decode_bcd(p[4])};
}

// Offsets below are station addresses; each range pointer starts at its own base address.
template <typename T, typename Read>
MinMaxEntry<T> min_max(const uint8_t* r98, int min_at, int max_at, int min_time_at, int max_time_at, Read read) {
  // Filled by position as well: both values, then both dates, the minimum first each time. A date
  // at 196 is read from r98 + 98.
  return MinMaxEntry<T>{read(r98 + min_at - 98), read(r98 + max_at - 98), date_at(r98 + min_time_at - 98),
                        date_at(r98 + max_time_at - 98)};
}

}  // namespace

AlarmSettings alarm_settings_decode(const uint8_t* r48) {
  auto at = [r48](int address) { return r48 + (address - 48); };
  AlarmSettings a{};
  a.indoor_relative_humidity_high = *at(48);
  a.indoor_relative_humidity_low = *at(49);
  a.indoor_temperature_high = sm16(at(50));
  a.indoor_temperature_low = sm16(at(52));
  a.outdoor_relative_humidity_high = *at(54);
  a.outdoor_relative_humidity_low = *at(55);
  a.outdoor_temperature_high = sm16(at(56));
  a.outdoor_temperature_low = sm16(at(58));
  a.wind_chill_high = sm16(at(60));
  a.wind_chill_low = sm16(at(62));
  a.dew_point_high = sm16(at(64));
  a.dew_point_low = sm16(at(66));
  a.absolute_pressure_high = u16(at(68));
  a.absolute_pressure_low = u16(at(70));
  a.relative_pressure_high = u16(at(72));
  a.relative_pressure_low = u16(at(74));
  a.average_wind_speed_high_bft = *at(76);
  // A 16-bit field at an odd address; joining single bytes works at any alignment, which a cast
  // pointer would not promise.
  a.average_wind_speed_high = u16(at(77));
  a.gust_wind_speed_high_bft = *at(79);
  a.gust_wind_speed_high = u16(at(80));
  a.wind_direction = *at(82);
  a.rainfall_1h_high = u16(at(83));
  a.rainfall_24h_high = u16(at(85));
  a.time_hour = decode_bcd(*at(87));
  a.time_minute = decode_bcd(*at(88));
  return a;
}

MinMaxRecords min_max_records_decode(const uint8_t* r98) {
  auto at = [r98](int address) { return r98 + (address - 98); };
  auto byte = [](const uint8_t* p) { return *p; };
  MinMaxRecords m{};
  // Addresses are passed minimum first, although the station keeps the maximum lower: 98 is the
  // maximum and 99 the minimum, with their dates at 141 and 146.
  m.indoor_relative_humidity = min_max<uint8_t>(r98, 99, 98, 146, 141, byte);
  m.outdoor_relative_humidity = min_max<uint8_t>(r98, 101, 100, 156, 151, byte);
  m.indoor_temperature = min_max<int16_t>(r98, 104, 102, 166, 161, sm16);
  m.outdoor_temperature = min_max<int16_t>(r98, 108, 106, 176, 171, sm16);
  m.wind_chill = min_max<int16_t>(r98, 112, 110, 186, 181, sm16);
  m.dew_point = min_max<int16_t>(r98, 116, 114, 196, 191, sm16);
  m.absolute_pressure = min_max<uint16_t>(r98, 120, 118, 206, 201, u16);
  m.relative_pressure = min_max<uint16_t>(r98, 124, 122, 216, 211, u16);
  m.max_average_wind_speed = u16(at(126));
  m.max_gust_wind_speed = u16(at(128));
  m.max_rainfall_1h = u16(at(130));
  m.max_rainfall_24h = u16(at(132));
  m.max_rainfall_week = u16(at(134));
  // Both 20-bit totals keep their top nibbles in the one byte at 140.
  m.max_rainfall_month = u16(at(136)) | (uint32_t{static_cast<uint8_t>(*at(140) >> 4)} << 16);
  // With 0x5A at 140, the month takes the 5 and the total the A: 0x1234 becomes 0x51234 and 0x5678
  // becomes 0xA5678.
  m.max_rainfall_total = u16(at(138)) | (uint32_t{static_cast<uint8_t>(*at(140) & 0x0F)} << 16);
  m.max_average_wind_speed_time = date_at(at(221));
  m.max_gust_wind_speed_time = date_at(at(226));
  m.max_rainfall_1h_time = date_at(at(231));
  m.max_rainfall_24h_time = date_at(at(236));
  m.max_rainfall_week_time = date_at(at(241));
  m.max_rainfall_month_time = date_at(at(246));
  // Covers 251 to 255, the last five bytes of the range.
  m.max_rainfall_total_time = date_at(at(251));
  return m;
}

bool config_decode(const uint8_t* r0, const uint8_t* r48, const uint8_t* r98, DeviceConfig& c) {
  // Clears whatever the caller passed in, so an uninitialised config is fine.
  c = DeviceConfig{};
  c.sampling_interval = r0[16];
  c.config_flags_1 = r0[17];
  c.config_flags_2 = r0[18];
  c.display_flags_1 = r0[19];
  c.display_flags_2 = r0[20];
  c.alarm_flags_1 = r0[21];
  c.alarm_flags_2 = r0[22];
  c.alarm_flags_3 = r0[23];
  // The cast makes the byte signed: 0xFF is -1.
  c.timezone = static_cast<int8_t>(r0[24]);
  c.history_record_count = u16(r0 + 27);
  // The count ends at 28 and this field starts at 30; byte 29 is not decoded.
  c.current_record_address = u16(r0 + 30);
  c.relative_pressure = u16(r0 + 32);
  // Uses bytes 34 and 35, the last of the 36.
  c.absolute_pressure = u16(r0 + 34);
  c.alarm_settings = alarm_settings_decode(r48);
  c.min_max_records = min_max_records_decode(r98);
  return config_header_sound(r0);
}

bool config_header_sound(const uint8_t* r0) { return r0[0] == 0x55 && r0[1] == 0xAA; }

bool config_interval_possible(uint8_t minutes) { return minutes >= 1 && minutes <= SAMPLING_INTERVAL_MAX; }
