/*
 * Finds or starts a PostgreSQL server, makes databases on it and talks to them through libpq. A
 * server started here lives as long as this process holds its end of a pipe, and its settings
 * travel to child processes in environment variables, where a later call finds them in place of
 * starting another. The lists of servers and databases carry the pid that filled them, so a forked
 * child neither stops nor drops what its parent made. Cleanup runs from atexit handlers,
 * registered when a process first adds to a list.
 */
#include "pg_throwaway.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <stdexcept>

extern char** environ;

namespace {

constexpr const char* ENV_DIR = "QM4270_TEST_PG_DIR";
constexpr const char* ENV_PORT = "QM4270_TEST_PG_PORT";
constexpr const char* ENV_USER = "QM4270_TEST_PG_USER";
constexpr const char* ENV_TCP_USER = "QM4270_TEST_PG_TCP_USER";
constexpr const char* ENV_TCP_PASSWORD = "QM4270_TEST_PG_TCP_PASSWORD";
constexpr const char* ENV_SETTINGS = "QM4270_TEST_PG_SETTINGS";

// The serve script's two pipes, held by the process that started it.
struct Served {
  int to_watcher = -1;    // closing it tells the watcher to remove the cluster
  int from_watcher = -1;  // reaches end of file once the cluster is gone
};
// The servers this process started; a forked child that inherits the list owns none of them.
pid_t served_owner = 0;
std::vector<Served> served;

// Closes every pipe first, so that the clusters are removed side by side, then waits for each in
// turn. The 30 s are one limit for all servers together, not for each.
void stop_served() {
  if (served_owner != getpid()) return;
  for (Served& s : served) close(s.to_watcher);
  // Wait for the removals, so that the next test starts on a quiet machine; never for long.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (Served& s : served) {
    pollfd fd{s.from_watcher, POLLIN, 0};
    char buf[256];
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits a second at most, so the deadline is looked at again even when the watcher is
      // silent. What it writes is thrown away; only end of file counts.
      if (poll(&fd, 1, 1000) <= 0) continue;
      ssize_t got = read(s.from_watcher, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    close(s.from_watcher);
  }
  served.clear();
}

// Makes an unset variable and an empty one the same to callers.
std::string get_env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// The cluster a ctest run shares: its settings file, named by QM4270_TEST_PG_SETTINGS, becomes the
// environment a child of a test inherits as well.
void adopt_shared_settings() {
  const std::string file = get_env(ENV_SETTINGS);
  // A directory already in the environment wins, so the file is read at most until its settings
  // are in place. Each line is cut at its first '=': A=b=c sets A to b=c.
  if (file.empty() || !get_env(ENV_DIR).empty()) return;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
}

// False only when no server is named. A named one whose socket is missing throws, so that a stale
// setting does not quietly lead to a second server. PostgreSQL names the socket after its port, as
// .s.PGSQL.5432 for 5432.
bool inherited(PgServer* server) {
  adopt_shared_settings();
  server->socket_dir = get_env(ENV_DIR);
  if (server->socket_dir.empty()) return false;
  server->port = atoi(get_env(ENV_PORT).c_str());
  server->superuser = get_env(ENV_USER);
  server->tcp_user = get_env(ENV_TCP_USER);
  server->tcp_password = get_env(ENV_TCP_PASSWORD);
  struct stat st{};
  std::string socket = server->socket_dir + "/.s.PGSQL." + std::to_string(server->port);
  if (stat(socket.c_str(), &st) != 0) {
    throw std::runtime_error(std::string(ENV_DIR) + " names no running server: " + socket + " is missing");
  }
  return true;
}

// exported: the settings go into the environment, for the programs and forked children a test starts.
PgServer start_server(bool exported) {
  int in[2], out[2];
  // Close-on-exec keeps programs started later from holding a copy of in[1], which would hide its
  // closing from the watcher. The dup2 copies on 0 and 1 do not carry the flag, so the script
  // keeps those.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = QM4270_PG_THROWAWAY_SCRIPT;
  std::vector<std::string> args = {"/bin/bash", script, "serve", "--tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With out[1] still open here, the read loop below would never see end of file if the script
  // died.
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot run " + script + ": " + strerror(rc));

  // In a forked child the list is still the parent's, so it is emptied, without closing anything,
  // before the child records a server of its own.
  if (served_owner != getpid()) {
    served_owner = getpid();
    served.clear();
    atexit(stop_served);
  }
  // Recorded before the server is known to run, so that the pipe is closed at exit even when the
  // start fails below.
  served.push_back(Served{in[1], out[0]});

  std::map<std::string, std::string> settings;
  std::string pending;
  bool ready = false;
  char buf[1024];
  // A read may end in the middle of a line, so pending keeps the unfinished rest: "PGPORT=54" and
  // then "32\nREADY\n" give port 5432 and end the loop. End of file before READY leaves ready
  // false.
  while (!ready) {
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line == "READY") ready = true;
      size_t eq = line.find('=');
      if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  int status = 0;
  // Waits for the script process itself, which must therefore end after READY and leave the
  // watcher behind with the other ends of the pipes.
  waitpid(pid, &status, 0);
  if (!ready) throw std::runtime_error(script + " serve could not start a server (see its messages above)");

  PgServer server;
  server.started_here = true;
  server.socket_dir = settings["PGHOST"];
  server.port = atoi(settings["PGPORT"].c_str());
  server.superuser = settings["PGUSER"];
  server.tcp_user = settings["QM4270_DB_TCP_USER"];
  server.tcp_password = settings["QM4270_DB_TCP_PASSWORD"];
  // A server that is not exported stays unknown to children, and to inherited(), which would
  // otherwise take it for the shared one.
  if (!exported) return server;
  setenv(ENV_DIR, server.socket_dir.c_str(), 1);
  setenv(ENV_PORT, std::to_string(server.port).c_str(), 1);
  setenv(ENV_USER, server.superuser.c_str(), 1);
  setenv(ENV_TCP_USER, server.tcp_user.c_str(), 1);
  setenv(ENV_TCP_PASSWORD, server.tcp_password.c_str(), 1);
  return server;
}

// A directory as host makes libpq connect through the Unix socket in it.
std::string conninfo_for(const PgServer& server, const std::string& database) {
  return "host=" + server.socket_dir + " port=" + std::to_string(server.port) + " user=" + server.superuser +
         " dbname=" + database;
}

}  // namespace

// Settled once per process, at the first call; a child forked later has the result already. If the
// start throws, the next call tries again.
const PgServer& pg_server() {
  static const PgServer server = [] {
    PgServer s;
    if (inherited(&s)) return s;
    return start_server(true);
  }();
  return server;
}

// Apart from the shared server, so a test may stop or restart it without disturbing other tests.
const PgServer& pg_private_server() {
  static const PgServer server = start_server(false);
  return server;
}

namespace {

// The databases this process made on a server it shares are dropped when it ends, so that a run's
// many tests do not fill the disk; a server the process started goes with all of its databases.
struct Made {
  pid_t owner = 0;
  std::vector<std::pair<const PgServer*, std::string>> databases;
};
Made made;

void drop_made_databases() {
  if (made.owner != getpid()) return;
  for (const auto& [server, name] : made.databases) {
    if (server->started_here) continue;
    try {
      // Connects to the database postgres, since one cannot drop the database one is connected to.
      // Force ends sessions that still have the database open.
      PgClient(conninfo_for(*server, "postgres")).exec("drop database if exists " + name + " with (force)");
    } catch (const std::exception&) {
      // The run's cleanup removes the whole cluster anyway.
    }
  }
}

}  // namespace

PgDatabase fresh_database() { return fresh_database(pg_server()); }

namespace {

PgDatabase new_database(const PgServer& server, const std::string& template_name) {
  static int serial = 0;
  // The first database made in a forked child starts a new list, so the child drops its own and
  // leaves the parent's.
  if (made.owner != getpid()) {
    made = Made{getpid(), {}};
    atexit(drop_made_databases);
  }
  PgDatabase db;
  char name[48];
  // The pid keeps processes that share a server apart and the serial keeps one process's databases
  // apart: the second made by process 4242 is t4242_2.
  snprintf(name, sizeof name, "t%ld_%d", static_cast<long>(getpid()), ++serial);
  db.name = name;
  PgClient(conninfo_for(server, "postgres")).exec("create database " + db.name + " template " + template_name);
  // Noted only after the create went through, so a failed one is not dropped later. The server is
  // kept by address and must live until the exit handler has run.
  made.databases.emplace_back(&server, db.name);
  std::string port = std::to_string(server.port);
  db.target = db.name + "@" + server.socket_dir + ":" + port;
  db.tcp_target = "tcp:postgresql://127.0.0.1:" + port + "/" + db.name;
  db.conninfo = conninfo_for(server, db.name);
  return db;
}

}  // namespace

PgDatabase fresh_database(const PgServer& server) { return new_database(server, "qm4270_template"); }

PgDatabase fresh_database_from(const std::string& schema_path) {
  // template0 holds nothing but PostgreSQL's own objects, so the schema file must bring all the
  // rest. It is sent as one string, so it must be plain SQL without psql's backslash commands.
  PgDatabase db = new_database(pg_server(), "template0");
  std::ifstream in(schema_path);
  if (!in) throw std::runtime_error("cannot read " + schema_path);
  std::ostringstream sql;
  sql << in.rdbuf();
  PgClient(db.conninfo).exec(sql.str());
  return db;
}

PgClient::PgClient(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // libpq hands back a connection object even on failure. Its message is copied before PQfinish
    // frees it, and PQfinish is called here because no destructor runs when a constructor throws.
    std::string why = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("cannot connect with '" + conninfo + "': " + why);
  }
  PQclear(PQexec(conn_, "set client_min_messages = warning"));
}

PgClient::~PgClient() { PQfinish(conn_); }

// Takes statements with or without rows and drops the rows. The message is copied before PQclear,
// which frees the result it belongs to.
void PgClient::exec(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  ExecStatusType s = PQresultStatus(r);
  std::string why = PQresultErrorMessage(r);
  PQclear(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + why);
}

// Throws for a statement that returns no row set, such as an update without returning. A null
// comes out as the text NULL, while an empty string stays empty.
std::vector<std::vector<std::string>> PgClient::rows(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::string why = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(sql + ": " + why);
  }
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
    out.push_back(std::move(row));
  }
  PQclear(r);
  return out;
}

// Anything but exactly one row of one column throws, so a query that matches nothing is not taken
// for an empty value.
std::string PgClient::value(const std::string& sql) {
  auto all = rows(sql);
  if (all.size() != 1 || all[0].size() != 1) {
    throw std::runtime_error(sql + ": expected one value, got " + std::to_string(all.size()) + " rows");
  }
  return all[0][0];
}

// Gives back fewer than count when the time runs out, and more when several arrive together. Input
// is read before the time is checked, so a timeout of 0 still collects what is already there.
std::vector<PgNotification> PgClient::wait_notifications(size_t count, int timeout_ms) {
  std::vector<PgNotification> got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (!PQconsumeInput(conn_)) throw std::runtime_error(PQerrorMessage(conn_));
    while (PGnotify* n = PQnotifies(conn_)) {
      got.push_back({n->relname, n->extra});
      PQfreemem(n);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (got.size() >= count || left.count() <= 0) return got;
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    // Sleeps until the socket has data or the rest of the time is over. Other traffic or a signal
    // may wake it early; the loop then works out the time left afresh.
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// Returns an empty string on success, else the command that failed, for the test's message. The
// action is a pg_ctl word such as stop or restart.
std::string pg_private_server_ctl(const std::string& action) {
  namespace fs = std::filesystem;
  std::string pg_ctl;
  for (const auto& version : fs::directory_iterator("/usr/lib/postgresql")) {
    std::string candidate = version.path().string() + "/bin/pg_ctl";
    if (fs::exists(candidate) && candidate > pg_ctl) pg_ctl = candidate;
  }
  if (pg_ctl.empty()) return "pg_ctl (not found under /usr/lib/postgresql)";
  // The first call starts the private server, so the action always has a data directory to work
  // on.
  const std::string dir = pg_private_server().socket_dir;
  // The server refuses to run as root; the fixture runs it as postgres then.
  const std::string as_owner = geteuid() == 0 ? "runuser -u postgres -- " : "";
  // -w returns only when the action is complete, so the test can go on at once, and -m fast cuts
  // off connected clients where a gentler stop would wait for them.
  const std::string command = "cd " + dir + " && " + as_owner + pg_ctl + " -D " + dir + "/data -l " + dir +
                              "/server.log -m fast -w " + action + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? "" : command;
}
