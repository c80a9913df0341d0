// The connection, its transactions, the fatal SQL report and the start-up lookups, against a real
// PostgreSQL server with a fresh database per test. Whatever may end the process runs in a child.

#include "store/db_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pg_throwaway.h"
#include "platform/message_stream.h"
#include "store/sample_store.h"
#include "store_test_data.h"

namespace {

// The line db_connect prints before it tries anything, so it opens the messages of failed runs
// too.
std::string connect_line(const std::string& target) { return "Connecting to database " + target + "\n"; }

// The first lines of the fatal report, up to the message.
std::string report_start(long sqlcode) {
  // Stops just before the message length, which changes with the message, so that callers can
  // compare it as a prefix.
  return "==== sqlca ====\nsqlcode: " + std::to_string(sqlcode) + "\nsqlerrm.sqlerrml: ";
}

// The start-up lookups in the programs' order, each result on standard output; stops where the
// programs stop.
// A failed lookup ends the child as the programs end.
void run_checks(const std::string& target, const std::string& code) {
  // end_on_failure ends the process when a lookup fails, so a failing step prints nothing on
  // standard output and only the lines of earlier steps remain.
  end_on_failure(db_connect(target.c_str(), nullptr, nullptr));
  int schema = 0;
  end_on_failure(db_get_schema_version(schema));
  printf("schema %d\n", schema);
  if (schema <= 1) return;
  bool version = false;
  end_on_failure(db_check_version(version));
  printf("version %d\n", version ? 1 : 0);
  if (!version) return;
  bool hardware = false;
  end_on_failure(db_check_hardware_type(code.c_str(), hardware));
  printf("hardware %d\n", hardware ? 1 : 0);
  // Starts at -1 so that a printed 0 is known to come from the lookup. This step runs even after
  // "hardware 0", which lets the table show 7 for a station of another type and 0 for a missing
  // one.
  int station = -1;
  end_on_failure(db_get_station_id(code.c_str(), station));
  printf("station %d\n", station);
}

// The expected output also tells how far the checks came: a row that ends after its schema line
// stopped or failed at the version check or before it.
struct CheckCase {
  std::string name;
  std::string setup;  // SQL run on the fresh database, which has the schema and no station
  std::string code;
  std::string out;
  long sqlcode;  // 0: the checks end normally; else the sqlcode of the fatal report
};

// Damages or alters the fresh schema in one way per row and compares everything the checks print.
// The rows with a null value expect -213 and the one with two matching stations expects -203, each
// with the output cut off at the lookup that failed.
TEST(StartUpChecks, OneTableOfDatabases) {
  const std::string home = store_test_station_sql(7, "home");
  // Holds a quote, semicolons and a comment mark, so it finds its station only if the code reaches
  // the server as a plain value.
  const std::string odd_code = "o'brien; drop table sample; --";
  const std::string other_type =
      "insert into station_type (station_type_id, code, title) values (50, 'OTHER4000', 'another kind');"
      "insert into station (station_id, code, station_type_id) values (7, 'home', 50);";
  const std::vector<CheckCase> cases = {
      {"a QM4270 station", home, "home", "schema 4\nversion 1\nhardware 1\nstation 7\n", 0},
      {"no table db_info", home + "drop table db_info;", "home", "schema 1\n", 0},
      {"DB_VERSION 1", home + "update db_info set v = '1' where k = 'DB_VERSION';", "home", "schema 1\n", 0},
      {"DB_VERSION 2", home + "update db_info set v = '2' where k = 'DB_VERSION';", "home",
       "schema 2\nversion 1\nhardware 1\nstation 7\n", 0},
      {"no DB_VERSION row", home + "delete from db_info where k = 'DB_VERSION';", "home", "schema 0\n", 0},
      {"DB_VERSION without a value",
       home + "alter table db_info alter v drop not null; update db_info set v = null where k = 'DB_VERSION';",
       "home", "", -213},
      {"version_check false",
       home + "drop function version_check; create function version_check(text, integer, integer, integer) "
              "returns boolean language sql as 'select false';",
       "home", "schema 4\nversion 0\n", 0},
      {"version_check null",
       home + "drop function version_check; create function version_check(text, integer, integer, integer) "
              "returns boolean language sql as 'select null::boolean';",
       "home", "schema 4\n", -213},
      {"a station of another type", other_type, "home", "schema 4\nversion 1\nhardware 0\nstation 7\n", 0},
      {"no such station", home, "away", "schema 4\nversion 1\nhardware 0\nstation 0\n", 0},
      {"two stations with one code",
       home + "alter table station drop constraint station_code_key;" +
           "insert into station (station_id, code, station_type_id) values (8, 'home', 1);",
       "home", "schema 4\nversion 1\n", -203},
      {"a code with a quote and a semicolon", store_test_station_sql(7, odd_code), odd_code,
       "schema 4\nversion 1\nhardware 1\nstation 7\n", 0},
      {"a code that would match every station if it were SQL", home, "x' or 'a' = 'a",
       "schema 4\nversion 1\nhardware 0\nstation 0\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own database, since the setups drop tables, functions and constraints.
    PgDatabase db = fresh_database();
    PgClient client(db.conninfo);
    client.exec(c.setup);
    // A child keeps a fatal end away from the test process and starts each row without a
    // connection.
    ChildResult r = run_in_child([&] { run_checks(db.target, c.code); });
    EXPECT_EQ(r.out, c.out);
    if (c.sqlcode == 0) {
      EXPECT_EQ(r.status, 0);
      // The whole of the messages is compared, so checks that end normally may print nothing
      // beyond the connect line.
      EXPECT_EQ(r.err, connect_line(db.target));
    } else {
      EXPECT_EQ(r.status, 1);
      // rfind with position 0 can match only at the start, so this is a prefix test; streaming
      // r.err shows the full report on a failure.
      EXPECT_EQ(r.err.rfind(connect_line(db.target) + report_start(c.sqlcode), 0), 0u) << r.err;
    }
    // Compared as data, never run as SQL.
    EXPECT_EQ(client.value("select count(*) from sample"), "0");
  }
}

// The report, line by line, for a statement the server refuses.
TEST(FatalReport, ShowsTheCommunicationAreaAndEndsWithStatusOne) {
  PgDatabase db = fresh_database();
  // Without table station the hardware lookup is refused by the server, while the connect before
  // it still succeeds. The cascade also removes what depends on the table.
  PgClient(db.conninfo).exec("drop table live_data; drop table station cascade;");
  ChildResult r = run_in_child([&] {
    end_on_failure(db_connect(db.target.c_str(), nullptr, nullptr));
    bool matches = false;
    end_on_failure(db_check_hardware_type("home", matches));
    printf("not reached\n");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::smatch m;
  // The whole report must match, with two parts captured: the stated length and the message
  // itself. The line number within the statement is left open.
  ASSERT_TRUE(std::regex_match(r.err, m,
                               std::regex(connect_line(db.target) +
                                          "==== sqlca ====\n"
                                          "sqlcode: -400\n"
                                          "sqlerrm.sqlerrml: ([0-9]+)\n"
                                          "sqlerrm.sqlerrmc: (relation \"station\" does not exist on line [0-9]+)\n"
                                          "sqlerrd: 0 0 0 0 0 0\n"
                                          "sqlwarn: 0 0 0 0 0 0 0 0\n"
                                          "sqlstate: 42P01\n"
                                          "===============\n")))
      << r.err;
  // sqlerrml must be the length of the message printed after it.
  EXPECT_EQ(std::stoul(m[1]), m[2].length());
}

// Two rows connect without user and password and two pass both. Each must reach the same database,
// which the schema line proves with a real query.
TEST(Connect, ReachesTheServerThroughEachTargetForm) {
  PgDatabase db = fresh_database();
  const PgServer& server = pg_server();
  const std::string port = std::to_string(server.port);
  const struct {
    std::string target;
    bool with_password;
  } cases[] = {
      {db.target, false},
      {"unix:postgresql://localhost/" + db.name + "?host=" + server.socket_dir + "&port=" + port, false},
      {db.tcp_target, true},
      {db.name + "@127.0.0.1:" + port, true},
  };
  for (const auto& c : cases) {
    ChildResult r = run_in_child([&] {
      // A null pointer, unlike an empty string, tells db_connect that the value is absent.
      const char* user = c.with_password ? server.tcp_user.c_str() : nullptr;
      const char* password = c.with_password ? server.tcp_password.c_str() : nullptr;
      end_on_failure(db_connect(c.target.c_str(), user, password));
      int schema = 0;
      end_on_failure(db_get_schema_version(schema));
      printf("schema %d\n", schema);
      db_disconnect();
    });
    EXPECT_EQ(r.status, 0) << c.target << "\n" << r.err;
    EXPECT_EQ(r.out, "schema 4\n") << c.target;
    // Exact equality, so connecting, the lookup and db_disconnect must add no message of their
    // own.
    EXPECT_EQ(r.err, connect_line(c.target));
  }
}

// The rows fail for different causes: a wrong password, an empty one, a database that does not
// exist and a port expected to refuse. They share the report with sqlcode -402, and what follows
// its start is left open apart from the password.
TEST(Connect, AFailedConnectShowsTheTargetAndTheReportButNeverThePassword) {
  PgDatabase db = fresh_database();
  const PgServer& server = pg_server();
  // Built from the real password so that it is sure to differ from it, whatever the server was set
  // up with.
  const std::string wrong = "not-" + server.tcp_password;
  const struct {
    std::string target;
    const char* user;
    std::string password;
  } cases[] = {
      {db.tcp_target, server.tcp_user.c_str(), wrong},
      {db.tcp_target, server.tcp_user.c_str(), ""},
      {"nosuchdb@" + server.socket_dir + ":" + std::to_string(server.port), nullptr, wrong},
      {"tcp:postgresql://127.0.0.1:1/" + db.name, server.tcp_user.c_str(), server.tcp_password},
  };
  for (const auto& c : cases) {
    ChildResult r = run_in_child([&] {
      end_on_failure(db_connect(c.target.c_str(), c.user, c.password.c_str()));
      printf("connected\n");
    });
    EXPECT_EQ(r.status, 1) << c.target;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(connect_line(c.target) + report_start(-402), 0), 0u) << r.err;
    // An empty password has to be skipped, because find reports an empty string at position 0 of
    // any text.
    if (!c.password.empty()) {
      EXPECT_EQ(r.err.find(c.password), std::string::npos) << r.err;
    }
  }
}

// Runs the same failing connect twice, first with the stream left alone and then with it set to
// standard output. Both are children, so the setting does not reach other tests.
TEST(MessageStream, StandardErrorUntilAProgramSetsIt) {
  const std::string target = "nosuchdb@" + pg_server().socket_dir + ":" + std::to_string(pg_server().port);
  ChildResult unset = run_in_child([&] { end_on_failure(db_connect(target.c_str(), nullptr, nullptr)); });
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err.rfind(connect_line(target) + report_start(-402), 0), 0u) << unset.err;

  ChildResult set = run_in_child([&] {
    platform_set_messages(stdout);
    end_on_failure(db_connect(target.c_str(), nullptr, nullptr));
  });
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err, "");
  // Comparing with the first run's text shows that the whole report moved to the other stream,
  // with no line lost or changed.
  EXPECT_EQ(set.out, unset.err);
}

// Unlike the tests above, this one connects in the test process itself, so that its own client can
// look at the database between the steps.
TEST(Transactions, RollbackDropsTheOpenWorkAndCommitKeepsIt) {
  PgDatabase db = fresh_database();
  PgClient client(db.conninfo);
  client.exec(store_test_station_sql(7, "home"));
  // The two sets use different record numbers, 10 to 12 and 13 to 14, so the final list tells
  // which of them was stored.
  std::vector<HistoryRecord> dropped = store_test_records(10, 3, 1700000000);
  std::vector<HistoryRecord> kept = store_test_records(13, 2, 1700003600);

  ASSERT_EQ(db_connect(db.target.c_str(), nullptr, nullptr), DbStatus::ok);
  ASSERT_EQ(db_insert_samples(store_test_set(dropped), 7), DbStatus::ok);
  // With autocommit off the insert is still in an open transaction, which this drops; the next
  // insert begins a new one.
  db_rollback();
  ASSERT_EQ(db_insert_samples(store_test_set(kept), 7), DbStatus::ok);
  // The client has a connection of its own and sees committed rows only, so 0 here shows that the
  // insert has not been committed by itself.
  EXPECT_EQ(client.value("select count(*) from sample"), "0") << "visible before the commit";
  ASSERT_EQ(db_commit(), DbStatus::ok);
  db_disconnect();
  // Read after the disconnect, so the rows are there because of the commit and not because of an
  // open session.
  EXPECT_EQ(client.value("select string_agg(record_number::text, ' ' order by sample_id) from qm4270_sample"),
            "13 14");
}

TEST(Transactions, DisconnectClosesTheConnection) {
  PgDatabase db = fresh_database();
  PgClient client(db.conninfo);
  // Counts the sessions on this database other than the client's own, which pg_backend_pid()
  // leaves out.
  const std::string sessions =
      "select count(*) from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid()";
  ASSERT_EQ(db_connect(db.target.c_str(), nullptr, nullptr), DbStatus::ok);
  EXPECT_EQ(client.value(sessions), "1");
  db_disconnect();
  // The server ends a session a little after the client has closed it, so the count is asked again
  // for up to 100 times 20 ms, about two seconds, before it is judged.
  std::string left = client.value(sessions);
  for (int i = 0; i < 100 && left != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = client.value(sessions);
  }
  EXPECT_EQ(left, "0");
}

}  // namespace
