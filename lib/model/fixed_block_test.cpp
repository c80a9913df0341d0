/*
 * Checks the decoders on bytes held in memory, with no station involved. AddressBytes gives each
 * byte its own address as its value, so the expected result follows from where a field lies: the
 * 16-bit field at 34 must read 0x2322. Tests that need a special header, sign bit or shared nibble
 * overwrite those bytes before decoding.
 */
#include "model/fixed_block.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>


namespace {

// StationDateTime has no comparison of its own; as an array, all five parts are compared and
// printed together.
std::array<int, 5> parts(StationDateTime d) { return {d.year, d.month, d.day, d.hour, d.minute}; }

// Every byte holds its own address, so a field taken from the wrong place shows a wrong value.
// The three ranges are separate exact-size buffers so a read past one of them is caught by ASan.
struct AddressBytes {
  std::vector<uint8_t> r0, r48, r98;
  AddressBytes() {
    for (int a = 0; a < 36; ++a) r0.push_back(static_cast<uint8_t>(a));
    for (int a = 48; a < 89; ++a) r48.push_back(static_cast<uint8_t>(a));
    // Runs to 255, the highest address, so the cast to a byte loses nothing.
    for (int a = 98; a < 256; ++a) r98.push_back(static_cast<uint8_t>(a));
    // These two bytes are the exception: they carry the sound header in place of their addresses.
    r0[0] = 0x55;
    r0[1] = 0xAA;
  }
  DeviceConfig decode() const {
    // Left uninitialised on purpose of the contract: config_decode clears it before filling it.
    DeviceConfig config;
    config_decode(r0.data(), r48.data(), r98.data(), config);
    return config;
  }
};

TEST(ConfigDecode, SaysWhetherTheHeaderIsSoundAndDecodesAnyway) {
  struct Case {
    uint8_t b0, b1;
    bool sound;
  } cases[] = {{0x55, 0xAA, true}, {0x00, 0x00, false}, {0x55, 0xAB, false}, {0xAA, 0x55, false}};
  // Fresh bytes for each row, so only the two header bytes differ between them.
  for (const auto& c : cases) {
    AddressBytes bytes;
    bytes.r0[0] = c.b0;
    bytes.r0[1] = c.b1;
    DeviceConfig config;
    testing::internal::CaptureStdout();
    const bool sound = config_decode(bytes.r0.data(), bytes.r48.data(), bytes.r98.data(), config);
    // The decoder stays silent even for a wrong header; the report is made by the loader that
    // calls it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(sound, c.sound) << int{c.b0} << " " << int{c.b1};
    EXPECT_EQ(config.sampling_interval, 16);
    // Addresses 34 and 35 are 0x22 and 0x23, and the low byte comes first.
    EXPECT_EQ(config.absolute_pressure, 0x2322);
  }
}

TEST(ConfigDecode, TakesEveryHeaderFieldFromItsAddress) {
  AddressBytes bytes;
  bytes.r0[24] = 0xFF;  // the time zone is signed
  DeviceConfig c = bytes.decode();
  EXPECT_EQ(c.sampling_interval, 16);
  EXPECT_EQ(c.config_flags_1, 17);
  EXPECT_EQ(c.config_flags_2, 18);
  EXPECT_EQ(c.display_flags_1, 19);
  EXPECT_EQ(c.display_flags_2, 20);
  EXPECT_EQ(c.alarm_flags_1, 21);
  EXPECT_EQ(c.alarm_flags_2, 22);
  EXPECT_EQ(c.alarm_flags_3, 23);
  // The address value 24 would read the same signed or unsigned; 0xFF tells them apart, as -1 or
  // 255.
  EXPECT_EQ(c.timezone, -1);
  // 27 is 0x1B and 28 is 0x1C. The next field starts at 30, so 29, which is 0x1D, shows up in
  // neither value.
  EXPECT_EQ(c.history_record_count, 0x1C1B);
  EXPECT_EQ(c.current_record_address, 0x1F1E);
  EXPECT_EQ(c.relative_pressure, 0x2120);
  EXPECT_EQ(c.absolute_pressure, 0x2322);
}

TEST(ConfigDecode, TakesEveryAlarmSettingFromItsAddress) {
  AlarmSettings a = AddressBytes().decode().alarm_settings;
  EXPECT_EQ(a.indoor_relative_humidity_high, 48);
  EXPECT_EQ(a.indoor_relative_humidity_low, 49);
  // Addresses below 128 have their top bit clear, so each sign-magnitude field in this range reads
  // as positive here. Negative values need a test of their own.
  EXPECT_EQ(a.indoor_temperature_high, 0x3332);
  EXPECT_EQ(a.indoor_temperature_low, 0x3534);
  EXPECT_EQ(a.outdoor_relative_humidity_high, 54);
  EXPECT_EQ(a.outdoor_relative_humidity_low, 55);
  EXPECT_EQ(a.outdoor_temperature_high, 0x3938);
  EXPECT_EQ(a.outdoor_temperature_low, 0x3B3A);
  EXPECT_EQ(a.wind_chill_high, 0x3D3C);
  EXPECT_EQ(a.wind_chill_low, 0x3F3E);
  EXPECT_EQ(a.dew_point_high, 0x4140);
  EXPECT_EQ(a.dew_point_low, 0x4342);
  EXPECT_EQ(a.absolute_pressure_high, 0x4544);
  EXPECT_EQ(a.absolute_pressure_low, 0x4746);
  EXPECT_EQ(a.relative_pressure_high, 0x4948);
  EXPECT_EQ(a.relative_pressure_low, 0x4B4A);
  EXPECT_EQ(a.average_wind_speed_high_bft, 76);
  // The one-byte field at 76 pushes this one to the odd address 77: bytes 0x4D and 0x4E.
  EXPECT_EQ(a.average_wind_speed_high, 0x4E4D);
  EXPECT_EQ(a.gust_wind_speed_high_bft, 79);
  EXPECT_EQ(a.gust_wind_speed_high, 0x5150);
  EXPECT_EQ(a.wind_direction, 82);
  EXPECT_EQ(a.rainfall_1h_high, 0x5453);
  EXPECT_EQ(a.rainfall_24h_high, 0x5655);
  // An hour of 57 also shows that the decoder does not check ranges.
  EXPECT_EQ(a.time_hour, 57);  // BCD 0x57
  EXPECT_EQ(a.time_minute, 58);
}

TEST(ConfigDecode, AlarmTemperaturesAreSignMagnitude) {
  AddressBytes bytes;
  bytes.r48[50 - 48] = 0x05;
  // The high byte 0x81 is the sign bit plus 1, so the magnitude is 0x0105 = 261.
  bytes.r48[51 - 48] = 0x81;
  EXPECT_EQ(bytes.decode().alarm_settings.indoor_temperature_high, -261);
}

TEST(ConfigDecode, TakesEveryMinMaxValueFromItsAddressWithTheMinimumFirst) {
  MinMaxRecords m = AddressBytes().decode().min_max_records;
  // In each pair the maximum has the lower address, so a swap of the two would show at once.
  EXPECT_EQ(m.indoor_relative_humidity.max, 98);
  EXPECT_EQ(m.indoor_relative_humidity.min, 99);
  EXPECT_EQ(m.outdoor_relative_humidity.max, 100);
  EXPECT_EQ(m.outdoor_relative_humidity.min, 101);
  EXPECT_EQ(m.indoor_temperature.max, 0x6766);
  EXPECT_EQ(m.indoor_temperature.min, 0x6968);
  EXPECT_EQ(m.outdoor_temperature.max, 0x6B6A);
  EXPECT_EQ(m.outdoor_temperature.min, 0x6D6C);
  EXPECT_EQ(m.wind_chill.max, 0x6F6E);
  EXPECT_EQ(m.wind_chill.min, 0x7170);
  EXPECT_EQ(m.dew_point.max, 0x7372);
  EXPECT_EQ(m.dew_point.min, 0x7574);
  EXPECT_EQ(m.absolute_pressure.max, 0x7776);
  EXPECT_EQ(m.absolute_pressure.min, 0x7978);
  EXPECT_EQ(m.relative_pressure.max, 0x7B7A);
  EXPECT_EQ(m.relative_pressure.min, 0x7D7C);
  // From here on the fields hold a maximum only, with no minimum beside it.
  EXPECT_EQ(m.max_average_wind_speed, 0x7F7E);
  EXPECT_EQ(m.max_gust_wind_speed, 0x8180);
  EXPECT_EQ(m.max_rainfall_1h, 0x8382);
  EXPECT_EQ(m.max_rainfall_24h, 0x8584);
  EXPECT_EQ(m.max_rainfall_week, 0x8786);
  // Bytes 136 and 137 give 0x8988, and the high nibble 8 goes in front of it.
  EXPECT_EQ(m.max_rainfall_month, 0x88988u);  // high nibble of 0x8C
  // Bytes 138 and 139 give 0x8B8A, and the low nibble C goes in front of it.
  EXPECT_EQ(m.max_rainfall_total, 0xC8B8Au);  // low nibble of 0x8C
}

TEST(ConfigDecode, TakesEveryDateFromItsAddress) {
  MinMaxRecords m = AddressBytes().decode().min_max_records;
  // Each date is the BCD reading of the five address bytes it starts at.
  struct Case {
    // Printed when a row fails; the number in it is the address where the date starts.
    const char* what;
    StationDateTime date;
    // Address 141 is 0x8D, which reads as 80 + 13 = 93. 142 and 143 give 94 and 95, then 144 is
    // 0x90 and gives 90. That is why a run drops by five whenever it passes a low nibble of F.
    // Such values are no real dates, but decode_bcd does not validate them.
    std::array<int, 5> expected;
  } cases[] = {
      {"indoor humidity max (141)", m.indoor_relative_humidity.max_time, {93, 94, 95, 90, 91}},
      {"indoor humidity min (146)", m.indoor_relative_humidity.min_time, {92, 93, 94, 95, 96}},
      {"outdoor humidity max (151)", m.outdoor_relative_humidity.max_time, {97, 98, 99, 100, 101}},
      {"outdoor humidity min (156)", m.outdoor_relative_humidity.min_time, {102, 103, 104, 105, 100}},
      {"indoor temperature max (161)", m.indoor_temperature.max_time, {101, 102, 103, 104, 105}},
      {"indoor temperature min (166)", m.indoor_temperature.min_time, {106, 107, 108, 109, 110}},
      {"outdoor temperature max (171)", m.outdoor_temperature.max_time, {111, 112, 113, 114, 115}},
      {"outdoor temperature min (176)", m.outdoor_temperature.min_time, {110, 111, 112, 113, 114}},
      {"wind chill max (181)", m.wind_chill.max_time, {115, 116, 117, 118, 119}},
      {"wind chill min (186)", m.wind_chill.min_time, {120, 121, 122, 123, 124}},
      {"dew point max (191)", m.dew_point.max_time, {125, 120, 121, 122, 123}},
      {"dew point min (196)", m.dew_point.min_time, {124, 125, 126, 127, 128}},
      {"absolute pressure max (201)", m.absolute_pressure.max_time, {129, 130, 131, 132, 133}},
      {"absolute pressure min (206)", m.absolute_pressure.min_time, {134, 135, 130, 131, 132}},
      {"relative pressure max (211)", m.relative_pressure.max_time, {133, 134, 135, 136, 137}},
      {"relative pressure min (216)", m.relative_pressure.min_time, {138, 139, 140, 141, 142}},
      {"average wind (221)", m.max_average_wind_speed_time, {143, 144, 145, 140, 141}},
      {"gust wind (226)", m.max_gust_wind_speed_time, {142, 143, 144, 145, 146}},
      {"1-hour rain (231)", m.max_rainfall_1h_time, {147, 148, 149, 150, 151}},
      {"24-hour rain (236)", m.max_rainfall_24h_time, {152, 153, 154, 155, 150}},
      {"week rain (241)", m.max_rainfall_week_time, {151, 152, 153, 154, 155}},
      {"month rain (246)", m.max_rainfall_month_time, {156, 157, 158, 159, 160}},
      {"total rain (251)", m.max_rainfall_total_time, {161, 162, 163, 164, 165}},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.date), c.expected) << c.what;
}

TEST(ConfigDecode, JoinsTheTwentyBitRainfallMaxima) {
  struct Case {
    // Bytes 136 to 140 in order: month low and high, total low and high, then the byte with both
    // top nibbles.
    std::array<uint8_t, 5> bytes_136;
    // The last row sets only the month's nibble, so a total other than 0 would mean the two had
    // been mixed up.
    uint32_t month, total;
  } cases[] = {
      {{0x34, 0x12, 0x78, 0x56, 0x5A}, 0x51234, 0xA5678},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFF, 0xFFFFF},
      {{0x00, 0x00, 0x00, 0x00, 0xF0}, 0xF0000, 0},
  };
  for (const auto& c : cases) {
    AddressBytes bytes;
    // The range starts at 98, so address 136 is index 38.
    for (int i = 0; i < 5; ++i) bytes.r98[136 - 98 + i] = c.bytes_136[i];
    MinMaxRecords m = bytes.decode().min_max_records;
    EXPECT_EQ(m.max_rainfall_month, c.month);
    EXPECT_EQ(m.max_rainfall_total, c.total);
  }
}

// Against the simulated station, through the real USB link.

}  // namespace

namespace {

TEST(ConfigIntervalPossible, OneToTwoHundredAndFortyMinutes) {
  // The rows stand on both sides of each limit, 0 and 1, then 240 and 241, and end with 255, the
  // largest value a byte can hold.
  const struct {
    uint8_t minutes;
    bool possible;
  } cases[] = {{0, false}, {1, true}, {5, true}, {30, true}, {240, true}, {241, false}, {255, false}};
  for (const auto& c : cases) EXPECT_EQ(config_interval_possible(c.minutes), c.possible) << int{c.minutes};
}

}  // namespace
