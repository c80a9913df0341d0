/*
 * Turns a raw 16-byte record into a HistoryRecord by fixed offsets, tests decoded records for
 * blankness and maps wind and status codes to text. Two-byte fields go to their decoders low byte
 * first. The blank test reads decoded fields, so decoding comes before it.
 */
#include "model/history_record.h"

#include "model/byte_encoding.h"

namespace {

const char* const COMPASS_POINTS[16] = {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
                                              "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};

const char* const STATUS_BIT_NAMES[8] = {"RESERVED_A", "RESERVED_B", "RESERVED_C",     "RESERVED_D",
                                         "RESERVED_E", "RESERVED_F", "NO_SENSOR_DATA", "RAINFALL_OVERFLOW"};

}  // namespace

HistoryRecord history_decode_record(const uint8_t* raw) {
  // The zero initialisation matters: the raw bytes carry no slot number or absolute time, so those
  // three fields keep it.
  HistoryRecord r{};
  r.sample_time = raw[0];
  r.indoor_relative_humidity = raw[1];
  r.indoor_temperature = decode_sign_magnitude16(raw[2], raw[3]);
  r.outdoor_relative_humidity = raw[4];
  r.outdoor_temperature = decode_sign_magnitude16(raw[5], raw[6]);
  r.absolute_pressure = decode_unsigned16(raw[7], raw[8]);
  // Byte 11 holds the top four bits of both wind speeds: average low nibble, gust high nibble.
  r.average_wind_speed = static_cast<uint16_t>(((raw[11] & 0x0F) << 8) | raw[9]);
  // With bytes 9 to 11 = 0x34, 0x12, 0xA5 the average is 0x534 (1332) and the gust 0xA12 (2578).
  r.gust_wind_speed = static_cast<uint16_t>(((raw[11] >> 4) << 8) | raw[10]);
  r.wind_direction = raw[12];
  r.total_rain = decode_unsigned16(raw[13], raw[14]);
  r.status = raw[15];
  return r;
}

// record_number and both times are left out of the test, so filling them in does not change the
// answer.
bool history_record_never_written(const HistoryRecord& r) {
  return r.sample_time == 0 && r.indoor_relative_humidity == 0 && r.indoor_temperature == 0 &&
         r.outdoor_relative_humidity == 0 && r.outdoor_temperature == 0 && r.absolute_pressure == 0 &&
         r.average_wind_speed == 0 && r.gust_wind_speed == 0 && r.wind_direction == 0 && r.total_rain == 0 &&
         r.status == 0;
}

const char* compass_point_name(uint8_t code) { return code < 16 ? COMPASS_POINTS[code] : nullptr; }

const char* wind_direction_name(uint8_t code) {
  const char* name = compass_point_name(code);
  return name ? name : "INVALID";
}

// bit is signed, so both ends are checked before it indexes the table.
const char* history_status_bit_name(int bit) { return bit >= 0 && bit < 8 ? STATUS_BIT_NAMES[bit] : "INVALID"; }
