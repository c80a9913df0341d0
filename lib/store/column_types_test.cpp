// Which column types a schema made elsewhere may give the programs' columns, and the clause that
// names what one of them loses.

#include "store/column_types.h"

#include <gtest/gtest.h>

namespace {

// Each row pairs one rule with one type and gives the exact clause expected back, or nullptr when
// the type holds what the rule stores. The wording is compared in full, so a change to a clause in
// column_type_problem needs the same change here.
TEST(ColumnTypes, EachNeedTakesTheTypesThatHoldItAndNamesWhatOthersLose) {
  const ColumnRule stamp{"sample", "time_stamp", ColumnNeed::time_stamp, 0};
  // With 1 as the largest value, numeric(1,0) is enough, while numeric(1,1) has no digit before
  // the point and stays below 1.
  const ColumnRule flag{"qm4270_sample", "invalid_data", ColumnNeed::flag, 1};
  // 4079 lies between the limits of three and four digits: numeric(3,0) ends at 999 and is
  // refused, numeric(4,0) ends at 9999 and passes.
  const ColumnRule slot{"qm4270_sample", "record_number", ColumnNeed::whole, 4079};
  // What counts is the digits before the point, precision less scale. numeric(6,2) leaves 6 - 2 =
  // 4 of them and ends at 9999.99, below 19660.5; numeric(7,2) leaves five and passes, as does
  // numeric(6,1).
  const ColumnRule rain{"qm4270_sample", "total_rain", ColumnNeed::tenths, 19660.5};
  const ColumnRule temperature{"sample", "temperature", ColumnNeed::tenths, 3276.7};
  const ColumnRule compass{"qm4270_sample", "wind_direction", ColumnNeed::compass, 0};
  // The rule is held by reference, so the rules above must outlive the table.
  struct Case {
    const ColumnRule& rule;
    ColumnType type;
    const char* problem;  // nullptr: the type holds it
  };
  // The braces fill data_type, precision, scale and length in that order, so a character length
  // comes fourth, after two zeros. Members left out stay 0, which means unconstrained or
  // unlimited.
  const Case cases[] = {
      {stamp, {"timestamp with time zone"}, nullptr},
      {stamp, {"timestamp without time zone"}, nullptr},
      {stamp, {"date"}, "which cannot hold a time stamp to the second"},
      {flag, {"boolean"}, nullptr},
      {flag, {"smallint"}, nullptr},
      {flag, {"numeric", 1, 0}, nullptr},
      {flag, {"numeric", 1, 1}, "which cannot hold the flags 0 and 1"},
      {flag, {"text"}, "which cannot hold the flags 0 and 1"},
      {slot, {"smallint"}, nullptr},
      {slot, {"numeric", 4, 0}, nullptr},
      {slot, {"numeric", 3, 0}, "which holds at most 999 and the station gives up to 4079: a record above it cannot "
                                "be stored"},
      {slot, {"boolean"}, "which cannot hold the numbers the station gives"},
      {rain, {"real"}, nullptr},
      {rain, {"double precision"}, nullptr},
      {rain, {"numeric"}, nullptr},
      {rain, {"numeric", 6, 1}, nullptr},
      {rain, {"numeric", 5, 1}, "which holds at most 9999.9 and the station gives up to 19660.5: a record above it "
                                "cannot be stored"},
      {rain, {"numeric", 7, 2}, nullptr},
      {rain, {"numeric", 6, 2}, "which holds at most 9999.99 and the station gives up to 19660.5: a record above it "
                                "cannot be stored"},
      {rain, {"integer"}, "which drops the tenths the station gives (such as 21.5)"},
      {rain, {"numeric", 6, 0}, "which drops the tenths the station gives (such as 21.5)"},
      {temperature, {"numeric", 5, 1}, nullptr},
      {temperature, {"numeric", 4, 1}, "which holds at most 999.9 and the station gives up to 3276.7: a record above "
                                       "it cannot be stored"},
      {compass, {"text"}, nullptr},
      {compass, {"character varying"}, nullptr},
      {compass, {"character", 0, 0, 3}, nullptr},
      {compass, {"character varying", 0, 0, 2}, "which cannot hold the compass points \"NNE\" and \"INV\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule.column) + " " + c.type.data_type + " " + std::to_string(c.type.precision) + "," +
                 std::to_string(c.type.scale) + "," + std::to_string(c.type.length));
    const std::optional<std::string> problem = column_type_problem(c.rule, c.type);
    if (c.problem) {
      // value_or turns a missing problem into a readable mismatch instead of reading an empty
      // optional.
      EXPECT_EQ(problem.value_or("(none)"), c.problem);
    } else {
      // The streamed *problem is evaluated only when the expectation fails, which is when there is
      // a value to read.
      EXPECT_FALSE(problem) << *problem;
    }
  }
}

TEST(ColumnTypes, TypesAreReadAsTheServerWritesThem) {
  struct Case {
    const char* text;
    ColumnType type;
  };
  // A lone number after numeric is the precision, with scale 0, but after a character type it is
  // the length. The (0) inside the timestamp is cut out of the name and kept nowhere.
  const Case cases[] = {
      {"numeric(5,1)", {"numeric", 5, 1}},
      {"numeric(4)", {"numeric", 4, 0}},
      {"numeric", {"numeric"}},
      {"character(3)", {"character", 0, 0, 3}},
      {"character varying(2)", {"character varying", 0, 0, 2}},
      {"timestamp(0) with time zone", {"timestamp with time zone"}},
      {"timestamp without time zone", {"timestamp without time zone"}},
      {"double precision", {"double precision"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ColumnType type = column_type_parse(c.text);
    EXPECT_EQ(type.data_type, c.type.data_type);
    EXPECT_EQ(type.precision, c.type.precision);
    EXPECT_EQ(type.scale, c.type.scale);
    EXPECT_EQ(type.length, c.type.length);
  }
}

}  // namespace
