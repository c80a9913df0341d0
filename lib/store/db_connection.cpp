#include "store/db_connection.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/message_stream.h"
#include "store/connect_reason.h"
#include "store/db_target.h"
#include "store/db_wait.h"
#include "store/sql_error_report.h"
#include "store/store_sql.h"

namespace {

DbStatus status(bool succeeded) { return succeeded ? DbStatus::ok : DbStatus::sql_error; }

}  // namespace

DbStatus db_connect(const char* target, const char* user, const char* password) {
  // No password reaches a message: the -p one is never printed, the target's are masked.
  const std::string shown = target ? target : "";
  fprintf(platform_messages(), "Connecting to database %s\n", db_target_masked(shown).c_str());
  db_report_mask_passwords_of(shown);
  const unsigned timeout_s = db_prepare_connect_timeout();
  const time_t started = time(nullptr);
  // A stop that came before is not followed by a connect that may wait a whole deadline.
  if (db_wait_connect_stopped(false)) return DbStatus::sql_error;
  db_wait_connect_begin();
  const bool connected = sql_connect(target, user, password);
  if (db_wait_connect_stopped(connected)) return DbStatus::sql_error;
  if (!connected) {
    const bool timed_out = timeout_s != 0 && time(nullptr) - started >= static_cast<time_t>(timeout_s);
    db_report_connect_reason(target, user, password, timed_out, timeout_s);
    return DbStatus::sql_error;
  }
  return status(sql_set_autocommit_off());
}

void db_disconnect() {
  // libecpg's disconnect would try to deallocate the prepared statements on a server we gave up
  // on, and drop them unfreed when that fails; the process ends without a word to that server.
  if (!db_connection_abandoned()) sql_disconnect_all();
}

DbStatus db_commit() { return status(sql_commit()); }

void db_rollback() { sql_rollback(); }

DbStatus db_get_schema_version(int& version) {
  int lacks = 0;
  if (!sql_lacks_db_info(&lacks)) return DbStatus::sql_error;
  if (lacks) {
    version = 1;
    return DbStatus::ok;
  }
  return status(sql_db_version(&version));
}

DbStatus db_check_version(bool& allowed) {
  int answer = 0;
  if (!sql_version_check(&answer)) return DbStatus::sql_error;
  allowed = answer != 0;
  return DbStatus::ok;
}

DbStatus db_check_hardware_type(const char* code, bool& matches) {
  int answer = 0;
  if (!sql_hardware_check(code, &answer)) return DbStatus::sql_error;
  matches = answer != 0;
  return DbStatus::ok;
}

DbStatus db_get_station_id(const char* code, int& station_id) { return status(sql_station_id(code, &station_id)); }
