// qm4270 and qm4270dtest on databases made by another hand (tests/fixtures/outside_schema_*.sql),
// under server time zones east and west of UTC: update runs 11 station minutes apart, then the
// daemon for an hour, each continuing by slot, every record stored once at its true time.

#include <signal.h>

#include <ostream>
#include <string>

#include "cron_runs.h"

namespace {

constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t TOLERANCE_MS = 2500;
const char* const SLOT_DIFFERS = "is not the newest record stored";

struct Setting {
  const char* schema;
  const char* zone;
  const char* start_line;  // what the start-up says about the schema's columns; "" nothing
};

const char* const RAIN_COLUMN = "Warning: column qm4270_sample.total_rain is numeric(5,1), which holds at most 9999.9 "
                                "and the station gives up to 19660.5: a record above it cannot be stored.\n";
const Setting SETTINGS[] = {
    {"outside_schema_integer_flags.sql", "UTC", ""},
    {"outside_schema_integer_flags.sql", "America/Los_Angeles", ""},
    {"outside_schema_numeric_local_time.sql", "Europe/Berlin", RAIN_COLUMN},
    {"outside_schema_numeric_local_time.sql", "America/Los_Angeles", RAIN_COLUMN},
};
void PrintTo(const Setting& s, std::ostream* out) { *out << s.schema << " in " << s.zone; }

class OutsideSchema : public UpdateCron, public ::testing::WithParamInterface<Setting> {
 protected:
  void SetUp() override {
    UpdateCron::SetUp();
    db_ = fresh_database_from(std::string(QM4270_FIXTURES_DIR) + "/" + GetParam().schema);
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(STATION, "HOME"));
    client_->exec("alter database " + db_.name + " set timezone to '" + GetParam().zone + "'");
    client_ = std::make_unique<PgClient>(db_.conninfo);
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_P(OutsideSchema, UpdateRunsThenTheDaemonStoreEveryRecordOnceAtItsTrueTime) {
  const ImageSpec shape = partial_station(50, 5, 2);
  begin(shape);
  int64_t first = 0;
  // The line at start-up names the one column that cannot hold everything, where there is one.
  const std::string start_line = GetParam().start_line;
  std::string expected_out = "Database is empty.\nFetching records 0 to 48...\n";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("update run " + std::to_string(i + 1));
    const CronRun r = run_at(i == 0 ? 0 : first + 11 * MINUTE_MS * i);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    if (i == 0) first = r.station.started_ms;
    EXPECT_FALSE(contains(r.result.err, SLOT_DIFFERS)) << r.result.err;
    EXPECT_FALSE(contains(r.result.err, "stamped")) << r.result.err;
    EXPECT_EQ(count(r.result.err, "Warning: column"), start_line.empty() ? 0u : 1u) << r.result.err;
    if (!start_line.empty()) {
      EXPECT_TRUE(contains(r.result.err, start_line)) << r.result.err;
    }
    // Each later run starts after the record the one before stored last.
    if (i == 0) {
      EXPECT_TRUE(contains(r.result.out, expected_out)) << r.result.out;
    } else {
      EXPECT_TRUE(contains(r.result.out, "Fetching records " + std::to_string(46 + 2 * i + 1) + " to ") ||
                  contains(r.result.out, "Fetching records " + std::to_string(46 + 2 * i + 2) + " to "))
          << r.result.out;
    }
  }
  const size_t after_updates = stored_count();

  // An hour of station time, from where the third run left the station.
  ProgramRun run;
  run.argv = {program_path("qm4270dtest")};
  for (const std::string& arg : home_args()) run.argv.push_back(arg);
  run.env = carried_env(0, 300);
  auto daemon = start(run);
  ASSERT_TRUE(daemon->wait_for_err("Download history records ", 60'000, 12)) << daemon->err();
  daemon->signal(SIGTERM);
  const ProgramResult r = daemon->wait(10'000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, SLOT_DIFFERS)) << r.err;
  EXPECT_FALSE(contains(r.err, "stamped")) << r.err;
  EXPECT_GE(stored_count(), after_updates + 11);

  const std::vector<StationRun> runs = station_runs(read_file(log_path()));
  ASSERT_EQ(runs.size(), 4u);
  std::vector<Completion> truth = image_completions(make_test_image(shape), runs.front().previous_completion_ms);
  for (const Completion& c : logged_completions(runs)) truth.push_back(c);
  // The last completions may come after the daemon's last pass.
  const TruthCheck check = check_against_truth(stored(), truth, runs.back().stopped_ms - 6 * MINUTE_MS, TOLERANCE_MS);
  EXPECT_TRUE(check.clean()) << check.problems;
  EXPECT_EQ(check.matched, stored_count());
}

INSTANTIATE_TEST_SUITE_P(Schemas, OutsideSchema, ::testing::ValuesIn(SETTINGS), [](const auto& row) {
  std::string name = std::string(row.param.schema).substr(15) + "_" + row.param.zone;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

}  // namespace
