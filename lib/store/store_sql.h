#pragma once
// The embedded-SQL layer of the store (store_sql.pgc, run through ecpg at build time): one function
// per runtime call or statement, plain values in and out. A statement that fails prints the sqlca
// report (db_report_sql_error) and its function returns false with its outputs untouched.

#include <string>

#include "store/sample_values.h"
#include "store/stored_record.h"

// Connects the default connection, PostgreSQL mode.
bool sql_connect(const char* target, const char* user, const char* password);
bool sql_set_autocommit_off();
bool sql_commit();
// Quiet: their failures are not reported.
void sql_disconnect_all();
void sql_rollback();

// 1 when schema public has no table db_info, else 0.
bool sql_lacks_db_info(int* lacks);
// DB_VERSION of db_info; 0 when the row is missing.
bool sql_db_version(int* version);
bool sql_version_check(int* allowed);
bool sql_hardware_check(const char* code, int* matches);
bool sql_station_id(const char* code, int* station_id);

// found false, and both left at 0, when the station has no stored record.
bool sql_latest_record(int station_id, long long* seconds, int* record_number, bool* found);

// The station's newest stored record by time stamp (the later insert winning a tie), or by_insertion
// the one stored last; found false when it has none.
bool sql_newest_stored(int station_id, bool by_insertion, StoredRecord* out, bool* found);
// "table column type;..." for every column of sample, qm4270_sample and live_data as the statements
// reach them, each type as format_type gives it ("numeric(5,1)").
bool sql_column_types(std::string* out);

// The new sample_id.
bool sql_insert_sample_full(const SampleValues& v, int station_id, int* sample_id);
bool sql_insert_sample_short(const SampleValues& v, int station_id, int* sample_id);
bool sql_insert_qm4270_sample(const SampleValues& v, int sample_id);

bool sql_update_live_full(const SampleValues& v, int station_id);
bool sql_update_live_short(const SampleValues& v, int station_id);
// The rows the last statement touched (an update that matched none: 0).
long sql_rows_processed();
// The station's live_data rows: 1, or 0 when it has none.
bool sql_live_data_rows(int station_id, int* rows);

bool sql_notify_update_complete(const char* code);
