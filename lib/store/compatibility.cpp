/*
 * Decides at start-up whether a program may work with the connected database and station.
 * db_check_compatibility runs its lookups one after another and returns at the first that fails or
 * refuses, so a later check can count on the earlier ones. A refusal writes its message to the
 * caller's stream and gives incompatible, while a failed statement gives sql_error.
 */
#include "store/compatibility.h"

#include "store/column_types.h"
#include "store/db_connection.h"
#include "store/store_sql.h"

#ifndef QM4270_DATA_DIR
#error "QM4270_DATA_DIR comes from the build: where db/*.sql is installed"
#endif

namespace {

// After the stop message: what is wrong with this database. A failed lookup here adds its report.
DbStatus explain_old_schema(FILE* stream, int version) {
  // db_get_schema_version gives 1 both for a missing db_info and for a stored 1, so the table is
  // looked up again to tell the two apart.
  int lacks = 0;
  if (!sql_lacks_db_info(&lacks)) return DbStatus::sql_error;
  if (lacks) {
    fprintf(stream,
            "This role sees no table db_info: the schema (" QM4270_DATA_DIR "/schema.sql) has not been applied "
            "to this database, or the role may not read it (the file's header lists the grants it needs).\n");
  } else {
    fprintf(stream,
            "Its db_info gives DB_VERSION %d; this program needs 2 or later, as " QM4270_DATA_DIR
            "/schema.sql creates it.\n",
            version);
  }
  return DbStatus::incompatible;
}

}  // namespace

DbStatus db_check_compatibility(const char* code, FILE* stream, int& station_id) {
  int schema = 0;
  if (DbStatus s = db_get_schema_version(schema); s != DbStatus::ok) return s;
  // 0 (no DB_VERSION row) and 1 both stop here; 2 is the first version let through.
  if (schema <= 1) {
    fprintf(stream, "Fatal Error: database needs upgrading\n");
    return explain_old_schema(stream, schema);
  }
  bool allowed = false;
  if (DbStatus s = db_check_version(allowed); s != DbStatus::ok) return s;
  if (!allowed) {
    fprintf(stream,
            "Fatal Error: This application is not compatible with the database. Please obtain a newer version.\n");
    return DbStatus::incompatible;
  }
  bool matches = false;
  if (DbStatus s = db_check_hardware_type(code, matches); s != DbStatus::ok) return s;
  if (!matches) {
    fprintf(stream, "Fatal error: incompatible station hardware type\n");
    // One lookup answers both "no such station" and "another type": the hint covers both.
    fprintf(stream,
            "The station code \"%s\" was looked up: it must name a row of table station with the QM4270 "
            "hardware type (station_type FOQM4270); " QM4270_DATA_DIR "/create_station.sql adds one.\n",
            code ? code : "");
    return DbStatus::incompatible;
  }
  // The hardware check has already refused an unknown code, whose id would come back as 0.
  if (DbStatus s = db_get_station_id(code, station_id); s != DbStatus::ok) return s;
  // station_id is already set here, even if this last lookup then fails.
  return db_report_column_types(stream);
}
