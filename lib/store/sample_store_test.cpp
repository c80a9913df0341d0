// What each storing statement leaves in the rows, the newest-record lookup, the live updates and the
// notification, against a real PostgreSQL server with a fresh database per test.

#include "store/sample_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "message_capture.h"
#include "pg_throwaway.h"
#include "store/db_connection.h"
#include "store_test_data.h"

namespace {

constexpr int STATION = 7;

using Rows = std::vector<std::vector<std::string>>;

// Gives each test its own database holding station 7 and a client session for setup and checks.
// The store's connection is separate and is opened only by tests that call connect(), so what the
// client sees of the store's work is what has been committed.
class SampleStore : public ::testing::Test {
 protected:
  // The live tests also rely on this SQL giving the station its live_data row.
  void SetUp() override { client.exec(store_test_station_sql(STATION, "home")); }
  void TearDown() override {
    // Tests that connect only inside a child process, or never, leave the flag false and have
    // nothing to close here.
    if (connected) db_disconnect();
  }
  void connect() {
    // A failed ASSERT leaves only this helper, not the test that called it; connected then stays
    // false and TearDown does not disconnect.
    ASSERT_EQ(db_connect(db.target.c_str(), nullptr, nullptr), DbStatus::ok);
    connected = true;
  }

  // Declared before client, which is built from its conninfo; members are initialized in
  // declaration order and destroyed in reverse, so the client goes first.
  PgDatabase db = fresh_database();
  PgClient client{db.conninfo};
  bool connected = false;
};

// Times are read as epoch seconds, so the session's time zone cannot change the expected text. The
// inner join leaves out a sample row without its qm4270_sample partner, and sample_id order shows
// the order of insertion.
const char* const SAMPLE_COLUMNS =
    "select extract(epoch from s.download_timestamp)::bigint, extract(epoch from s.time_stamp)::bigint,"
    " s.indoor_relative_humidity, s.indoor_temperature, s.relative_humidity, s.temperature, s.absolute_pressure,"
    " s.average_wind_speed, s.gust_wind_speed, s.station_id, q.sample_interval, q.record_number, q.last_in_batch,"
    " q.invalid_data, q.total_rain, q.rain_overflow, q.wind_direction"
    " from sample s join qm4270_sample q using (sample_id) order by s.sample_id";

// Four records in slots 4078, 4079, 0 and 1 cover the combinations of the two status bits, so both
// the short and the full insert run within one set.
TEST_F(SampleStore, EachRecordBecomesASampleRowAndAQm4270SampleRowInSetOrder) {
  // Slots wrap from 4079 to 0; the last record ends the set.
  std::vector<HistoryRecord> records = store_test_records(4078, 4, 1700000000);
  // Tenths of a degree: -50 is stored as -5.
  records[0].indoor_temperature = -50;
  records[0].total_rain = 3;
  records[0].wind_direction = 0;
  records[1].status = STATUS_NO_SENSOR_DATA;
  records[1].wind_direction = 15;
  records[1].total_rain = 1;
  // The overflow bit only sets the flag and adds nothing to the rain: 65535 counts of 0.3 mm are
  // stored as 19660.5.
  records[2].status = STATUS_RAINFALL_OVERFLOW;
  records[2].wind_direction = 16;
  records[2].total_rain = 65535;
  records[3].status = STATUS_NO_SENSOR_DATA | STATUS_RAINFALL_OVERFLOW;
  // Like 16 above, 255 is not one of the codes 0 to 15, so both are stored as INV.
  records[3].wind_direction = 255;
  records[3].sample_time = 255;
  connect();
  ASSERT_EQ(db_insert_samples(store_test_set(records), STATION), DbStatus::ok);
  ASSERT_EQ(db_commit(), DbStatus::ok);

  // The stamps run back from the last record in steps of 30 minutes: 1700000000 - 3 * 1800 =
  // 1699994600 for the first. Each download time is 600 seconds after its stamp. Only the last row
  // has last_in_batch set.
  const Rows expected = {
      {"1699995200", "1699994600", "45", "-5", "87", "-12.3", "1013.2", "3.4", "7.1", "7", "30", "4078", "f", "f",
       "0.9", "f", "N"},
      // No outdoor sensor data: the outdoor columns keep their defaults; rain and wind still stored.
      {"1699997000", "1699996400", "45", "21.5", "NULL", "NULL", "1013.2", "NULL", "NULL", "7", "30", "4079", "f", "t",
       "0.3", "f", "NNW"},
      {"1699998800", "1699998200", "45", "21.5", "87", "-12.3", "1013.2", "3.4", "7.1", "7", "30", "0", "f", "f",
       "19660.5", "t", "INV"},
      {"1700000600", "1700000000", "45", "21.5", "NULL", "NULL", "1013.2", "NULL", "NULL", "7", "255", "1", "t", "t",
       "370.2", "t", "INV"},
  };
  EXPECT_EQ(client.rows(SAMPLE_COLUMNS), expected);
}

TEST_F(SampleStore, AnEmptySetRunsNoStatement) {
  // Without a connection any statement would be a fatal error.
  ASSERT_EQ(db_insert_samples(HistorySet{}, STATION), DbStatus::ok);
  SUCCEED();
}

// The client is a second session, so it sees none of the rows until the store's transaction
// commits.
TEST_F(SampleStore, InsertedRowsWaitForTheCommit) {
  std::vector<HistoryRecord> records = store_test_records(0, 3, 1700000000);
  connect();
  ASSERT_EQ(db_insert_samples(store_test_set(records), STATION), DbStatus::ok);
  EXPECT_EQ(client.value("select count(*) from sample"), "0");
  ASSERT_EQ(db_commit(), DbStatus::ok);
  EXPECT_EQ(client.value("select count(*) from sample"), "3");
  EXPECT_EQ(client.value("select count(*) from qm4270_sample"), "3");
}

TEST_F(SampleStore, LatestRecordOfAStationWithoutRecordsIsNothing) {
  // Records of another station show that the lookup is limited to the station asked for.
  client.exec(store_test_station_sql(8, "other"));
  std::vector<HistoryRecord> others = store_test_records(100, 2, 1700000000);
  connect();
  ASSERT_EQ(db_insert_samples(store_test_set(others), 8), DbStatus::ok);
  ASSERT_EQ(db_commit(), DbStatus::ok);
  // Filled beforehand, so the test fails if the lookup leaves an old value in place instead of
  // resetting it.
  std::optional<LatestRecord> newest = LatestRecord{999, 999};
  ASSERT_EQ(db_get_latest_record(STATION, newest), DbStatus::ok);
  EXPECT_FALSE(newest);
}

// A time of 0 is an instant like any other, not "nothing stored".
TEST_F(SampleStore, LatestRecordStampedAtTheEpochIsARecord) {
  connect();
  // One record, stamped 0 and in slot 0, so that both values of the result are zero and only the
  // optional tells it from nothing.
  ASSERT_EQ(db_insert_samples(store_test_set(store_test_records(0, 1, 0)), STATION), DbStatus::ok);
  ASSERT_EQ(db_commit(), DbStatus::ok);
  std::optional<LatestRecord> newest;
  ASSERT_EQ(db_get_latest_record(STATION, newest), DbStatus::ok);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->record_number, 0);
  EXPECT_EQ(newest->time_stamp, 0);
}

// After the ring wraps, slot 1 is the newest although slot 4079 has the highest number, so taking
// the largest record number would give the wrong record.
TEST_F(SampleStore, LatestRecordIsTheNewestByTimeStampNotTheHighestNumber) {
  std::vector<HistoryRecord> records = store_test_records(4077, 5, 1700000000);  // 4077 .. 4079, 0, 1
  connect();
  ASSERT_EQ(db_insert_samples(store_test_set(records), STATION), DbStatus::ok);
  ASSERT_EQ(db_commit(), DbStatus::ok);
  std::optional<LatestRecord> newest;
  ASSERT_EQ(db_get_latest_record(STATION, newest), DbStatus::ok);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->record_number, 1);
  EXPECT_EQ(newest->time_stamp, 1700000000);
}

// Whether the newest stored record by time stamp is what slot holds.
bool newest_holds(const HistoryRecord& slot) {
  std::optional<StoredRecord> newest;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. After
  // a failed lookup newest is still empty and the result is false.
  EXPECT_EQ(db_get_newest_stored(NewestBy::time_stamp, STATION, newest), DbStatus::ok);
  return newest && stored_record_holds(*newest, slot);
}

TEST_F(SampleStore, TheNewestRecordMatchesItsSlotOnlyWithEveryStoredValueTheSame) {
  // Stored: an older record, then the newest (slot 9) whose outdoor sensor had no data.
  std::vector<HistoryRecord> records = store_test_records(8, 2, 1700000000);
  records[1].status = STATUS_NO_SENSOR_DATA;
  connect();
  std::optional<StoredRecord> newest;
  // Both ways of asking must report an empty store as ok with no value, not as an error.
  for (NewestBy by : {NewestBy::time_stamp, NewestBy::insertion}) {
    ASSERT_EQ(db_get_newest_stored(by, STATION, newest), DbStatus::ok);
    EXPECT_FALSE(newest) << "nothing stored";
  }
  // Never committed: the lookups run on the same connection and see its own pending rows.
  ASSERT_EQ(db_insert_samples(store_test_set(records), STATION), DbStatus::ok);

  // One change to the slot and whether it should still match. The change is a plain function
  // pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* what;
    void (*change)(HistoryRecord&);
    bool same;
  };
  // Times do not count, and neither do outdoor values when the stored record had no sensor data.
  // The other values count even when changed by a single step. The last case puts the slot number
  // back to 9, so that the mismatch must come from the contents and not from the number.
  const Case cases[] = {
      {"the stored record", [](HistoryRecord&) {}, true},
      {"another download time and time stamp", [](HistoryRecord& r) { r.time_stamp += 3600; r.download_time = 1; },
       true},
      {"outdoor values the store left out", [](HistoryRecord& r) { r.outdoor_temperature = 0x7FF; r.gust_wind_speed = 0; },
       true},
      {"another slot", [](HistoryRecord& r) { r.record_number = 8; }, false},
      {"another interval", [](HistoryRecord& r) { r.sample_time = 5; }, false},
      {"indoor humidity", [](HistoryRecord& r) { ++r.indoor_relative_humidity; }, false},
      {"indoor temperature", [](HistoryRecord& r) { ++r.indoor_temperature; }, false},
      {"pressure", [](HistoryRecord& r) { ++r.absolute_pressure; }, false},
      {"rain", [](HistoryRecord& r) { ++r.total_rain; }, false},
      {"wind direction", [](HistoryRecord& r) { ++r.wind_direction; }, false},
      {"rain overflow", [](HistoryRecord& r) { r.status |= STATUS_RAINFALL_OVERFLOW; }, false},
      {"outdoor data where none was stored", [](HistoryRecord& r) { r.status = 0; }, false},
      {"a slot never written", [](HistoryRecord& r) { r = HistoryRecord{}; r.record_number = 9; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that changes do not add up.
    HistoryRecord slot = records[1];
    c.change(slot);
    EXPECT_EQ(newest_holds(slot), c.same);
  }
  // A record with outdoor data compares those values too.
  HistoryRecord full = store_test_record(10, 1700003600);
  // Stamped 3600 seconds after the record in slot 9, so this one is now the newest by time stamp
  // and the one newest_holds compares.
  ASSERT_EQ(db_insert_samples(HistorySet{full}, STATION), DbStatus::ok);
  EXPECT_TRUE(newest_holds(full));
  // The unary plus turns each lambda into a function pointer; without it the elements would have
  // different types and the braced list could not be deduced.
  for (void (*change)(HistoryRecord&) : {+[](HistoryRecord& r) { ++r.outdoor_relative_humidity; },
                                         +[](HistoryRecord& r) { ++r.outdoor_temperature; },
                                         +[](HistoryRecord& r) { ++r.average_wind_speed; },
                                         +[](HistoryRecord& r) { ++r.gust_wind_speed; }}) {
    HistoryRecord slot = full;
    change(slot);
    EXPECT_FALSE(newest_holds(slot));
  }
}

TEST_F(SampleStore, TheRecordStoredLastIsToldFromTheNewestByTimeStamp) {
  // A computer clock set back an hour: the second set is stamped before the first.
  const std::vector<HistoryRecord> before = store_test_records(100, 2, 1700000000);
  // The last of these is stamped 1699996400 and the first 1699994600, both earlier than slot 100
  // at 1699998200. Time stamp order and insertion order therefore end on different records: slot
  // 101 and slot 103.
  const std::vector<HistoryRecord> after = store_test_records(102, 2, 1700000000 - 3600);
  connect();
  ASSERT_EQ(db_insert_samples(store_test_set(before), STATION), DbStatus::ok);
  ASSERT_EQ(db_insert_samples(store_test_set(after), STATION), DbStatus::ok);
  std::optional<StoredRecord> newest;
  std::optional<StoredRecord> stored_last;
  ASSERT_EQ(db_get_newest_stored(NewestBy::time_stamp, STATION, newest), DbStatus::ok);
  ASSERT_EQ(db_get_newest_stored(NewestBy::insertion, STATION, stored_last), DbStatus::ok);
  // Checked before either value is read, since reading through an empty optional is undefined.
  ASSERT_TRUE(newest && stored_last);
  EXPECT_EQ(newest->record_number, 101);
  EXPECT_EQ(newest->time_stamp, 1700000000);
  EXPECT_EQ(stored_last->record_number, 103);
  EXPECT_EQ(stored_last->time_stamp, 1700000000 - 3600);
  EXPECT_TRUE(stored_record_holds(*stored_last, after[1]));
}

TEST_F(SampleStore, TheNotificationCarriesCodesUpToItsPayloadLimit) {
  // 7999 bytes, the last length that passes; one more x makes 8000, the first that does not.
  const std::string longest(NOTIFY_PAYLOAD_MAX, 'x');
  EXPECT_TRUE(db_notification_can_carry(longest.c_str()));
  EXPECT_FALSE(db_notification_can_carry((longest + "x").c_str()));
  // The limit is the server's: the longest code is raised, one byte more is refused.
  client.exec("listen update_complete");
  // Run in a child because end_on_failure ends the process when the second notification fails. The
  // client listens before the child starts, so it cannot miss the first one.
  ChildResult r = run_in_child([&] {
    ASSERT_EQ(db_connect(db.target.c_str(), nullptr, nullptr), DbStatus::ok);
    end_on_failure(db_notify_update_complete(longest.c_str()));
    end_on_failure(db_notify_update_complete((longest + "x").c_str()));
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("payload string too long"), std::string::npos) << r.err;
  // Waits for two, so that a second notification would be noticed; only the accepted one may
  // arrive.
  EXPECT_EQ(client.wait_notifications(2, 2000).size(), 1u);
}

TEST_F(SampleStore, TimesAfter2038AreStoredAndReadBack) {
  // Well past 2147483647, the largest signed 32-bit value, so a cut to 32 bits anywhere on the way
  // would change the result.
  const time_t year_2100 = 4102444800;  // 2100-01-01 00:00:00 UTC
  std::vector<HistoryRecord> records = store_test_records(12, 2, year_2100);
  connect();
  ASSERT_EQ(db_insert_samples(store_test_set(records), STATION), DbStatus::ok);
  ASSERT_EQ(db_commit(), DbStatus::ok);
  // Only slot 13 has this stamp; slot 12 is 30 minutes earlier, still in 2099.
  EXPECT_EQ(client.value("select count(*) from sample where time_stamp = '2100-01-01 00:00:00+00'"), "1");
  // Ten minutes after the newest stamp, which shows that the download time keeps its full range as
  // well.
  EXPECT_EQ(client.value("select max(download_timestamp at time zone 'UTC') from sample"), "2100-01-01 00:10:00");
  std::optional<LatestRecord> newest;
  ASSERT_EQ(db_get_latest_record(STATION, newest), DbStatus::ok);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->record_number, 13);
  EXPECT_EQ(newest->time_stamp, year_2100);
}

TEST_F(SampleStore, AStoredRecordNumberOutsideTheRingIsFatal) {
  // The table's own check would refuse the numbers this test has to store.
  client.exec("alter table qm4270_sample drop constraint qm4270_sample_record_number_check");
  // 65541 cut to 16 bits would pass as slot 5.
  for (int stored : {4080, 65541, -1}) {
    // Leaves one stored record per round, so the lookup cannot find the number from the round
    // before.
    client.exec("delete from qm4270_sample; delete from sample;");
    // A single statement writes both rows: the sample insert returns its new sample_id, and the
    // second insert uses it.
    client.exec(
        "with s as (insert into sample (station_id, download_timestamp, time_stamp) values (7, now(), now()) "
        "returning sample_id) insert into qm4270_sample select sample_id, 30, " +
        std::to_string(stored) + ", true, false, 0, false, 'N' from s");
    ChildResult r = run_in_child([&] {
      end_on_failure(db_connect(db.target.c_str(), nullptr, nullptr));
      std::optional<LatestRecord> newest;
      end_on_failure(db_get_latest_record(STATION, newest));
      // Reached only if the bad number was accepted; the empty output expected below shows that it
      // was not.
      printf("returned %d\n", newest ? newest->record_number : -1);
    });
    EXPECT_EQ(r.status, 1) << stored;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Connecting to database " + db.target +
                         "\nFatal Error: the newest record stored for station 7 has record number " +
                         std::to_string(stored) + ", outside 0 to 4079\n");
  }
}

TEST_F(SampleStore, ASetThatFailsInItsMiddleLeavesNoRowsButEarlierCommitsStay) {
  // The trigger counts the rows already in the table, including pending ones of the same
  // transaction. It raises once 109 are there: the 9 committed first and 100 of the second set.
  client.exec(
      "create function refuse_100th() returns trigger language plpgsql as $$ begin"
      " if (select count(*) from qm4270_sample) >= 109 then raise exception 'the 100th row'; end if;"
      " return new; end $$;"
      "create trigger refuse_100th before insert on qm4270_sample for each row execute function refuse_100th();");
  ChildResult r = run_in_child([&] {
    std::vector<HistoryRecord> first = store_test_records(0, 9, 1700000000);
    // Ends 199 * 1800 = 358200 seconds after its first record, which is therefore stamped
    // 1700001800, 30 minutes after the last of the first set. The times run on without
    // overlapping.
    std::vector<HistoryRecord> second = store_test_records(9, 200, 1700360000);
    end_on_failure(db_connect(db.target.c_str(), nullptr, nullptr));
    end_on_failure(db_insert_samples(store_test_set(first), STATION));
    end_on_failure(db_commit());
    end_on_failure(db_insert_samples(store_test_set(second), STATION));
    end_on_failure(db_commit());
    printf("not reached\n");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // ecpg reports an error raised by the server as sqlcode -400; P0001, checked below, is the
  // SQLSTATE of a plain raise exception in PL/pgSQL.
  EXPECT_NE(r.err.find("==== sqlca ====\nsqlcode: -400\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the 100th row"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sqlstate: P0001\n===============\n"), std::string::npos) << r.err;
  // The 100 pending rows are gone with the child's transaction. The 9 committed rows, slots 0 to
  // 8, remain.
  EXPECT_EQ(client.value("select count(*) from sample"), "9");
  EXPECT_EQ(client.value("select max(record_number) from qm4270_sample"), "8");
}

TEST_F(SampleStore, AFailingCommitIsFatalAndStoresNothing) {
  // A constraint trigger that is initially deferred runs at commit and not at the insert. The
  // inserts therefore succeed and the commit itself is what fails.
  client.exec(
      "create function refuse_at_commit() returns trigger language plpgsql as $$ begin"
      " raise exception 'refused at commit'; end $$;"
      "create constraint trigger refuse_at_commit after insert on qm4270_sample deferrable initially deferred"
      " for each row execute function refuse_at_commit();");
  ChildResult r = run_in_child([&] {
    std::vector<HistoryRecord> records = store_test_records(0, 3, 1700000000);
    end_on_failure(db_connect(db.target.c_str(), nullptr, nullptr));
    end_on_failure(db_insert_samples(store_test_set(records), STATION));
    // Shows in the output that the failure came after the inserts had returned ok.
    printf("inserted\n");
    end_on_failure(db_commit());
    printf("committed\n");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "inserted\n");
  EXPECT_NE(r.err.find("==== sqlca ====\nsqlcode: -400\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refused at commit"), std::string::npos) << r.err;
  EXPECT_EQ(client.value("select count(*) from sample"), "0");
}

// The station number is written out here and must stay equal to STATION.
const char* const LIVE_COLUMNS =
    "select extract(epoch from download_timestamp)::bigint, indoor_relative_humidity, indoor_temperature,"
    " relative_humidity, temperature, absolute_pressure, average_wind_speed, gust_wind_speed, wind_direction"
    " from live_data where station_id = 7";

// Three updates of the same row: a full one, a short one that must leave the outdoor columns
// alone, and a full one without a wind direction.
TEST_F(SampleStore, LiveUpdatesFullThenShort) {
  HistoryRecord full = store_test_record(40, 1700000000);
  // The live row holds the direction in degrees, not as compass text: 4 steps of 22.5 give 90.
  full.wind_direction = 4;  // E
  HistoryRecord sensorless = store_test_record(40, 1700000048);
  sensorless.status = STATUS_NO_SENSOR_DATA;
  sensorless.indoor_relative_humidity = 50;
  sensorless.indoor_temperature = -7;
  sensorless.absolute_pressure = 9990;
  // This temperature and the direction below differ from the full record's, so writing them by
  // mistake would show in the row.
  sensorless.outdoor_temperature = 300;
  sensorless.wind_direction = 8;
  connect();

  ASSERT_EQ(db_update_live_data(full, STATION), DbStatus::ok);
  EXPECT_EQ(client.rows(LIVE_COLUMNS),
            (Rows{{"1700000600", "45", "21.5", "87", "-12.3", "1013.2", "3.4", "7.1", "90"}}));

  // The outdoor values and the wind stay as the last full record left them.
  ASSERT_EQ(db_update_live_data(sensorless, STATION), DbStatus::ok);
  EXPECT_EQ(client.rows(LIVE_COLUMNS), (Rows{{"1700000648", "50", "-0.7", "87", "-12.3", "999", "3.4", "7.1", "90"}}));

  HistoryRecord no_direction = store_test_record(40, 1700000096);
  // Not a compass code: the live row gets NULL, where a sample row would get the text INV.
  no_direction.wind_direction = 16;
  ASSERT_EQ(db_update_live_data(no_direction, STATION), DbStatus::ok);
  EXPECT_EQ(client.value("select wind_direction from live_data"), "NULL");
  // A live update changes only the live_data row and adds no sample.
  EXPECT_EQ(client.value("select count(*) from sample"), "0");
}

TEST_F(SampleStore, ALiveUpdateCommitsWhatIsPendingEvenWithoutALiveRow) {
  // Inserted directly and not through the helper SQL, so station 9 has no live_data row.
  client.exec("insert into station (station_id, code, station_type_id) values (9, 'bare', 1);");
  std::vector<HistoryRecord> records = store_test_records(0, 2, 1700000000);
  connect();
  // Left uncommitted on purpose; the live update that follows has to commit these two.
  ASSERT_EQ(db_insert_samples(store_test_set(records), 9), DbStatus::ok);
  // Started after connect(), which writes a message of its own that would spoil the exact
  // comparison below.
  MessageCapture messages;
  // A live record that reaches no row is a failure, but it costs nothing that was pending.
  EXPECT_EQ(db_update_live_data(store_test_record(2, 1700000048), 9), DbStatus::bad_data);
  EXPECT_EQ(messages.text(),
            "Fatal Error: station_id 9 has no row in table live_data, where its live record is written. Add it "
            "with: insert into live_data (station_id) values (9); (" QM4270_TEST_DATA_DIR
            "/create_station.sql adds it with each new station.)\n");
  // Read through the other session, so a count of 2 means the pending rows were committed although
  // the update returned bad_data.
  EXPECT_EQ(client.value("select count(*) from sample where station_id = 9"), "2");
  EXPECT_EQ(client.value("select count(*) from live_data where station_id = 9"), "0");
  // Station 7 does have a live row, and an update meant for station 9 must not touch it.
  EXPECT_EQ(client.value("select download_timestamp from live_data where station_id = 7"), "NULL");
  // With the row in place the same update is stored.
  client.exec("insert into live_data (station_id) values (9);");
  EXPECT_EQ(db_update_live_data(store_test_record(2, 1700000048), 9), DbStatus::ok);
  EXPECT_EQ(client.value("select count(*) from live_data where station_id = 9 and download_timestamp is not null"), "1");
}

TEST_F(SampleStore, TheLiveRowCheckFindsAStationWithoutOne) {
  client.exec("insert into station (station_id, code, station_type_id) values (9, 'bare', 1);");
  connect();
  MessageCapture messages;
  EXPECT_EQ(db_check_live_data_row(STATION), DbStatus::ok);
  // A row that is present must produce no message at all, so this is checked before the failing
  // call adds one.
  EXPECT_EQ(messages.text(), "");
  EXPECT_EQ(db_check_live_data_row(9), DbStatus::bad_data);
  EXPECT_EQ(messages.count("Fatal Error: station_id 9 has no row in table live_data"), 1) << messages.text();
}

TEST_F(SampleStore, UpdateCompleteReachesAListenerOncePerCallAfterTheData) {
  // The quotes, semicolon and $1 would break or change if the code were pasted into SQL text; the
  // payload must arrive exactly as given.
  const std::string code = "garden 'north'; $1";
  PgClient listener(db.conninfo);
  // Issued before anything is stored, since PostgreSQL passes a session only notifications sent
  // after it began to listen.
  listener.exec("listen update_complete");
  std::vector<HistoryRecord> records = store_test_records(0, 4, 1700000000);
  connect();
  ASSERT_EQ(db_insert_samples(store_test_set(records), STATION), DbStatus::ok);
  ASSERT_EQ(db_commit(), DbStatus::ok);
  // The commit of the data alone must not notify; only the explicit call does.
  EXPECT_TRUE(listener.wait_notifications(1, 200).empty()) << "raised with the data's commit";

  ASSERT_EQ(db_notify_update_complete(code.c_str()), DbStatus::ok);
  std::vector<PgNotification> got = listener.wait_notifications(1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, "update_complete");
  EXPECT_EQ(got[0].payload, code);
  // The notification comes from a later transaction than the data, so a listener that reacts to it
  // finds the four rows.
  EXPECT_EQ(listener.value("select count(*) from qm4270_sample"), "4");
  EXPECT_TRUE(listener.wait_notifications(1, 300).empty()) << "more than one per call";

  // The same payload again must arrive again. PostgreSQL folds identical notifications within one
  // transaction, so this depends on each call committing its own.
  ASSERT_EQ(db_notify_update_complete(code.c_str()), DbStatus::ok);
  EXPECT_EQ(listener.wait_notifications(1, 10000).size(), 1u);
  EXPECT_TRUE(listener.wait_notifications(1, 300).empty()) << "more than one per call";
}

}  // namespace
