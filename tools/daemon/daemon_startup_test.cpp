// The daemon's start-up checks on a simulated station and a real database: the station reset check
// and the wait for new data, on a virtual clock, and what the daemon leaves open on the connection
// while it waits or reads the station.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "attached_station.h"
#include "child_process.h"
#include "daemon.h"
#include "pg_throwaway.h"
#include "platform/stop_request.h"
#include "private_state_directory.h"
#include "sim/test_image.h"
#include "store/db_connection.h"
#include "store/sample_store.h"
#include "store_test_data.h"

namespace {

constexpr int STATION = 1;
constexpr int NOTHING = -1;  // nothing stored

// What a daemon operation printed on its stream.
class Stream {
 public:
  Stream() : file_(open_memstream(&buffer_, &size_)) {}
  ~Stream() {
    fclose(file_);
    free(buffer_);
  }
  FILE* file() { return file_; }
  std::string text() {
    fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

ImageSpec partial(int records, uint8_t interval, uint8_t live_minutes = 0) {
  return ImageSpec{.kind = ImageKind::Partial, .records = records, .interval = interval, .live_minutes = live_minutes};
}
ImageSpec wrapped(int live, uint8_t interval, uint8_t live_minutes = 0) {
  return ImageSpec{.kind = ImageKind::Wrapped, .live_record = live, .interval = interval, .live_minutes = live_minutes};
}
ImageSpec empty(uint8_t interval) { return ImageSpec{.kind = ImageKind::Empty, .interval = interval}; }

class DaemonStartup : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { disconnect(); }

  // A new database holding station HOME, for the next case of a table.
  void fresh() {
    disconnect();
    client.reset();
    db = fresh_database();
    client = std::make_unique<PgClient>(db.conninfo);
    client->exec(store_test_station_sql(STATION, "HOME"));
  }
  void connect() {
    ASSERT_EQ(db_connect(db.target.c_str(), nullptr, nullptr), DbStatus::ok);
    connected = true;
  }
  void disconnect() {
    if (connected) db_disconnect();
    connected = false;
  }
  // Three records ending with newest, stored and committed as an earlier run would have.
  void store_through(int newest) {
    if (newest == NOTHING) return;
    const auto first = static_cast<uint16_t>((newest + HISTORY_RECORD_COUNT - 2) % HISTORY_RECORD_COUNT);
    std::vector<HistoryRecord> records = store_test_records(first, 3, 1'700'000'000);
    ASSERT_EQ(db_insert_samples(store_test_set(records), STATION), DbStatus::ok);
    ASSERT_EQ(db_commit(), DbStatus::ok);
  }
  // The state of every other connection to the test's database ("idle", "idle in transaction", ...).
  std::vector<std::string> others() {
    std::vector<std::string> states;
    for (const auto& row : client->rows(
             "select state from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid() "
             "and backend_type = 'client backend'")) {
      states.push_back(row[0]);
    }
    return states;
  }

  PgDatabase db;
  std::unique_ptr<PgClient> client;
  bool connected = false;
};

const char* const RESET_MESSAGE =
    "Checking for station reset condition...\n"
    "Fatal Error: qm4270d cannot be restarted after a device reset. Consult\n"
    "installation reference manual for maintenance procedure to clear error\n"
    "condition.\n";
const char* const NO_RESET = "Checking for station reset condition...OK\n";

TEST_F(DaemonStartup, ResetCheckRefusesAStationBehindTheDatabaseUnlessItsRingIsFull) {
  struct Case {
    const char* what;
    ImageSpec station;
    int stored;  // newest stored record number
    bool reset;
  };
  const Case cases[] = {
      {"ring full: passes whatever the numbers", wrapped(5, 5), 200, false},
      {"ring full, not yet wrapped, the database one ahead", ImageSpec{.kind = ImageKind::Full}, 4079, false},
      {"newest completed 10, stored 200, ring not full", partial(12, 5), 200, true},
      {"the database holds the live slot", partial(12, 5), 11, true},
      {"the database holds the newest completed record", partial(12, 5), 10, false},
      {"the database is behind", partial(12, 5), 3, false},
      {"nothing stored", partial(12, 5), NOTHING, false},
      // The newest completed slot of a cleared station reads as 4079, not below anything; the
      // main loop refuses it once the station completes slot 0.
      {"a cleared station that completed nothing yet", empty(5), 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    AttachedStation attached(make_test_image(c.station));
    connect();
    store_through(c.stored);
    Stream stream;
    EXPECT_EQ(daemon_check_station_reset(stream.file(), STATION),
              c.reset ? StartupCheck::station_reset : StartupCheck::passed);
    EXPECT_EQ(stream.text(), c.reset ? RESET_MESSAGE : NO_RESET);
    EXPECT_EQ(others(), std::vector<std::string>{"idle"}) << "no transaction stays open after the check";
  }
}

TEST_F(DaemonStartup, WaitForNewDataCountsSlotsUntilTheStationCompletesARecordTheDatabaseLacks) {
  struct Case {
    const char* what;
    ImageSpec station;
    double seconds_into_minute;
    int stored;
    std::string counter;  // what follows the opening line
    int64_t ends_s;       // virtual seconds after start
  };
  const Case cases[] = {
      // Live record 99 is 2 minutes into 5 and completes at 180 s; the look at 192 s sees it.
      {"stored the newest completed record", partial(100, 5, 2), 0, 98, "0...1...2...3...\n", 192},
      {"a look at the moment of the completion", partial(100, 5, 2), 36, 98, "0...1...2...\n", 144},
      {"the station is ahead", partial(100, 5, 2), 0, 90, "\n", 0},
      // Nothing stored reads as record 0, so a station whose only completed record is 0 waits for the next.
      {"nothing stored, only record 0 completed", partial(2, 1), 0, NOTHING, "0...1...\n", 96},
      {"nothing stored, nothing completed", empty(1), 0, NOTHING, "\n", 0},
      {"across the end of the ring", wrapped(0, 1), 30, 4079, "0...\n", 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    AttachedStation attached(make_test_image(c.station), AttachedStation::START_MS, c.seconds_into_minute);
    attached.station().be_kind();  // the waits to the second: a slow pointer or link moves them on
    connect();
    store_through(c.stored);
    std::vector<std::vector<std::string>> during_sleeps;
    attached.clock().after_sleep = [&](unsigned) { during_sleeps.push_back(others()); };
    Stream stream;
    EXPECT_TRUE(daemon_wait_for_new_data(stream.file(), STATION));
    EXPECT_EQ(stream.text(), "Waiting for new data before attempting clock sync...\n" + c.counter);
    EXPECT_EQ(attached.clock().now_ms() - AttachedStation::START_MS, c.ends_s * 1000);
    const size_t slots = c.ends_s / LIVE_INTERVAL_S;
    EXPECT_EQ(attached.clock().sleeps, std::vector<unsigned>(slots, LIVE_INTERVAL_S * 1000));
    for (const auto& states : during_sleeps) {
      EXPECT_EQ(states, std::vector<std::string>{"idle"}) << "no transaction is open across a sleep";
    }
  }
}

// The whole daemon on the virtual clock, in a child (its stop request cannot be taken back): every
// time the station is read or the daemon sleeps, its connection must not hold a transaction open.
TEST_F(DaemonStartup, NoTransactionIsOpenWhileTheStationIsReadOrTheDaemonSleeps) {
  // 300 records for the first pass, then one a minute; 5 ms per report makes every read take
  // station time, which is when the connection is looked at.
  ChildResult child = run_in_child(
      [&] {
        const PrivateStateDirectory state("daemon-state");
        AttachedStation attached(make_test_image(partial(300, 1)), AttachedStation::START_MS, 50);
        attached.station().report_latency_ms = 5;
        PgClient observer(db.conninfo);
        auto in_transaction = [&] {
          auto rows = observer.rows(
              "select query from pg_stat_activity where datname = current_database() and pid <> "
              "pg_backend_pid() and backend_type = 'client backend' and state <> 'idle'");
          return rows.empty() ? std::string() : rows[0][0];
        };
        long reads_looked = 0, sleeps_looked = 0;
        std::vector<std::string> open_during_reads, open_during_sleeps;
        attached.on_station_time = [&](int64_t) {
          ++reads_looked;
          std::string open = in_transaction();
          if (!open.empty()) open_during_reads.push_back(open);
        };
        attached.clock().after_sleep = [&](unsigned ms) {
          if (ms < 1000) return;  // the link's pauses; the daemon sleeps whole seconds
          ++sleeps_looked;
          std::string open = in_transaction();
          if (!open.empty()) open_during_sleeps.push_back(open);
          // About two hours of passes, then a stop as a signal would request it.
          if (attached.clock().now_ms() - AttachedStation::START_MS > 2 * 3600'000) platform_request_stop();
        };
            FILE* quiet = fopen("/dev/null", "w");
        int status = daemon_run(db.target.c_str(), nullptr, nullptr, "HOME", quiet);
        daemon_shutdown();
        fclose(quiet);
        printf("status %d reads %ld sleeps %ld\n", status, reads_looked, sleeps_looked);
        for (const std::string& q : open_during_reads) printf("open during a read: %s\n", q.c_str());
        for (const std::string& q : open_during_sleeps) printf("open during a sleep: %s\n", q.c_str());
      },
      120);
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  int status = -1;
  long reads = 0, sleeps = 0;
  ASSERT_EQ(sscanf(child.out.c_str(), "status %d reads %ld sleeps %ld\n", &status, &reads, &sleeps), 3) << child.out;
  EXPECT_EQ(status, 0);
  EXPECT_GT(reads, 1000) << "the batches were read";
  EXPECT_GT(sleeps, 100) << "the daemon slept every slot";
  EXPECT_EQ(child.out.find("open during"), std::string::npos) << child.out;
  // What the daemon stored meanwhile: the first batch from slot 0, then each record once as it completed.
  auto stored = client->rows("select min(record_number), max(record_number), count(*), count(distinct record_number) "
                             "from qm4270_sample");
  ASSERT_EQ(stored.size(), 1u);
  const int newest = std::stoi(stored[0][1]);
  EXPECT_GT(newest, 299 + 100);
  EXPECT_EQ(stored[0][0], "0");
  EXPECT_EQ(std::stoi(stored[0][2]), newest + 1);
  EXPECT_EQ(std::stoi(stored[0][3]), newest + 1);
}

// The whole daemon on the virtual clock, on a console whose pointer moves 4 s after its log write and
// a first batch too short to learn that in: until the move is measured, a log write's window lasts
// the longest delay a console has, and a live read that falls in one came up to 34 s late. A held
// read watches the move from inside the window instead, so no read comes later than a measured
// window holds it.
TEST_F(DaemonStartup, ALiveReadHeldByALogWriteBeforeItsMoveIsKnownComesSoonAfterTheMove) {
  client->exec(
      "create table live_log (n serial, download_timestamp timestamptz);"
      "create function log_live() returns trigger language plpgsql as $$ begin "
      "insert into live_log (download_timestamp) values (new.download_timestamp); return new; end $$;"
      "create trigger live_logged after update on live_data for each row execute function log_live();");
  ChildResult child = run_in_child(
      [&] {
        const PrivateStateDirectory state("daemon-state");
        AttachedStation attached(make_test_image(partial(30, 1)), AttachedStation::START_MS, 50);
        attached.clock().after_sleep = [&](unsigned) {
          if (attached.clock().now_ms() - AttachedStation::START_MS > 20 * 60'000) platform_request_stop();
        };
        char* text = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&text, &size);
        const int status = daemon_run(db.target.c_str(), nullptr, nullptr, "HOME", stream);
        daemon_shutdown();
        fclose(stream);
        printf("status %d\n%s", status, text);
        free(text);
      },
      120);
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  ASSERT_EQ(child.out.rfind("status 0\n", 0), 0u) << child.out;
  EXPECT_EQ(child.out.find("Missed live."), std::string::npos) << child.out;
  std::vector<long long> due;
  for (size_t at = child.out.find("Next live due at "); at != std::string::npos;
       at = child.out.find("Next live due at ", at + 1)) {
    due.push_back(std::stoll(child.out.substr(at + 17)));
  }
  std::vector<long long> written;
  for (const auto& row : client->rows("select extract(epoch from download_timestamp)::bigint from live_log order by n")) {
    written.push_back(std::stoll(row[0]));
  }
  // The pass's first write and the one as the grid starts, then one after each sleep.
  ASSERT_GE(written.size(), 12u) << child.out;
  ASSERT_LE(written.size(), due.size() + 2) << child.out;
  // A measured move's window is the move and 3 s either side, widened by a second or two.
  constexpr long long HELD_AT_MOST_S = 14;
  for (size_t i = 2; i < written.size(); ++i) {
    SCOPED_TRACE("slot " + std::to_string(i - 2));
    EXPECT_GE(written[i], due[i - 2]);
    EXPECT_LE(written[i] - due[i - 2], HELD_AT_MOST_S) << child.out;
  }
}

}  // namespace
