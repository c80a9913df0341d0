// The update job for real: the qm4270 program under the simulated station and a fast clock, storing
// into a throwaway PostgreSQL server. Every test has a database of its own holding station HOME.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "other_user.h"
#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

constexpr int SPEEDUP = 30;

struct StoredRecord {
  int record_number;
  int64_t time_stamp;
  int sample_interval;
  bool last_in_batch;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UpdateDatabase : public ::testing::Test {
 protected:
  void SetUp() override { fresh_case(); }
  // A new database holding station HOME and a new directory: what each test starts with, and each
  // case of a table that needs its own.
  void fresh_case() {
    db_ = fresh_database();
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(1, "HOME"));
    dir_ = make_temp_dir("update-db");
  }

  std::string image(const ImageSpec& shape, const std::string& name = "station.bin") {
    std::string path = dir_ + "/" + name;
    write_image(path, make_test_image(shape));
    return path;
  }

  // qm4270 with args on the station in image_path; the station's log and its memory at exit are kept.
  ProgramResult update(const std::vector<std::string>& args, const std::string& image_path,
                       const std::map<std::string, std::string>& extra_env = {}) {
    return run_program(update_run(args, image_path, extra_env));
  }
  ProgramRun update_run(const std::vector<std::string>& args, const std::string& image_path,
                        const std::map<std::string, std::string>& extra_env = {}) {
    ProgramRun run;
    run.argv = {program_path("qm4270")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = sim_env_fast(image_path, SPEEDUP);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.env["QM4270_SIM_LOG"] = log_path();
    run.env["QM4270_SIM_SAVE"] = dir_ + "/after.bin";
    for (const auto& [name, value] : extra_env) run.env[name] = value;
    run.timeout_s = 180;
    return run;
  }
  ProgramResult update_home(const std::string& image_path, std::vector<std::string> more = {},
                            const std::map<std::string, std::string>& extra_env = {}) {
    std::vector<std::string> args = {"-d", db_.target, "-s", "HOME"};
    args.insert(args.end(), more.begin(), more.end());
    return update(args, image_path, extra_env);
  }

  std::string log_path() const { return dir_ + "/station.log"; }

  // Two update runs of a 30-record station at once, the second started once the first (found by
  // first_target on its command line) holds the station: it waits, then finds nothing new. So few
  // records are not worth a watch for the sensor receive, which on a still day outlasts the wait.
  void expect_runs_take_turns(const ProgramRun& first_run, const std::string& first_target,
                              const ProgramRun& second_run) {
    ProgramResult first, second;
    std::thread a([&] { first = run_program(first_run); });
    // The second starts once the first holds the station (its synchronisation takes seconds).
    EXPECT_GT(wait_for_station_lock_holder(first_run.env, first_target, 20000), 0)
        << "the first run never took the station lock";
    std::thread b([&] { second = run_program(second_run); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(contains(second.err, "Waiting for process ")) << second.err;
    EXPECT_TRUE(contains(second.out, "Nothing to do: new data on weather station.\n")) << second.out;
    EXPECT_EQ(stored().size(), 29u);
    EXPECT_EQ(client_->value("select count(distinct record_number) from qm4270_sample"), "29");
  }

  // Every stored record of the station, oldest first.
  std::vector<StoredRecord> stored() {
    std::vector<StoredRecord> records;
    for (const auto& row : client_->rows(
             "select q.record_number, extract(epoch from s.time_stamp)::bigint, q.sample_interval, "
             "q.last_in_batch from sample s join qm4270_sample q using (sample_id) "
             "where s.station_id = 1 order by s.time_stamp, s.sample_id")) {
      records.push_back({std::stoi(row[0]), std::stoll(row[1]), std::stoi(row[2]), row[3] == "t"});
    }
    return records;
  }

  // Stores records first..last as an earlier update would have, the last completed at last_stamp.
  void store_earlier(uint16_t first, uint32_t count, int64_t last_stamp) {
    for (const HistoryRecord& r : store_test_records(first, count, last_stamp)) {
      client_->exec(
          "with s as (insert into sample (station_id, download_timestamp, time_stamp) values (1, to_timestamp(" +
          std::to_string(r.time_stamp) + "), to_timestamp(" + std::to_string(r.time_stamp) +
          ")) returning sample_id) insert into qm4270_sample (sample_id, sample_interval, record_number, "
          "last_in_batch, invalid_data, total_rain, rain_overflow, wind_direction) select sample_id, 30, " +
          std::to_string(r.record_number) + ", false, false, 0, false, 'N' from s");
    }
  }

  PgDatabase db_;
  std::unique_ptr<PgClient> client_;
  std::string dir_;
};

TEST_F(UpdateDatabase, EmptyDatabaseGetsEveryCompletedRecordAtItsTrueTime) {
  // Interval 1: the live record 99 completes ten station seconds into the run.
  const std::string station = image(partial_station(100, 1));
  std::vector<uint8_t> memory = make_test_image(partial_station(100, 1));
  client_->exec("listen update_complete");

  ProgramResult r = update_home(station);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Open Device...\nConnect to Database...\nWeather Station current record is 99 "))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\nDatabase is empty.\nFetching records 0 to 99...\nInserting records into "
                              "database...\nCommit transaction...\nDisconnect...\nFinished.\n"))
      << r.out;
  EXPECT_TRUE(contains(r.err, "Connecting to database " + db_.target + "\n")) << r.err;

  std::vector<StoredRecord> records = stored();
  ASSERT_EQ(records.size(), 100u);
  // The watch for the sensor receive that follows may outlast more completions.
  auto completions = sim_log_completions(read_file(log_path()));
  ASSERT_GE(completions.size(), 1u);
  ASSERT_EQ(completions[0].first, 99);
  const double truth = static_cast<double>(completions[0].second) / 1000.0;
  EXPECT_LE(std::fabs(static_cast<double>(records.back().time_stamp) - truth), 2.5);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].record_number, static_cast<int>(i));
    EXPECT_EQ(records[i].last_in_batch, i + 1 == records.size());
    if (i > 0) {
      // Each record completed its successor's sample_time minutes before that one.
      EXPECT_EQ(records[i].time_stamp - records[i - 1].time_stamp, 60 * records[i].sample_interval);
    }
  }

  std::vector<PgNotification> told = client_->wait_notifications(2, 500);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].channel, "update_complete");
  EXPECT_EQ(told[0].payload, "HOME");
}

TEST_F(UpdateDatabase, RunsInSequenceStoreEachRecordOnceAndSkipNone) {
  // Interval 5 with the live record just begun: a run synchronises on a minute step, so it ends on
  // the newest completed record, and the live one stays live while the run watches for the sensor
  // receive (at most four periods for a hundred records).
  const std::string first = image(partial_station(100, 5, 0));
  ProgramResult r = update_home(first);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Fetching records 0 to 98...\n")) << r.out;

  // The same station a moment later: nothing new.
  client_->exec("listen update_complete");
  r = update_home(dir_ + "/after.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\nNothing to do: new data on weather station.\nDisconnect...\nFinished.\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Database is empty.")) << r.out;
  EXPECT_TRUE(client_->wait_notifications(1, 300).empty());

  // Twenty records (100 minutes) later: only those.
  r = update_home(image(partial_station(120, 5, 2), "later.bin"), {},
                  {{"FAKETIME", "+6000 x" + std::to_string(SPEEDUP)}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Fetching records 99 to 118...\n")) << r.out;
  EXPECT_EQ(client_->wait_notifications(2, 500).size(), 1u);

  std::vector<StoredRecord> records = stored();
  ASSERT_EQ(records.size(), 119u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].record_number, static_cast<int>(i));
    if (i > 0) {
      EXPECT_GT(records[i].time_stamp, records[i - 1].time_stamp);
    }
  }
  EXPECT_TRUE(records[98].last_in_batch);
  EXPECT_TRUE(records[118].last_in_batch);
  EXPECT_EQ(client_->value("select count(*) from qm4270_sample where last_in_batch"), "2");
}

TEST_F(UpdateDatabase, FullRingWrapsFromTheRecordAfterTheNewestStored) {
  // Record 10 stored as the station still holds it in its slot.
  const std::vector<uint8_t> memory = make_test_image(wrapped_station(6, 5, 2));
  HistoryRecord ten = history_decode_record(memory.data() + history_record_address(10));
  ten.record_number = 10;
  client_->exec(store_test_insert_sql(1, ten, 1'700'000'000));
  ProgramResult r = update_home(image(wrapped_station(6, 5, 2)));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Weather Station current record is 5 with")) << r.out;
  EXPECT_TRUE(contains(r.out, "Fetching records 11 to 5...\n")) << r.out;

  std::vector<StoredRecord> records = stored();
  ASSERT_EQ(records.size(), 1u + 4069 + 6);
  std::set<int> numbers;
  for (const StoredRecord& s : records) numbers.insert(s.record_number);
  EXPECT_EQ(numbers.size(), records.size());
  EXPECT_EQ(records.back().record_number, 5);
  EXPECT_EQ(numbers.count(6) + numbers.count(7) + numbers.count(8) + numbers.count(9), 0u);
}

TEST_F(UpdateDatabase, ForceAllDownloadsFromTheOldestRecordWhateverIsStored) {
  store_earlier(0, 50, 1'700'000'000);
  ProgramResult r = update_home(image(partial_station(100, 5, 2)), {"-l"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Fetching records 0 to 98...\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Database is empty.")) << r.out;
  EXPECT_EQ(stored().size(), 50u + 99);
}

TEST_F(UpdateDatabase, StationClearedSinceTheLastUpdateIsRefusedAndNothingStored) {
  store_earlier(150, 51, 1'700'000'000);  // newest stored: 200
  client_->exec("listen update_complete");
  ProgramResult r = update_home(image(partial_station(12, 5, 2)));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "The weather station was reset or cleared since the last update: its newest record "
                              "is 10, the database's newest is 200. Nothing was stored; run with -l to download "
                              "what it holds now.\n"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "Disconnect...\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Finished.")) << r.out;
  EXPECT_EQ(stored().size(), 51u);
  EXPECT_TRUE(client_->wait_notifications(1, 300).empty());
}

TEST_F(UpdateDatabase, NothingCompletedYetIsNothingToDo) {
  ImageSpec empty;
  empty.kind = ImageKind::Empty;
  empty.interval = 30;
  ProgramResult r = update_home(image(empty));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "No completed records are stored on the weather station.\n")) << r.err;
  EXPECT_TRUE(contains(r.out, "Disconnect...\nFinished.\n")) << r.out;
  EXPECT_TRUE(stored().empty());
}

TEST_F(UpdateDatabase, OverlappingRunsTakeTurnsAndStoreNothingTwice) {
  const std::string station = image(partial_station(30, 5, 2));
  expect_runs_take_turns(update_run({"-d", db_.target, "-s", "HOME"}, station), db_.target,
                         update_run({"-d", db_.target, "-s", "HOME"}, station));
}

TEST_F(UpdateDatabase, TimesAfter2038AreStoredAndReadBack) {
  // Some 16 years on: every time stamp is past the 32-bit limit.
  const std::map<std::string, std::string> future = {{"FAKETIME", "+6000d x" + std::to_string(SPEEDUP)}};
  // The live record just begun: it stays live while the run watches for the sensor receive.
  ProgramResult r = update_home(image(partial_station(100, 5, 0)), {}, future);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<StoredRecord> records = stored();
  ASSERT_EQ(records.size(), 99u);
  EXPECT_GT(records.front().time_stamp, int64_t{1} << 31);
  // The newest stored record is read back as such: the next run has nothing to do.
  r = update_home(dir_ + "/after.bin", {}, future);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Nothing to do: new data on weather station.\n")) << r.out;
}

TEST_F(UpdateDatabase, FailuresEndWithStatusOneAndStoreNothing) {
  struct Case {
    const char* what;
    std::string setup_sql;
    std::vector<std::string> args;  // "{db}" stands for the test's database
    std::string faults;
    std::string message;  // on standard error
    bool station_opened;
  };
  const std::string other_type =
      "insert into station_type (code, title) values ('OTHER', 'another kind'); insert into station (station_id, "
      "code, station_type_id) select 2, 'GARDEN', station_type_id from station_type where code = 'OTHER';";
  const std::vector<std::string> home = {"-d", "{db}", "-s", "HOME"};
  const Case cases[] = {
      {"no -d", "", {"-s", "HOME"}, "", "Supply database and server name (-d option)\n", false},
      {"no -s", "", {"-d", "{db}"}, "", "Supply station code (-s option)\n", false},
      {"neither", "", {"-l"}, "",
       "Supply database and server name (-d option)\nSupply station code (-s option)\n", false},
      {"no db_info", "drop table db_info cascade", home, "", "Fatal Error: database needs upgrading\n", true},
      {"DB_VERSION 1", "update db_info set v = '1' where k = 'DB_VERSION'", home, "",
       "Fatal Error: database needs upgrading\n", true},
      {"version_check false", "update db_info set v = '9.0.0' where k = 'MIN_CLIENT_VERSION'", home, "",
       "Fatal Error: This application is not compatible with the database. Please obtain a newer version.\n", true},
      {"station of another type", other_type, {"-d", "{db}", "-s", "GARDEN"}, "",
       "Fatal error: incompatible station hardware type\n", true},
      {"no such station", "", {"-d", "{db}", "-s", "NOWHERE"}, "",
       "Fatal error: incompatible station hardware type\n", true},
      {"clock never steps", "", home, "clock-stopped", "Failed to sync clock.\n", true},
      {"no such server", "", {"-d", "qm4270@/nowhere:1", "-s", "HOME"}, "", "==== sqlca ====\nsqlcode: -402\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_case();
    if (!c.setup_sql.empty()) client_->exec(c.setup_sql);
    client_->exec("listen update_complete");
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "{db}") arg = db_.target;
    }
    std::map<std::string, std::string> env;
    if (!c.faults.empty()) env["QM4270_SIM_FAULTS"] = c.faults;
    ProgramResult r = update(args, image(partial_station(100, 5, 2)), env);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.out, "Finished.")) << r.out;
    EXPECT_EQ(sim_log_exchanges(read_file(log_path())) >= 0, c.station_opened);
    EXPECT_EQ(client_->value("select count(*) from sample"), "0");
    EXPECT_TRUE(client_->wait_notifications(1, 100).empty());
  }
}

TEST_F(UpdateDatabase, PasswordIsNeitherShownNorNeededOnTheCommandLine) {
  const PgServer& server = pg_server();
  // Over TCP the server asks for the password; given with -p it works and appears nowhere.
  ProgramResult r = update({"-d", db_.tcp_target, "-u", server.tcp_user, "-p", server.tcp_password, "-s", "HOME"},
                           image(partial_station(100, 5, 0)));  // the live record just begun, as in RunsInSequence
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out + r.err, server.tcp_password));
  EXPECT_EQ(stored().size(), 99u);
  // Without -p, libpq takes it from PGPASSWORD.
  r = update({"-d", db_.tcp_target, "-u", server.tcp_user, "-s", "HOME"}, dir_ + "/after.bin",
             {{"PGPASSWORD", server.tcp_password}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Nothing to do: new data on weather station.\n")) << r.out;
}

TEST_F(UpdateDatabase, RootAndAUserOfTheStationRunningAtOnceTakeTurnsAndStoreNothingTwice) {
  const OtherUser user({"qm4270"});
  if (!user.skip_reason().empty()) GTEST_SKIP() << user.skip_reason();
  // nobody in plugdev, over TCP with the password role: a user of the station who is not root.
  struct Case {
    const char* name;
    bool user_first;
  };
  for (const Case& c : {Case{"root, then the user", false}, Case{"the user, then root", true}}) {
    SCOPED_TRACE(c.name);
    fresh_case();
    const std::string station = user.files() + "/station.bin";
    write_image(station, make_test_image(partial_station(30, 5, 2)));
    ASSERT_EQ(chmod(station.c_str(), 0644), 0);
    // The one lock directory for both runs, each with a state directory of its own.
    std::map<std::string, std::string> env = sim_env_fast(station, SPEEDUP);

    auto run_as = [&](bool as_user) {
      ProgramRun run;
      run.env = user.env(env);
      if (as_user) {
        // The fast clock is preloaded into the program only, not into setpriv, which still runs as
        // root: what the clock library sets up for the process must belong to the user.
        run.argv = user.as_member();
        run.argv.insert(run.argv.end(), {"/usr/bin/env", "LD_PRELOAD=" + run.env.at("LD_PRELOAD")});
        run.env.erase("LD_PRELOAD");
      }
      run.argv.push_back(as_user ? user.program("qm4270") : program_path("qm4270"));
      const std::vector<std::string> args =
          as_user ? std::vector<std::string>{"-d", db_.tcp_target, "-u", pg_server().tcp_user, "-s", "HOME"}
                  : std::vector<std::string>{"-d", db_.target, "-s", "HOME"};
      run.argv.insert(run.argv.end(), args.begin(), args.end());
      run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
      if (as_user) run.env["PGPASSWORD"] = pg_server().tcp_password;
      run.timeout_s = 180;
      return run;
    };
    expect_runs_take_turns(run_as(c.user_first), c.user_first ? db_.tcp_target : db_.target, run_as(!c.user_first));
  }
}

}  // namespace
