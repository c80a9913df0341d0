#pragma once
// The embedded-SQL layer of the store (store_sql.pgc, run through ecpg at build time): one function
// per runtime call or statement, plain values in and out. Each call is followed by the error test:
// a negative sqlcode ends the process through db_fatal_sql_error.

#include "store/sample_values.h"

// Connects the default connection, PostgreSQL mode, autocommit off.
void sql_connect(const char* target, const char* user, const char* password);
void sql_set_autocommit_off();
void sql_disconnect_all();
void sql_commit();
void sql_rollback();

// 1 when schema public has no table db_info, else 0.
int sql_lacks_db_info();
// DB_VERSION of db_info; 0 when the row is missing.
int sql_db_version();
int sql_version_check();
int sql_hardware_check(const char* code);
int sql_station_id(const char* code);

// Both left at 0 when the station has no stored record.
void sql_latest_record(int station_id, long long* seconds, int* record_number);

// The new sample_id.
int sql_insert_sample_full(const SampleValues& v, int station_id);
int sql_insert_sample_short(const SampleValues& v, int station_id);
void sql_insert_qm4270_sample(const SampleValues& v, int sample_id);

void sql_update_live_full(const SampleValues& v, int station_id);
void sql_update_live_short(const SampleValues& v, int station_id);

void sql_notify_update_complete(const char* code);
