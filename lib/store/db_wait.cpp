#include "store/db_wait.h"

#include <ecpglib.h>
#include <libpq-fe.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/message_stream.h"
#include "platform/socket_wait.h"
#include "platform/stop_request.h"

namespace {

constexpr unsigned LONGEST_TIMEOUT_S = 86400;
constexpr size_t STATEMENT_HEAD = 48;

std::string current_step;
std::string abandoned_step;
WaitEnd abandoned_by = WaitEnd::answered;
bool stopped_ever = false;
bool connection_lost = false;
// Set once this process put the deadline in PGCONNECT_TIMEOUT; later connects find it there.
bool connect_timeout_ours = false;
bool connecting = false;

unsigned read_timeout() {
  const char* text = getenv("QM4270_DB_TIMEOUT");
  if (!text || !*text) return DB_DEFAULT_TIMEOUT_S;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno == 0 && *end == '\0' && text[0] >= '0' && text[0] <= '9' && value <= LONGEST_TIMEOUT_S) {
    return static_cast<unsigned>(value);
  }
  FILE* out = platform_messages();
  fprintf(out,
          "QM4270_DB_TIMEOUT=\"%s\" is not a whole number of seconds from 0 to %u; the default of %u s applies.\n",
          text, LONGEST_TIMEOUT_S, DB_DEFAULT_TIMEOUT_S);
  fflush(out);
  return DB_DEFAULT_TIMEOUT_S;
}

}  // namespace

unsigned db_timeout_seconds() {
  static const unsigned seconds = read_timeout();
  return seconds;
}

unsigned db_prepare_connect_timeout() {
  connection_lost = false;
  if (!getenv("PGCONNECT_TIMEOUT")) {
    setenv("PGCONNECT_TIMEOUT", std::to_string(db_timeout_seconds()).c_str(), 1);
    connect_timeout_ours = true;
  }
  return static_cast<unsigned>(strtoul(getenv("PGCONNECT_TIMEOUT"), nullptr, 10));
}

bool db_connect_timeout_from_pgconnect() { return !connect_timeout_ours; }
void db_wait_connect_begin() {
  connecting = true;
  platform_socket_connect_begin();
}

bool db_wait_connect_cut_by_stop() { return connecting && platform_stop_requested(); }

bool db_wait_connect_stopped(bool connected) {
  connecting = false;
  platform_socket_connect_end();
  if (connected || !platform_stop_requested()) return false;
  stopped_ever = true;
  connection_lost = true;
  return true;
}

void db_wait_begin(const std::string& step) {
  current_step = step;
  platform_socket_wait_begin(PQsocket(ECPGget_PGconn(nullptr)), db_timeout_seconds());
}

void db_wait_begin_statement(const char* statement) {
  std::string head = statement ? statement : "";
  if (head.size() > STATEMENT_HEAD) {
    const size_t space = head.rfind(' ', STATEMENT_HEAD);
    head = head.substr(0, space == std::string::npos ? STATEMENT_HEAD : space) + " ...";
  }
  db_wait_begin("the statement \"" + head + "\"");
}

bool db_wait_end(bool result) {
  const WaitEnd end = platform_socket_wait_end();
  if (end != WaitEnd::answered) {
    abandoned_step = current_step;
    abandoned_by = end;
    connection_lost = true;
    if (end == WaitEnd::stop) stopped_ever = true;
  }
  // A program that ends on a stop ends between two statements, its transaction uncommitted.
  platform_stop_point();
  return result;
}

std::string db_take_abandoned_wait(bool& stopped) {
  stopped = abandoned_by == WaitEnd::stop;
  if (abandoned_by == WaitEnd::answered) return "";
  const std::string step = abandoned_step;
  // Data sent before a commit may still reach a server that resumes: only the commit is in doubt.
  const char* outcome = step == "the commit"
                            ? "whether the server applied the commit is unknown; the next run sees what is stored"
                            : "nothing of the open transaction is stored";
  std::string line;
  if (stopped) {
    line = "Stop requested while waiting for the database (" + step + "): the connection is abandoned and " +
           outcome + ".\n";
  } else {
    line = "The database did not answer within " + std::to_string(db_timeout_seconds()) + " s, waiting for " + step +
           ": the connection is abandoned and " + outcome + ". QM4270_DB_TIMEOUT sets this deadline in seconds.\n";
  }
  abandoned_by = WaitEnd::answered;
  return line;
}

bool db_wait_abandoned_on_stop() { return stopped_ever; }

bool db_connection_abandoned() { return connection_lost; }
