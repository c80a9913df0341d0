/*
 * Checks the console reports by redirecting standard output and comparing the text. Two
 * whole-output tests use the filled fixtures fixture_config and fixture_record; the edge-value
 * tests change a fresh copy of a fixture and search the output for one expected line. Flag tests
 * start from a zeroed DeviceConfig so that just the bytes under test matter, and report_flag_name
 * is also tested directly at its column limit. Since labels, spacing and line breaks are compared
 * literally, a change of format in the reports has to be repeated in the expected strings.
 */
#include "report/console_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "history_record_fixture.h"

namespace {

// Runs a report and returns what it printed. The callable finishes before this returns, so lambdas
// may capture locals by reference. GoogleTest allows one stdout capture at a time, so a report
// passed in must not call capture itself.
std::string capture(const std::function<void()>& report) {
  testing::internal::CaptureStdout();
  report();
  // printf output may still sit in the stdio buffer; it has to reach the redirected stream before
  // the text is read back.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

bool ends_with(const std::string& text, const std::string& tail) {
  // The length test must come first: for a shorter text the unsigned subtraction would wrap to a
  // huge position and compare would throw.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Fields run year, month, day, hour, minute, while the report prints the day first: this one
// appears as 5/3/12 9:7. Its single digits show that nothing is padded.
constexpr StationDateTime MARCH_5 = {12, 3, 5, 9, 7};
// Two digits in every field, printed as 24/12/11 18:45.
constexpr StationDateTime CHRISTMAS_EVE = {11, 12, 24, 18, 45};
// Printed as 2/1/13 0:0; day and month differ so that swapping them would show, and the zero time
// must still be printed.
constexpr StationDateTime NEW_YEAR = {13, 1, 2, 0, 0};
constexpr StationDateTime JULY_15 = {12, 7, 15, 14, 30};

// Builds the configuration behind FIXTURE_CONFIG_TEXT. A value changed here needs the matching
// line changed there, and the edge-value cases also rely on the times set here.
DeviceConfig fixture_config() {
  DeviceConfig c{};
  c.sampling_interval = 30;
  // Bit 5 alone selects hPa and leaves the three single flags clear, giving the C and MM names;
  // bit 0 of the next byte selects m/s.
  c.config_flags_1 = 0x20;
  c.config_flags_2 = 0x01;
  // 0x31 sets bits 0, 4 and 5: relative pressure, 24H time scale and complete date. 0x09 in the
  // second byte sets bit 0 for the outdoor temperature and bit 3 for 1-hour rainfall.
  c.display_flags_1 = 0x31;
  c.display_flags_2 = 0x09;
  // The three bytes enable different bits, so mixed-up bytes would show: bit 1 here, bits 0 and 2
  // in the second, bits 2 and 3 in the third.
  c.alarm_flags_1 = 0x02;
  c.alarm_flags_2 = 0x05;
  c.alarm_flags_3 = 0x0C;
  c.timezone = 1;
  c.history_record_count = 1234;
  c.current_record_address = 20000;
  // Tenths of a hPa: 10110 is printed as 1011.0. The two pressures differ, so an exchange of the
  // fields is noticed.
  c.relative_pressure = 10110;
  c.absolute_pressure = 10085;

  AlarmSettings& a = c.alarm_settings;
  a.indoor_relative_humidity_high = 65;
  a.indoor_relative_humidity_low = 35;
  a.indoor_temperature_high = 300;
  a.indoor_temperature_low = 100;
  a.outdoor_relative_humidity_high = 90;
  a.outdoor_relative_humidity_low = 20;
  a.outdoor_temperature_high = 350;
  // Negative limits check that the sign survives the division: -100 gives -10.0 C.
  a.outdoor_temperature_low = -100;
  a.wind_chill_high = 300;
  a.wind_chill_low = -150;
  a.dew_point_high = 200;
  a.dew_point_low = -50;
  a.absolute_pressure_high = 10400;
  a.absolute_pressure_low = 9600;
  a.relative_pressure_high = 10450;
  a.relative_pressure_low = 9650;
  // The Beaufort number is printed as it stands, while the m/s limit below is in tenths, 108 for
  // 10.8.
  a.average_wind_speed_high_bft = 5;
  a.average_wind_speed_high = 108;
  a.gust_wind_speed_high_bft = 8;
  a.gust_wind_speed_high = 172;
  a.wind_direction = 6;
  a.rainfall_1h_high = 100;
  a.rainfall_24h_high = 500;
  a.time_hour = 7;
  // One digit on purpose: the alarm time pads its minutes and must print 7:05.
  a.time_minute = 5;

  MinMaxRecords& m = c.min_max_records;
  // Entries are minimum, maximum, time of the minimum, time of the maximum; the report prints the
  // maximum first.
  m.indoor_relative_humidity = {30, 62, NEW_YEAR, JULY_15};
  // Here the minimum has the July time and the maximum the March one, so a report that took the
  // times from a neighbouring row would fail.
  m.outdoor_relative_humidity = {18, 99, JULY_15, MARCH_5};
  m.indoor_temperature = {152, 268, NEW_YEAR, JULY_15};
  m.outdoor_temperature = {-261, 342, NEW_YEAR, JULY_15};
  m.wind_chill = {-305, 342, NEW_YEAR, JULY_15};
  m.dew_point = {-189, 221, NEW_YEAR, MARCH_5};
  m.absolute_pressure = {9712, 10398, CHRISTMAS_EVE, MARCH_5};
  m.relative_pressure = {9775, 10461, CHRISTMAS_EVE, MARCH_5};
  m.max_average_wind_speed = 154;
  m.max_gust_wind_speed = 287;
  m.max_rainfall_1h = 123;
  m.max_rainfall_24h = 456;
  m.max_rainfall_week = 789;
  m.max_rainfall_month = 12345;
  // 0xFFFFF is 1048575, the largest 20-bit number, and prints as 104857.5 mm; a 16-bit step on the
  // way would cut it.
  m.max_rainfall_total = 0xFFFFF;
  m.max_average_wind_speed_time = CHRISTMAS_EVE;
  m.max_gust_wind_speed_time = CHRISTMAS_EVE;
  m.max_rainfall_1h_time = JULY_15;
  m.max_rainfall_24h_time = JULY_15;
  m.max_rainfall_week_time = JULY_15;
  m.max_rainfall_month_time = MARCH_5;
  m.max_rainfall_total_time = MARCH_5;
  return c;
}

// Worked out by hand from the formats. The second display line fills exactly to column 79.
const char* const FIXTURE_CONFIG_TEXT =
    "Current sampling time interval: 30\n"
    "Config flags: 0x20 0x01\n"
    "\tINDOOR_TEMP_DEG_C OUTDOOR_TEMP_DEG_C RAINFALL_UNIT_MM \n"
    "\tPRESSURE_UNIT_HPA WIND_SPEED_UNIT_MS \n"
    "Display format flags: 0x31 0x09\n"
    "\tPRESSURE_RELATIVE WIND_SPEED_AVERAGE TIME_FORMAT_24H \n"
    "\tDATE_FORMAT_DDMMYY TIME_SCALE_24H SHOW_DATE_COMPLETE SHOW_OUTDOOR_TEMP \n"
    "\tSHOW_RAINFALL_1H \n"
    "Alarm enable flags: 0x02 0x05 0x0C\n"
    "\tReserved A: Disabled\n"
    "\tTime: Enabled\n"
    "\tWind Direction: Disabled\n"
    "\tReserved B: Disabled\n"
    "\tIndoor Relative Humidity Low: Disabled\n"
    "\tIndoor Relative Humidity High: Disabled\n"
    "\tOutdoor Relative Humidity Low: Disabled\n"
    "\tOutdoor Relative Humidity High: Disabled\n"
    "\tAverage Wind Speed: Enabled\n"
    "\tGust Wind Speed: Disabled\n"
    "\t1-Hour Rainfall: Enabled\n"
    "\t24-Hour Rainfall: Disabled\n"
    "\tAbsolute Pressure Low: Disabled\n"
    "\tAbsolute Pressure High: Disabled\n"
    "\tRelative Pressure Low: Disabled\n"
    "\tRelative Pressure High: Disabled\n"
    "\tIndoor Temperature Low: Disabled\n"
    "\tIndoor Temperature High: Disabled\n"
    "\tOutdoor Temperature Low: Enabled\n"
    "\tOutdoor Temperature High: Enabled\n"
    "\tWindchill Low: Disabled\n"
    "\tWindchill High: Disabled\n"
    "\tDewpoint Low: Disabled\n"
    "\tDewpoint High: Disabled\n"
    "Timezone: 1\n"
    "History data sets: 1234\n"
    "History data stack address: 20000 (0x004E20)\n"
    "Relative pressure (hPa): 1011.0\n"
    "Absolute pressure (hPa): 1008.5\n"
    "\n"
    "Alarm Settings:-\n"
    "\tIndoor Relative Humidity High: 65%\n"
    "\tIndoor Relative Humidity Low: 35%\n"
    "\tIndoor Temperature High: 30.0 C\n"
    "\tIndoor Temperature Low: 10.0 C\n"
    "\tOutdoor Relative Humidity High: 90%\n"
    "\tOutdoor Relative Humidity Low: 20%\n"
    "\tOutdoor Temperature High: 35.0 C\n"
    "\tOutdoor Temperature Low: -10.0 C\n"
    "\tWind Chill High: 30.0 C\n"
    "\tWind Chill Low: -15.0 C\n"
    "\tDew Point High: 20.0 C\n"
    "\tDew Point Low: -5.0 C\n"
    "\tAbsolute Pressure High: 1040.0 hPa\n"
    "\tAbsolute Pressure Low: 960.0 hPa\n"
    "\tRelative Pressure High: 1045.0 hPa\n"
    "\tRelative Pressure Low: 965.0 hPa\n"
    "\tAverage BFT High: 5 bft\n"
    "\tAverage Wind Speed High: 10.8 m/s\n"
    "\tGust BFT High: 8 bft\n"
    "\tGust Wind Speed High: 17.2 m/s\n"
    "\tWind Direction ALM: 0x06 (SE)\n"
    "\t1H Rainfall High: 10.0 mm\n"
    "\t24H Rainfall High: 50.0 mm\n"
    "\tTime: 7:05\n"
    "\n"
    "Station Records:-\n"
    "\tIndoor Relative Humidity Max: 62% (15/7/12 14:30)\n"
    "\tIndoor Relative Humidity Min: 30% (2/1/13 0:0)\n"
    "\tOutdoor Relative Humidity Max: 99% (5/3/12 9:7)\n"
    "\tOutdoor Relative Humidity Min: 18% (15/7/12 14:30)\n"
    "\tIndoor Temperature Max: 26.8 C (15/7/12 14:30)\n"
    "\tIndoor Temperature Min: 15.2 C (2/1/13 0:0)\n"
    "\tOutdoor Temperature Max: 34.2 C (15/7/12 14:30)\n"
    "\tOutdoor Temperature Min: -26.1 C (2/1/13 0:0)\n"
    "\tWind Chill Max: 34.2 C (15/7/12 14:30)\n"
    "\tWind Chill Min: -30.5 C (2/1/13 0:0)\n"
    "\tDewpoint Max: 22.1 C (5/3/12 9:7)\n"
    "\tDewpoint Min: -18.9 C (2/1/13 0:0)\n"
    "\tAbsolute Pressure Max: 1039.8 hPa (5/3/12 9:7)\n"
    "\tAbsolute Pressure Min: 971.2 hPa (24/12/11 18:45)\n"
    "\tRelative Pressure Max: 1046.1 hPa (5/3/12 9:7)\n"
    "\tRelative Pressure Min: 977.5 hPa (24/12/11 18:45)\n"
    "\tAverage Wind Speed Max: 15.4 m/s (24/12/11 18:45)\n"
    "\tGust Wind Speed Max: 28.7 m/s (24/12/11 18:45)\n"
    "\t1-Hour Rainfall Max: 12.3 mm (15/7/12 14:30)\n"
    "\t24-Hour Rainfall Max: 45.6 mm (15/7/12 14:30)\n"
    "\tWeek Rainfall Max: 78.9 mm (15/7/12 14:30)\n"
    "\tMonth Rainfall Max: 1234.5 mm (5/3/12 9:7)\n"
    "\tTotal Rainfall Max: 104857.5 mm (5/3/12 9:7)\n";

// One exact comparison covers the order of the sections, the blank lines between them and the
// units, which the searches for single lines below do not.
TEST(ReportConfig, PrintsTheWholeFixtureConfig) {
  EXPECT_EQ(capture([] { report_config(fixture_config()); }), FIXTURE_CONFIG_TEXT);
}

// One change to the fixture configuration and the full line it must produce; what names the case
// in a failure message.
struct ValueCase {
  const char* what;
  std::function<void(DeviceConfig&)> change;
  const char* line;
};

// The expected lines include their line break, so a longer number cannot pass as a shorter one:
// "Timezone: 1" would otherwise also be found in "Timezone: 12".
TEST(ReportConfig, FormatsEdgeValues) {
  const ValueCase cases[] = {
      {"time zone byte 0xFF", [](DeviceConfig& c) { c.timezone = static_cast<int8_t>(0xFF); }, "Timezone: -1\n"},
      {"time zone +12", [](DeviceConfig& c) { c.timezone = 12; }, "Timezone: 12\n"},
      {"first slot address", [](DeviceConfig& c) { c.current_record_address = 256; },
       "History data stack address: 256 (0x000100)\n"},
      {"last slot address", [](DeviceConfig& c) { c.current_record_address = 0xFFF0; },
       "History data stack address: 65520 (0x00FFF0)\n"},
      {"full ring count", [](DeviceConfig& c) { c.history_record_count = 65535; }, "History data sets: 65535\n"},
      {"pressure above the signed range", [](DeviceConfig& c) { c.absolute_pressure = 65535; },
       "Absolute pressure (hPa): 6553.5\n"},
      {"negative alarm temperature", [](DeviceConfig& c) { c.alarm_settings.indoor_temperature_low = -261; },
       "\tIndoor Temperature Low: -26.1 C\n"},
      {"humidity above the signed byte range",
       [](DeviceConfig& c) { c.alarm_settings.indoor_relative_humidity_high = 200; },
       "\tIndoor Relative Humidity High: 200%\n"},
      {"alarm wind direction out of range", [](DeviceConfig& c) { c.alarm_settings.wind_direction = 16; },
       "\tWind Direction ALM: 0x10 (INVALID)\n"},
      {"alarm time at midnight",
       [](DeviceConfig& c) {
         // Midnight shows both rules of this format at once: the hour stays a single 0 while the
         // minute becomes 00.
         c.alarm_settings.time_hour = 0;
         c.alarm_settings.time_minute = 0;
       },
       "\tTime: 0:00\n"},
      {"alarm time two-digit hour",
       [](DeviceConfig& c) {
         c.alarm_settings.time_hour = 23;
         c.alarm_settings.time_minute = 59;
       },
       "\tTime: 23:59\n"},
      {"most negative temperature", [](DeviceConfig& c) { c.min_max_records.outdoor_temperature.min = -32767; },
       "\tOutdoor Temperature Min: -3276.7 C (2/1/13 0:0)\n"},
      {"20-bit month rainfall", [](DeviceConfig& c) { c.min_max_records.max_rainfall_month = 0xFFFFF; },
       "\tMonth Rainfall Max: 104857.5 mm (5/3/12 9:7)\n"},
      {"date of the value, not of its partner",
       [](DeviceConfig& c) { c.min_max_records.indoor_temperature.max_time = MARCH_5; },
       "\tIndoor Temperature Max: 26.8 C (5/3/12 9:7)\n"},
  };
  for (const ValueCase& c : cases) {
    // A fresh fixture per case keeps one change from leaking into the next.
    DeviceConfig config = fixture_config();
    c.change(config);
    std::string text = capture([&] { report_config(config); });
    // The message carries the whole output, because a failed search alone would not tell what was
    // printed instead. EXPECT lets the remaining cases run.
    EXPECT_NE(text.find(c.line), std::string::npos) << c.what << ": no line \"" << c.line << "\" in\n" << text;
  }
}

TEST(ReportDateTime, PrintsDayMonthYearWithoutLeadingZeros) {
  // Leading space and line break belong to the expected text, as report_date_time completes a line
  // that another function began.
  EXPECT_EQ(capture([] { report_date_time(MARCH_5); }), " (5/3/12 9:7)\n");
  // Undecodable BCD nibbles come through as the numbers they decoded to.
  EXPECT_EQ(capture([] { report_date_time({165, 20, 99, 0, 165}); }), " (99/20/165 0:165)\n");
}

// Shared by the config and display flag tests; each test decides which pair of bytes in
// DeviceConfig the two values fill.
struct FlagCase {
  uint8_t flags_1;
  uint8_t flags_2;
  const char* text;
};

// Covers both line wrapping and the priority within a group. With 0x1E, bits 4 to 1 are all set
// and BFT wins, as bit 4 stands before the others in the table; 0x0E drops bit 4 and MH wins. In
// the last case bits 1 and 2 are set and KNOT beats KMH.
TEST(ReportConfigFlags, WrapsAndPicksModes) {
  const FlagCase cases[] = {
      // The fourth name would end at column 84.
      {0x00, 0x00,
       "\tINDOOR_TEMP_DEG_C OUTDOOR_TEMP_DEG_C RAINFALL_UNIT_MM \n"
       "\tINVALID_PRESSURE_UNIT INVALID_WIND_SPEED_UNIT \n"},
      // Every bit set: the first bit of each group in its order wins.
      {0xE7, 0x1F,
       "\tINDOOR_TEMP_DEG_F OUTDOOR_TEMP_DEG_F RAINFALL_UNIT_IN \n"
       "\tPRESSURE_UNIT_MMHG WIND_SPEED_UNIT_MS \n"},
      {0x20, 0x02,
       "\tINDOOR_TEMP_DEG_C OUTDOOR_TEMP_DEG_C RAINFALL_UNIT_MM \n"
       "\tPRESSURE_UNIT_HPA WIND_SPEED_UNIT_KMH \n"},
      {0x61, 0x1E,
       "\tINDOOR_TEMP_DEG_F OUTDOOR_TEMP_DEG_C RAINFALL_UNIT_MM \n"
       "\tPRESSURE_UNIT_INHG WIND_SPEED_UNIT_BFT \n"},
      {0x22, 0x0E,
       "\tINDOOR_TEMP_DEG_C OUTDOOR_TEMP_DEG_F RAINFALL_UNIT_MM \n"
       "\tPRESSURE_UNIT_HPA WIND_SPEED_UNIT_MH \n"},
      // Bits 3 and 4 of the first byte and 5 to 7 of the second mean nothing.
      {0x1C, 0xE6,
       "\tINDOOR_TEMP_DEG_C OUTDOOR_TEMP_DEG_C RAINFALL_UNIT_IN \n"
       "\tINVALID_PRESSURE_UNIT WIND_SPEED_UNIT_KNOT \n"},
  };
  for (const FlagCase& c : cases) {
    // Zeroed first, so the result depends on the two bytes set below and not on leftovers of
    // another case.
    DeviceConfig config{};
    config.config_flags_1 = c.flags_1;
    config.config_flags_2 = c.flags_2;
    // The int conversion in the message matters: a uint8_t would be streamed as a character, not
    // as a number.
    EXPECT_EQ(capture([&] { report_config_flags(config); }), c.text)
        << std::hex << "flags 0x" << int{c.flags_1} << " 0x" << int{c.flags_2};
  }
}

// Follows the same scheme for the display bytes. 0xC0 sets bits 6 and 7 and the lower one, week
// date, wins; 0xC4 holds bit 2 for the dew point plus bits 6 and 7, where month beats total. The
// invalid names are long enough to force a third line: after column 68 the outdoor one needs 34
// more.
TEST(ReportDisplayFlags, WrapsAndPicksModes) {
  const FlagCase cases[] = {
      {0x00, 0x00,
       "\tPRESSURE_ABSOLUTE WIND_SPEED_AVERAGE TIME_FORMAT_24H \n"
       "\tDATE_FORMAT_DDMMYY TIME_SCALE_12H INVALID_DATE_DISPLAY_MODE \n"
       "\tINVALID_OUTDOOR_TEMP_DISPLAY_MODE INVALID_RAINFALL_DISPLAY_MODE \n"},
      // The first line ends at column 77, the second too.
      {0xFF, 0xFF,
       "\tPRESSURE_RELATIVE WIND_SPEED_GUST TIME_FORMAT_12H DATE_FORMAT_MMDDYY \n"
       "\tTIME_SCALE_24H SHOW_DATE_COMPLETE SHOW_OUTDOOR_TEMP SHOW_RAINFALL_1H \n"},
      {0x40, 0x12,
       "\tPRESSURE_ABSOLUTE WIND_SPEED_AVERAGE TIME_FORMAT_24H \n"
       "\tDATE_FORMAT_DDMMYY TIME_SCALE_12H SHOW_DATE_AND_WK_DATE \n"
       "\tSHOW_OUTDOOR_WINDCHILL SHOW_RAINFALL_24H \n"},
      {0xC0, 0xC4,
       "\tPRESSURE_ABSOLUTE WIND_SPEED_AVERAGE TIME_FORMAT_24H \n"
       "\tDATE_FORMAT_DDMMYY TIME_SCALE_12H SHOW_DATE_AND_WK_DATE \n"
       "\tSHOW_OUTDOOR_DEWPOINT SHOW_RAINFALL_MONTH \n"},
      {0x80, 0xA0,
       "\tPRESSURE_ABSOLUTE WIND_SPEED_AVERAGE TIME_FORMAT_24H \n"
       "\tDATE_FORMAT_DDMMYY TIME_SCALE_12H SHOW_DATE_ALARM_TIME \n"
       "\tINVALID_OUTDOOR_TEMP_DISPLAY_MODE SHOW_RAINFALL_WEEK \n"},
      {0x00, 0x80,
       "\tPRESSURE_ABSOLUTE WIND_SPEED_AVERAGE TIME_FORMAT_24H \n"
       "\tDATE_FORMAT_DDMMYY TIME_SCALE_12H INVALID_DATE_DISPLAY_MODE \n"
       "\tINVALID_OUTDOOR_TEMP_DISPLAY_MODE SHOW_RAINFALL_TOTAL \n"},
  };
  for (const FlagCase& c : cases) {
    DeviceConfig config{};
    config.display_flags_1 = c.flags_1;
    config.display_flags_2 = c.flags_2;
    EXPECT_EQ(capture([&] { report_display_flags(config); }), c.text)
        << std::hex << "flags 0x" << int{c.flags_1} << " 0x" << int{c.flags_2};
  }
}

// Tests the wrapping rule without any flag bytes. ABCDEFGH has width 9 with its space, so 70 + 9 =
// 79 stays on the line; one letter more makes 80 and wraps, leaving column 8 + 10 = 18.
TEST(ReportFlagName, BreaksLinesAtColumn79) {
  struct Case {
    int column;
    const char* name;
    const char* text;
    int new_column;
  };
  // Both strings must be named variables that outlive the table, because the cases keep bare
  // pointers from c_str(). With its space the name is 81 wide: -1 + 81 is 80, above the limit, so
  // even this first name gets a line break, and the column becomes 89.
  const std::string eighty(80, 'X');
  const std::string eighty_wrapped = "\n\t" + eighty + " ";
  const Case cases[] = {
      {-1, "FIRST", "\tFIRST ", 14},
      {20, "NEXT", "NEXT ", 25},
      {70, "ABCDEFGH", "ABCDEFGH ", 79},          // ends exactly at 79: stays
      {70, "ABCDEFGHI", "\n\tABCDEFGHI ", 18},    // one more: wraps
      {78, "A", "\n\tA ", 10},
      {-1, eighty.c_str(), eighty_wrapped.c_str(), 89},  // too long even for a fresh line
  };
  for (const Case& c : cases) {
    int column = 0;
    // The lambda stores the returned column through its reference while the output is captured, so
    // one call yields both results.
    std::string text = capture([&] { column = report_flag_name(c.column, c.name); });
    EXPECT_EQ(text, c.text) << "column " << c.column << ", name " << c.name;
    EXPECT_EQ(column, c.new_column) << "column " << c.column << ", name " << c.name;
  }
}

// 0x80 in the third byte is the last bit of the last row, so the full list proves that the loops
// reach the end and that the other 23 lines stay disabled.
TEST(ReportAlarmFlags, OnlyDewpointHighEnabled) {
  DeviceConfig config{};
  config.alarm_flags_3 = 0x80;
  EXPECT_EQ(capture([&] { report_alarm_flags(config); }),
            "\tReserved A: Disabled\n"
            "\tTime: Disabled\n"
            "\tWind Direction: Disabled\n"
            "\tReserved B: Disabled\n"
            "\tIndoor Relative Humidity Low: Disabled\n"
            "\tIndoor Relative Humidity High: Disabled\n"
            "\tOutdoor Relative Humidity Low: Disabled\n"
            "\tOutdoor Relative Humidity High: Disabled\n"
            "\tAverage Wind Speed: Disabled\n"
            "\tGust Wind Speed: Disabled\n"
            "\t1-Hour Rainfall: Disabled\n"
            "\t24-Hour Rainfall: Disabled\n"
            "\tAbsolute Pressure Low: Disabled\n"
            "\tAbsolute Pressure High: Disabled\n"
            "\tRelative Pressure Low: Disabled\n"
            "\tRelative Pressure High: Disabled\n"
            "\tIndoor Temperature Low: Disabled\n"
            "\tIndoor Temperature High: Disabled\n"
            "\tOutdoor Temperature Low: Disabled\n"
            "\tOutdoor Temperature High: Disabled\n"
            "\tWindchill Low: Disabled\n"
            "\tWindchill High: Disabled\n"
            "\tDewpoint Low: Disabled\n"
            "\tDewpoint High: Enabled\n");
}

// Searches for chosen lines instead of comparing everything. 0x50 is bits 4 and 6, so the names at
// bits 5 and 7 must read Disabled; a shift off by one would swap them.
TEST(ReportAlarmFlags, EachLineReadsItsOwnBit) {
  struct Case {
    uint8_t flags[3];
    std::vector<const char*> lines;
  };
  // The last case sets bit 7 in the second byte alone and expects bit 7 of the first and third
  // bytes to be disabled, which catches a mix-up of bytes.
  const Case cases[] = {
      {{0x00, 0x00, 0x50}, {"\tWindchill Low: Enabled\n", "\tDewpoint Low: Enabled\n", "\tDewpoint High: Disabled\n",
                            "\tWindchill High: Disabled\n"}},
      // The reserved bits are shown like the others.
      {{0x09, 0x00, 0x00}, {"\tReserved A: Enabled\n", "\tReserved B: Enabled\n", "\tTime: Disabled\n"}},
      {{0x00, 0x81, 0x00},
       {"\tAverage Wind Speed: Enabled\n", "\tRelative Pressure High: Enabled\n", "\tDewpoint High: Disabled\n",
        "\tOutdoor Relative Humidity High: Disabled\n"}},
  };
  for (const Case& c : cases) {
    DeviceConfig config{};
    config.alarm_flags_1 = c.flags[0];
    config.alarm_flags_2 = c.flags[1];
    config.alarm_flags_3 = c.flags[2];
    std::string text = capture([&] { report_alarm_flags(config); });
    // Lines are looked up independently, so their order in the case does not matter.
    for (const char* line : c.lines) {
      EXPECT_NE(text.find(line), std::string::npos) << "no line \"" << line << "\" in\n" << text;
    }
  }
}

// The example record with four-digit wind speeds, wind NNW and no status bit.
HistoryRecord fixture_record() {
  // The fields not overwritten below keep the values of example_record, and the expected text
  // depends on them, e.g. the 30 minute sample time and the outdoor -26.1 C.
  HistoryRecord r = example_record();
  r.outdoor_relative_humidity = 87;
  // Tenths of m/s: 1332 prints as 133.2, more digits than the wind speeds in the configuration
  // fixture have.
  r.average_wind_speed = 1332;
  r.gust_wind_speed = 2578;
  // The last value with a direction name; 16 is already reported as INVALID.
  r.wind_direction = 15;
  // A count, not tenths: 7 counts print as 2.1 mm, which is 0.3 mm for each.
  r.total_rain = 7;
  r.status = 0x00;
  return r;
}

// With status 0x00 the text ends in an empty line, as no status name is printed before the closing
// line break.
TEST(ReportHistoryRecord, PrintsTheWholeFixtureRecord) {
  EXPECT_EQ(capture([] { report_history_record(fixture_record()); }),
            "\tSample Time: 30 m\n"
            "\tIndoor Relative Humidity: 45%\n"
            "\tIndoor Temperature: 21.5 C\n"
            "\tOutdoor Relative Humidity: 87%\n"
            "\tOutdoor Temperature: -26.1 C\n"
            "\tAbsolute Pressure: 1011.0 hPa\n"
            "\tAverage Wind Speed: 133.2 m/s\n"
            "\tGust Wind Speed: 257.8 m/s\n"
            "\tWind Direction: 0x0F (NNW)\n"
            "\tTotal Rain: 2.1 mm\n"
            "\tStatus: 0x00\n"
            "\n");
}

// Covers the ends of the value ranges, e.g. a rain count of 65535 times 0.3 mm gives 19660.5 mm,
// and a pressure of 65535 must not turn negative.
TEST(ReportHistoryRecord, FormatsEdgeValues) {
  struct Case {
    std::function<void(HistoryRecord&)> change;
    const char* line;
  };
  const Case cases[] = {
      {[](HistoryRecord& r) { r.wind_direction = 16; }, "\tWind Direction: 0x10 (INVALID)\n"},
      {[](HistoryRecord& r) { r.wind_direction = 0xFF; }, "\tWind Direction: 0xFF (INVALID)\n"},
      {[](HistoryRecord& r) { r.wind_direction = 0; }, "\tWind Direction: 0x00 (N)\n"},
      {[](HistoryRecord& r) { r.total_rain = 65535; }, "\tTotal Rain: 19660.5 mm\n"},
      {[](HistoryRecord& r) { r.total_rain = 0; }, "\tTotal Rain: 0.0 mm\n"},
      {[](HistoryRecord& r) { r.indoor_temperature = -32767; }, "\tIndoor Temperature: -3276.7 C\n"},
      {[](HistoryRecord& r) { r.absolute_pressure = 65535; }, "\tAbsolute Pressure: 6553.5 hPa\n"},
      {[](HistoryRecord& r) { r.sample_time = 255; }, "\tSample Time: 255 m\n"},
      // Lost outdoor sensors do not hide the outdoor values.
      {[](HistoryRecord& r) { r.status = STATUS_NO_SENSOR_DATA; }, "\tOutdoor Temperature: -26.1 C\n"},
  };
  for (const Case& c : cases) {
    // Each case starts again from the fixture, so the changes do not add up.
    HistoryRecord record = fixture_record();
    c.change(record);
    std::string text = capture([&] { report_history_record(record); });
    EXPECT_NE(text.find(c.line), std::string::npos) << "no line \"" << c.line << "\" in\n" << text;
  }
}

// Compares the end of the output starting at the Status line, so an extra name or a missing line
// break fails too. For 0xFF the six reserved names of width 11 reach column 8 + 66 = 74;
// NO_SENSOR_DATA needs 15 more and moves to the next line.
TEST(ReportHistoryRecord, ListsSetStatusBitsInBitOrder) {
  struct Case {
    uint8_t status;
    const char* tail;
  };
  const Case cases[] = {
      {0x00, "\tStatus: 0x00\n\n"},
      {0xC0, "\tStatus: 0xC0\n\tNO_SENSOR_DATA RAINFALL_OVERFLOW \n"},
      {0xFF,
       "\tStatus: 0xFF\n"
       "\tRESERVED_A RESERVED_B RESERVED_C RESERVED_D RESERVED_E RESERVED_F \n"
       "\tNO_SENSOR_DATA RAINFALL_OVERFLOW \n"},
      {0x41, "\tStatus: 0x41\n\tRESERVED_A NO_SENSOR_DATA \n"},
      {0x24, "\tStatus: 0x24\n\tRESERVED_C RESERVED_F \n"},
  };
  for (const Case& c : cases) {
    HistoryRecord record = fixture_record();
    record.status = c.status;
    std::string text = capture([&] { report_history_record(record); });
    // The status is streamed as a decimal number here, so 0xC0 shows up as 192 in a failure
    // message.
    EXPECT_TRUE(ends_with(text, c.tail)) << "status " << int{c.status} << ":\n" << text;
  }
}

// The heading must use the position in the set, counted from 0.
TEST(ReportHistorySet, NumbersRecordsByPosition) {
  std::vector<HistoryRecord> records(3, fixture_record());
  for (int i = 0; i < 3; ++i) {
    // Numbers 100 to 102 differ from the positions 0 to 2, so a heading built from this field
    // would not match.
    records[i].record_number = static_cast<uint16_t>(100 + i);
    // Sample times 5, 10 and 15 make the otherwise equal records distinguishable, so a wrong order
    // or a repeated record is noticed.
    records[i].sample_time = static_cast<uint8_t>(5 * (i + 1));
  }
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    expected += "History Record #" + std::to_string(i) + ":-\n";
    // The body is taken from report_history_record itself, so this test checks just headings,
    // order and completeness; the record format is checked by the tests above. Each capture ends
    // before the next begins.
    expected += capture([&] { report_history_record(records[i]); });
  }
  EXPECT_EQ(capture([&] { report_history_set(records); }), expected);
}

// Not even a heading appears, because the headings are printed inside the loop over the records.
TEST(ReportHistorySet, EmptySetPrintsNothing) {
  EXPECT_EQ(capture([] { report_history_set(HistorySet{}); }), "");
}

}  // namespace
