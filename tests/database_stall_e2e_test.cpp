// A database server that stops answering (its processes stopped with SIGSTOP, as a hung or
// swapped-out server behaves: the kernel still holds its sockets open) on a server of this test's
// own. The update job gives up at its deadline, the daemon on a stop request; nothing is stored.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background_program.h"
#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Measured on the steady clock, so a change of the system time during a wait cannot bend a result;
// part milliseconds are cut off.
long ms_since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// Stops a server process and lets it go on again when the test is done with it.
class StoppedProcess {
 public:
  // SIGSTOP cannot be caught or ignored, so the process freezes wherever it is. Its sockets stay
  // open, and its peer sees a silent connection, not a closed one.
  explicit StoppedProcess(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  // Resuming in the destructor covers a failed ASSERT too, which returns from the test early. A
  // process left frozen would still be silent for whatever uses the server next.
  ~StoppedProcess() { kill(pid_, SIGCONT); }
  // A copy would send SIGCONT at its own end and wake the process while the first object still
  // counts on it being stopped.
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

 private:
  pid_t pid_;
};

// Each test starts a program against a new database, freezes either the one backend that serves it
// or the postmaster, and measures how long the program takes to end. client_ connects in SetUp,
// before anything is frozen, and so has a backend of its own that can still count the stored rows
// afterwards.
class DatabaseStall : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = fresh_database(pg_private_server());
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(1, "HOME"));
    dir_ = make_temp_dir("stall");
    image_ = dir_ + "/station.bin";
    // A full ring: thousands of inserts, time enough to stop the server in the middle of them.
    write_image(image_, make_test_image(wrapped_station(2000, 1)));
  }

  // Puts a run together without starting it, so a test can still change its arguments or
  // environment. timeout_s is the database deadline in seconds, passed as text.
  ProgramRun program(const std::string& name, std::vector<std::string> args, const std::string& timeout_s) const {
    ProgramRun run;
    run.argv = {program_path(name)};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = sim_env_fast(image_, 30);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.env["QM4270_DB_TIMEOUT"] = timeout_s;
    return run;
  }
  // The TCP form names a user and password; the socket form gives neither and leaves the user to
  // the program's default.
  std::vector<std::string> args(bool tcp) const {
    const PgServer& server = pg_private_server();
    if (tcp) return {"-d", db_.tcp_target, "-u", server.tcp_user, "-p", server.tcp_password, "-s", "HOME"};
    return {"-d", db_.target, "-s", "HOME"};
  }

  // The backend of our program, found while it inserts the batch; 0 when it never did.
  pid_t backend_inserting(BackgroundProgram& program) const {
    // A second connection looks on from outside. The filter on the database name keeps out other
    // databases' backends, and the watcher's own statement begins with "select", so it cannot find
    // itself.
    PgClient watcher(db_.conninfo);
    const std::string query = "select pid from pg_stat_activity where datname = '" + db_.name +
                              "' and state = 'active' and query like 'insert into%'";
    // Polls without a pause, because a single insert is active only briefly. It gives up after 60
    // s, or as soon as the program has ended, since no backend can turn up then.
    for (auto start = steady_clock::now(); ms_since(start) < 60'000 && program.running();) {
      const auto rows = watcher.rows(query);
      // PostgreSQL reports the operating system's process id here, so it can be signalled
      // directly. The insert seen may be over by the time of the signal; the next one of the batch
      // goes to the same backend.
      if (!rows.empty()) return static_cast<pid_t>(std::stol(rows[0][0]));
    }
    return 0;
  }

  // Another session sees committed rows only, so "0" holds even if the resumed backend has not yet
  // rolled its open transaction back.
  std::string stored_count() const { return client_->value("select count(*) from sample"); }

  PgDatabase db_;
  std::unique_ptr<PgClient> client_;
  std::string dir_, image_;
};

TEST_F(DatabaseStall, TheUpdateJobGivesUpAtItsDeadlineOnASocketAndOverTcp) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "Unix socket");
    BackgroundProgram update(program("qm4270", args(tcp), "3"), dir_, tcp ? "tcp" : "socket");
    const pid_t backend = backend_inserting(update);
    // This has to end the test: kill() with pid 0 signals the caller's whole process group, so
    // StoppedProcess would freeze the test itself.
    ASSERT_NE(backend, 0) << update.err();
    ProgramResult r;
    long waited_ms = 0;
    {
      // The wait lies inside this block, so the backend is silent for all of the measured time and
      // resumes before the checks.
      StoppedProcess stopped(backend);
      const auto start = steady_clock::now();
      r = update.wait(30'000);
      waited_ms = ms_since(start);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    // The 3 s deadline plus 3 s of slack for a busy machine: an end after 3200 ms passes, one
    // after 6000 ms fails.
    EXPECT_LT(waited_ms, 3000 + 3000);
    EXPECT_TRUE(contains(r.err, "===============\nThe database did not answer within 3 s, waiting for the "
                                "statement \"insert into "))
        << r.err;
    EXPECT_TRUE(contains(r.err, ": the connection is abandoned and nothing of the open transaction is stored. "
                                "QM4270_DB_TIMEOUT sets this deadline in seconds.\n"))
        << r.err;
    EXPECT_FALSE(contains(r.out, "Finished."));
    // Matters in the TCP pass, where the password is on the command line and a connection message
    // could repeat it.
    EXPECT_FALSE(contains(r.out + r.err, pg_private_server().tcp_password));
    // The server, going on again, finds the connection closed and drops the batch.
    EXPECT_EQ(stored_count(), "0");
    // The station is free for the next run.
    ProgramRun config = program("qm4270", {"-c"}, "3");
    EXPECT_EQ(run_program(config).status, 0);
  }
}

// The postmaster starts the backend for each new connection. While it is stopped the kernel still
// takes the connection in, so the program gets through to the socket and then waits for a reply
// that does not come.
TEST_F(DatabaseStall, AConnectToAStoppedServerEndsAtTheDeadlineWithTheReason) {
  // The first line of postmaster.pid is the postmaster's process id. If the file cannot be read
  // the variable stays 0, and the assertion below keeps that 0 from reaching kill().
  std::ifstream pid_file(pg_private_server().socket_dir + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pid_file >> postmaster;
  ASSERT_GT(postmaster, 0);
  const std::string stopped_server = "===============\nReason: timeout expired (hint: no answer within ";
  const std::string questions = " s: is the server running (not stopped), and are the host and port right? ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  // The hint names whichever setting gave the limit.
  const Case cases[] = {
      {"the deadline", {}, stopped_server + "3" + questions + "QM4270_DB_TIMEOUT sets the deadline)\n"},
      {"PGCONNECT_TIMEOUT", {{"PGCONNECT_TIMEOUT", "2"}},
       stopped_server + "2" + questions + "PGCONNECT_TIMEOUT set this limit)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r;
    {
      StoppedProcess stopped(postmaster);
      ProgramRun run = program("qm4270", args(false), "3");
      // Laid over the 3 s deadline: with PGCONNECT_TIMEOUT at 2 the shorter limit ends the wait,
      // and the message must say 2 and name that setting.
      for (const auto& [name, value] : c.env) run.env[name] = value;
      // The connect timeout runs on libpq's clock, which the fast clock speeds up as well.
      run.timeout_s = 30;
      r = run_program(run);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    EXPECT_EQ(stored_count(), "0");
  }
}

TEST_F(DatabaseStall, AStopCutsTheConnectToAServerThatNeverAnswers) {
  std::ifstream pid_file(pg_private_server().socket_dir + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pid_file >> postmaster;
  ASSERT_GT(postmaster, 0);
  const struct {
    const char* program;
    int sig;
    bool tcp;
  } cases[] = {
      {"qm4270", SIGTERM, false}, {"qm4270", SIGINT, true}, {"qm4270dtest", SIGTERM, true}, {"qm4270dtest", SIGINT, false},
  };
  // Declared outside the loop, so the postmaster stays frozen through all the cases; nothing in
  // the loop may open a connection of the test's own.
  StoppedProcess stopped(postmaster);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.sig == SIGTERM ? " SIGTERM" : " SIGINT") + (c.tcp ? " TCP" : " socket"));
    // The real clock: libpq's connect timeout would run fast under the fast one.
    ProgramRun run = program(c.program, args(c.tcp), "30");
    run.env = sim_env(image_);
    // The assignment above replaced the whole environment, so the deadline is set again. At 30 s
    // it lies far beyond the 3 s allowed below, so an end in time must come from the signal.
    run.env["QM4270_DB_TIMEOUT"] = "30";
    if (std::string(c.program) == "qm4270dtest" && !c.tcp) {
      run.argv = {program_path(c.program), "-d", db_.target, "-u", pg_private_server().superuser, "-s", "HOME"};
    }
    BackgroundProgram p(run, dir_, std::string(c.program) + std::to_string(c.sig) + (c.tcp ? "tcp" : "socket"));
    ASSERT_TRUE(p.wait_for_err("Connecting to database ", 10'000)) << p.err();
    // The message only announces the connect; the pause lets the program get into the wait before
    // the signal comes.
    std::this_thread::sleep_for(milliseconds(500));
    const auto start = steady_clock::now();
    p.signal(c.sig);
    // Longer than the 30 s deadline, so a program that ignores the signal can still end by itself
    // and show its output.
    const ProgramResult r = p.wait(40'000);
    const long waited_ms = ms_since(start);
    printf("| connect | %-11s | %-7s | %-6s | %5ld ms | status %d |\n", c.program, c.sig == SIGTERM ? "SIGTERM" : "SIGINT",
           c.tcp ? "TCP" : "socket", waited_ms, r.status);
    EXPECT_LT(waited_ms, 3000);
    EXPECT_FALSE(contains(r.err, "==== sqlca ====")) << r.err;
    const std::string end = std::string(c.program) == "qm4270"
                                ? std::string("Stopped by ") + (c.sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                      ": nothing was stored.\n"
                                : "Stopped on request; every stored batch is complete.\n";
    // The update tool reports the signal, 128 + 15 = 143 for SIGTERM and 128 + 2 = 130 for SIGINT;
    // for the daemon a stop is a normal end.
    EXPECT_EQ(r.status, std::string(c.program) == "qm4270" ? 128 + c.sig : 0) << r.err;
    // Compares the tail of the output. The min() keeps the start position from wrapping below zero
    // when the output is shorter than the expected end.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), end.size())), end) << r.err;
  }
}

TEST_F(DatabaseStall, TheDaemonStopsOnRequestWithinSecondsAndStoresNothingHalf) {
  // A deadline of 600 s leaves the stop request as the reason for the end, which the message
  // checked below has to state.
  BackgroundProgram daemon(program("qm4270dtest", {"-d", db_.target, "-u", pg_private_server().superuser, "-s", "HOME"}, "600"), dir_, "daemon");
  const pid_t backend = backend_inserting(daemon);
  ASSERT_NE(backend, 0) << daemon.err();
  ProgramResult r;
  long waited_ms = 0;
  {
    StoppedProcess stopped(backend);
    const auto start = steady_clock::now();
    // Sent once the backend is frozen, so the request meets the daemon in the middle of its batch,
    // waiting for an answer.
    daemon.signal(SIGTERM);
    r = daemon.wait(30'000);
    waited_ms = ms_since(start);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(waited_ms, 5000);
  EXPECT_TRUE(contains(r.err, "\nStop requested while waiting for the database (the statement \"insert into ")) << r.err;
  const std::string end =
      ": the connection is abandoned and nothing of the open transaction is stored.\n"
      "Stopped on request; every stored batch is complete.\n";
  EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), end.size())), end) << r.err;
  EXPECT_FALSE(contains(r.err, "==== sqlca ===="));
  EXPECT_EQ(stored_count(), "0");
}

}  // namespace
