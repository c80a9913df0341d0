#include "store/db_connection.h"

#include <sqlca.h>

#include <cstdlib>
#include <cstring>

#include "store/store_sql.h"

FILE* db_message_stream = nullptr;

FILE* db_messages() { return db_message_stream ? db_message_stream : stderr; }

void db_connect(const char* target, const char* user, const char* password) {
  // The password stays out of every message.
  fprintf(db_messages(), "Connecting to database %s\n", target ? target : "");
  sql_connect(target, user, password);
  sql_set_autocommit_off();
}

void db_disconnect() { sql_disconnect_all(); }

void db_commit() { sql_commit(); }

void db_rollback() { sql_rollback(); }

void db_fatal_sql_error() {
  FILE* out = db_messages();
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
  // The open transaction is left to the server, which drops it with the connection.
  exit(1);
}

int db_get_schema_version() {
  if (sql_lacks_db_info()) return 1;
  return sql_db_version();
}

int db_check_version() { return sql_version_check(); }

int db_check_hardware_type(const char* code) { return sql_hardware_check(code); }

int db_get_station_id(const char* code) { return sql_station_id(code); }
