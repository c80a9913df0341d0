#pragma once
// Whether the columns a schema made elsewhere gives the programs can take what they store. The
// schema's column types are its makers' choice; one that loses what the station gives (the time of
// day, tenths, its largest counts) is named once at start-up, and storing goes on.

#include <cstdio>
#include <optional>
#include <string>

#include "store/db_status.h"

// A column's type (a domain as the type beneath it).
struct ColumnType {
  std::string data_type;  // "numeric", "timestamp without time zone", ...
  int precision = 0;      // numeric: total digits, 0 when unconstrained
  int scale = 0;          // numeric: digits after the point
  int length = 0;         // character types: the most characters, 0 when unlimited
};
// The type as PostgreSQL's format_type writes it: "numeric(5,1)", "character varying(3)",
// "timestamp(0) with time zone".
ColumnType column_type_parse(const std::string& text);

enum class ColumnNeed {
  time_stamp,  // an instant to the second
  flag,        // 0 or 1
  whole,       // a whole number up to the rule's largest value
  tenths,      // tenths, up to the rule's largest magnitude
  compass,     // "N" .. "NNW", "INV"
};

struct ColumnRule {
  const char* table;
  const char* column;
  ColumnNeed need;
  double largest;  // whole and tenths: the largest magnitude the station can give
};

// Why a column of type cannot take what rule stores, as a clause of the start-up line ("which drops
// the tenths ..."); nothing when it can.
std::optional<std::string> column_type_problem(const ColumnRule& rule, const ColumnType& type);
// One line on stream for each column the programs write that cannot take what they store; a column
// that is missing is left to the statement that needs it. sql_error after the sqlca report.
DbStatus db_report_column_types(FILE* stream);
