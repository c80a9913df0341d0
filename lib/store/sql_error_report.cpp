/*
 * Prints the global sqlca after a failed embedded-SQL statement. The connect hands over its target
 * first, so that its passwords can be masked in the message. A connect cut by a stop prints
 * nothing.
 */
#include "store/sql_error_report.h"

#include <sqlca.h>

#include <cstdio>
#include <cstring>

#include "platform/message_stream.h"
#include "store/db_target.h"
#include "store/db_wait.h"

namespace {

std::string masked_target;

}  // namespace

void db_report_mask_passwords_of(const std::string& target) { masked_target = target; }

void db_report_sql_error() {
  if (db_wait_connect_cut_by_stop()) return;
  FILE* out = platform_messages();
  bool stopped = false;
  // Taken before the report because it also sets stopped, which decides whether the sqlca is
  // printed at all.
  const std::string abandoned = db_take_abandoned_wait(stopped);
  if (stopped) {
    fputs(abandoned.c_str(), out);
    fflush(out);
    return;
  }
  const sqlca_t& ca = sqlca;
  const std::string raw(ca.sqlerrm.sqlerrmc, strnlen(ca.sqlerrm.sqlerrmc, SQLERRMC_LEN));
  const std::string message = db_mask_target_passwords(raw, masked_target);
  // Masking can change the length, so the count is then that of the printed text.
  const int length = message == raw ? ca.sqlerrm.sqlerrml : static_cast<int>(message.size());
  fprintf(out, "==== sqlca ====\n");
  fprintf(out, "sqlcode: %ld\n", ca.sqlcode);
  fprintf(out, "sqlerrm.sqlerrml: %d\n", length);
  fprintf(out, "sqlerrm.sqlerrmc: %s\n", message.c_str());
  fprintf(out, "sqlerrd: %ld %ld %ld %ld %ld %ld\n", ca.sqlerrd[0], ca.sqlerrd[1], ca.sqlerrd[2], ca.sqlerrd[3],
          ca.sqlerrd[4], ca.sqlerrd[5]);
  fprintf(out, "sqlwarn:");
  // Going through signed char prints the same number whether plain char is signed or not.
  for (char flag : ca.sqlwarn) fprintf(out, " %d", static_cast<int>(static_cast<signed char>(flag)));
  fprintf(out, "\n");
  fprintf(out, "sqlstate: %.5s\n", ca.sqlstate);
  fprintf(out, "===============\n");
  fputs(abandoned.c_str(), out);
  fflush(out);
}
