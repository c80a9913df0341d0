// qm4270dtest's command line and start-up, for real: the program under the simulated station and a
// fast clock, against a throwaway PostgreSQL server. Every start-up that fails ends with status 1
// and stores nothing.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "daemon_fixture.h"

namespace {

// Clock factor handed to daemon() by both run() and the lock test, so the foreground and
// background launches work under the same fast clock.
constexpr int SPEEDUP = 300;
const char* const BANNER = "QM4270 Daemon console test app\n";

// Adds a blocking launcher to the shared fixture. The lock test bypasses it and uses start(),
// because it must act while the program is still waiting.
class DaemonLaunch : public DaemonE2e {
 protected:
  // Builds the station image anew for each launch, so nothing one run does to it reaches the next.
  // Entries in extra go to daemon() as additions to the environment, which is how a case selects a
  // simulated station fault. The timeout turns a start-up that never gives up into a failed test
  // instead of a hang.
  ProgramResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    ProgramRun r = daemon(args, image(partial_station(100, 5, 2)), SPEEDUP, extra);
    r.timeout_s = 60;
    return run_program(r);
  }
};

// No case here supplies both -d and -s with values, so the launch must stop after parsing. The
// exact match on standard output also proves that "Go!" was not printed.
TEST_F(DaemonLaunch, OptionLettersAreEchoedAndMissingOnesNamed) {
  const std::string supply_d = "Supply database and server name (-d option)\n";
  const std::string supply_s = "Supply station code (-s option)\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err;
  };
  // Letters are echoed as getopt returns them, with '?' for an error: "-x -u me" gives "?u". A
  // trailing "-s" without its value also gives '?' and still counts as missing, so its supply line
  // follows getopt's own message. The plain operand "x" echoes nothing.
  const Case cases[] = {
      {"nothing", {}, "", supply_d + supply_s},
      {"no -p or -u needed: libpq has defaults for both", {"-p", "secret", "-u", "me"}, "pu", supply_d + supply_s},
      {"one missing", {"-s", "HOME", "x"}, "s", supply_d},
      {"an unknown letter", {"-x", "-u", "me"}, "?u",
       program_path("qm4270dtest") + ": invalid option -- 'x'\n" + supply_d + supply_s},
      {"a value missing at the end", {"-u", "me", "-s"}, "u?",
       program_path("qm4270dtest") + ": option requires an argument -- 's'\n" + supply_d + supply_s},
      {"attached values and a repeat", {"-dfirst", "-dsecond", "-ume"}, "ddu", supply_s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(log_path()), "") << "the station is not opened";
  }
}

TEST_F(DaemonLaunch, AllOptionsEchoedInTheirOrderThenGoAndTheLaterOfARepeatWins) {
  // The first -d names no server; the second one is used, and the run stops at the station check.
  std::vector<std::string> args = {"-d", "qm4270@/nowhere:1", "-p", "secret", "-u", pg_server().superuser,
                                   "-d", db_.target, "-s", "NOWHERE", "extra"};
  ProgramResult r = run(args);
  EXPECT_EQ(r.status, 1);
  // The echo follows the command line, repeats included: -d, -p, -u, -d, -s gives "dpuds". The
  // operand "extra" adds no letter and does not prevent the launch.
  EXPECT_EQ(r.out, std::string(BANNER) + "dpudsGo!\n");
  const std::string err = "Launch...\nDaemon started.\nOpen Device...\nConnect to Database...\nConnecting to database " +
                          db_.target + "\nFatal error: incompatible station hardware type\nThe station code \"NOWHERE\"";
  // Compares a prefix, since the sentence about the station code continues past the part fixed
  // here.
  EXPECT_EQ(r.err.substr(0, err.size()), err);
  // The value of -p must not appear on either stream, although its letter is echoed.
  EXPECT_FALSE(contains(r.out + r.err, "secret"));
}

TEST_F(DaemonLaunch, EveryFailedStepEndsWithStatusOneAndStoresNothing) {
  // GARDEN exists but has the wrong type, while NOWHERE does not exist at all; both must end in
  // the same fatal error. The station row looks up its type by code because the type's id is not
  // known beforehand.
  const std::string other_type =
      "insert into station_type (code, title) values ('OTHER', 'another kind'); insert into station (station_id, "
      "code, station_type_id) select 2, 'GARDEN', station_type_id from station_type where code = 'OTHER';";
  // Builds one statement per record for 198, 199 and 200. The sample insert returns its sample_id
  // to the qm4270_sample insert, so the two rows are tied together without fixed ids.
  const std::string stored_200 = [] {
    std::string sql;
    for (const HistoryRecord& r : store_test_records(198, 3, 1'700'000'000)) {
      sql += "with s as (insert into sample (station_id, download_timestamp, time_stamp) values (1, to_timestamp(" +
             std::to_string(r.time_stamp) + "), to_timestamp(" + std::to_string(r.time_stamp) +
             ")) returning sample_id) insert into qm4270_sample (sample_id, sample_interval, record_number, "
             "last_in_batch, invalid_data, total_rain, rain_overflow, wind_direction) select sample_id, 30, " +
             std::to_string(r.record_number) + ", false, false, 0, false, 'N' from s;";
    }
    return sql;
  }();
  // These prefixes show how far a start-up got: a case built on opened alone fails before or
  // during the connection, one built on connected fails after it.
  const std::string opened = "Launch...\nDaemon started.\nOpen Device...\n";
  const std::string connected = opened + "Connect to Database...\nConnecting to database {db}\n";
  struct Case {
    const char* what;
    std::string setup_sql;
    std::string code;
    std::map<std::string, std::string> env;
    std::string err;  // standard error starts so; "{db}" stands for the target
    std::string err_ends;  // and its last line starts so
  };
  const Case cases[] = {
      {"no such server", "", "HOME", {}, opened + "Connect to Database...\nConnecting to database qm4270@/nowhere:1\n==== sqlca ====\nsqlcode: -402\n", ""},
      {"no station", "", "HOME", {{"QM4270_SIM_FAULTS", "absent"}}, opened + "Failed to open device.\n", ""},
      {"no db_info", "drop table db_info cascade", "HOME", {}, connected + "Fatal Error: database needs upgrading\n",
       "This role sees no table db_info"},
      {"DB_VERSION 1", "update db_info set v = '1' where k = 'DB_VERSION'", "HOME", {},
       connected + "Fatal Error: database needs upgrading\n", "Its db_info gives DB_VERSION 1"},
      {"version_check false", "update db_info set v = '9.0.0' where k = 'MIN_CLIENT_VERSION'", "HOME", {},
       connected,
       "Fatal Error: This application is not compatible with the database. Please obtain a newer version.\n"},
      {"station of another type", other_type, "GARDEN", {},
       connected + "Fatal error: incompatible station hardware type\n", "The station code \"GARDEN\" was looked up"},
      {"no such station", "", "NOWHERE", {}, connected + "Fatal error: incompatible station hardware type\n",
       "The station code \"NOWHERE\" was looked up"},
      {"station reset: newest completed 98, newest stored 200", stored_200, "HOME", {},
       connected + "Checking for station reset condition...\nFatal Error: qm4270d cannot be restarted after a device "
                   "reset. Consult\ninstallation reference manual for maintenance procedure to clear error\n"
                   "condition.\nFatal error detected. Terminating.\nThere is no such manual: store what the "
                   "station holds now, once, with\n  qm4270 -d {db} -u {user} -s HOME -l\nthen start qm4270dtest "
                   "again (see qm4270dtest(1)).\n",
       ""},
      {"clock never steps", "", "HOME", {{"QM4270_SIM_FAULTS", "clock-stopped"}},
       connected + "Checking for station reset condition...OK\nWaiting for new data before attempting clock "
                   "sync...\n\nAttempting to come up with a timestamp for current record 98.\n",
       "The station's clock did not advance in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the setup SQL: earlier cases drop db_info or alter its rows, and later ones
    // need it intact.
    fresh_case();
    if (!c.setup_sql.empty()) client_->exec(c.setup_sql);
    // PostgreSQL delivers just the notifications sent after LISTEN takes effect, so this has to
    // precede the launch for the check at the end to mean anything.
    client_->exec("listen update_complete");
    // The case is picked by its title, so renaming it there means renaming it here. The
    // std::string makes this a comparison of text, not of pointers.
    std::string target = c.what == std::string("no such server") ? "qm4270@/nowhere:1" : db_.target;
    ProgramResult r = run({"-d", target, "-u", pg_server().superuser, "-s", c.code}, c.env);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(BANNER) + "dusGo!\n");
    std::string expected = c.err;
    // Loops because the station reset text holds "{db}" twice; "{user}" occurs once, so a single
    // replacement is enough below.
    for (size_t at = expected.find("{db}"); at != std::string::npos; at = expected.find("{db}")) {
      expected.replace(at, 4, db_.target);
    }
    if (size_t at = expected.find("{user}"); at != std::string::npos) expected.replace(at, 6, pg_server().superuser);
    EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
    if (!c.err_ends.empty()) {
      // The last line; its number of seconds may vary under the fast clock.
      size_t last = r.err.rfind('\n', r.err.size() - 2);
      // The search starts before the final newline. For "a\nb\n" it begins at index 2, finds the
      // newline at 1, and the last line starts at 2. With no earlier newline the whole output is
      // the last line.
      last = last == std::string::npos ? 0 : last + 1;
      EXPECT_EQ(r.err.substr(last, c.err_ends.size()), c.err_ends) << r.err;
    }
    EXPECT_FALSE(contains(r.err, "Stopped on request")) << r.err;
    // The three rows in the station reset case are those its own setup inserted; the program must
    // add none.
    EXPECT_EQ(client_->value("select count(*) from sample"), c.setup_sql == stored_200 ? "3" : "0");
    EXPECT_EQ(client_->value("select count(*) from live_data where download_timestamp is not null"), "0");
    EXPECT_TRUE(client_->wait_notifications(1, 100).empty());
  }
}

TEST_F(DaemonLaunch, TakesTheStationLockBeforeItOpensTheStation) {
  // Held the way another program of the suite holds it, for a second.
  std::string path = sim_env("")["QM4270_LOCK_DIR"] + "/qm4270.lock";
  // Close-on-exec, or the daemon would inherit the lock and wait for itself.
  int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // LOCK_NB makes the test fail at once if something else holds the lock, instead of blocking.
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  // The waiting message names the process id written here: with id 4242 the file holds "4242\n"
  // and the program must report process 4242.
  std::string pid = std::to_string(getpid()) + "\n";
  ASSERT_EQ(pwrite(lock, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
  // NOWHERE gives the program a certain end: once it has the lock it connects, fails the station
  // check and exits.
  std::unique_ptr<BackgroundProgram> waiting =
      start(daemon({"-d", db_.target, "-u", pg_server().superuser, "-s", "NOWHERE"}, image(partial_station(100, 5, 2)),
                   SPEEDUP));
  ASSERT_TRUE(waiting->wait_for_err("Waiting for process " + std::to_string(getpid()) + ", which is using the "
                                    "weather station...\n", 10'000));
  EXPECT_FALSE(contains(waiting->err(), "Connect to Database...")) << waiting->err();
  // Closing the sole descriptor of this open file drops the flock, which lets the waiting program
  // go on.
  close(lock);
  ProgramResult r = waiting->wait(30'000);
  EXPECT_EQ(r.status, 1);
  // The connect line directly after the waiting line shows that the program resumed where it had
  // stopped.
  EXPECT_TRUE(contains(r.err, "which is using the weather station...\nConnect to Database...\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Fatal error: incompatible station hardware type\n")) << r.err;
}

}  // namespace
