// The views of what the stored history means, on a year of one-minute records of one station
// (525,600 rows) in a throwaway PostgreSQL: the time to answer a day of sample_weather, a day of
// hourly_summary and a month of daily_summary, and what keeping the rain per record costs (the
// trigger on a bulk load, and one computation over the whole year, as an upgrade does it). Prints
// figures; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pg_throwaway.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double timed_ms(PgClient& client, const std::string& sql) {
  auto start = std::chrono::steady_clock::now();
  client.rows(sql);
  return ms_since(start);
}

// Rain in showers, a sensor lost now and then, the wind turning: rows that exercise every branch.
const char* const YEAR = R"(
insert into station (station_id, code, station_type_id) select 1, 'bench', station_type_id
  from station_type where code = 'FOQM4270';
insert into sample (sample_id, station_id, download_timestamp, time_stamp, indoor_relative_humidity,
                    indoor_temperature, relative_humidity, temperature, absolute_pressure,
                    average_wind_speed, gust_wind_speed)
overriding system value
select i, 1, t, t, 45, 21.5, 60 + i % 40, 10 + 8 * sin(i / 600.0), 1010 + 10 * sin(i / 5000.0),
       (i % 70) / 10.0, (i % 90) / 10.0
from generate_series(1, 525600) i, lateral (select timestamptz '2025-01-01 00:00+00' + i * interval '1 minute' as t) s;
insert into qm4270_sample (sample_id, sample_interval, record_number, last_in_batch, invalid_data, total_rain,
                           rain_overflow, wind_direction)
select i, 1, i % 4080, false, i % 10007 = 0, ((i / 97) % 65536) * 0.3, false,
       (array['N', 'NE', 'E', 'SE', 'S', 'SW', 'W', 'NW'])[1 + i / 300 % 8]
from generate_series(1, 525600) i;
analyze;
)";

void print(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  printf("  %-44s min %8.1f ms   median %8.1f ms\n", what, values.front(), values[values.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 7;
  if (runs < 1) runs = 1;
  PgDatabase db = fresh_database();
  PgClient client(db.conninfo);

  auto start = std::chrono::steady_clock::now();
  client.exec(YEAR);
  double load_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  client.exec("select qm4270_rain_refresh(1, '-infinity')");
  double refresh_ms = ms_since(start);
  client.exec("vacuum analyze");
  client.exec("set timezone = 'Europe/Berlin'");

  struct Query {
    const char* what;
    const char* sql;
  };
  const Query queries[] = {
      {"a day of sample_weather",
       "select * from sample_weather where station_id = 1 and time_stamp >= '2025-06-01' and "
       "time_stamp < '2025-06-02'"},
      {"a day of sample_weather, no station named",
       "select * from sample_weather where time_stamp >= '2025-06-01' and time_stamp < '2025-06-02'"},
      {"a day of hourly_summary",
       "select * from hourly_summary where station_id = 1 and hour >= '2025-06-01' and hour < '2025-06-02'"},
      {"a month of daily_summary",
       "select * from daily_summary where station_id = 1 and day >= '2025-06-01' and day < '2025-07-01'"},
      {"a month of daily_summary, no station named",
       "select * from daily_summary where day >= '2025-06-01' and day < '2025-07-01'"},
  };
  std::vector<std::vector<double>> times(std::size(queries));
  for (const Query& q : queries) client.rows(q.sql);  // warms the caches
  for (int i = 0; i < runs; ++i) {
    for (size_t j = 0; j < std::size(queries); ++j) times[j].push_back(timed_ms(client, queries[j].sql));
  }

  printf("A year of one-minute records of one station (525600 rows) in a throwaway PostgreSQL:\n");
  printf("  %-44s %8.1f s (the trigger, one pass at commit)\n", "bulk load of the year", load_ms / 1000);
  printf("  %-44s %8.1f s (what db/upgrade/3_to_4.sql does)\n", "rain of the whole year computed again",
         refresh_ms / 1000);
  printf("Queries, %d runs each (target: each well under 1000 ms):\n", runs);
  for (size_t j = 0; j < std::size(queries); ++j) print(queries[j].what, times[j]);
  return 0;
}
