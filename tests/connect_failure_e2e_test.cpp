// The usual set-up mistakes at the connect, against a real server: the specified report, then
// libpq's reason and what to do, status 1, nothing stored, and no password anywhere in the output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every test gets its own database, with station HOME already in it, and its own scratch directory
// holding a station image and a home. The program under test runs as a separate process through
// update(), while client_ looks at the tables over a connection of its own, so it can count rows
// even when the program could not connect.
class ConnectFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = fresh_database();
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(1, "HOME"));
    dir_ = make_temp_dir("connect");
    image_ = dir_ + "/station.bin";
    write_image(image_, make_test_image(partial_station(20, 5)));
    // A home of the test's own: no ~/.pgpass but the one a case writes.
    home_ = dir_ + "/home";
    mkdir(home_.c_str(), 0700);
  }

  // Runs the update program against the simulated station and waits for its result. The entries of
  // extra are written last, so a case can override any setting made here, HOME included.
  ProgramResult update(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    ProgramRun run;
    run.argv = {program_path("qm4270")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = sim_env_fast(image_, 30);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.env["HOME"] = home_;
    for (const auto& [name, value] : extra) run.env[name] = value;
    return run_program(run);
  }

  void write_pgpass(const std::string& line, mode_t mode) {
    const std::string path = home_ + "/.pgpass";
    write_file(path, line + "\n");
    // Set explicitly because the mode a new file gets depends on the umask, and libpq ignores a
    // password file that group or others may access.
    chmod(path.c_str(), mode);
  }

  // Members are destroyed in reverse order, so client_ goes before db_.
  PgDatabase db_;
  std::unique_ptr<PgClient> client_;
  std::string dir_, image_, home_;
};

// Each row starts the program once with one mistake. The checks follow the order of the error
// output: the target line, the sqlca report, then one line with both libpq's reason and the hint.
TEST_F(ConnectFailure, EachCauseNamedAfterTheReport) {
  const PgServer& server = pg_server();
  const std::string port = std::to_string(server.port);
  // Contains the real password, so the search for that password in the output also catches the
  // wrong one being printed whole.
  const std::string wrong = "Wr0ng-" + server.tcp_password;
  // The password file's fields are host, port, database, user and password. The line names the
  // test's own database, so it cannot match a connect to nosuch.
  const std::string pgpass = "127.0.0.1:" + port + ":" + db_.name + ":" + server.tcp_user + ":" + server.tcp_password;
  const struct {
    std::string name;
    std::vector<std::string> args;
    mode_t pgpass_mode;  // 0: no ~/.pgpass
    std::string shown_target;
    std::string reason;  // in the line after the report
    std::string hint;
  } cases[] = {
      {"no such database", {"-d", "nosuch@" + server.socket_dir + ":" + port}, 0, "nosuch@" + server.socket_dir + ":" + port,
       "database \"nosuch\" does not exist", "create the database and apply the schema"},
      {"wrong password", {"-d", db_.tcp_target, "-u", server.tcp_user, "-p", wrong}, 0, db_.tcp_target,
       "password authentication failed for user \"" + server.tcp_user + "\"", "-p, PGPASSWORD or ~/.pgpass"},
      {"wrong password in the target",
       {"-d", db_.tcp_target + "?password=" + wrong, "-u", server.tcp_user}, 0, db_.tcp_target + "?password=***",
       "password authentication failed", "wrong password"},
      {"no password where one is needed", {"-d", db_.tcp_target, "-u", server.tcp_user}, 0, db_.tcp_target,
       "no password supplied", "the server wants a password"},
      {"a .pgpass open to others", {"-d", db_.tcp_target, "-u", server.tcp_user}, 0644, db_.tcp_target,
       "no password supplied", "libpq ignores " + home_ + "/.pgpass because its mode is 0644: chmod 0600"},
      // The wrong database, with a .pgpass line for the right one: that file lacks a line for this.
      {"a .pgpass without a line for the database", {"-d", "tcp:postgresql://127.0.0.1:" + port + "/nosuch", "-u",
       server.tcp_user}, 0600, "tcp:postgresql://127.0.0.1:" + port + "/nosuch", "no password supplied",
       home_ + "/.pgpass has no line for host 127.0.0.1, port " + port + ", database nosuch and user " +
           server.tcp_user + ": add 127.0.0.1:" + port + ":nosuch:" + server.tcp_user +
           ":PASSWORD to it, or give the password with -p or PGPASSWORD)"},
      {"no server at that socket", {"-d", db_.name + "@" + dir_ + ":" + port}, 0, db_.name + "@" + dir_ + ":" + port,
       "No such file or directory", "is the server running"},
      {"a wrong port", {"-d", "tcp:postgresql://127.0.0.1:1/" + db_.name, "-u", server.tcp_user, "-p", server.tcp_password},
       0, "tcp:postgresql://127.0.0.1:1/" + db_.name, "Connection refused", "is the server running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. When there is no file the call merely fails, which is
    // fine here.
    unlink((home_ + "/.pgpass").c_str());
    if (c.pgpass_mode != 0) write_pgpass(pgpass, c.pgpass_mode);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-s", "HOME"});
    const ProgramResult r = update(args);
    EXPECT_EQ(r.status, 1);
    // libpq's own warning about a .pgpass may come between the two.
    const size_t connect_line = r.err.find("Connecting to database " + c.shown_target + "\n");
    const size_t report = r.err.find("==== sqlca ====\nsqlcode: -402\n");
    // Both texts must be present before their positions are compared, as npos is the largest value
    // and would pass as coming later.
    EXPECT_TRUE(connect_line != std::string::npos && report != std::string::npos && connect_line < report) << r.err;
    const size_t report_end = r.err.find("===============\nReason: ");
    // Stops the test here, since adding 16 to npos would wrap round and cut the reason line from
    // the wrong place.
    ASSERT_NE(report_end, std::string::npos) << r.err;
    // The 16 skips the rule of 15 equals signs and its newline, so the piece starts at "Reason: "
    // and ends before the next newline.
    const std::string reason_line = r.err.substr(report_end + 16, r.err.find('\n', report_end + 16) - report_end - 16);
    EXPECT_TRUE(contains(reason_line, c.reason)) << reason_line;
    EXPECT_TRUE(contains(reason_line, "(hint: ") && contains(reason_line, c.hint)) << reason_line;
    EXPECT_FALSE(contains(r.out + r.err, server.tcp_password)) << r.err;
    EXPECT_EQ(client_->value("select count(*) from sample"), "0");
  }
}

// The first line that begins with start, without its newline, or "" when there is none. The search
// needs a newline in front, so the very first line of text is not found. For "a\nReason: x\n" the
// match is at 1 and the next newline at 11, giving the 9 characters "Reason: x".
std::string line_starting(const std::string& text, const std::string& start) {
  const size_t at = text.find("\n" + start);
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Passwords whose letters are also libpq's words or the target's numbers: the reason line reads as
// it does with any other password, and the password shows only as the mask where it stood.
TEST_F(ConnectFailure, APasswordInTheTargetIsMaskedWhereItStandsAndNowhereElse) {
  // The address itself holds "1" and "127", two of the passwords tried below. Masking by search
  // and replace would garble it, for instance turning port 1 into ***.
  const std::string refused = "127.0.0.1:1/" + db_.name;
  const std::string long_password(100, 'q');
  const struct {
    const char* form;
    std::string before, after, shown;
  } forms[] = {
      {"option", "tcp:postgresql://" + refused + "?password=", "", "tcp:postgresql://" + refused + "?password=***"},
      {"option libpq does not know", "tcp:postgresql://" + refused + "?PASSWORD=", "",
       "tcp:postgresql://" + refused + "?PASSWORD=***"},
      {"user:password@", "tcp:postgresql://w:", "@" + refused, "tcp:postgresql://w:***@" + refused},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    // A password that resembles nothing else in the output gives the reason line the other
    // passwords must reproduce exactly.
    const ProgramResult neutral = update({"-d", form.before + "Neutral0" + form.after, "-s", "HOME"});
    const std::string reason = line_starting(neutral.err, "Reason: ");
    // Without this, a missing reason line would equal another missing one and the comparisons
    // below would prove nothing.
    ASSERT_NE(reason, "") << neutral.err;
    for (const std::string& password : {std::string("1"), std::string("server"), std::string("127"),
                                        std::string("port"), long_password}) {
      SCOPED_TRACE(password);
      const ProgramResult r = update({"-d", form.before + password + form.after, "-s", "HOME"});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(contains(r.err, "Connecting to database " + form.shown + "\n")) << r.err;
      EXPECT_EQ(line_starting(r.err, "Reason: "), reason) << r.err;
      EXPECT_EQ(line_starting(r.err, "sqlerrm.sqlerrmc: "), line_starting(neutral.err, "sqlerrm.sqlerrmc: "));
    }
    // Passwords such as "1" or "port" may rightly appear in the output, so absence is checked only
    // with distinctive ones: this one and the long one below.
    EXPECT_FALSE(contains(neutral.out + neutral.err, "Neutral0")) << neutral.err;
  }
  const ProgramResult r = update({"-d", forms[2].before + long_password + forms[2].after, "-s", "HOME"});
  // Five letters are enough to match, so a shortened or partly masked password is caught as well
  // as a whole one.
  EXPECT_FALSE(contains(r.out + r.err, "qqqqq")) << r.err;
}

// The connect succeeds here, so the mask is checked on the progress line rather than in an error
// report.
TEST_F(ConnectFailure, APasswordInTheTargetIsMaskedWhenItWorksToo) {
  const PgServer& server = pg_server();
  const std::string target = db_.tcp_target + "?password=" + server.tcp_password;
  const ProgramResult r = update({"-d", target, "-u", server.tcp_user, "-s", "HOME"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Connecting to database " + db_.tcp_target + "?password=***\n")) << r.err;
  EXPECT_FALSE(contains(r.out + r.err, server.tcp_password));
  EXPECT_EQ(client_->value("select count(*) from sample"), "19");
}

// The values are a word, a negative number, one above 86400 and a number with a unit after it.
// Each brings a warning and the run still succeeds.
TEST_F(ConnectFailure, ADeadlineThatIsNoNumberIsReportedAndTheDefaultApplies) {
  for (const char* value : {"soon", "-5", "90000", "12s"}) {
    SCOPED_TRACE(value);
    // Emptied before each value, so the 19 rows counted below come from this run and not from the
    // one before.
    client_->exec("delete from qm4270_sample; delete from sample;");
    const ProgramResult r = update({"-d", db_.target, "-s", "HOME"}, {{"QM4270_DB_TIMEOUT", value}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "QM4270_DB_TIMEOUT=\"" + std::string(value) +
                                    "\" is not a whole number of seconds from 0 to 86400; the default of 60 s "
                                    "applies.\n"))
        << r.err;
    EXPECT_EQ(client_->value("select count(*) from sample"), "19");
  }
}

}  // namespace
