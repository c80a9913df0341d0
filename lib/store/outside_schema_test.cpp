// The statements on schemas made elsewhere (tests/fixtures/outside_schema_*.sql): flags as integers,
// measures as numeric and double precision, time stamps without time zone, each under a session
// time zone east and west of UTC. What is stored reads back as the station gave it, at its true
// instant, and the start-up names the one column that cannot hold everything.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "message_capture.h"
#include "pg_throwaway.h"
#include "store/column_types.h"
#include "store/db_connection.h"
#include "store/sample_store.h"
#include "store_test_data.h"

namespace {

constexpr int STATION = 3;

struct Schema {
  const char* name;
  const char* file;  // in tests/fixtures; nullptr: ours
  std::string report;
};

const Schema SCHEMAS[] = {
    {"ours", nullptr, ""},
    {"integer flags", "outside_schema_integer_flags.sql", ""},
    {"numeric, local time", "outside_schema_numeric_local_time.sql",
     "Warning: column qm4270_sample.total_rain is numeric(5,1), which holds at most 9999.9 and the station gives up "
     "to 19660.5: a record above it cannot be stored.\n"},
};
const char* const ZONES[] = {"UTC", "Europe/Berlin", "America/Los_Angeles"};

// Every kind of record the store converts: negative tenths, no outdoor data, rain overflow, the
// compass texts, a stamp in summer time and one in winter.
std::vector<HistoryRecord> varied_records() {
  std::vector<HistoryRecord> records = store_test_records(4078, 4, 1719835200);  // July 2024
  records[0].indoor_temperature = -50;
  records[0].total_rain = 3;
  records[0].wind_direction = 0;
  records[1].status = STATUS_NO_SENSOR_DATA;
  records[1].wind_direction = 15;
  records[2].status = STATUS_RAINFALL_OVERFLOW;
  records[2].wind_direction = 16;
  records[2].total_rain = 33332;  // 9999.6 mm
  records[3].time_stamp = 1704067200;  // January 2024
  records[3].outdoor_temperature = -397;
  records[3].gust_wind_speed = 4095;
  return records;
}

TEST(OutsideSchema, StoredRecordsReadBackAsTheStationGaveThemAtTheirTrueTime) {
  for (const Schema& schema : SCHEMAS) {
    for (const char* zone : ZONES) {
      SCOPED_TRACE(std::string(schema.name) + ", " + zone);
      const PgDatabase db =
          schema.file ? fresh_database_from(std::string(QM4270_FIXTURES_DIR) + "/" + schema.file) : fresh_database();
      PgClient client(db.conninfo);
      client.exec(store_test_station_sql(STATION, "home"));
      client.exec("alter database " + db.name + " set timezone to '" + zone + "'");

      ASSERT_EQ(db_connect(db.target.c_str(), nullptr, nullptr), DbStatus::ok);
      MessageCapture capture;
      ASSERT_EQ(db_report_column_types(platform_messages()), DbStatus::ok);
      EXPECT_EQ(capture.text(), schema.report);

      const std::vector<HistoryRecord> records = varied_records();
      ASSERT_EQ(db_insert_samples(store_test_set(records), STATION), DbStatus::ok);
      ASSERT_EQ(db_update_live_data(records[3], STATION), DbStatus::ok);

      // Whatever the column types, the stamps are instants: the later July record is the newest.
      std::optional<LatestRecord> latest;
      ASSERT_EQ(db_get_latest_record(STATION, latest), DbStatus::ok);
      ASSERT_TRUE(latest);
      EXPECT_EQ(latest->record_number, 0);
      std::optional<StoredRecord> newest;
      std::optional<StoredRecord> stored_last;
      ASSERT_EQ(db_get_newest_stored(NewestBy::time_stamp, STATION, newest), DbStatus::ok);
      ASSERT_EQ(db_get_newest_stored(NewestBy::insertion, STATION, stored_last), DbStatus::ok);
      ASSERT_TRUE(newest && stored_last);
      EXPECT_EQ(newest->record_number, 0);
      EXPECT_EQ(newest->time_stamp, records[2].time_stamp);
      EXPECT_TRUE(stored_record_holds(*newest, records[2]));
      EXPECT_EQ(stored_last->record_number, 1);
      EXPECT_EQ(stored_last->time_stamp, 1704067200);
      EXPECT_TRUE(stored_record_holds(*stored_last, records[3]));
      HistoryRecord other = records[3];
      ++other.outdoor_temperature;
      EXPECT_FALSE(stored_record_holds(*stored_last, other));
      db_disconnect();

      // What others read in the database's zone: the instants themselves.
      PgClient reader(db.conninfo);
      EXPECT_EQ(reader.value("select string_agg(extract(epoch from time_stamp::timestamptz)::bigint::text, ' ' "
                                "order by sample_id) from sample"),
                "1719829800 1719831600 1719833400 1704067200");
    }
  }
}

}  // namespace
