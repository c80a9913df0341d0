#include "daemon_options.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/command_line.h"

namespace {

// Written out again in the getopt call below, where the man page check reads it.
constexpr char SHORT_OPTIONS[] = "d:u:p:s:";

}  // namespace

LongOption daemon_long_option(int argc, char** argv) {
  // getopt goes on past an unknown letter here, and so does the search.
  return command_line_long_option(argc, argv, SHORT_OPTIONS, false);
}

void daemon_print_help(const char* program) {
  printf("Usage: %s -d database -u user -s station [-p password]\n", program);
  printf("Follows a Fine Offset QM4270-compatible weather station until it is stopped: writes its live\n");
  printf("record to the database every 48 seconds and stores each history record it completes.\n");
  printf("\n");
  printf("\t-d database\tThe database to connect to\n");
  printf("\t-u user\t\tThe user account on the database server\n");
  printf("\t-p password\tThe database account password (better in PGPASSWORD or ~/.pgpass)\n");
  printf("\t-s station\tThe station's code in table station\n");
  printf("\n");
  printf("\t--help\t\tDisplay this help text and exit\n");
  printf("\t--version\tDisplay the program's name and version and exit\n");
}

DaemonOptions daemon_parse_options(int argc, char** argv) {
  DaemonOptions options;
  int option;
  static_assert(std::string_view(SHORT_OPTIONS) == "d:u:p:s:");
  while ((option = getopt(argc, argv, "d:u:p:s:")) != -1) {
    printf("%c", option);
    switch (option) {
      case 'd':
        options.target = optarg;
        break;
      case 'u':
        options.user = optarg;
        break;
      case 'p':
        options.password = command_line_take_secret(optarg);
        break;
      case 's':
        options.code = optarg;
        break;
      default:
        break;
    }
  }
  return options;
}

bool daemon_options_complete(const DaemonOptions& options) {
  if (!options.target) fprintf(stderr, "Supply database and server name (-d option)\n");
  if (!options.user) fprintf(stderr, "Supply username (-u option)\n");
  // No password is asked for: libpq finds it in PGPASSWORD or ~/.pgpass, off the command line.
  if (!options.code) fprintf(stderr, "Supply station code (-s option)\n");
  return options.target && options.user && options.code;
}
