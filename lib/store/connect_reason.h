#pragma once
// Why a connect failed, which libecpg does not tell: libpq is asked again with the parameters
// libecpg derived from the same target, user and password.

#include <string>

// What libpq looks a password up by in a password file.
struct PasswordLookup {
  std::string host;  // a socket directory (starting with '/') or a host name
  std::string port;
  std::string database;
  std::string user;
};
// Whether a line of password file text could give libpq the password for lookup: each of the first
// four fields equal or "*", with "\:" and "\\" for a colon and a backslash; a socket connection
// also matches "localhost". '#' starts a comment line.
bool db_password_file_has_line(const std::string& text, const PasswordLookup& lookup);

// "Reason: <libpq's message> (hint: <what to do>)" on the message stream. timed_out: the connect
// already took its whole timeout, so it is not tried again and the reason is the time-out.
void db_report_connect_reason(const char* target, const char* user, const char* password, bool timed_out,
                              unsigned timeout_s);
