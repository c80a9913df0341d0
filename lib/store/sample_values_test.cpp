// The values the store binds for a history record, checked without a server.

#include "store/sample_values.h"

#include <gtest/gtest.h>

#include <string>

#include "history_record_fixture.h"
#include "store/sample_store.h"

namespace {

// No status bit, the largest wind speed and slot, and a read one minute after the record.
HistoryRecord plain_record() {
  // The values not set here come from example_record(): the tests below rely on its time stamp
  // 1700000000, indoor 45 % and 21.5 degrees, interval 30 and direction ENE. The read time set
  // here is 60 seconds after that stamp.
  HistoryRecord r = example_record();
  r.outdoor_relative_humidity = 99;
  r.outdoor_temperature = -123;
  r.absolute_pressure = 10132;
  r.average_wind_speed = 4095;
  r.gust_wind_speed = 7;
  r.status = 0x00;
  r.record_number = 4079;
  r.download_time = 1700000060;
  return r;
}

// The comparisons are exact on purpose: each expected literal is the float nearest to the tenth,
// as 4095 to 409.5f, so a conversion that ends one float step away fails.
TEST(SampleValues, ScaleTenthsToSinglePrecisionAndWidenTheRest) {
  SampleValues v = db_sample_values(plain_record(), false);
  EXPECT_EQ(v.download_time, 1700000060);
  EXPECT_EQ(v.time_stamp, 1700000000);
  EXPECT_EQ(v.indoor_humidity, 45);
  EXPECT_EQ(v.indoor_temperature, 21.5f);
  EXPECT_EQ(v.outdoor_humidity, 99);
  EXPECT_EQ(v.outdoor_temperature, -12.3f);
  EXPECT_EQ(v.pressure, 1013.2f);
  EXPECT_EQ(v.average_wind, 409.5f);
  EXPECT_EQ(v.gust_wind, 0.7f);
  EXPECT_EQ(v.interval, 30);
  EXPECT_EQ(v.record_number, 4079);
  EXPECT_STREQ(v.compass_point, "ENE");
}

TEST(SampleValues, IndoorTemperatureBelowZero) {
  HistoryRecord r = plain_record();
  r.indoor_temperature = -50;
  EXPECT_EQ(db_sample_values(r, false).indoor_temperature, -5.0f);
}

TEST(SampleValues, RainIsTheCountTimesPointThreeRoundedOnceToSinglePrecision) {
  // 3 counts tell the two apart: float(3 * 0.3) is 0.9f, but 3.0f * 0.3f is one step above it.
  const struct {
    uint16_t count;
    // 65535 is the largest count the field type holds: 65535 * 0.3 = 19660.5, which a float
    // represents exactly.
    float mm;
  } cases[] = {{0, 0.0f}, {1, static_cast<float>(0.3)}, {3, 0.9f}, {65535, 19660.5f}};
  for (const auto& c : cases) {
    HistoryRecord r = plain_record();
    r.total_rain = c.count;
    EXPECT_EQ(db_sample_values(r, false).rain, c.mm) << c.count << " counts";
  }
  // Guards the case of 3 counts: if both expressions gave the same float, that case could not tell
  // the two ways of rounding apart.
  EXPECT_NE(0.9f, 3.0f * 0.3f);
}

TEST(SampleValues, StatusBitsBecomeFlags) {
  const struct {
    uint8_t status;
    int invalid_data;
    int rain_overflow;
    bool short_form;
  } cases[] = {{0x00, 0, 0, false}, {0x3f, 0, 0, false}, {0x40, 1, 0, true}, {0x80, 0, 1, false}, {0xc0, 1, 1, true}};
  for (const auto& c : cases) {
    HistoryRecord r = plain_record();
    r.status = c.status;
    SampleValues v = db_sample_values(r, false);
    // Widened to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(v.invalid_data, c.invalid_data) << "status " << int{c.status};
    EXPECT_EQ(v.rain_overflow, c.rain_overflow) << "status " << int{c.status};
    EXPECT_EQ(db_lacks_outdoor_values(r), c.short_form) << "status " << int{c.status};
  }
}

TEST(SampleValues, LastInBatchFollowsTheSet) {
  HistoryRecord r = plain_record();
  EXPECT_EQ(db_sample_values(r, false).last_in_batch, 0);
  EXPECT_EQ(db_sample_values(r, true).last_in_batch, 1);
}

TEST(SampleValues, TimesAfter2038StayWhole) {
  HistoryRecord r = plain_record();
  // Above 2147483647, the largest signed 32-bit value, so a time narrowed on the way to the bound
  // value would change.
  r.time_stamp = 4102444800;  // 2100-01-01 00:00:00 UTC
  r.download_time = 4102444830;
  SampleValues v = db_sample_values(r, false);
  EXPECT_EQ(v.time_stamp, 4102444800LL);
  EXPECT_EQ(v.download_time, 4102444830LL);
}

TEST(CompassPoint, SixteenPointsThenInvalid) {
  const char* expected[16] = {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
                              "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};
  for (int code = 0; code < 16; ++code) EXPECT_STREQ(db_compass_point(static_cast<uint8_t>(code)), expected[code]);
  // 16 is the first code past the sixteen points; 128 and 255 have the top bit set and would turn
  // negative as signed bytes.
  for (int code : {16, 17, 128, 255}) EXPECT_STREQ(db_compass_point(static_cast<uint8_t>(code)), "INV") << code;
}

}  // namespace
