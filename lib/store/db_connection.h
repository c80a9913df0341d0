#pragma once
// The one PostgreSQL connection of a process (libecpg's default connection, autocommit off),
// its transactions, and the lookups both database programs make before they store anything.
// Every SQL error is fatal: the sqlca report goes to db_message_stream and the process exits
// with status 1, so no operation here returns an error code.

#include <cstdio>

// Where the store writes its own messages: standard error while no program has set it.
extern FILE* db_message_stream;
// The stream to write to now: db_message_stream, or standard error while it is unset.
FILE* db_messages();

// "Connecting to database <target>"; absent user or password (nullptr) leave them to libpq
// (PGPASSWORD, ~/.pgpass, peer authentication).
void db_connect(const char* target, const char* user, const char* password);
void db_disconnect();
void db_commit();
void db_rollback();
// The sqlca report, then exit status 1.
[[noreturn]] void db_fatal_sql_error();

// 1 when schema public has no table db_info, else its DB_VERSION (0 when that row is missing).
int db_get_schema_version();
// 1 when version_check('', 0, 2, 0) allows this application, 0 when not.
int db_check_version();
// 1 when the station with this code is of type "FOQM4270"; 0 for another type or no such station.
int db_check_hardware_type(const char* code);
// The station_id of the station with this code (0 when there is none).
int db_get_station_id(const char* code);

// The checks both programs make after connecting, in order: schema version, compatibility, hardware
// type. When one fails, its stop message goes to stream and the result is 0; otherwise *station_id is
// the station's id and the result is 1.
int db_check_compatibility(const char* code, FILE* stream, int* station_id);
