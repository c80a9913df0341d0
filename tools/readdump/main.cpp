// qm4270readdump: decodes a saved station memory image as if it were the station and prints
// the configuration and every stored history record.

#include <cstdio>
#include <cstring>

#include "history/history_set.h"
#include "history/station_reads.h"
#include "memory_image_source.h"
#include "platform/command_line.h"
#include "platform/command_line_help.h"
#include "platform/exit_status.h"
#include "platform/output_order.h"
#include "report/console_report.h"

namespace {

const HelpText HELP = {
    {"FILE"},
    "Decodes a memory image of a Fine Offset QM4270-compatible weather station, as qm4270memdump writes "
    "it, and prints the station's configuration and every stored history record on standard output.\n\n"
    "A file named --help or --version is given as ./--help or ./--version.",
    {},
    {{"Files written:", "None: the program only reads FILE."},
     {"Exit status:", nullptr,
      {{"0", "the image is decoded and printed"},
       {"1", "no file name or more than one, a FILE that cannot be opened or read, or standard output that "
             "cannot be written; each with a message"}}}},
};

int run(int argc, char** argv) {
  // The one argument is a file name, unless it is exactly --help or --version.
  if (command_line_file_tool_option(argc, argv, "qm4270readdump", HELP)) return 0;
  printf("QM4270 Memory Dump Reader v1.0\n");
  printf("\tFor Fine Offset QM4270-family weather stations\n");
  printf("\n");
  if (argc != 2) {
    printf("usage: %s filename\n", argc > 0 ? argv[0] : "qm4270readdump");
    return 1;
  }
  if (!memory_image_open(argv[1])) return 1;

  printf("Loading Device Config...\n");
  DeviceConfig config = config_load();
  printf("Loading history data...\n");
  HistorySet history = history_load_all();

  report_config(config);
  report_history_set(history);

  memory_image_close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform_order_output();
  return platform_exit_status(run(argc, argv));
}
