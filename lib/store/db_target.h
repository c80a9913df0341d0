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
// The target with every password in it (a password= option, the password of user:password@)
// replaced by "***".
std::string db_target_masked(const std::string& target);
// text with every password that target carries replaced by "***".
std::string db_mask_target_passwords(std::string text, const std::string& target);
