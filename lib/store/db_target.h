#pragma once
// The connection target as libecpg reads it: "dbname[@host][:port]", or
// "tcp:postgresql://host[:port][/dbname][?options]" and "unix:postgresql://localhost[:port][/dbname][?options]"
// with options "keyword=value&...". Read again here so that libpq can be asked why a connect
// failed, and so that no message shows a password that the target carries.

#include <string>
#include <utility>
#include <vector>

// The libpq keywords and values libecpg passes for target, user and password (each of these two
// only when not empty), in its order: a keyword given twice counts as its last value.
std::vector<std::pair<std::string, std::string>> db_connect_parameters(const std::string& target, const char* user,
                                                                       const char* password);
// The target with every password in it (a password= option, in any case and also as passwd=,
// the password of user:password@) replaced by "***".
std::string db_target_masked(const std::string& target);
// text with the target, and every part of it libpq is given, masked where text quotes them: the
// password replaced where it stands in them, never wherever its letters appear (a password of
// "server" leaves "connection to server" alone). A quote cut short at the end of text is masked too.
std::string db_mask_target_passwords(std::string text, const std::string& target);
