// The mistakes of setting up a database for the programs, made for real: each stops the update tool
// and the daemon with its message and a line on what to do, status 1, and nothing stored.

#include <signal.h>

#include "daemon_fixture.h"

namespace {

const std::string DATA_DIR = QM4270_INSTALLED_DATA_DIR;

const std::string UNKNOWN_CODE =
    "Fatal error: incompatible station hardware type\n"
    "The station code \"NOWHERE\" was looked up: it must name a row of table station with the QM4270 hardware "
    "type (station_type FOQM4270); " + DATA_DIR + "/create_station.sql adds one.\n";
const std::string NO_SCHEMA =
    "Fatal Error: database needs upgrading\n"
    "This role sees no table db_info: the schema (" + DATA_DIR + "/schema.sql) has not been applied to this "
    "database, or the role may not read it (the file's header lists the grants it needs).\n";
const std::string NO_LIVE_ROW =
    "Fatal Error: station_id 1 has no row in table live_data, where its live record is written. Add it with: "
    "insert into live_data (station_id) values (1); (" + DATA_DIR + "/create_station.sql adds it with each new "
    "station.)\n";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SetupMistakes : public DaemonE2e {
 protected:
  ProgramResult update(const std::vector<std::string>& args) {
    ProgramRun run;
    run.argv = {program_path("qm4270")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = sim_env_fast(image(partial_station(100, 5, 2)), 30);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.timeout_s = 120;
    return run_program(run);
  }
};

TEST_F(SetupMistakes, EachStopsBothProgramsWithItsHintStatusOneAndNothingStored) {
  struct Case {
    const char* what;
    std::string setup_sql;  // "{role}" stands for a login role without any rights
    std::string code;
    bool as_role;
    bool update_tool_stops;  // the update tool never writes live_data
    std::string message;     // the end of standard error
  };
  const Case cases[] = {
      {"unknown station code", "", "NOWHERE", false, true, UNKNOWN_CODE},
      {"no schema applied", "drop schema public cascade; create schema public;", "HOME", false, true, NO_SCHEMA},
      {"a role without rights", "create role {role} login", "HOME", true, true, NO_SCHEMA},
      {"no live_data row", "delete from live_data", "HOME", false, false, NO_LIVE_ROW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_case();
    // Roles belong to the whole cluster, which other tests share: one of this database's own.
    const std::string role = db_.name + "_reader";
    std::string sql = c.setup_sql;
    if (size_t at = sql.find("{role}"); at != std::string::npos) sql.replace(at, 6, role);
    if (!sql.empty()) client_->exec(sql);
    client_->exec("listen update_complete");
    std::vector<std::string> args = {"-d", db_.target, "-s", c.code};
    if (c.as_role) args.insert(args.end(), {"-u", role});

    std::vector<ProgramResult> runs;
    if (c.update_tool_stops) runs.push_back(update(args));
    ProgramRun daemon_run = daemon(args, image(partial_station(100, 5, 2)), 300);
    daemon_run.timeout_s = 60;
    runs.push_back(run_program(daemon_run));
    for (const ProgramResult& r : runs) {
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1) << r.err;
      // Last, and before any wait: the daemon's start-up goes no further.
      EXPECT_TRUE(ends_with(r.err, c.message)) << r.err;
      EXPECT_FALSE(contains(r.err, "Waiting for new data")) << r.err;
    }
    if (c.setup_sql.rfind("drop schema", 0) != 0) {
      EXPECT_EQ(client_->value("select count(*) from sample"), "0");
      EXPECT_EQ(client_->value("select count(*) from live_data where download_timestamp is not null"), "0");
    }
    EXPECT_TRUE(client_->wait_notifications(1, 100).empty());
    if (c.as_role) client_->exec("drop role " + role);
  }
}

TEST_F(SetupMistakes, ALiveRowRemovedWhileTheDaemonRunsStopsItAndKeepsWhatItStored) {
  auto daemon = start(this->daemon(home_args(), image(partial_station(100, 5, 2)), 300,
                                   {{"QM4270_SIM_SECONDS_INTO_MINUTE", "50"}}));
  ASSERT_TRUE(daemon->wait_for_err("LIVE is #", 60'000, 2)) << daemon->err();
  const size_t stored_before = stored_count();
  ASSERT_GT(stored_before, 0u);
  client_->exec("delete from live_data");
  ProgramResult r = daemon->wait(30'000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(ends_with(r.err, NO_LIVE_ROW)) << r.err;
  EXPECT_FALSE(contains(r.err, "Stopped on request")) << r.err;
  // Every batch it stored stays, each whole.
  EXPECT_GE(stored_count(), stored_before);
  EXPECT_EQ(client_->value("select count(*) from qm4270_sample where last_in_batch"),
            std::to_string(count_of(r.err, "Download history records ")));
}

}  // namespace
