/*
 * Turns history records into CSV text on a stdio stream that the caller owns. csv_write_history
 * writes the header, then hands each record in set order to csv_write_record, which formats the
 * two times, scales the raw integers and prints one line. Both line writers judge their fprintf
 * through written, and the first false ends the history; lines already accepted stay in the
 * stream.
 */
#include "report/csv_export.h"

#include "platform/clock.h"

namespace {

// Used as a format, so each "%%" reaches the file as one percent sign.
constexpr char HEADER_FORMAT[] =
    "\"Record Number\",\"Download Time\",\"Time Stamp\",\"Last In Set\",\"Sample Time (m)\","
    "\"Indoor Relative Humidity (%%)\",\"Indoor Temperature (C)\",\"Outdoor Relative Humidity (%%)\","
    "\"Outdoor Temperature (C)\",\"Absolute Pressure (hPa)\",\"Average Wind Speed (m/s)\","
    "\"Gust Wind Speed (m/s)\",\"Wind Direction\",\"Total Rain\",\"Invalid Data\",\"Rain Overflow\","
    "\"Status\"\n";

// The conversions pair by position with the arguments in csv_write_record, so a column is added or
// moved in three places: header, format and argument list.
constexpr char RECORD_FORMAT[] =
    "%d,\"%s\",\"%s\",\"%s\",%u,%u,%02.1f,%u,%02.1f,%02.1f,%02.1f,%02.1f,\"%s\",%02.1f,%d,%d,%u\n";

// fprintf reports most failures, but a stream can also carry an error from an earlier write.
bool written(FILE* stream, int result) { return result >= 0 && !ferror(stream); }

}  // namespace

bool csv_write_header(FILE* stream) { return written(stream, fprintf(stream, HEADER_FORMAT)); }

bool csv_write_record(FILE* stream, HistoryRecord record, bool last_in_set) {
  char download_time[TIME_TEXT_SIZE];
  char time_stamp[TIME_TEXT_SIZE];
  platform_format_time(record.download_time, download_time);
  platform_format_time(record.time_stamp, time_stamp);
  // Both flags repeat bits of status, which is still printed whole in the last column: 0xC0 ends
  // the line with 1,1,192.
  int invalid_data = (record.status & STATUS_NO_SENSOR_DATA) ? 1 : 0;
  int rain_overflow = (record.status & STATUS_RAINFALL_OVERFLOW) ? 1 : 0;
  // Variadic arguments are not converted to fit %d and %u, so the braces fix their types, and
  // refuse to compile if a field ever becomes too wide.
  int result = fprintf(stream, RECORD_FORMAT, int{record.record_number}, download_time, time_stamp,
                       last_in_set ? "true" : "false", unsigned{record.sample_time},
                       unsigned{record.indoor_relative_humidity}, record.indoor_temperature / 10.0,
                       unsigned{record.outdoor_relative_humidity}, record.outdoor_temperature / 10.0,
                       record.absolute_pressure / 10.0, record.average_wind_speed / 10.0,
                       record.gust_wind_speed / 10.0, wind_direction_name(record.wind_direction),
                       record.total_rain * RAIN_MM_PER_COUNT, invalid_data, rain_overflow, unsigned{record.status});
  return written(stream, result);
}

bool csv_write_history(FILE* stream, const HistorySet& set) {
  if (!csv_write_header(stream)) return false;
  for (size_t i = 0; i < set.size(); ++i) {
    if (!csv_write_record(stream, set[i], i + 1 == set.size())) return false;
  }
  return true;
}
