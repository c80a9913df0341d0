// qm4270readdump: decodes a saved station memory image as if it were the station and prints
// the configuration and every stored history record.

#include <cstdio>
#include <cstring>

#include "history/history_set.h"
#include "memory_image_source.h"
#include "model/fixed_block.h"
#include "platform/command_line.h"
#include "platform/exit_status.h"
#include "report/console_report.h"

namespace {

void print_help(const char* program) {
  printf("usage: %s filename\n", program);
  printf("Decodes a memory image of a Fine Offset QM4270-compatible weather station, as qm4270memdump\n");
  printf("writes it, and prints the station's configuration and every stored history record.\n");
  printf("A file named --help or --version is given as ./--help or ./--version.\n");
  printf("\n");
  printf("\t--help\t\tDisplay this help text and exit\n");
  printf("\t--version\tDisplay the program's name and version and exit\n");
}

int run(int argc, char** argv) {
  // The one argument is a file name, unless it is exactly one of these.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    print_help(argv[0]);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    command_line_print_version("qm4270readdump");
    return 0;
  }
  printf("QM4270 Memory Dump Reader v1.0\n");
  printf("\tFor Fine Offset QM4270-family weather stations\n");
  printf("\n");
  if (argc != 2) {
    printf("usage: %s filename\n", argc > 0 ? argv[0] : "qm4270readdump");
    return 1;
  }
  memory_image_open(argv[1]);

  printf("Loading Device Config...\n");
  DeviceConfig config = config_load();
  printf("Loading history data...\n");
  HistorySet history = history_load_all();

  report_config(config);
  report_history_set(history);

  history_free(history);
  memory_image_close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return platform_exit_status(run(argc, argv)); }
