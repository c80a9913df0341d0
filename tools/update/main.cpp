// qm4270, the update tool: one job per run, chosen by the command line.

#include <cstdio>

#include "platform/command_line.h"
#include "platform/exit_status.h"
#include "platform/output_order.h"
#include "platform/stop_request.h"
#include "update_jobs.h"
#include "update_options.h"

namespace {

int run(int argc, char** argv) {
  UpdateOptions options = update_parse_options(argc, argv);
  if (options.long_option == LongOption::help) {
    update_print_help(argv[0]);
    return 0;
  }
  if (options.long_option == LongOption::version) {
    command_line_print_version("qm4270");
    return 0;
  }
  if (options.parse_error) {
    update_print_usage(argv[0]);
    return 1;
  }

  // From here a stop signal ends the run between two steps, saying what was left.
  platform_end_on_stop_signals();
  printf("QM4270 Update Tool v2.0\n");
  printf("\tFor Fine Offset QM4270-family weather stations\n");
  printf("\n");

  if (options.conflict || options.job == UpdateJob::none) {
    update_print_usage(argv[0]);
    return 1;
  }

  switch (options.job) {
    case UpdateJob::config:
      return update_show_config();
    case UpdateJob::csv:
      return update_write_csv(options.csv_path);
    case UpdateJob::records: {
      int record_number = -1;
      // Checked before the station is opened: a number that names no slot is a mistake, not a query.
      if (!update_record_number(options.record_text, &record_number)) {
        fprintf(stderr, "Invalid record number \"%s\": give a whole number from 0 to 4079, or none for all records.\n",
                options.record_text);
        return 1;
      }
      return update_show_records(record_number);
    }
    case UpdateJob::database:
      return update_database(options.target, options.user, options.password ? options.password->c_str() : nullptr,
                             options.code, options.force_all);
    case UpdateJob::none:
      break;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform_order_output();
  const int status = run(argc, argv);
  // A stop that came after the last look at it still ends the run as a stop, saying what was done.
  platform_stop_point();
  return platform_exit_status(status);
}
