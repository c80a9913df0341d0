#pragma once
// A libpq connection opened with the parameters a target names (db_connect_parameters): the store's
// connect hints ask libpq what libecpg was told, and the programs that follow the database use it directly.

#include <libpq-fe.h>

#include <string>
#include <utility>
#include <vector>

// Blocks until libpq has connected or failed; never null. The caller ends it with PQfinish.
PGconn* libpq_connect(const std::vector<std::pair<std::string, std::string>>& parameters);
