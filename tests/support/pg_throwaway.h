#pragma once
// PostgreSQL servers for the tests, and a fresh database on one for each test.
// pg_server() is the server a test normally uses: under ctest, the one cluster of the whole run
// (started by the pg_cluster_start fixture, whose settings file QM4270_TEST_PG_SETTINGS names); a
// test binary run by hand starts one of its own through scripts/pg-throwaway.sh (its serve form).
// pg_private_server() is always the process's own, for a test that stops or restarts its server.
// A server the process started is removed when it ends, also when it crashes or is killed: the
// script's watcher then sees our pipe close. A process that inherits a server's settings in its
// environment (a death test re-running the binary) uses that server and leaves it alone.

#include <string>
#include <vector>

struct PgServer {
  std::string socket_dir;  // also the cluster's directory
  int port = 0;            // the socket's number, and the TCP port on 127.0.0.1
  std::string superuser;   // the calling user's name: libpq's default user works
  std::string tcp_user;    // a login role with a password, the only way in over TCP
  std::string tcp_password;
  bool started_here = false;  // by this process, which removes it at its end
};

struct PgDatabase {
  std::string name;
  std::string target;      // ecpg target over the Unix socket: name@/socket/dir:port
  std::string tcp_target;  // ecpg target over TCP: tcp:postgresql://127.0.0.1:port/name
  std::string conninfo;    // libpq, over the socket, as the superuser
};

// The shared server, found or started on the first call. Throws when it cannot be started.
const PgServer& pg_server();
// A server of this process's own, started on the first call. Throws when it cannot be started.
const PgServer& pg_private_server();
// Runs pg_ctl with action ("restart", "stop", "start") on pg_private_server(), which ends every connection
// to it. Returns "" when it worked, else the command that failed.
std::string pg_private_server_ctl(const std::string& action);
// A new database holding the schema (db/schema.sql) and nothing else, on pg_server() or on server.
PgDatabase fresh_database();
PgDatabase fresh_database(const PgServer& server);
// A new database on pg_server() holding what the SQL file at schema_path makes, and nothing else:
// a schema that is not ours.
PgDatabase fresh_database_from(const std::string& schema_path);

struct PgNotification {
  std::string channel;
  std::string payload;
};

// A libpq connection for a test to set up and look at a database. Every failure throws.
class PgClient {
 public:
  explicit PgClient(const std::string& conninfo);
  ~PgClient();
  PgClient(const PgClient&) = delete;
  PgClient& operator=(const PgClient&) = delete;

  // Runs one or more statements.
  void exec(const std::string& sql);
  // The rows of a query; a NULL reads as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // The single value of a query of one row and one column.
  std::string value(const std::string& sql);
  // Waits up to timeout_ms until count notifications have arrived (for channels this client LISTENs
  // to); returns those that arrived.
  std::vector<PgNotification> wait_notifications(size_t count, int timeout_ms);

 private:
  struct pg_conn* conn_;
};
