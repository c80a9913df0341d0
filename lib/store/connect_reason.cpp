/*
 * Works out why a connect failed by trying it again through libpq, and prints one reason with a
 * hint where there is one. db_report_connect_reason first looks for a password file that libpq
 * would ignore, then either takes the time-out as the reason or lets ask_libpq connect once more.
 * PasswordFile carries what is learnt on the way: ask_libpq reads ignored and fills without_line
 * and lookup, and hint_for turns them into advice. Passwords in the target are masked before the
 * reason is matched or printed.
 */
#include "store/connect_reason.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/message_stream.h"
#include "store/db_target.h"
#include "store/libpq_connect.h"
#include "store/db_wait.h"

namespace {

const char* PASSWORD_WAYS = "-p, PGPASSWORD or ~/.pgpass with mode 0600";

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The password file libpq reads, when it exists but is open to others, so that libpq ignores it.
std::string ignored_password_file() {
  // PGPASSFILE wins over HOME, and with neither set the path stays empty and no file is reported.
  std::string path;
  if (const char* file = getenv("PGPASSFILE")) {
    path = file;
  } else if (const char* home = getenv("HOME")) {
    path = std::string(home) + "/.pgpass";
  }
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // One permission bit for group or others is enough: 0640 and 0644 are reported, 0600 and 0400
  // are not.
  return (st.st_mode & (S_IRWXG | S_IRWXO)) ? path : "";
}

// The password file that was read, and whether it lacks a line for the connection.
struct PasswordFile {
  std::string ignored;       // open to others, so libpq ignored it
  std::string without_line;  // read, with no line for lookup
  // Filled together with without_line and meaningful only when that is not empty.
  PasswordLookup lookup;
};

// A value as a password file line writes it.
std::string password_file_field(const std::string& value) {
  // A colon would end the field and a backslash would escape what follows, so both get a
  // backslash: we:ather is written we\:ather, which db_password_file_has_line reads back as
  // we:ather.
  std::string field;
  for (char c : value) {
    if (c == ':' || c == '\\') field += '\\';
    field += c;
  }
  return field;
}

// Matches pieces of libpq's English messages from top to bottom, and the first match gives the
// hint. A message that matches none, such as one in another language, gets "" and is printed
// without a hint.
std::string hint_for(const std::string& reason, const PasswordFile& file, unsigned timeout_s) {
  // Both pieces are needed, because a missing role is also reported with "does not exist".
  if (has(reason, "database \"") && has(reason, "does not exist")) {
    return "create the database and apply the schema to it as its owner (share/qm4270/schema.sql)";
  }
  if (has(reason, "role \"") && has(reason, "does not exist")) return "give an existing user with -u, or create it";
  if (has(reason, "password authentication failed")) return std::string("wrong password: give it with ") + PASSWORD_WAYS;
  if (has(reason, "no password supplied")) {
    // Comes before without_line: when a file is ignored, ask_libpq does not look for a line in it.
    if (!file.ignored.empty()) {
      char mode[8];
      struct stat st {};
      stat(file.ignored.c_str(), &st);
      // The mask drops the file type bits, so a regular file's 0100644 is shown as 0644. Four
      // octal digits and the end mark fit in the buffer.
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return "libpq ignores " + file.ignored + " because its mode is " + mode + ": chmod 0600 " + file.ignored;
    }
    if (!file.without_line.empty()) {
      // The host as libpq used it, a socket directory too, matches itself in every case.
      const PasswordLookup& l = file.lookup;
      // The sentence shows the plain values, the line to add shows them escaped, so that it can be
      // copied into the file as it stands.
      return file.without_line + " has no line for host " + l.host + ", port " + l.port + ", database " + l.database +
             " and user " + l.user + ": add " + password_file_field(l.host) + ":" + password_file_field(l.port) + ":" +
             password_file_field(l.database) + ":" + password_file_field(l.user) +
             ":PASSWORD to it, or give the password with -p or PGPASSWORD";
    }
    return std::string("the server wants a password: give it with ") + PASSWORD_WAYS;
  }
  // Reached both by the text that db_report_connect_reason sets itself and by libpq's own message
  // when the second try runs out of time.
  if (has(reason, "timeout expired")) {
    return "no answer within " + std::to_string(timeout_s) +
           " s: is the server running (not stopped), and are the host and port right? " +
           (db_connect_timeout_from_pgconnect() ? "PGCONNECT_TIMEOUT set this limit"
                                                : "QM4270_DB_TIMEOUT sets the deadline");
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
  // The trailing line ends are gone by now, so the result has no space at its end. A line end and
  // the tabs after it become one space: "a\n\tb\n" gives "a b".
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

// The value of keyword among a connection's options, "" when it has none.
std::string conninfo_value(PGconn* conn, const char* keyword) {
  std::string value;
  // libpq allocates this array and ends it with an entry whose keyword is null. The value is
  // copied into a string before the array is freed.
  PQconninfoOption* options = PQconninfo(conn);
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (strcmp(o->keyword, keyword) == 0 && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

// A file that cannot be opened reads as empty text, so the caller checks access first.
std::string read_text(const std::string& path) {
  std::string text;
  if (FILE* in = fopen(path.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    fclose(in);
  }
  return text;
}

// What libpq says for the parameters libecpg passed; file learns which password file it read.
std::string ask_libpq(const char* target, const char* user, const char* password, PasswordFile& file) {
  std::vector<std::pair<std::string, std::string>> parameters = db_connect_parameters(target ? target : "", user, password);
  // libpq has warned about that file once already; the hint names it.
  if (!file.ignored.empty()) parameters.emplace_back("passfile", "/nonexistent/.pgpass");
  // The connection owns the strings that PQerrorMessage, PQhost and the like return, so they are
  // copied before PQfinish, which is called whether or not the connect succeeded.
  PGconn* conn = libpq_connect(parameters);
  const bool ok = PQstatus(conn) == CONNECTION_OK;
  // The fault may have passed between the two tries; then the reason says so rather than showing
  // an empty message.
  std::string reason = ok ? "the server accepts the same parameters now" : one_line(PQerrorMessage(conn));
  if (!ok && file.ignored.empty() && has(reason, "no password supplied")) {
    // A std::string must not be built from a null pointer, so a null answer becomes "".
    const PasswordLookup lookup = {PQhost(conn) ? PQhost(conn) : "", PQport(conn) ? PQport(conn) : "",
                                   PQdb(conn) ? PQdb(conn) : "", PQuser(conn) ? PQuser(conn) : ""};
    const std::string path = conninfo_value(conn, "passfile");
    struct stat st {};
    // Only a regular file that can be read is searched. Without these checks an unreadable file
    // would read as empty and be blamed for lacking a line.
    if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0 &&
        !db_password_file_has_line(read_text(path), lookup)) {
      file.without_line = path;
      file.lookup = lookup;
    }
  }
  PQfinish(conn);
  return reason;
}

}  // namespace

// Goes through the text line by line, splits off the four lookup fields and stops at the first
// line that matches them.
bool db_password_file_has_line(const std::string& text, const PasswordLookup& lookup) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack its line end; at then lands past the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The first four fields, unescaped; the rest of the line is the password.
    std::vector<std::string> fields(1);
    // Splitting stops once the fourth colon has opened a fifth field, so colons inside the
    // password do no harm. A line with fewer colons never gets that field and is skipped below.
    for (size_t i = 0; i < line.size() && fields.size() <= 4; ++i) {
      // The escaped character is taken as it is, so \: does not split the field. A backslash at
      // the very end of the line has nothing to escape and is kept.
      if (line[i] == '\\' && i + 1 < line.size()) {
        fields.back() += line[++i];
      } else if (line[i] == ':') {
        fields.emplace_back();
      } else {
        fields.back() += line[i];
      }
    }
    if (fields.size() < 5) continue;
    auto matches = [](const std::string& field, const std::string& value) { return field == "*" || field == value; };
    // An empty host stands for the default socket, so it counts as a socket just as a directory
    // path does.
    const bool socket = lookup.host.empty() || lookup.host[0] == '/';
    const bool host = matches(fields[0], lookup.host) || (socket && fields[0] == "localhost");
    if (host && matches(fields[1], lookup.port) && matches(fields[2], lookup.database) &&
        matches(fields[3], lookup.user)) {
      return true;
    }
  }
  return false;
}

void db_report_connect_reason(const char* target, const char* user, const char* password, bool timed_out,
                              unsigned timeout_s) {
  PasswordFile file;
  // Must come before ask_libpq, which uses it to steer libpq away from that file.
  file.ignored = ignored_password_file();
  const std::string reason = db_mask_target_passwords(
      timed_out ? "timeout expired" : ask_libpq(target, user, password, file), target ? target : "");
  const std::string hint = hint_for(reason, file, timeout_s);
  FILE* out = platform_messages();
  // The joined hint is a temporary that lives until fprintf returns, so its c_str() may be passed
  // directly.
  fprintf(out, "Reason: %s%s\n", reason.c_str(), hint.empty() ? "" : (" (hint: " + hint + ")").c_str());
  fflush(out);
}
