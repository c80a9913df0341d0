#include "store/compatibility.h"

#include "store/db_connection.h"

DbStatus db_check_compatibility(const char* code, FILE* stream, int& station_id) {
  int schema = 0;
  if (DbStatus s = db_get_schema_version(schema); s != DbStatus::ok) return s;
  if (schema <= 1) {
    fprintf(stream, "Fatal Error: database needs upgrading\n");
    return DbStatus::incompatible;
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
    return DbStatus::incompatible;
  }
  return db_get_station_id(code, station_id);
}
