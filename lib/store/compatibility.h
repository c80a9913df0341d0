#pragma once
// The checks both database programs make after connecting, in order: schema version, compatibility
// with this application, hardware type; then a line for each column that cannot take what is stored.

#include <cstdio>

#include "store/db_status.h"

// ok with station_id set to the station's id; incompatible after writing the check's stop message
// to stream, then a line on what to look at (the schema, the station code); sql_error after the
// sqlca report.
DbStatus db_check_compatibility(const char* code, FILE* stream, int& station_id);
