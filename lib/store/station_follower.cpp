/*
 * Follows one station in the database over a single libpq connection. A successful open leaves the
 * station's id, the knowledge whether qm4270_rain exists and a LISTEN in place, and the reading
 * methods depend on these. Every statement goes through query, which sorts failures into lost,
 * where the connection is closed and the caller has to open again, and refused, where repeating
 * the statement would not help. Notifications only say that something changed; the caller then
 * fetches the live row or the records after its position, and stores the new position.
 */
#include "store/station_follower.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

#include "store/db_target.h"
#include "store/libpq_connect.h"

// The primary key is what the "on conflict" in store_position relies on: one row for each station
// and broker. The same text is run by open and quoted in its error message.
const char* const STATION_FOLLOWER_POSITION_TABLE =
    "create table if not exists qm4270_mqtt_position ( station_id integer not null references station , "
    "broker text not null , sample_id integer not null , updated timestamptz not null default now ( ) , "
    "primary key ( station_id , broker ) )";

namespace {

// Casts that hold for any sensible column type: flags as boolean or integer, measures as real,
// double precision or numeric. pressure_offset_hpa is read through to_jsonb so that a station
// table without it gives no relative pressure instead of an error.
constexpr const char* FLAG_INVALID = "( q . invalid_data :: text in ( 't' , 'true' , '1' ) )";

// live reads these columns by index, 0 to 11, so their order must stay in step with it. The left
// join on true keeps the live row when the station has no stored record; lost and total_rain are
// then null. Rounding through numeric removes the tail of single precision: 0.9 held as real
// widens to about 0.89999998 and comes out as 0.9.
const char* const LIVE_SQL =
    "select extract ( epoch from l . download_timestamp ) :: bigint , l . indoor_temperature :: float8 , "
    "l . indoor_relative_humidity :: float8 , l . temperature :: float8 , l . relative_humidity :: float8 , "
    "l . absolute_pressure :: float8 , "
    "l . absolute_pressure :: float8 + ( to_jsonb ( st ) ->> 'pressure_offset_hpa' ) :: float8 , "
    "l . average_wind_speed :: float8 , l . gust_wind_speed :: float8 , l . wind_direction :: float8 , "
    "newest . lost , newest . total_rain "
    "from live_data l join station st on st . station_id = l . station_id "
    "left join lateral ( select ( q . invalid_data :: text in ( 't' , 'true' , '1' ) ) as lost , "
    "round ( q . total_rain :: float8 :: numeric , 1 ) :: float8 as total_rain "
    "from sample s join qm4270_sample q on q . sample_id = s . sample_id where s . station_id = l . station_id "
    "order by s . time_stamp desc , s . sample_id desc limit 1 ) newest on true "
    "where l . station_id = $1 ";

// Both forms give 19 columns in the same order, which records_after reads by index.
std::string records_sql(bool with_rain) {
  std::string sql =
      "select s . sample_id , extract ( epoch from s . time_stamp ) :: bigint , q . sample_interval :: integer , "
      "q . record_number :: integer , ";
  sql += FLAG_INVALID;
  sql +=
      " , ( q . rain_overflow :: text in ( 't' , 'true' , '1' ) ) , s . indoor_temperature :: float8 , "
      "s . indoor_relative_humidity :: float8 , s . temperature :: float8 , s . relative_humidity :: float8 , "
      "s . absolute_pressure :: float8 , "
      "s . absolute_pressure :: float8 + ( to_jsonb ( st ) ->> 'pressure_offset_hpa' ) :: float8 , "
      "s . average_wind_speed :: float8 , s . gust_wind_speed :: float8 , "
      "wind_direction_to_degrees ( q . wind_direction :: text ) :: float8 , q . wind_direction :: text , "
      "round ( q . total_rain :: float8 :: numeric , 1 ) :: float8 , ";
  // Without the rain table, placeholders fill columns 17 and 18, so the reader needs no second
  // layout.
  sql += with_rain ? "r . rain_mm :: float8 , coalesce ( r . rain_flag :: text , '' ) " : "null :: float8 , '' ";
  sql +=
      "from sample s join qm4270_sample q on q . sample_id = s . sample_id "
      "join station st on st . station_id = s . station_id ";
  // A left join, so that a record without a rain row is still returned, with a null amount and an
  // empty flag.
  if (with_rain) sql += "left join qm4270_rain r on r . sample_id = s . sample_id ";
  // The filter goes by sample_id but the limit cuts in time order. When ids and times disagree, a
  // record left for a later call can have a lower id than one returned now, so the highest id of a
  // batch does not prove that everything below it was returned.
  sql += "where s . station_id = $1 and s . sample_id > $2 order by s . time_stamp , s . sample_id limit $3 ";
  return sql;
}

// Keeps a missing value apart from a measured 0.
std::optional<double> number(PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  return std::strtod(PQgetvalue(result, row, column), nullptr);
}

// Null reads as 0, which gives a live row without a download time the 0 that LiveReading defines
// as never written.
long long whole(PGresult* result, int row, int column) {
  return PQgetisnull(result, row, column) ? 0 : std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
}

// Results are requested in text format, where a boolean arrives as "t" or "f". Null counts as
// false.
bool flag(PGresult* result, int row, int column) {
  return !PQgetisnull(result, row, column) && PQgetvalue(result, row, column)[0] == 't';
}

// libpq ends its messages with a newline, which would break the line when more text is appended.
std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Owns one result and frees it on every return path. PQclear accepts null, and a result stays
// valid after its connection is closed, so open may close first. Use a fresh one for each query,
// since query overwrites the pointer without freeing what it held.
struct Result {
  PGresult* result = nullptr;
  ~Result() { PQclear(result); }
};

}  // namespace

StationFollower::~StationFollower() { close(); }

// May be called repeatedly: the pointer is reset, and connected and query go by it.
void StationFollower::close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

// The descriptor belongs to the current connection, so a caller that waits on it must ask again
// after each open.
int StationFollower::socket() const { return conn_ ? PQsocket(conn_) : -1; }

// The message is copied before close, because libpq frees it together with the connection.
FollowerStatus StationFollower::fail(const char* what) {
  error_ = std::string(what) + ": " + db_mask_target_passwords(trimmed(PQerrorMessage(conn_)), target_);
  close();
  return FollowerStatus::lost;
}

// Sends the parameters as text and lets the server infer their types. The result is handed over on
// failure too, and the caller owns it. ok says only that the statement ran: it can have returned
// no row, so callers that need one check the count.
FollowerStatus StationFollower::query(const char* sql, const std::vector<std::string>& params, PGresult*& result) {
  if (!conn_) {
    error_ = "not connected";
    return FollowerStatus::lost;
  }
  std::vector<const char*> values;
  // These pointers refer into params, which outlives the call below.
  for (const std::string& p : params) values.push_back(p.c_str());
  result = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return FollowerStatus::ok;
  // Null when libpq itself raised the error and no server code exists, which counts as an outage
  // below. Of the code classes, 08 is the connection, 57 operator intervention such as a shutdown
  // or a cancelled statement, and 53 a lack of resources. An unknown table, 42P01, is refused
  // instead and leaves the connection open.
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  error_ = trimmed(PQresultErrorMessage(result));
  // A server shutting down or a broken link is an outage; anything else is what the database says
  // about this program's statements, and it will say it again.
  const bool outage = PQstatus(conn_) != CONNECTION_OK || !state || strncmp(state, "08", 2) == 0 ||
                      strncmp(state, "57", 2) == 0 || strncmp(state, "53", 2) == 0;
  if (outage) {
    close();
    return FollowerStatus::lost;
  }
  return FollowerStatus::refused;
}

// Ends either with a listening connection or with none: each failure, refused included, closes it
// and copies the reason to error.
FollowerStatus StationFollower::open(const std::string& target, const char* user, const std::string& code,
                                     const std::string& broker, std::string& error) {
  close();
  target_ = target;
  code_ = code;
  broker_ = broker;
  auto parameters = db_connect_parameters(target, user && *user ? user : nullptr, nullptr);
  bool has_timeout = getenv("PGCONNECT_TIMEOUT") != nullptr;
  for (const auto& [keyword, value] : parameters) has_timeout = has_timeout || keyword == "connect_timeout";
  // A timeout from the environment or the target wins; otherwise ten seconds keep an unreachable
  // server from holding the caller for long.
  if (!has_timeout) parameters.emplace_back("connect_timeout", "10");
  parameters.emplace_back("application_name", "qm4270mqtt");
  conn_ = libpq_connect(parameters);
  // PQstatus reports a bad connection for a null pointer too, so this covers a failed allocation.
  if (PQstatus(conn_) != CONNECTION_OK) {
    fail("cannot connect");
    error = error_;
    return FollowerStatus::lost;
  }

  Result found;
  FollowerStatus status = query(
      "select s . station_id , st . code :: text from station s join station_type st "
      "on st . station_type_id = s . station_type_id where s . code = $1 ",
      {code}, found.result);
  // The query itself succeeded here, so error_ has to be set by hand before the common exit copies
  // it.
  if (status == FollowerStatus::ok && PQntuples(found.result) != 1) {
    error_ = "no station with code '" + code + "' in table station (db/create_station.sql adds one)";
    status = FollowerStatus::refused;
  } else if (status == FollowerStatus::ok && strcmp(PQgetvalue(found.result, 0, 1), "FOQM4270") != 0) {
    error_ = "station '" + code + "' is of type " + PQgetvalue(found.result, 0, 1) + ", not FOQM4270";
    status = FollowerStatus::refused;
  }
  if (status != FollowerStatus::ok) {
    error = error_;
    close();
    return status;
  }
  station_id_ = static_cast<int>(whole(found.result, 0, 0));

  Result objects;
  // to_regclass gives null for a missing table where naming it directly would be an error. The
  // rain table is looked up only here, so one created later is used after the next open.
  status = query(
      "select to_regclass ( 'public.qm4270_rain' ) is not null , "
      "to_regclass ( 'public.qm4270_mqtt_position' ) is not null",
      {}, objects.result);
  if (status == FollowerStatus::ok) {
    have_rain_ = flag(objects.result, 0, 0);
    // Skipping the statement when the table exists lets a role without the right to create tables
    // use one its owner made.
    if (!flag(objects.result, 0, 1)) {
      Result made;
      status = query(STATION_FOLLOWER_POSITION_TABLE, {}, made.result);
      if (status == FollowerStatus::refused) {
        error_ = "cannot create the publish position's table (" + error_ + "); its owner can, with: " +
                 STATION_FOLLOWER_POSITION_TABLE + " ; grant select, insert, update on qm4270_mqtt_position to " +
                 "this program's role";
      }
    }
  }
  // The server delivers only notifications committed after this, so what changed earlier has to be
  // read from the tables.
  if (status == FollowerStatus::ok) {
    Result listen;
    status = query("listen update_complete", {}, listen.result);
  }
  if (status != FollowerStatus::ok) {
    error = error_;
    close();
  }
  return status;
}

// Sends no statement and does not wait. Whatever is pending is drained into one flag, so several
// notifications for this station count as one, and those for other stations are dropped.
FollowerStatus StationFollower::take_notifications(bool& for_station) {
  for_station = false;
  if (!conn_) return FollowerStatus::lost;
  if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) return fail("the connection broke");
  // A notification can also come in while a query reads its answer. It then waits in libpq's queue
  // and the socket need not become readable for it, so call this after queries as well.
  while (PGnotify* note = PQnotifies(conn_)) {
    if (strcmp(note->relname, "update_complete") == 0 && code_ == note->extra) for_station = true;
    PQfreemem(note);
  }
  return FollowerStatus::ok;
}

FollowerStatus StationFollower::live(LiveReading& reading) {
  reading = {};
  Result r;
  FollowerStatus status = query(LIVE_SQL, {std::to_string(station_id_)}, r.result);
  // No live_data row is not an error: the caller gets ok and an empty reading with download_time
  // 0.
  if (status != FollowerStatus::ok || PQntuples(r.result) == 0) return status;
  reading.download_time = whole(r.result, 0, 0);
  reading.indoor_temperature = number(r.result, 0, 1);
  reading.indoor_humidity = number(r.result, 0, 2);
  reading.outdoor_temperature = number(r.result, 0, 3);
  reading.outdoor_humidity = number(r.result, 0, 4);
  reading.absolute_pressure = number(r.result, 0, 5);
  reading.relative_pressure = number(r.result, 0, 6);
  reading.wind_average = number(r.result, 0, 7);
  reading.wind_gust = number(r.result, 0, 8);
  reading.wind_direction = number(r.result, 0, 9);
  reading.outdoor_lost = flag(r.result, 0, 10);
  reading.rain_counter = number(r.result, 0, 11);
  return status;
}

FollowerStatus StationFollower::summary(StationSummary& summary) {
  summary = {};
  Result r;
  const std::string station = std::to_string(station_id_);
  FollowerStatus status = query(
      "select extract ( epoch from max ( s . time_stamp ) ) :: bigint from sample s where s . station_id = $1 ",
      {station}, r.result);
  if (status != FollowerStatus::ok) return status;
  if (!PQgetisnull(r.result, 0, 0)) summary.last_record_time = whole(r.result, 0, 0);
  if (!have_rain_) return status;
  Result rain;
  status = query(
      "select coalesce ( sum ( r . rain_mm ) , 0 ) :: float8 from qm4270_rain r "
      "join sample s on s . sample_id = r . sample_id where s . station_id = $1 ",
      {station}, rain.result);
  if (status == FollowerStatus::ok) summary.rain_total = number(rain.result, 0, 0);
  return status;
}

// Without a row, the start is the highest sample_id among records older than since_hours. With 24,
// record 100 from 30 hours ago and record 101 from 20 hours ago, it is 100, and 101 is the first
// to follow. If none is that old it is 0, and the whole history follows.
FollowerStatus StationFollower::position(int since_hours, int& sample_id) {
  Result r;
  const std::string station = std::to_string(station_id_);
  FollowerStatus status = query(
      "select sample_id from qm4270_mqtt_position where station_id = $1 and broker = $2 ", {station, broker_},
      r.result);
  if (status != FollowerStatus::ok) return status;
  if (PQntuples(r.result) == 1) {
    sample_id = static_cast<int>(whole(r.result, 0, 0));
    return status;
  }
  Result first;
  status = query(
      "select coalesce ( max ( sample_id ) , 0 ) from sample where station_id = $1 "
      "and time_stamp < now ( ) - $2 :: integer * interval '1 hour' ",
      {station, std::to_string(since_hours)}, first.result);
  if (status != FollowerStatus::ok) return status;
  sample_id = static_cast<int>(whole(first.result, 0, 0));
  // Stored at once, so that a restart before the first publication does not compute a later start
  // and skip records.
  return store_position(sample_id);
}

// Replaces the stored value even when the new one is lower; keeping it from moving back is up to
// the caller.
FollowerStatus StationFollower::store_position(int sample_id) {
  Result r;
  return query(
      "insert into qm4270_mqtt_position ( station_id , broker , sample_id ) values ( $1 , $2 , $3 ) "
      "on conflict ( station_id , broker ) do update set sample_id = excluded . sample_id , updated = now ( )",
      {std::to_string(station_id_), broker_, std::to_string(sample_id)}, r.result);
}

FollowerStatus StationFollower::records_after(int after, size_t limit, std::vector<StoredRecord>& records) {
  records.clear();
  Result r;
  const std::string sql = records_sql(have_rain_);
  FollowerStatus status =
      query(sql.c_str(), {std::to_string(station_id_), std::to_string(after), std::to_string(limit)}, r.result);
  if (status != FollowerStatus::ok) return status;
  for (int row = 0; row < PQntuples(r.result); ++row) {
    StoredRecord record;
    record.sample_id = static_cast<int>(whole(r.result, row, 0));
    record.time_stamp = whole(r.result, row, 1);
    record.interval_minutes = static_cast<int>(whole(r.result, row, 2));
    record.record_number = static_cast<int>(whole(r.result, row, 3));
    record.invalid_data = flag(r.result, row, 4);
    record.rain_overflow = flag(r.result, row, 5);
    record.indoor_temperature = number(r.result, row, 6);
    record.indoor_humidity = number(r.result, row, 7);
    record.outdoor_temperature = number(r.result, row, 8);
    record.outdoor_humidity = number(r.result, row, 9);
    record.absolute_pressure = number(r.result, row, 10);
    record.relative_pressure = number(r.result, row, 11);
    record.wind_average = number(r.result, row, 12);
    record.wind_gust = number(r.result, row, 13);
    record.wind_direction = number(r.result, row, 14);
    // PQgetvalue gives an empty string for null, so a missing compass point becomes empty text.
    record.compass_point = PQgetvalue(r.result, row, 15);
    record.total_rain = number(r.result, row, 16);
    record.rain_mm = number(r.result, row, 17);
    record.rain_flag = PQgetvalue(r.result, row, 18);
    records.push_back(std::move(record));
  }
  return status;
}

// Reads sample alone, whereas records_after also needs a row in qm4270_sample, so an id can appear
// here without a record there. Ordered by id, so a full batch leaves out only higher ids.
FollowerStatus StationFollower::ids_after(int after, size_t limit, std::vector<int>& ids) {
  ids.clear();
  Result r;
  FollowerStatus status = query(
      "select sample_id from sample where station_id = $1 and sample_id > $2 order by sample_id limit $3 ",
      {std::to_string(station_id_), std::to_string(after), std::to_string(limit)}, r.result);
  if (status != FollowerStatus::ok) return status;
  for (int row = 0; row < PQntuples(r.result); ++row) ids.push_back(static_cast<int>(whole(r.result, row, 0)));
  return status;
}
