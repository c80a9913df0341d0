// The views of db/schema.sql that say what the stored history means (sample_weather, hourly_summary,
// daily_summary), on a throwaway PostgreSQL server, with records stored as the programs store them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// 2026-10-24 22:00 UTC: midnight in Berlin on the day its clocks go back from 03:00 to 02:00.
constexpr long long BASE = 1792879200;

// One stored record, as the programs store it: a sample row, then its qm4270_sample row.
struct Record {
  int minute;  // after BASE
  double total_rain;
  int interval = 5;
  bool invalid = false;
  bool overflow = false;
  double temperature = 10.0;
  int humidity = 50;
  double wind = 2.0;
  double gust = 3.0;
  const char* direction = "N";
};

std::string insert_sql(const Record& r, int sample_id) {
  std::string id = std::to_string(sample_id);
  std::string at = "to_timestamp(" + std::to_string(BASE + 60LL * r.minute) + ")";
  return "insert into sample (sample_id, station_id, download_timestamp, time_stamp, indoor_relative_humidity, "
         "indoor_temperature, relative_humidity, temperature, absolute_pressure, average_wind_speed, "
         "gust_wind_speed) overriding system value values (" +
         id + ", 1, " + at + ", " + at + ", 40, 21.0, " + std::to_string(r.humidity) + ", " +
         std::to_string(r.temperature) + ", 1000.0, " + std::to_string(r.wind) + ", " + std::to_string(r.gust) +
         "); insert into qm4270_sample (sample_id, sample_interval, record_number, last_in_batch, invalid_data, "
         "total_rain, rain_overflow, wind_direction) values (" +
         id + ", " + std::to_string(r.interval) + ", " + std::to_string(sample_id % 4080) + ", false, " +
         (r.invalid ? "true" : "false") + ", " + std::to_string(r.total_rain) + ", " +
         (r.overflow ? "true" : "false") + ", '" + r.direction + "');";
}

class WeatherViews : public ::testing::Test {
 protected:
  void SetUp() override { fresh_case(); }
  // A new database holding station HOME: what each test starts with, and each case of a table that
  // needs its own. The sample ids run on.
  void fresh_case() {
    db_ = fresh_database();
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(1, "HOME"));
  }

  // Each record in a statement pair of its own, in the order given, as the programs store them.
  void store(const std::vector<Record>& records) {
    for (const Record& r : records) client_->exec(insert_sql(r, ++serial_));
  }

  PgDatabase db_;
  std::unique_ptr<PgClient> client_;
  int serial_ = 0;
};

// Rain, its rate and its flag of each record, oldest first: "rain rate flag".
std::vector<std::string> rain_of(PgClient& client) {
  std::vector<std::string> out;
  for (const auto& row :
       client.rows("select rain_mm, rain_rate_mm_per_hour, coalesce(rain_flag, '-') from sample_weather "
                   "order by time_stamp, sample_id")) {
    out.push_back(row[0] + " " + row[1] + " " + row[2]);
  }
  return out;
}

struct RainCase {
  const char* what;
  std::vector<Record> records;
  std::vector<std::string> expected;
};

const std::vector<RainCase>& rain_cases() {
  static const std::vector<RainCase> cases = {
      {"steady rain",
       {{0, 10.2}, {5, 10.5}, {10, 10.8}, {15, 11.4}},
       {"NULL NULL no previous record", "0.3 3.6 -", "0.3 3.6 -", "0.6 7.2 -"}},
      {"the counter wraps at 19660.8 mm",
       {{0, 19659.9}, {5, 19660.5}, {10, 0.3}, {15, 0.6}},
       {"NULL NULL no previous record", "0.6 7.2 -", "0.6 7.2 -", "0.3 3.6 -"}},
      {"a decrease under the overflow flag is a wrap, and too much rain for one record",
       {{0, 9000.0}, {5, 600.0, 5, false, true}, {10, 600.3}},
       {"NULL NULL no previous record", "NULL NULL implausible rate", "0.3 3.6 -"}},
      {"a spurious decrease and its return add nothing",
       {{0, 100.2}, {5, 100.5}, {10, 100.2}, {15, 100.5}, {20, 100.8}},
       {"NULL NULL no previous record", "0.3 3.6 -", "0.0 0.0 counter decrease", "0.0 0.0 -", "0.3 3.6 -"}},
      {"lost contact, and the jump on reconnecting",
       {{0, 10.2}, {5, 10.5}, {10, 10.5, 5, true}, {15, 55.8}, {20, 56.1}},
       {"NULL NULL no previous record", "0.3 3.6 -", "NULL NULL sensor contact lost", "NULL NULL after lost contact",
        "0.3 3.6 -"}},
      {"a gap of two missing records",
       {{0, 1.2}, {5, 1.5}, {10, 1.5}, {25, 2.7}, {30, 3.0}},
       {"NULL NULL no previous record", "0.3 3.6 -", "0.0 0.0 -", "NULL NULL gap", "0.3 3.6 -"}},
      {"an implausible jump, and the cap of 300 mm an hour",
       {{0, 20.1, 1}, {1, 20.4, 1}, {2, 45.6, 1}, {3, 45.9, 1}, {4, 50.7, 1}, {5, 55.8, 1}},
       {"NULL NULL no previous record", "0.3 18.0 -", "NULL NULL implausible rate", "0.3 18.0 -", "4.8 288.0 -",
        "NULL NULL implausible rate"}},
  };
  return cases;
}

TEST_F(WeatherViews, RainOfEachRecordStoredInTimeOrder) {
  for (const RainCase& c : rain_cases()) {
    SCOPED_TRACE(c.what);
    fresh_case();
    store(c.records);
    EXPECT_EQ(rain_of(*client_), c.expected);
  }
}

TEST_F(WeatherViews, RainIsTheSameWhenABatchArrivesOutOfTimeOrder) {
  // As qm4270 -l stores what is stored already: older records after newer ones, in one transaction.
  std::mt19937 shuffle(18);
  for (const RainCase& c : rain_cases()) {
    SCOPED_TRACE(c.what);
    fresh_case();
    std::vector<Record> records = c.records;
    store({records.back()});
    records.pop_back();
    std::shuffle(records.begin(), records.end(), shuffle);
    std::string batch = "begin;";
    for (const Record& r : records) batch += insert_sql(r, ++serial_);
    client_->exec(batch + "commit;");
    EXPECT_EQ(rain_of(*client_), c.expected);
    EXPECT_EQ(client_->value("select count(*) from qm4270_rain_pending"), "0");
  }
}

TEST_F(WeatherViews, DewPointWindChillAndRelativePressureAtKnownPoints) {
  struct Case {
    double temperature;
    int humidity;
    double wind;
    const char* dew_point;
    const char* wind_chill;
  };
  const Case cases[] = {
      {20.0, 50, 0.0, "9.3", "20"},         // too warm for wind chill
      {0.0, 100, 1.3, "0", "0"},            // saturated air; 4.7 km/h is too calm
      {0.0, 80, 1.4, "-3", "-1.6"},       // 5.0 km/h: it applies
      {-10.0, 80, 5.0, "-12.8", "-17.4"},   // 18 km/h
      {30.0, 90, 5.0, "28.2", "30"},
      {10.0, 60, 5.0, "2.6", "7.6"},        // the warmest it applies at
      {-20.0, 70, 15.0, "-24.1", "-35.8"},  // 54 km/h
      {25.0, 0, 1.0, "NULL", "25"},         // no dew point at 0 %
  };
  client_->exec("update station set pressure_offset_hpa = 12.5");
  int minute = 0;
  for (const Case& c : cases) {
    Record r{minute, 0.0};
    r.temperature = c.temperature;
    r.humidity = c.humidity;
    r.wind = c.wind;
    r.direction = "E";
    store({r});
    minute += 5;
  }
  Rows rows = client_->rows(
      "select dew_point, wind_chill, relative_pressure, wind_direction_degrees from sample_weather order by time_stamp");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].temperature) + " C, " + std::to_string(cases[i].humidity) + " %, " +
                 std::to_string(cases[i].wind) + " m/s");
    EXPECT_EQ(rows[i], (std::vector<std::string>{cases[i].dew_point, cases[i].wind_chill, "1012.5", "90"}));
  }
}

TEST_F(WeatherViews, OutdoorValuesOfARecordWithoutSensorDataHaveNoValue) {
  Record lost{0, 3.0, 5, true};
  lost.temperature = 99.9;
  lost.direction = "INV";
  Record wind_unknown{5, 3.0};
  wind_unknown.direction = "INV";
  store({lost, wind_unknown});
  EXPECT_EQ(client_->rows("select indoor_temperature, temperature, relative_humidity, dew_point, wind_chill, "
                          "average_wind_speed, gust_wind_speed, wind_direction_degrees, relative_pressure "
                          "from sample_weather order by time_stamp"),
            (Rows{{"21", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "1000"},
                  {"21", "10", "50", "0", "9.2", "2", "3", "NULL", "1000"}}));
}

// A day of records every 30 minutes in Berlin on 2026-10-25, 25 hours long: slot k at BASE + 30k
// minutes, 02:00 twice (k 4 and 6), with a record the evening before and the midnight after. The
// hour from 10:00 (k 22, 23) is missing, k 36 has no sensor data.
std::vector<Record> crafted_day() {
  std::vector<Record> day;
  double total = 50.1;
  for (int k = -1; k <= 50; ++k) {
    if (k == 22 || k == 23) continue;
    if (k == 5 || k == 7 || k == 30 || k == 50) total += 0.3;
    if (k == 12) total += 0.6;
    if (k == 24) total += 0.9;  // across the missing hour: not counted
    if (k == 37) total += 0.3;  // after lost contact: not counted
    Record r{30 * k, total, 30};
    r.temperature = k == 3 || k == 30 ? -1.5 : k == 40 || k == 44 ? 15.5 : 5.0 + 0.2 * k;
    r.gust = k == 28 || k == 33 ? 12.3 : 3.0 + 0.5 * ((k + 5) % 5);
    r.direction = k % 2 == 0 ? "NNE" : "ENE";
    if (k == 36) {
      r.invalid = true;
      r.temperature = 99.9;
      r.direction = "INV";
    }
    day.push_back(r);
  }
  return day;
}

TEST_F(WeatherViews, DailySummaryOfADayWithAMissingHourWhenTheClocksGoBack) {
  store(crafted_day());
  client_->exec("set timezone = 'Europe/Berlin'");
  // Hand-worked: 50 slots in 25 hours, 48 stored; minimum -1.5 first at k 3 (01:30 summer time),
  // maximum 15.5 first at k 40 (19:00), gust 12.3 first at k 28 (13:00); rain 0.3 + 0.3 + 0.6 + 0.3;
  // 47 temperatures of mean 9.54; 23 NNE and 24 ENE average to 45.5 degrees.
  EXPECT_EQ(client_->rows("select day, temperature_min, temperature_min_time, temperature_max, "
                          "temperature_max_time, temperature_mean, rain_mm, gust_max, gust_max_time, "
                          "wind_direction_mean, records, records_missing from daily_summary "
                          "where station_id = 1 and day = '2026-10-25'"),
            (Rows{{"2026-10-25", "-1.5", "2026-10-25 01:30:00+02", "15.5", "2026-10-25 19:00:00+01", "9.5", "1.5",
                   "12.3", "2026-10-25 13:00:00+01", "45.5", "48", "2"}}));
  // The evening before and the midnight after are days of one record each, with nothing missing:
  // the history begins and ends there.
  EXPECT_EQ(client_->rows("select day, records, records_missing, rain_mm from daily_summary order by day"),
            (Rows{{"2026-10-24", "1", "0", "0"}, {"2026-10-25", "48", "2", "1.5"}, {"2026-10-26", "1", "0", "0.3"}}));
  // Hours of the day: 02:00 twice, the missing one without records.
  EXPECT_EQ(client_->value("select count(*) from hourly_summary where hour::date = '2026-10-25'"), "25");
  EXPECT_EQ(client_->rows("select hour, records, records_missing from hourly_summary "
                          "where hour::date = '2026-10-25' and (records <> 2 or extract(hour from hour) = 2) "
                          "order by hour"),
            (Rows{{"2026-10-25 02:00:00+02", "2", "0"},
                  {"2026-10-25 02:00:00+01", "2", "0"},
                  {"2026-10-25 10:00:00+01", "0", "2"}}));
}

TEST_F(WeatherViews, DaysFollowTheSessionTimeZone) {
  store(crafted_day());
  client_->exec("set timezone = 'UTC'");
  // In UTC the Berlin day is split at midnight: 2026-10-24 holds the record of 21:30 and k 0 to 3.
  EXPECT_EQ(client_->rows("select day, records from daily_summary order by day"),
            (Rows{{"2026-10-24", "5"}, {"2026-10-25", "45"}}));
}

}  // namespace
