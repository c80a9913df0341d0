#pragma once
// The one PostgreSQL connection of a process (libecpg's default connection, autocommit off),
// its transactions, and the lookups both database programs make before they store anything.
// A statement that fails prints the sqlca report on the message stream and gives
// DbStatus::sql_error; the caller rolls back. Outputs come last, by reference, and are set only
// when the status is ok.

#include "store/db_status.h"

// "Connecting to database <target>"; absent user or password (nullptr) leave them to libpq
// (PGPASSWORD, ~/.pgpass, peer authentication).
DbStatus db_connect(const char* target, const char* user, const char* password);
DbStatus db_commit();
// Both quiet, and harmless without a connection: after a failure there is nothing left to report,
// and a connection that is gone has dropped its transaction already.
void db_disconnect();
void db_rollback();

// 1 when schema public has no table db_info, else its DB_VERSION (0 when that row is missing).
DbStatus db_get_schema_version(int& version);
// Whether version_check('', 0, 2, 0) allows this application.
DbStatus db_check_version(bool& allowed);
// Whether the station with this code is of type "FOQM4270"; false for another type or no such station.
DbStatus db_check_hardware_type(const char* code, bool& matches);
// The station_id of the station with this code (0 when there is none).
DbStatus db_get_station_id(const char* code, int& station_id);
