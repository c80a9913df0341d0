/*
 * Turns decoded weather station data into plain text with printf. report_config prints the scalar
 * settings itself and passes the flag bytes, alarm settings and records on to their own functions,
 * while report_history_set runs report_history_record for its entries. Config and display flags
 * become names through bit_name for single bits and mode_name for groups, and report_flag_name
 * wraps these names into tab-indented lines. Nothing is remembered between calls: the output
 * column travels through the return value of report_flag_name, so a caller starts at -1, feeds
 * each result into the next call and prints the final line break itself.
 */
#include "report/console_report.h"

#include <cstdio>
#include <cstring>

namespace {

// One choice of a mode group: the bit that selects it and the name it prints.
struct ModeBit {
  // Bit position counted from 0 at the low end, used as a shift count on a flags byte.
  int bit;
  const char* name;
};

// The first set bit in table order decides, so contradictory bytes still give one name.
template <size_t N>
const char* mode_name(uint8_t flags, const ModeBit (&modes)[N], const char* invalid) {
  // N comes from the array itself, so a table can gain or lose a row without any change here. Row
  // order is priority, not bit order.
  for (const ModeBit& mode : modes) {
    if (flags & (1u << mode.bit)) return mode.name;
  }
  // No bit of the group is set, e.g. flags 0x1C against the pressure bits 7, 6 and 5.
  return invalid;
}

// For a flag that stands alone: both states have a name, so unlike mode_name there is no invalid
// result.
const char* bit_name(uint8_t flags, int bit, const char* set, const char* clear) {
  return (flags & (1u << bit)) ? set : clear;
}

// Highest bit first: 0x61 has bits 6 and 5 set and gives PRESSURE_UNIT_INHG.
const ModeBit PRESSURE_UNITS[] = {
    {7, "PRESSURE_UNIT_MMHG"}, {6, "PRESSURE_UNIT_INHG"}, {5, "PRESSURE_UNIT_HPA"}};
// Bit 0 goes first, then 4 down to 1. Sorting the rows by bit would change the result for bytes
// with several bits set: 0x1E gives BFT here, but would give KMH.
const ModeBit WIND_SPEED_UNITS[] = {{0, "WIND_SPEED_UNIT_MS"},
                                    {4, "WIND_SPEED_UNIT_BFT"},
                                    {3, "WIND_SPEED_UNIT_MH"},
                                    {2, "WIND_SPEED_UNIT_KNOT"},
                                    {1, "WIND_SPEED_UNIT_KMH"}};
// These bits share display_flags_1 with the five single flags in bits 0 to 4, so the two ranges
// must stay apart.
const ModeBit DATE_DISPLAY_MODES[] = {
    {5, "SHOW_DATE_COMPLETE"}, {6, "SHOW_DATE_AND_WK_DATE"}, {7, "SHOW_DATE_ALARM_TIME"}};
const ModeBit OUTDOOR_DISPLAY_MODES[] = {
    {0, "SHOW_OUTDOOR_TEMP"}, {1, "SHOW_OUTDOOR_WINDCHILL"}, {2, "SHOW_OUTDOOR_DEWPOINT"}};
// Shares display_flags_2 with the outdoor modes, which use bits 0 to 2.
const ModeBit RAINFALL_DISPLAY_MODES[] = {{3, "SHOW_RAINFALL_1H"},
                                          {4, "SHOW_RAINFALL_24H"},
                                          {5, "SHOW_RAINFALL_WEEK"},
                                          {6, "SHOW_RAINFALL_MONTH"},
                                          {7, "SHOW_RAINFALL_TOTAL"}};

// Indexed by bit; one table per alarm enable byte.
const char* const ALARM_NAMES[3][8] = {
    {"Reserved A", "Time", "Wind Direction", "Reserved B", "Indoor Relative Humidity Low",
     "Indoor Relative Humidity High", "Outdoor Relative Humidity Low", "Outdoor Relative Humidity High"},
    {"Average Wind Speed", "Gust Wind Speed", "1-Hour Rainfall", "24-Hour Rainfall", "Absolute Pressure Low",
     "Absolute Pressure High", "Relative Pressure Low", "Relative Pressure High"},
    {"Indoor Temperature Low", "Indoor Temperature High", "Outdoor Temperature Low", "Outdoor Temperature High",
     "Windchill Low", "Windchill High", "Dewpoint Low", "Dewpoint High"},
};

// A station value is at most 32 bits wide: exact in a double.
double tenths(long value) { return static_cast<double>(value) / 10.0; }

// The station's records: quantities with a maximum and a minimum, and some with a maximum only,
// each in tenths of its unit or, with PERCENT, in whole percent.
constexpr const char* PERCENT = nullptr;

// A row of the records table with both extremes. The entry is held as long so that quantities
// stored in different integer types fit one array and one loop.
struct MinMaxLine {
  const char* name;
  // PERCENT, a null pointer, marks a whole-percent value; other units are printed as text after a
  // value in tenths.
  const char* unit;
  MinMaxEntry<long> entry;
};

// A row for a quantity that has no minimum, with the time its maximum was reached.
struct MaxLine {
  const char* name;
  const char* unit;
  long value;
  StationDateTime time;
};

// Copies an entry of whatever integer type into the common long form. The braces reject a
// narrowing conversion, so a type that long might not hold fails to compile instead of losing
// digits.
template <typename T>
MinMaxEntry<long> widen(const MinMaxEntry<T>& entry) {
  return MinMaxEntry<long>{entry.min, entry.max, entry.min_time, entry.max_time};
}

// One line of the station's records, e.g. "\tWind Chill Min: -8.5 C (3/1/24 7:5)".
void report_record_value(const char* name, const char* extreme, const char* unit, long value, StationDateTime time) {
  // The null unit must be caught before the other branch, which hands unit to %s.
  if (unit == PERCENT) {
    printf("\t%s %s: %ld%%", name, extreme, value);
  } else {
    printf("\t%s %s: %02.1f %s", name, extreme, tenths(value), unit);
  }
  // Neither printf above ends its line; report_date_time appends the time and the line break.
  report_date_time(time);
}

}  // namespace

// Column counts the tab as 8 and includes the space after each name. From column 61,
// DATE_FORMAT_DDMMYY has width 19 and would reach 80, so it moves to a new line and the result is
// 8 + 19 = 27.
int report_flag_name(int column, const char* name) {
  // The trailing space counts towards the limit, so the last visible character of a full line is
  // in column 78.
  int width = static_cast<int>(strlen(name)) + 1;
  // The overflow test comes first: even a first name that cannot fit starts with a line break.
  if (column + width > REPORT_LINE_LIMIT) {
    printf("\n\t");
    column = width + REPORT_TAB_WIDTH;
  } else if (column == -1) {
    // A first name that fits needs the indent but no line break, as the caller has already ended
    // the line before.
    printf("\t");
    column = width + REPORT_TAB_WIDTH;
  } else {
    column += width;
  }
  printf("%s ", name);
  return column;
}

// Prints the names in a fixed order with the single flags of the first byte ahead of the two unit
// groups, then closes the line.
void report_config_flags(DeviceConfig config) {
  uint8_t f1 = config.config_flags_1;
  int column = -1;
  column = report_flag_name(column, bit_name(f1, 0, "INDOOR_TEMP_DEG_F", "INDOOR_TEMP_DEG_C"));
  column = report_flag_name(column, bit_name(f1, 1, "OUTDOOR_TEMP_DEG_F", "OUTDOOR_TEMP_DEG_C"));
  column = report_flag_name(column, bit_name(f1, 2, "RAINFALL_UNIT_IN", "RAINFALL_UNIT_MM"));
  column = report_flag_name(column, mode_name(f1, PRESSURE_UNITS, "INVALID_PRESSURE_UNIT"));
  // The returned column is dropped because no name follows.
  report_flag_name(column, mode_name(config.config_flags_2, WIND_SPEED_UNITS, "INVALID_WIND_SPEED_UNIT"));
  printf("\n");
}

// Single flags come from bits 0 to 4 of the first byte and the date mode from its bits 5 to 7; the
// second byte holds the outdoor and rainfall modes.
void report_display_flags(DeviceConfig config) {
  uint8_t f1 = config.display_flags_1;
  uint8_t f2 = config.display_flags_2;
  int column = -1;
  column = report_flag_name(column, bit_name(f1, 0, "PRESSURE_RELATIVE", "PRESSURE_ABSOLUTE"));
  column = report_flag_name(column, bit_name(f1, 1, "WIND_SPEED_GUST", "WIND_SPEED_AVERAGE"));
  column = report_flag_name(column, bit_name(f1, 2, "TIME_FORMAT_12H", "TIME_FORMAT_24H"));
  column = report_flag_name(column, bit_name(f1, 3, "DATE_FORMAT_MMDDYY", "DATE_FORMAT_DDMMYY"));
  column = report_flag_name(column, bit_name(f1, 4, "TIME_SCALE_24H", "TIME_SCALE_12H"));
  column = report_flag_name(column, mode_name(f1, DATE_DISPLAY_MODES, "INVALID_DATE_DISPLAY_MODE"));
  column = report_flag_name(column, mode_name(f2, OUTDOOR_DISPLAY_MODES, "INVALID_OUTDOOR_TEMP_DISPLAY_MODE"));
  report_flag_name(column, mode_name(f2, RAINFALL_DISPLAY_MODES, "INVALID_RAINFALL_DISPLAY_MODE"));
  printf("\n");
}

void report_alarm_flags(DeviceConfig config) {
  // The order must match the rows of ALARM_NAMES, because one index picks both the byte and its
  // names.
  const uint8_t flags[3] = {config.alarm_flags_1, config.alarm_flags_2, config.alarm_flags_3};
  for (int byte = 0; byte < 3; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // Reserved bits are listed too, so the output is 24 lines whatever the flags hold.
      printf("\t%s: %s\n", ALARM_NAMES[byte][bit], (flags[byte] & (1u << bit)) ? "Enabled" : "Disabled");
    }
  }
}

// Humidity is printed as whole percent; temperatures, pressures, wind speeds and rainfall are
// stored in tenths and go through tenths(), e.g. -100 becomes -10.0 C.
void report_alarm_settings(AlarmSettings a) {
  printf("Alarm Settings:-\n");
  printf("\tIndoor Relative Humidity High: %d%%\n", a.indoor_relative_humidity_high);
  printf("\tIndoor Relative Humidity Low: %d%%\n", a.indoor_relative_humidity_low);
  printf("\tIndoor Temperature High: %02.1f C\n", tenths(a.indoor_temperature_high));
  printf("\tIndoor Temperature Low: %02.1f C\n", tenths(a.indoor_temperature_low));
  printf("\tOutdoor Relative Humidity High: %d%%\n", a.outdoor_relative_humidity_high);
  printf("\tOutdoor Relative Humidity Low: %d%%\n", a.outdoor_relative_humidity_low);
  printf("\tOutdoor Temperature High: %02.1f C\n", tenths(a.outdoor_temperature_high));
  printf("\tOutdoor Temperature Low: %02.1f C\n", tenths(a.outdoor_temperature_low));
  printf("\tWind Chill High: %02.1f C\n", tenths(a.wind_chill_high));
  printf("\tWind Chill Low: %02.1f C\n", tenths(a.wind_chill_low));
  printf("\tDew Point High: %02.1f C\n", tenths(a.dew_point_high));
  printf("\tDew Point Low: %02.1f C\n", tenths(a.dew_point_low));
  printf("\tAbsolute Pressure High: %02.1f hPa\n", tenths(a.absolute_pressure_high));
  printf("\tAbsolute Pressure Low: %02.1f hPa\n", tenths(a.absolute_pressure_low));
  printf("\tRelative Pressure High: %02.1f hPa\n", tenths(a.relative_pressure_high));
  printf("\tRelative Pressure Low: %02.1f hPa\n", tenths(a.relative_pressure_low));
  // The Beaufort and m/s limits are separate stored fields; neither is computed from the other
  // here.
  printf("\tAverage BFT High: %d bft\n", a.average_wind_speed_high_bft);
  printf("\tAverage Wind Speed High: %02.1f m/s\n", tenths(a.average_wind_speed_high));
  printf("\tGust BFT High: %d bft\n", a.gust_wind_speed_high_bft);
  printf("\tGust Wind Speed High: %02.1f m/s\n", tenths(a.gust_wind_speed_high));
  // The raw byte is shown beside the name, so a value without a direction can still be read, e.g.
  // 0x10 (INVALID).
  printf("\tWind Direction ALM: 0x%02X (%s)\n", unsigned{a.wind_direction}, wind_direction_name(a.wind_direction));
  printf("\t1H Rainfall High: %02.1f mm\n", tenths(a.rainfall_1h_high));
  printf("\t24H Rainfall High: %02.1f mm\n", tenths(a.rainfall_24h_high));
  // Minutes are padded here, as in 7:05, unlike in report_date_time.
  printf("\tTime: %d:%02d\n", a.time_hour, a.time_minute);
}

// Finishes a line begun by the caller, hence the leading space and the line break. Fields are
// neither padded nor range-checked: day 5, month 3, year 12, 9 hours 7 minutes gives (5/3/12 9:7).
void report_date_time(StationDateTime t) {
  printf(" (%d/%d/%d %d:%d)\n", t.day, t.month, t.year, t.hour, t.minute);
}

void report_min_max_records(MinMaxRecords m) {
  // Row order is output order. Each row pairs a label and unit with its own field, so a wrong unit
  // here would silently mislabel the value.
  const MinMaxLine extremes[] = {
      {"Indoor Relative Humidity", PERCENT, widen(m.indoor_relative_humidity)},
      {"Outdoor Relative Humidity", PERCENT, widen(m.outdoor_relative_humidity)},
      {"Indoor Temperature", "C", widen(m.indoor_temperature)},
      {"Outdoor Temperature", "C", widen(m.outdoor_temperature)},
      {"Wind Chill", "C", widen(m.wind_chill)},
      {"Dewpoint", "C", widen(m.dew_point)},
      {"Absolute Pressure", "hPa", widen(m.absolute_pressure)},
      {"Relative Pressure", "hPa", widen(m.relative_pressure)},
  };
  const MaxLine maxima[] = {
      {"Average Wind Speed", "m/s", m.max_average_wind_speed, m.max_average_wind_speed_time},
      {"Gust Wind Speed", "m/s", m.max_gust_wind_speed, m.max_gust_wind_speed_time},
      {"1-Hour Rainfall", "mm", m.max_rainfall_1h, m.max_rainfall_1h_time},
      {"24-Hour Rainfall", "mm", m.max_rainfall_24h, m.max_rainfall_24h_time},
      {"Week Rainfall", "mm", m.max_rainfall_week, m.max_rainfall_week_time},
      {"Month Rainfall", "mm", m.max_rainfall_month, m.max_rainfall_month_time},
      {"Total Rainfall", "mm", m.max_rainfall_total, m.max_rainfall_total_time},
  };
  printf("Station Records:-\n");
  for (const MinMaxLine& line : extremes) {
    // Each extreme goes out with its own time; the maximum comes first although the entry stores
    // the minimum first.
    report_record_value(line.name, "Max", line.unit, line.entry.max, line.entry.max_time);
    report_record_value(line.name, "Min", line.unit, line.entry.min, line.entry.min_time);
  }
  for (const MaxLine& line : maxima) report_record_value(line.name, "Max", line.unit, line.value, line.time);
}

// The flag bytes appear in hex before their decoded names, so the raw bits stay visible even when
// mode_name picks one of several.
void report_config(DeviceConfig c) {
  printf("Current sampling time interval: %d\n", c.sampling_interval);
  printf("Config flags: 0x%02X 0x%02X\n", unsigned{c.config_flags_1}, unsigned{c.config_flags_2});
  report_config_flags(c);
  printf("Display format flags: 0x%02X 0x%02X\n", unsigned{c.display_flags_1}, unsigned{c.display_flags_2});
  report_display_flags(c);
  printf("Alarm enable flags: 0x%02X 0x%02X 0x%02X\n", unsigned{c.alarm_flags_1}, unsigned{c.alarm_flags_2},
         unsigned{c.alarm_flags_3});
  report_alarm_flags(c);
  printf("Timezone: %d\n", c.timezone);
  printf("History data sets: %d\n", c.history_record_count);
  // The same address in decimal and as six hex digits, e.g. 20000 (0x004E20).
  printf("History data stack address: %d (0x%06X)\n", c.current_record_address, unsigned{c.current_record_address});
  printf("Relative pressure (hPa): %02.1f\n", tenths(c.relative_pressure));
  printf("Absolute pressure (hPa): %02.1f\n", tenths(c.absolute_pressure));
  printf("\n");
  report_alarm_settings(c.alarm_settings);
  printf("\n");
  report_min_max_records(c.min_max_records);
}

// Prints the measured values first and the status last; the status bits do not suppress or alter a
// value.
void report_history_record(HistoryRecord r) {
  printf("\tSample Time: %d m\n", r.sample_time);
  printf("\tIndoor Relative Humidity: %d%%\n", r.indoor_relative_humidity);
  printf("\tIndoor Temperature: %02.1f C\n", tenths(r.indoor_temperature));
  printf("\tOutdoor Relative Humidity: %d%%\n", r.outdoor_relative_humidity);
  printf("\tOutdoor Temperature: %02.1f C\n", tenths(r.outdoor_temperature));
  printf("\tAbsolute Pressure: %02.1f hPa\n", tenths(r.absolute_pressure));
  printf("\tAverage Wind Speed: %02.1f m/s\n", tenths(r.average_wind_speed));
  printf("\tGust Wind Speed: %02.1f m/s\n", tenths(r.gust_wind_speed));
  printf("\tWind Direction: 0x%02X (%s)\n", unsigned{r.wind_direction}, wind_direction_name(r.wind_direction));
  // Rain is stored as a count, not in tenths, so it is scaled by the constant instead of tenths().
  printf("\tTotal Rain: %02.1f mm\n", r.total_rain * RAIN_MM_PER_COUNT);
  printf("\tStatus: 0x%02X\n", unsigned{r.status});
  int column = -1;
  for (int bit = 0; bit < 8; ++bit) {
    // Column changes only when a name is printed, so the first set bit, whichever it is, gets the
    // indent.
    if (r.status & (1u << bit)) column = report_flag_name(column, history_status_bit_name(bit));
  }
  // Ends the list of names; with no status bit set it leaves an empty line instead.
  printf("\n");
}

void report_history_set(const HistorySet& set) {
  for (size_t i = 0; i < set.size(); ++i) {
    // The number is the index within the set, not the record's own record_number.
    printf("History Record #%d:-\n", static_cast<int>(i));
    report_history_record(set[i]);
  }
}
