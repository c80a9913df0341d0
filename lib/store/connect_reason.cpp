#include "store/connect_reason.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/message_stream.h"
#include "store/db_target.h"

namespace {

const char* PASSWORD_WAYS = "-p, PGPASSWORD or ~/.pgpass with mode 0600";

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The password file libpq reads, when it exists but is open to others, so that libpq ignores it.
std::string ignored_password_file() {
  std::string path;
  if (const char* file = getenv("PGPASSFILE")) {
    path = file;
  } else if (const char* home = getenv("HOME")) {
    path = std::string(home) + "/.pgpass";
  }
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return (st.st_mode & (S_IRWXG | S_IRWXO)) ? path : "";
}

std::string hint_for(const std::string& reason, const std::string& ignored_file, unsigned timeout_s) {
  if (has(reason, "database \"") && has(reason, "does not exist")) {
    return "create the database and apply the schema to it as its owner (share/qm4270/schema.sql)";
  }
  if (has(reason, "role \"") && has(reason, "does not exist")) return "give an existing user with -u, or create it";
  if (has(reason, "password authentication failed")) return std::string("wrong password: give it with ") + PASSWORD_WAYS;
  if (has(reason, "no password supplied")) {
    if (!ignored_file.empty()) {
      char mode[8];
      struct stat st {};
      stat(ignored_file.c_str(), &st);
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return "libpq ignores " + ignored_file + " because its mode is " + mode + ": chmod 0600 " + ignored_file;
    }
    return std::string("the server wants a password: give it with ") + PASSWORD_WAYS;
  }
  if (has(reason, "timeout expired")) {
    return "no answer within " + std::to_string(timeout_s) +
           " s: is the server running (not stopped), and are the host and port right? QM4270_DB_TIMEOUT sets the "
           "deadline";
  }
  if (has(reason, "Connection refused") || has(reason, "No such file or directory")) {
    return "is the server running, and are the host and port right?";
  }
  if (has(reason, "could not translate host name")) return "check the host name";
  if (has(reason, "no pg_hba.conf entry")) return "the server's pg_hba.conf does not let this user in from here";
  return "";
}

// libpq's message on one line: its continuation lines and each host's attempt joined.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      line += text[i];
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] == '\t') ++i;
    line += ' ';
  }
  return line;
}

// What libpq says for the parameters libecpg passed.
std::string ask_libpq(const char* target, const char* user, const char* password, const std::string& ignored_file) {
  std::vector<std::pair<std::string, std::string>> parameters = db_connect_parameters(target ? target : "", user, password);
  // libpq has warned about that file once already; the hint names it.
  if (!ignored_file.empty()) parameters.emplace_back("passfile", "/nonexistent/.pgpass");
  std::vector<const char*> keywords, values;
  for (const auto& [keyword, value] : parameters) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 0);
  std::string reason = PQstatus(conn) == CONNECTION_OK ? "the server accepts the same parameters now"
                                                       : one_line(PQerrorMessage(conn));
  PQfinish(conn);
  return reason;
}

}  // namespace

void db_report_connect_reason(const char* target, const char* user, const char* password, bool timed_out,
                              unsigned timeout_s) {
  const std::string ignored_file = ignored_password_file();
  const std::string reason = db_mask_target_passwords(
      timed_out ? "timeout expired" : ask_libpq(target, user, password, ignored_file), target ? target : "");
  const std::string hint = hint_for(reason, ignored_file, timeout_s);
  FILE* out = platform_messages();
  fprintf(out, "Reason: %s%s\n", reason.c_str(), hint.empty() ? "" : (" (hint: " + hint + ")").c_str());
  fflush(out);
}
