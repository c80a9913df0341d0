#include "store/sql_error_report.h"

#include <sqlca.h>

#include <cstdio>
#include <cstring>

#include "platform/message_stream.h"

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
