#include <cstdio>

#include "update_jobs.h"

// Stands in for the database job until the store is linked into this program.
int update_database(const char*, const char*, const char*, const char*, bool) {
  fprintf(stderr, "The database update is not available in this build of qm4270.\n");
  return 1;
}
