#include "daemon_options.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

DaemonOptions daemon_parse_options(int argc, char** argv) {
  DaemonOptions options;
  int option;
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
        options.password = optarg;
        memset(optarg, 0, strlen(optarg));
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
