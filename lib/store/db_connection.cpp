#include "store/db_connection.h"

#include <sqlca.h>

#include <cstdio>
#include <cstring>

#include "platform/message_stream.h"
#include "store/store_sql.h"

namespace {

DbStatus status(bool succeeded) { return succeeded ? DbStatus::ok : DbStatus::sql_error; }

}  // namespace

DbStatus db_connect(const char* target, const char* user, const char* password) {
  // The password stays out of every message.
  fprintf(platform_messages(), "Connecting to database %s\n", target ? target : "");
  return status(sql_connect(target, user, password) && sql_set_autocommit_off());
}

void db_disconnect() { sql_disconnect_all(); }

DbStatus db_commit() { return status(sql_commit()); }

void db_rollback() { sql_rollback(); }

void db_report_sql_error() {
  FILE* out = platform_messages();
  const sqlca_t& ca = sqlca;
  fprintf(out, "==== sqlca ====\n");
  fprintf(out, "sqlcode: %ld\n", ca.sqlcode);
  fprintf(out, "sqlerrm.sqlerrml: %d\n", ca.sqlerrm.sqlerrml);
  fprintf(out, "sqlerrm.sqlerrmc: %.*s\n", static_cast<int>(strnlen(ca.sqlerrm.sqlerrmc, SQLERRMC_LEN)),
          ca.sqlerrm.sqlerrmc);
  fprintf(out, "sqlerrd: %ld %ld %ld %ld %ld %ld\n", ca.sqlerrd[0], ca.sqlerrd[1], ca.sqlerrd[2], ca.sqlerrd[3],
          ca.sqlerrd[4], ca.sqlerrd[5]);
  fprintf(out, "sqlwarn:");
  for (char flag : ca.sqlwarn) fprintf(out, " %d", static_cast<int>(static_cast<signed char>(flag)));
  fprintf(out, "\n");
  fprintf(out, "sqlstate: %.5s\n", ca.sqlstate);
  fprintf(out, "===============\n");
  fflush(out);
}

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
