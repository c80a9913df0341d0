// qm4270dtest at work, for real: the program under the simulated station and a fast clock, storing
// into a throwaway PostgreSQL server, stopped by a signal, by a station that stops answering, by a
// database restart, or by a station cleared under it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "daemon_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* const STOPPED = "Stopped on request; every stored batch is complete.\n";
const char* const LOCKED_CONSOLE =
    "The weather station stopped answering: its console may have locked up on USB, which these consoles\n"
    "do now and then. It goes on working, but answers again only after its power has been removed:\n"
    "take out its batteries and unplug its USB cable for a few seconds, then run the program again.\n";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The ranges of the "Download history records A to B..." lines, in order.
std::vector<std::pair<int, int>> downloads(const std::string& err) {
  std::vector<std::pair<int, int>> ranges;
  const std::string line = "Download history records ";
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    int first = 0, last = 0;
    if (sscanf(err.c_str() + at + line.size(), "%d to %d", &first, &last) == 2) ranges.emplace_back(first, last);
  }
  return ranges;
}

int range_size(std::pair<int, int> range) {
  return (range.second - range.first + HISTORY_RECORD_COUNT) % HISTORY_RECORD_COUNT + 1;
}

int64_t milliseconds_since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

class DaemonRun : public DaemonE2e {
 protected:
  // The stored records in the order they were inserted, cut into the batches their last_in_batch
  // flags close; rows after the last flag form a batch of their own (which must not happen).
  std::vector<std::vector<int>> stored_batches() {
    std::vector<std::vector<int>> batches(1);
    for (const auto& row : client_->rows("select record_number, last_in_batch from qm4270_sample order by sample_id")) {
      batches.back().push_back(std::stoi(row[0]));
      if (row[1] == "t") batches.emplace_back();
    }
    if (batches.back().empty()) batches.pop_back();
    return batches;
  }
  // Every stored batch is one of the downloads the daemon announced, whole, in order; only the last
  // download may be missing (it was under way when the daemon ended).
  void expect_whole_batches(const std::string& err) {
    const auto announced = downloads(err);
    const auto batches = stored_batches();
    ASSERT_LE(batches.size(), announced.size());
    EXPECT_GE(batches.size() + 1, announced.size());
    for (size_t i = 0; i < batches.size(); ++i) {
      SCOPED_TRACE("batch " + std::to_string(i));
      ASSERT_EQ(static_cast<int>(batches[i].size()), range_size(announced[i]));
      EXPECT_EQ(batches[i].front(), announced[i].first);
      EXPECT_EQ(batches[i].back(), announced[i].second);
    }
  }
  // Records stored as another writer would, each at its completion time.
  void store_as_another_writer(const std::vector<Completion>& records) {
    std::string sql;
    for (const Completion& c : records) {
      const std::string at = "to_timestamp(" + std::to_string(static_cast<double>(c.completed_ms) / 1000.0) + ")";
      sql += "with s as (insert into sample (station_id, download_timestamp, time_stamp) values (1, " + at + ", " +
             at + ") returning sample_id) insert into qm4270_sample (sample_id, sample_interval, record_number, "
             "last_in_batch, invalid_data, total_rain, rain_overflow, wind_direction) select sample_id, 5, " +
             std::to_string(c.record_number) + ", false, false, 0, false, 'N' from s;";
    }
    client_->exec(sql);
  }
  // The station's database on a server of the test's own, which restart_server() may restart
  // without ending the connections of other tests.
  void use_private_server() {
    db_ = fresh_database(pg_private_server());
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(STATION, "HOME"));
  }
  // Restarts the test's own PostgreSQL server, which ends every connection to it.
  void restart_server() {
    ASSERT_EQ(pg_private_server_ctl("restart"), "");
    client_ = std::make_unique<PgClient>(db_.conninfo);
  }
};

TEST_F(DaemonRun, EmptyDatabaseOnAWrappedRingStoresFromTheOldestSafeRecordThenEachRecordOnce) {
  // Interval 1, live record 1000 completes 10 s in; the daemon synchronises on that completion.
  const ImageSpec shape = wrapped_station(1000, 1);
  const std::string station = image(shape);
  client_->exec("listen update_complete");
  auto daemon = start(this->daemon(home_args(), station, 300, {{"QM4270_SIM_SECONDS_INTO_MINUTE", "50"}}));
  // The first batch, then a quarter of an hour of records one by one.
  ASSERT_TRUE(daemon->wait_for_err("Download history records ", 60'000, 16)) << daemon->err();
  ASSERT_TRUE(daemon->wait_for_err("Sleep for ", 10'000, count_of(daemon->err(), "Sleep for ") + 1));
  daemon->signal(SIGTERM);
  ProgramResult r = daemon->wait(10'000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "QM4270 Daemon console test app\ndusGo!\n");
  EXPECT_TRUE(contains(r.err, "Launch...\nDaemon started.\nOpen Device...\nConnect to Database...\nConnecting to "
                              "database " + db_.target + "\nChecking for station reset condition...OK\nWaiting for "
                              "new data before attempting clock sync...\n\nAttempting to come up with a timestamp "
                              "for current record 999.\n"))
      << r.err;
  // The slot after the live one is being overwritten, and the one after that may be by the time
  // the download reaches it: the first batch starts past both, as the station was at the plan
  // (1003 to 1000, unless a slow start let the synchronisation find record 1000 complete already).
  const auto announced = downloads(r.err);
  ASSERT_FALSE(announced.empty()) << r.err;
  const auto [first, last] = announced.front();
  EXPECT_TRUE(contains(r.err, "\nCURRENT is #" + std::to_string(last) + "\nDownload history records ")) << r.err;
  EXPECT_EQ(range_size(announced.front()), 4078);
  EXPECT_TRUE(last == 1000 || last == 1001) << r.err;
  EXPECT_TRUE(ends_with(r.err, STOPPED)) << r.err;

  const auto runs = station_runs(read_file(log_path()));
  ASSERT_EQ(runs.size(), 1u);
  std::vector<Completion> truth = image_completions(make_test_image(shape), runs[0].previous_completion_ms);
  // What the first batch could not take: from slot 1002, the oldest when the daemon started, to the
  // first it planned.
  ASSERT_EQ(truth.front().record_number, 1002);
  while (!truth.empty() && truth.front().record_number != first) truth.erase(truth.begin());
  for (const Completion& c : logged_completions(runs)) truth.push_back(c);
  const std::vector<StoredSample> records = stored();
  TruthCheck check = check_against_truth(records, truth, runs[0].stopped_ms - 100'000, 2500);
  EXPECT_TRUE(check.clean()) << check.problems;
  EXPECT_EQ(check.matched, records.size());
  EXPECT_GE(records.size(), 4078u + 15);
  EXPECT_LE(check.worst_error_ms, 2500);
  expect_whole_batches(r.err);

  // Once per pass, with or without a batch.
  const int passes = count_of(r.err, "CURRENT is #");
  std::vector<PgNotification> told = client_->wait_notifications(passes + 1, 1000);
  EXPECT_EQ(static_cast<int>(told.size()), passes);
  EXPECT_EQ(told.at(0).payload, "HOME");
  // Read at the start of the loop and after each sleep but the last, which the signal ended.
  EXPECT_EQ(count_of(r.err, "LIVE is #"), passes);
  // The live record read last, written over the station's row.
  const int64_t live_at = std::stoll(client_->value("select extract(epoch from download_timestamp)::bigint "
                                                    "from live_data where station_id = 1 and temperature is not null"));
  EXPECT_LT(runs[0].stopped_ms / 1000 - live_at, 2 * 48);
}

// A first batch whose commit takes 2 s, two station minutes at sixty times fast (a slow server or
// a whole ring on a small computer): the live grid starts once it is stored, so no slot after it
// is missed, and live_data is read again at once rather than left as old as the commit.
TEST_F(DaemonRun, AFirstBatchSlowerToStoreThanASlotMissesNoLiveSlotAfterIt) {
  client_->exec(
      "create table live_log (n serial, download_timestamp timestamptz);"
      "create function log_live() returns trigger language plpgsql as $$ begin "
      "insert into live_log (download_timestamp) values (new.download_timestamp); return new; end $$;"
      "create trigger live_logged after update on live_data for each row execute function log_live();"
      "create table slow_once (slept boolean not null); insert into slow_once values (false);"
      "create function slow_commit() returns trigger language plpgsql as $$ begin "
      "update slow_once set slept = true where not slept; if found then perform pg_sleep(2); end if; "
      "return null; end $$;"
      "create constraint trigger slow_commit after insert on qm4270_sample deferrable initially deferred "
      "for each row when (new.last_in_batch) execute function slow_commit();");
  auto daemon = start(this->daemon(home_args(), image(partial_station(60, 1)), 60,
                                   {{"QM4270_SIM_SECONDS_INTO_MINUTE", "50"}}));
  ASSERT_TRUE(daemon->wait_for_err("WAKE!\n", 90'000, 5)) << daemon->err();
  daemon->signal(SIGTERM);
  ProgramResult r = daemon->wait(10'000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(client_->value("select slept::text from slow_once"), "true");
  EXPECT_FALSE(contains(r.err, "Missed live.")) << r.err;
  EXPECT_GE(stored_count(), 60u);
  expect_whole_batches(r.err);
  // A write at the start of each pass, and one as the grid starts after the first batch.
  const std::vector<std::vector<std::string>> live = client_->rows("select extract(epoch from download_timestamp)::bigint from live_log order by n");
  EXPECT_EQ(static_cast<int>(live.size()), count_of(r.err, "LIVE is #") + 1) << r.err;
  ASSERT_GE(live.size(), 2u);
  EXPECT_GE(std::stoll(live[1][0]) - std::stoll(live[0][0]), 120) << "the second write comes after the commit";
}

TEST_F(DaemonRun, SignalDuringASleepEndsItAtOnceAndTheSleepCostsNoCpu) {
  // Ten times fast: the 48 s sleep lasts 4.8 s. The count steps 2 s in.
  auto daemon = start(this->daemon(home_args(), image(partial_station(100, 5, 2)), 10,
                                   {{"QM4270_SIM_SECONDS_INTO_MINUTE", "58"}}));
  // The second sleep: the first one only waits for the grid that follows the sensor receive.
  ASSERT_TRUE(daemon->wait_for_err("Sleep for ", 30'000, 2)) << daemon->err();
  std::this_thread::sleep_for(milliseconds(200));
  const long cpu_before = daemon->cpu_ticks();
  std::this_thread::sleep_for(milliseconds(1500));
  const long cpu_after = daemon->cpu_ticks();
  ASSERT_TRUE(daemon->running());
  const auto signalled = steady_clock::now();
  daemon->signal(SIGTERM);
  ProgramResult r = daemon->wait(10'000);
  const int64_t took_ms = milliseconds_since(signalled);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(took_ms, 1000) << "a 48 s sleep had about 3 s left";
  EXPECT_LE(cpu_after - cpu_before, 1) << "clock ticks spent in 1.5 s of sleep";
  EXPECT_TRUE(ends_with(r.err, " seconds\nWAKE!\n" + std::string(STOPPED))) << r.err;
  // The first download learns the console on a still day too: another pass may come before the signal.
  EXPECT_GE(count_of(r.err, "Sleep for "), 2);
  EXPECT_GE(stored_count(), 99u);
  EXPECT_EQ(client_->value("select count(distinct record_number) from qm4270_sample"), std::to_string(stored_count()));
}

TEST_F(DaemonRun, SignalWhileWaitingOrSynchronisingStopsWithoutStoring) {
  struct Case {
    const char* what;
    int newest_stored;  // -1: nothing
    int signal;
    std::string wait_for;
    std::string ends;
  };
  const Case cases[] = {
      {"waiting for new data", 98, SIGINT, "0...", "sync...\n0...\n" + std::string(STOPPED)},
      {"synchronising", -1, SIGTERM, "This could take a minute...\n", STOPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_case();
    std::vector<Completion> earlier;
    for (int n = 0; n <= c.newest_stored; ++n) earlier.push_back({n, 1'700'000'000'000 + n * 300'000});
    if (!earlier.empty()) store_as_another_writer(earlier);
    auto daemon = start(this->daemon(home_args(), image(partial_station(100, 5, 2)), 10));
    ASSERT_TRUE(daemon->wait_for_err(c.wait_for, 30'000)) << daemon->err();
    const auto signalled = steady_clock::now();
    daemon->signal(c.signal);
    ProgramResult r = daemon->wait(10'000);
    EXPECT_LT(milliseconds_since(signalled), 1500);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ends_with(r.err, c.ends)) << r.err;
    EXPECT_FALSE(contains(r.err, "CURRENT is")) << r.err;
    // The synchronisation stops at once too, without polling on and calling the clock stopped.
    EXPECT_FALSE(contains(r.err, "did not advance")) << r.err;
    EXPECT_EQ(stored_count(), earlier.size());
  }
}

TEST_F(DaemonRun, SignalDuringABatchStoresItWholeAfter2038) {
  // Some 16 years on, every time is past the 32-bit limit. A millisecond per report makes the
  // download of a full ring last 16 station seconds, half a second here.
  const std::string station = image(wrapped_station(2000, 1));
  client_->exec("listen update_complete");
  auto daemon = start(this->daemon(home_args(), station, 30,
                                   {{"FAKETIME", "+6000d x30"},
                                    {"QM4270_SIM_SECONDS_INTO_MINUTE", "50"},
                                    {"QM4270_SIM_LATENCY_MS", "1"}}));
  ASSERT_TRUE(daemon->wait_for_err("Download history records ", 60'000)) << daemon->err();
  daemon->signal(SIGTERM);
  const size_t at_signal = stored_count();
  ProgramResult r = daemon->wait(30'000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(at_signal, 0u) << "the signal came before the batch was stored";
  EXPECT_TRUE(ends_with(r.err, "WAKE!\n" + std::string(STOPPED))) << r.err;
  EXPECT_EQ(count_of(r.err, "Download history records "), 1);
  EXPECT_EQ(stored_count(), 4078u);
  expect_whole_batches(r.err);
  EXPECT_EQ(client_->wait_notifications(2, 500).size(), 1u);
  std::vector<StoredSample> records = stored();
  EXPECT_GT(records.front().time_stamp, int64_t{1} << 31);
  const auto runs = station_runs(read_file(log_path()));
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_FALSE(runs[0].completions.empty());
  EXPECT_NEAR(static_cast<double>(records.back().time_stamp), static_cast<double>(runs[0].completions[0].second) / 1000.0, 2.5);
}

TEST_F(DaemonRun, StationThatStopsAnsweringEndsWithAnErrorAndNothingHalfStored) {
  struct Case {
    const char* what;
    long silent_after;  // exchanges
    size_t stored_at_least, stored_at_most;
  };
  // The start-up takes some 30 exchanges, the first batch of a full ring 4078 (one a block, two
  // records a block), a later pass 6 to 8.
  const Case cases[] = {
      {"in the first batch", 2000, 0, 0},
      {"in a later pass", 30 + 4078 + 150, 4078 + 1, 4078 + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_case();
    auto daemon = start(this->daemon(home_args(), image(wrapped_station(1000, 1)), 300,
                                     {{"QM4270_SIM_SECONDS_INTO_MINUTE", "50"},
                                      {"QM4270_SIM_FAULTS", "silent-after=" + std::to_string(c.silent_after)}}));
    ProgramResult r = daemon->wait(60'000);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 1);
    // The read that went unanswered, then what the owner can do about a console locked up.
    const size_t failed = r.err.rfind("Station read at address 0x");
    ASSERT_NE(failed, std::string::npos) << r.err;
    EXPECT_TRUE(failed == 0 || r.err[failed - 1] == '\n') << r.err;
    EXPECT_TRUE(ends_with(r.err, " failed: report 1 of 4 did not arrive within 1000 ms (4 attempts).\n" +
                                     std::string(LOCKED_CONSOLE)))
        << r.err;
    EXPECT_FALSE(contains(r.err, STOPPED));
    const size_t count = stored_count();
    EXPECT_GE(count, c.stored_at_least);
    EXPECT_LE(count, c.stored_at_most);
    expect_whole_batches(r.err);
  }
}

TEST_F(DaemonRun, StationClearedWhileTheDaemonRunsEndsItWithoutStoring) {
  // A cleared station has completed nothing: its newest slot reads as 4079, which passes the start-up
  // check; the first record it completes, slot 0, lies below the database's newest.
  store_as_another_writer({{198, 1'700'000'000'000}, {199, 1'700'000'060'000}, {200, 1'700'000'120'000}});
  ProgramResult r = start(this->daemon(home_args(), image(ImageSpec{.kind = ImageKind::Empty, .interval = 1}), 300))
                        ->wait(60'000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Checking for station reset condition...OK\n")) << r.err;
  EXPECT_TRUE(ends_with(r.err, "CURRENT is #0\nThe weather station was reset or cleared: its newest record is 0, the "
                               "database's newest is 200. Nothing was stored.\n"))
      << r.err;
  EXPECT_EQ(stored_count(), 3u);
}

TEST_F(DaemonRun, FirstPassWithNothingToStoreStillStampsTheNextBatchForward) {
  struct Case {
    const char* what;
    ImageSpec station;
    bool another_writer;  // stores every completed record while the daemon synchronises
    int next_batch;       // the record of the first batch the daemon stores
  };
  // The count steps 30 s in, so the synchronisation dates the record before the live one: 98, which
  // the other writer has stored by the first pass; or, on an empty ring, the unwritten 4079.
  const Case cases[] = {
      {"another writer stored the synchronised record", partial_station(100, 5, 2), true, 99},
      {"the station had completed nothing", ImageSpec{.kind = ImageKind::Empty, .interval = 2}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_case();
    auto daemon = start(this->daemon(home_args(), image(c.station), 100, {{"QM4270_SIM_SECONDS_INTO_MINUTE", "30"}}));
    ASSERT_TRUE(daemon->wait_for_err("This could take a minute...\n", 30'000)) << daemon->err();
    if (c.another_writer) {
      const auto runs = station_runs(read_file(log_path()));
      ASSERT_EQ(runs.size(), 1u);
      // The records as the station holds them, so the station's slot of the newest is the one stored.
      const std::vector<uint8_t> memory = make_test_image(c.station);
      std::string sql;
      for (const Completion& done : image_completions(memory, runs[0].previous_completion_ms)) {
        const auto number = static_cast<uint16_t>(done.record_number);
        HistoryRecord record = history_decode_record(memory.data() + history_record_address(number));
        record.record_number = number;
        sql += store_test_insert_sql(STATION, record, static_cast<double>(done.completed_ms) / 1000.0);
      }
      client_->exec(sql);
    }
    const std::string batch = "Download history records " + std::to_string(c.next_batch) + " to ";
    ASSERT_TRUE(daemon->wait_for_err(batch, 60'000)) << daemon->err();
    daemon->signal(SIGTERM);
    ProgramResult r = daemon->wait(10'000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(downloads(r.err).front().first, c.next_batch) << r.err;
    const auto runs = station_runs(read_file(log_path()));
    ASSERT_EQ(runs.size(), 1u);
    std::vector<StoredSample> mine;
    for (const StoredSample& s : stored()) {
      if (s.last_in_batch) mine.push_back(s);
    }
    ASSERT_FALSE(mine.empty());
    TruthCheck check = check_against_truth(mine, logged_completions(runs), 0, 2500);
    EXPECT_TRUE(check.clean()) << check.problems;
    EXPECT_EQ(check.matched, mine.size()) << check.problems;
  }
}

TEST_F(DaemonRun, DatabaseRestartEndsTheDaemonAndTheNextOneCarriesOnWithoutGapOrDuplicate) {
  use_private_server();
  const ImageSpec shape = partial_station(300, 1);
  auto first = start(this->daemon(home_args(), image(shape), 300, {{"QM4270_SIM_SECONDS_INTO_MINUTE", "50"}}));
  ASSERT_TRUE(first->wait_for_err("Download history records ", 60'000, 4)) << first->err();
  restart_server();
  ProgramResult r = first->wait(30'000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "==== sqlca ====\nsqlcode: -")) << r.err;
  EXPECT_FALSE(contains(r.err, STOPPED));
  expect_whole_batches(r.err);
  const size_t after_first = stored_count();

  // The same station, carried on from where the first daemon left it.
  auto runs = station_runs(read_file(log_path()));
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_NE(runs[0].stopped_ms, -1);
  std::string carried = dir_ + "/carried.bin";
  std::filesystem::copy_file(saved_path(), carried);
  auto env = continued_station(runs[0], 300);
  auto second = start(this->daemon(home_args(), carried, 300, env), "second");
  ASSERT_TRUE(second->wait_for_err("Download history records ", 60'000, 5)) << second->err();
  second->signal(SIGTERM);
  ProgramResult again = second->wait(10'000);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "Checking for station reset condition...OK\n")) << again.err;
  EXPECT_GT(stored_count(), after_first);

  runs = station_runs(read_file(log_path()));
  ASSERT_EQ(runs.size(), 2u);
  std::vector<Completion> truth = image_completions(make_test_image(shape), runs[0].previous_completion_ms);
  for (const Completion& c : logged_completions(runs)) truth.push_back(c);
  TruthCheck check = check_against_truth(stored(), truth, runs[1].stopped_ms - 100'000, 2500);
  EXPECT_TRUE(check.clean()) << check.problems;
  EXPECT_EQ(check.matched, stored_count());
}

TEST_F(DaemonRun, HoldsTheStationForAsLongAsItRuns) {
  auto daemon = start(this->daemon(home_args(), image(partial_station(100, 5, 2)), 300));
  ASSERT_TRUE(daemon->wait_for_err("WAKE!\n", 60'000)) << daemon->err();
  ProgramRun dump;
  dump.argv = {program_path("qm4270memdump"), dir_ + "/dump.bin"};
  dump.env = sim_env_fast(dir_ + "/station.bin", 300);
  dump.timeout_s = 60;
  ProgramResult dumped = run_program(dump);
  EXPECT_EQ(dumped.status, 1);
  EXPECT_TRUE(contains(dumped.err, "The weather station is in use by process " + std::to_string(daemon->pid()) +
                                       "; giving up after 60 seconds.\n"))
      << dumped.err;
  EXPECT_TRUE(daemon->running());
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10'000).status, 0);
}

}  // namespace
