/*
 * Checks record decoding, the blank-slot test and the code names against hand-built 16-byte
 * records. Each decoding test writes known bytes at known offsets and compares the resulting
 * fields, so a changed offset, byte order or sign rule shows up as a wrong value.
 */
#include "model/history_record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>


namespace {

using Raw = std::array<uint8_t, 16>;

TEST(HistoryDecodeRecord, TakesEveryFieldFromItsOffset) {
  // The bytes of the two-byte fields differ, so swapped bytes would fail: pressure 0x7E, 0x27 is
  // 0x277E = 10110, and rain 0x39, 0x30 is 0x3039 = 12345.
  const Raw raw = {0x1E, 0x2F, 0x05, 0x81, 0x3C, 0x64, 0x00, 0x7E, 0x27, 0x34, 0x12, 0xA5, 0x0D, 0x39, 0x30, 0xC0};
  HistoryRecord r = history_decode_record(raw.data());
  EXPECT_EQ(r.sample_time, 30);
  EXPECT_EQ(r.indoor_relative_humidity, 47);
  EXPECT_EQ(r.indoor_temperature, -261);
  EXPECT_EQ(r.outdoor_relative_humidity, 60);
  EXPECT_EQ(r.outdoor_temperature, 100);
  EXPECT_EQ(r.absolute_pressure, 10110);
  EXPECT_EQ(r.average_wind_speed, 0x534);  // low nibble of byte 11
  EXPECT_EQ(r.gust_wind_speed, 0xA12);     // high nibble of byte 11
  EXPECT_EQ(r.wind_direction, 13);
  EXPECT_EQ(r.total_rain, 12345);
  EXPECT_EQ(r.status, 0xC0);
  EXPECT_TRUE(r.status & STATUS_NO_SENSOR_DATA);
  EXPECT_TRUE(r.status & STATUS_RAINFALL_OVERFLOW);
  EXPECT_EQ(r.record_number, 0);
  EXPECT_EQ(r.download_time, 0);
  EXPECT_EQ(r.time_stamp, 0);
}

// The top bit of the high byte is the sign and the other 15 bits are the magnitude: 0x8105 is
// -(0x105) = -261, where two's complement would give -32507. 0x8000 is a negative zero and must
// come out as plain 0.
TEST(HistoryDecodeRecord, TemperaturesAreSignMagnitudeNotTwosComplement) {
  struct Case {
    uint8_t low, high;
    int16_t value;
  } cases[] = {{0x05, 0x81, -261}, {0xFF, 0x7F, 32767}, {0xFF, 0xFF, -32767}, {0x00, 0x80, 0}, {0xE8, 0x03, 1000}};
  for (const auto& c : cases) {
    Raw raw{};
    raw[2] = c.low;
    raw[3] = c.high;
    raw[5] = c.low;
    raw[6] = c.high;
    HistoryRecord r = history_decode_record(raw.data());
    EXPECT_EQ(r.indoor_temperature, c.value);
    EXPECT_EQ(r.outdoor_temperature, c.value);
  }
}

// The last two rows fill one speed and leave the other at 0, so a nibble of byte 11 that reached
// the wrong speed would show.
TEST(HistoryDecodeRecord, WindSpeedsAreTwelveBits) {
  struct Case {
    uint8_t avg_low, gust_low, high_nibbles;
    uint16_t average, gust;
  } cases[] = {
      {0x34, 0x12, 0xA5, 1332, 2578},
      {0xFF, 0xFF, 0xFF, 4095, 4095},
      {0xFF, 0x00, 0x0F, 4095, 0},
      {0x00, 0xFF, 0xF0, 0, 4095},
  };
  for (const auto& c : cases) {
    Raw raw{};
    raw[9] = c.avg_low;
    raw[10] = c.gust_low;
    raw[11] = c.high_nibbles;
    HistoryRecord r = history_decode_record(raw.data());
    EXPECT_EQ(r.average_wind_speed, c.average);
    EXPECT_EQ(r.gust_wind_speed, c.gust);
  }
}

TEST(HistoryRecordNeverWritten, OnlyWhenEveryByteIsZero) {
  EXPECT_TRUE(history_record_never_written(history_decode_record(Raw{}.data())));
  // Any one byte set, the sample time or the status alone among them, is a written record.
  for (size_t byte = 0; byte < 16; ++byte) {
    // A fresh zeroed record each round leaves exactly one byte set, which proves that the blank
    // test depends on every byte by itself.
    Raw raw{};
    raw[byte] = byte == 3 || byte == 6 ? 0x01 : 0x10;
    EXPECT_FALSE(history_record_never_written(history_decode_record(raw.data()))) << byte;
  }
}

TEST(WindDirectionName, NamesSixteenPointsAndNothingElse) {
  struct Case {
    uint8_t code;
    std::string name;
  } cases[] = {{0, "N"},   {1, "NNE"}, {2, "NE"},  {3, "ENE"},  {4, "E"},   {5, "ESE"},
               {6, "SE"},  {7, "SSE"}, {8, "S"},   {9, "SSW"},  {10, "SW"}, {11, "WSW"},
               {12, "W"},  {13, "WNW"}, {14, "NW"}, {15, "NNW"}, {16, "INVALID"}, {0xFF, "INVALID"}};
  // The expected name is a std::string, so the text is compared and not the pointer. int{} makes a
  // failure print the code as a number instead of a character.
  for (const auto& c : cases) EXPECT_EQ(wind_direction_name(c.code), c.name) << int{c.code};
}

TEST(HistoryStatusBitName, NamesTheEightBits) {
  const char* names[] = {"RESERVED_A", "RESERVED_B", "RESERVED_C",     "RESERVED_D",
                         "RESERVED_E", "RESERVED_F", "NO_SENSOR_DATA", "RAINFALL_OVERFLOW"};
  for (int bit = 0; bit < 8; ++bit) EXPECT_STREQ(history_status_bit_name(bit), names[bit]);
  // Ties the name table to the masks: the index of a name must be the bit its mask tests.
  EXPECT_EQ(1 << 6, STATUS_NO_SENSOR_DATA);
  EXPECT_EQ(1 << 7, STATUS_RAINFALL_OVERFLOW);
}

// Against the simulated station, through the real USB link.

}  // namespace
