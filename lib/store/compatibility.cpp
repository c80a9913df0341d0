#include "store/db_connection.h"

int db_check_compatibility(const char* code, FILE* stream, int* station_id) {
  if (db_get_schema_version() <= 1) {
    fprintf(stream, "Fatal Error: database needs upgrading");
    return 0;
  }
  if (db_check_version() == 0) {
    fprintf(stream,
            "Fatal Error: This application is not compatible with the database. Please obtain a newer version.");
    return 0;
  }
  if (db_check_hardware_type(code) == 0) {
    fprintf(stream, "Fatal error: incompatible station hardware type\n");
    return 0;
  }
  *station_id = db_get_station_id(code);
  return 1;
}
