// qm4270dtest, the daemon: runs until a fatal error, or until SIGTERM or SIGINT ends it between steps.

#include <cstdio>

#include "daemon.h"
#include "daemon_options.h"
#include "platform/command_line.h"
#include "platform/exit_status.h"
#include "platform/output_order.h"
#include "platform/stop_request.h"
#include "store/db_wait.h"

namespace {

int run(int argc, char** argv) {
  switch (daemon_long_option(argc, argv)) {
    case LongOption::help:
      daemon_print_help(argv[0]);
      return 0;
    case LongOption::version:
      command_line_print_version("qm4270dtest");
      return 0;
    case LongOption::none:
      break;
  }
  printf("QM4270 Daemon console test app\n");
  DaemonOptions options = daemon_parse_options(argc, argv);
  if (!daemon_options_complete(options)) return 1;
  printf("Go!\n");
  fflush(stdout);

  FILE* stream = stderr;
  fprintf(stream, "Launch...\n");
  platform_catch_stop_signals();
  int status = daemon_run(options.target, options.user,
                                options.password ? options.password->c_str() : nullptr, options.code, stream);
  daemon_shutdown();
  // A wait for the server given up on a stop request failed only because of the stop: its batch was
  // not committed, and every earlier one is whole.
  if (status != 0 && db_wait_abandoned_on_stop()) status = 0;
  if (status == 0) fprintf(stream, "Stopped on request; every stored batch is complete.\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform_order_output();
  return platform_exit_status(run(argc, argv));
}
