/*
 * Compares the types of the database's columns with the values the station can give, and warns of
 * columns that would lose or refuse some. db_report_column_types fetches all column types as one
 * text, splits it into a map, and looks up each entry of RULES there. A column that is found goes
 * through column_type_parse and then column_type_problem, whose answer is a clause that completes
 * the warning sentence. A poor type costs a warning only; the status is an error just when the
 * column types could not be fetched.
 */
#include "store/column_types.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "store/store_sql.h"

namespace {

// The station's encodings bound what it can give: 16-bit sign-magnitude temperatures, 16-bit
// pressure and rain counts, 12-bit wind speeds, one byte for humidity and interval.
const ColumnRule RULES[] = {
    {"sample", "download_timestamp", ColumnNeed::time_stamp, 0},
    {"sample", "time_stamp", ColumnNeed::time_stamp, 0},
    {"sample", "indoor_relative_humidity", ColumnNeed::whole, 255},
    {"sample", "indoor_temperature", ColumnNeed::tenths, 3276.7},
    {"sample", "relative_humidity", ColumnNeed::whole, 255},
    {"sample", "temperature", ColumnNeed::tenths, 3276.7},
    {"sample", "absolute_pressure", ColumnNeed::tenths, 6553.5},
    {"sample", "average_wind_speed", ColumnNeed::tenths, 409.5},
    {"sample", "gust_wind_speed", ColumnNeed::tenths, 409.5},
    {"qm4270_sample", "sample_interval", ColumnNeed::whole, 255},
    {"qm4270_sample", "record_number", ColumnNeed::whole, 4079},
    {"qm4270_sample", "last_in_batch", ColumnNeed::flag, 1},
    {"qm4270_sample", "invalid_data", ColumnNeed::flag, 1},
    {"qm4270_sample", "total_rain", ColumnNeed::tenths, 19660.5},
    {"qm4270_sample", "rain_overflow", ColumnNeed::flag, 1},
    {"qm4270_sample", "wind_direction", ColumnNeed::compass, 0},
    {"live_data", "download_timestamp", ColumnNeed::time_stamp, 0},
    {"live_data", "indoor_relative_humidity", ColumnNeed::whole, 255},
    {"live_data", "indoor_temperature", ColumnNeed::tenths, 3276.7},
    {"live_data", "relative_humidity", ColumnNeed::whole, 255},
    {"live_data", "temperature", ColumnNeed::tenths, 3276.7},
    {"live_data", "absolute_pressure", ColumnNeed::tenths, 6553.5},
    {"live_data", "average_wind_speed", ColumnNeed::tenths, 409.5},
    {"live_data", "gust_wind_speed", ColumnNeed::tenths, 409.5},
    // Degrees from wind_direction_to_degrees, 337.5 at most.
    {"live_data", "wind_direction", ColumnNeed::tenths, 337.5},
};

// These need no range check for whole numbers: the largest in RULES is 4079, and even smallint
// holds 32767.
bool is_integer(const std::string& t) { return t == "smallint" || t == "integer" || t == "bigint"; }
bool is_float(const std::string& t) { return t == "real" || t == "double precision"; }

// Digits before the point that largest needs.
int whole_digits(double largest) { return largest < 1 ? 1 : static_cast<int>(std::floor(std::log10(largest))) + 1; }

std::string number_text(double value, int decimals) {
  char text[48];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

// Splits a type's text into its name and the numbers in its parentheses: "numeric(5,1)" gives
// precision 5 and scale 1, "character varying(3)" gives length 3. Text without parentheses is
// taken whole as the name.
ColumnType column_type_parse(const std::string& text) {
  ColumnType type;
  const size_t open = text.find('(');
  const size_t close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) {
    type.data_type = text;
    return type;
  }
  // A precision of seconds is left out: whole seconds are all the programs store.
  type.data_type = text.substr(0, open) + text.substr(close + 1);
  // Both stay 0 when nothing can be read, and the checks below take a precision or length of 0 as
  // no limit.
  int first = 0, second = 0;
  const int numbers = sscanf(text.c_str() + open + 1, "%d,%d", &first, &second);
  if (type.data_type == "numeric") {
    type.precision = numbers >= 1 ? first : 0;
    type.scale = numbers == 2 ? second : 0;
  } else if (type.data_type == "character" || type.data_type == "character varying") {
    type.length = numbers >= 1 ? first : 0;
  }
  return type;
}

// Returns nothing when the column can hold all the rule asks for, otherwise a clause starting with
// "which" for the caller's sentence.
std::optional<std::string> column_type_problem(const ColumnRule& rule, const ColumnType& type) {
  const std::string& t = type.data_type;
  const bool numeric = t == "numeric";
  const bool constrained = numeric && type.precision > 0;
  switch (rule.need) {
    case ColumnNeed::time_stamp:
      if (t == "timestamp with time zone" || t == "timestamp without time zone") return std::nullopt;
      return std::string("which cannot hold a time stamp to the second");
    case ColumnNeed::flag:
      // A numeric needs a digit before the point to hold 1: numeric(1,0) passes, while
      // numeric(2,2) ends at 0.99.
      if (t == "boolean" || is_integer(t) || is_float(t) || (numeric && (!constrained || type.precision > type.scale))) {
        return std::nullopt;
      }
      return std::string("which cannot hold the flags 0 and 1");
    case ColumnNeed::whole:
    case ColumnNeed::tenths: {
      const bool tenths = rule.need == ColumnNeed::tenths;
      if (is_float(t) || (numeric && !constrained)) return std::nullopt;
      // Tested before the range, so numeric(4,0) is reported for the lost tenths and not for its
      // size.
      if (tenths && (is_integer(t) || (constrained && type.scale < 1))) {
        return std::string("which drops the tenths the station gives (such as 21.5)");
      }
      // Precision less scale is the number of digits before the point. For 409.5, which needs
      // three, numeric(4,1) passes and numeric(3,1), with two, fails.
      if (constrained && type.precision - type.scale < whole_digits(rule.largest)) {
        // The largest value the type can hold: numeric(3,1) gives 100 - 0.1 = 99.9.
        const double most = std::pow(10.0, type.precision - type.scale) - std::pow(10.0, -type.scale);
        return "which holds at most " + number_text(most, type.scale) + " and the station gives up to " +
               number_text(rule.largest, tenths ? 1 : 0) + ": a record above it cannot be stored";
      }
      // Text, dates and other types without numbers fall through to the message below.
      if (is_integer(t) || numeric) return std::nullopt;
      return std::string("which cannot hold the numbers the station gives");
    }
    case ColumnNeed::compass:
      // The longest compass points have three letters, so character varying(2) fails.
      if ((t == "text" || t == "character varying" || t == "character") && (type.length == 0 || type.length >= 3)) {
        return std::nullopt;
      }
      return std::string("which cannot hold the compass points \"NNE\" and \"INV\"");
  }
  return std::nullopt;
}

DbStatus db_report_column_types(FILE* stream) {
  std::string columns;
  if (!sql_column_types(&columns)) return DbStatus::sql_error;
  std::map<std::string, std::string> types;  // "table.column" -> type
  for (size_t at = 0; at < columns.size();) {
    // The last entry may lack its semicolon; it then runs to the end of the text.
    size_t end = columns.find(';', at);
    if (end == std::string::npos) end = columns.size();
    const std::string entry = columns.substr(at, end - at);
    // Only the first two spaces separate table, column and type, because a type such as "timestamp
    // without time zone" has spaces of its own. An entry with fewer than two is skipped.
    const size_t first = entry.find(' ');
    const size_t second = first == std::string::npos ? first : entry.find(' ', first + 1);
    if (second != std::string::npos) types[entry.substr(0, first) + "." + entry.substr(first + 1, second - first - 1)] = entry.substr(second + 1);
    at = end + 1;
  }
  for (const ColumnRule& rule : RULES) {
    const auto found = types.find(std::string(rule.table) + "." + rule.column);
    // A missing column is left to the statement that needs it.
    if (found == types.end()) continue;
    const ColumnType type = column_type_parse(found->second);
    if (std::optional<std::string> problem = column_type_problem(rule, type)) {
      fprintf(stream, "Warning: column %s.%s is %s, %s.\n", rule.table, rule.column, found->second.c_str(),
              problem->c_str());
    }
  }
  return DbStatus::ok;
}
