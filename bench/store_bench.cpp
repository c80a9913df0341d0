// Time to store a full ring (4080 records: 8160 inserts, one commit) through db_insert_samples into
// a throwaway PostgreSQL server, next to the floor: the same inserts through a bare libpq loop of
// prepared statements, in the same run on the same server. Prints figures; asserts nothing.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pg_throwaway.h"
#include "platform/message_stream.h"
#include "store/db_connection.h"
#include "store/sample_store.h"
#include "store/sample_values.h"
#include "store_test_data.h"

namespace {

constexpr int STATION = 1;

// $1 and $2 are seconds since the epoch, turned into timestamps by the server. The returned
// sample_id links the second insert to this row.
const char* const FULL_INSERT =
    "insert into sample ( download_timestamp , time_stamp , indoor_relative_humidity , indoor_temperature , "
    "relative_humidity , temperature , absolute_pressure , average_wind_speed , gust_wind_speed , station_id ) "
    "values ( ( ( 'epoch' :: timestamp ) + $1  * '1 second' :: interval ) at time zone 'GMT' , ( ( 'epoch' :: "
    "timestamp ) + $2  * '1 second' :: interval ) at time zone 'GMT' , $3  , $4  , $5  , $6  , $7  , $8  , $9  , "
    "$10  ) returning sample_id";
const char* const QM4270_INSERT =
    "insert into qm4270_sample ( sample_interval , record_number , last_in_batch , invalid_data , total_rain , "
    "rain_overflow , wind_direction , sample_id ) values ( $1  , $2  , $3  , $4  , $5  , $6  , $7  , $8  )";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Every timed store gets a new database holding just the station row, so neither path inserts into
// tables filled by an earlier round.
PgDatabase database_with_station() {
  PgDatabase db = fresh_database();
  PgClient(db.conninfo).exec(store_test_station_sql(STATION, "bench"));
  return db;
}

// Connecting and disconnecting stay outside the clock, as in the libpq loop; the inserts and the
// commit are inside it.
double store_through_ecpg(std::vector<HistoryRecord>& ring) {
  PgDatabase db = database_with_station();
  // The store has printed its report; a run without its figure is no measurement.
  end_on_failure(db_connect(db.target.c_str(), nullptr, nullptr));
  auto start = std::chrono::steady_clock::now();
  end_on_failure(db_insert_samples(store_test_set(ring), STATION));
  end_on_failure(db_commit());
  double ms = ms_since(start);
  db_disconnect();
  return ms;
}

// Ends the whole benchmark on an unexpected status. A null result also ends up here, since
// PQresultStatus reports it as a fatal error. On success the caller still owns r and must clear
// it.
void check(PGconn* conn, PGresult* r, ExecStatusType want) {
  if (PQresultStatus(r) != want) {
    fprintf(stderr, "libpq: %s", PQerrorMessage(conn));
    exit(1);
  }
}

// What the store sends, as text parameters of two prepared statements.
double store_through_libpq(const std::vector<HistoryRecord>& ring) {
  PgDatabase db = database_with_station();
  PGconn* conn = PQconnectdb(db.conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "libpq: %s", PQerrorMessage(conn));
    exit(1);
  }
  // The clock covers begin and both prepares as well as the inserts and the commit, so the floor
  // includes the cost of preparing.
  auto start = std::chrono::steady_clock::now();
  PGresult* r = PQexec(conn, "begin");
  check(conn, r, PGRES_COMMAND_OK);
  PQclear(r);
  // No parameter types are given, so the server infers them from the statement.
  r = PQprepare(conn, "full", FULL_INSERT, 0, nullptr);
  check(conn, r, PGRES_COMMAND_OK);
  PQclear(r);
  r = PQprepare(conn, "qm4270", QM4270_INSERT, 0, nullptr);
  check(conn, r, PGRES_COMMAND_OK);
  PQclear(r);
  char text[18][32];
  const char* values[10];
  // The pointers are set once; each record then rewrites the buffers behind them. Only entries 6
  // and 7 are redirected, for the second insert.
  for (int i = 0; i < 10; ++i) values[i] = text[i];
  for (size_t i = 0; i < ring.size(); ++i) {
    const HistoryRecord& record = ring[i];
    // The last-in-batch flag is true for the final record alone: with 4080 records, at i = 4079.
    SampleValues v = db_sample_values(record, i + 1 == ring.size());
    snprintf(text[0], 32, "%lld", v.download_time);
    snprintf(text[1], 32, "%lld", v.time_stamp);
    snprintf(text[2], 32, "%hu", v.indoor_humidity);
    snprintf(text[3], 32, "%.8g", v.indoor_temperature);
    snprintf(text[4], 32, "%hu", v.outdoor_humidity);
    snprintf(text[5], 32, "%.8g", v.outdoor_temperature);
    snprintf(text[6], 32, "%.8g", v.pressure);
    snprintf(text[7], 32, "%.8g", v.average_wind);
    snprintf(text[8], 32, "%.8g", v.gust_wind);
    snprintf(text[9], 32, "%d", STATION);
    // Null lengths and formats mean that all parameters are null-terminated text, and the final 0
    // asks for text results.
    r = PQexecPrepared(conn, "full", 10, values, nullptr, nullptr, 0);
    check(conn, r, PGRES_TUPLES_OK);
    // Copied into a string because PQclear frees the memory PQgetvalue points to, and the id is
    // still needed as $8 below.
    std::string sample_id = PQgetvalue(r, 0, 0);
    PQclear(r);
    // The first insert has finished, so its buffers can be reused for the second statement's
    // parameters.
    snprintf(text[0], 32, "%hu", v.interval);
    snprintf(text[1], 32, "%hu", v.record_number);
    snprintf(text[2], 32, "%d", v.last_in_batch);
    snprintf(text[3], 32, "%d", v.invalid_data);
    snprintf(text[4], 32, "%.8g", v.rain);
    snprintf(text[5], 32, "%d", v.rain_overflow);
    // $7 and $8 are already text, so they are passed directly instead of through a buffer.
    values[6] = v.compass_point;
    values[7] = sample_id.c_str();
    r = PQexecPrepared(conn, "qm4270", 8, values, nullptr, nullptr, 0);
    check(conn, r, PGRES_COMMAND_OK);
    PQclear(r);
    // The next record's first insert reads pressure and average wind through these entries.
    // Without the reset it would send the old compass point as pressure and a pointer to a string
    // that no longer exists.
    values[6] = text[6];
    values[7] = text[7];
  }
  r = PQexec(conn, "commit");
  check(conn, r, PGRES_COMMAND_OK);
  PQclear(r);
  // Taken before PQfinish, so closing the connection is not counted.
  double ms = ms_since(start);
  PQfinish(conn);
  return ms;
}

void print(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  printf("  %-18s min %8.1f ms   median %8.1f ms\n", what, values.front(), values[values.size() / 2]);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 7;
  // atoi gives 0 for text that is not a number. At least one run is needed, since print and median
  // read an element of the list.
  if (runs < 1) runs = 1;
  FILE* quiet = fopen("/dev/null", "w");
  platform_set_messages(quiet);

  // A full wrapped ring, newest record in slot 2344, every 30 minutes.
  std::vector<HistoryRecord> ring = store_test_records(2345, HISTORY_RECORD_COUNT, 1700000000);
  pg_server();
  // One untimed round of each warms the server's caches and catalogues.
  store_through_ecpg(ring);
  store_through_libpq(ring);
  std::vector<double> store, floor;
  for (int i = 0; i < runs; ++i) {
    // The two paths take turns, so a slow spell of the machine tends to affect both and not just
    // one side of the ratio.
    store.push_back(store_through_ecpg(ring));
    floor.push_back(store_through_libpq(ring));
  }
  printf("A full ring (%d records, %d inserts, one commit) into a throwaway PostgreSQL, %d runs each:\n",
         HISTORY_RECORD_COUNT, 2 * HISTORY_RECORD_COUNT, runs);
  print("db_insert_samples", store);
  print("libpq loop", floor);
  // Medians of 520 ms and 400 ms would print 1.30: the store taking 30% longer than the bare loop.
  printf("  %-18s %.2f   (target within 1.30)\n", "ratio of medians", median(store) / median(floor));
  return 0;
}
