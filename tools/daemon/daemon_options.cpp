/*
 * Turns the daemon's command line into a DaemonOptions and says which required values are missing.
 * Parsing refuses nothing: an option not given leaves its field unset, so daemon_options_complete
 * has to be asked before target and code are used. The target, user and code fields point into
 * argv, which must therefore outlive the options.
 */
#include "daemon_options.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/command_line.h"
#include "platform/command_line_help.h"

namespace {

// Written out again in the getopt call below, where the man page check reads it.
constexpr char SHORT_OPTIONS[] = "d:u:p:s:";

}  // namespace

LongOption daemon_long_option(int argc, char** argv) {
  // getopt goes on past an unknown letter here, and so does the search.
  return command_line_long_option(argc, argv, SHORT_OPTIONS, false);
}

void daemon_print_help(const char* program) {
  // Nothing in this function ties the text to the parser: an option added to daemon_parse_options
  // needs its own entry and a place in the usage line here.
  const HelpText help = {
      {"-d DATABASE -s STATION [-u USER] [-p PASSWORD]"},
      "Follows a Fine Offset QM4270-compatible weather station until it is stopped: writes its live record "
      "over the station's live_data row every 48 seconds, and stores each history record the station "
      "completes. Prints its banner, the option letters it was given and \"Go!\" on standard output, and "
      "a running account of what it does on standard error.",
      {{nullptr, nullptr,
        {{"-d DATABASE", "the database, as an embedded-SQL target: DBNAME, DBNAME@HOST[:PORT], "
                         "tcp:postgresql://HOST[:PORT]/DBNAME or "
                         "unix:postgresql://localhost[:PORT]/DBNAME[?host=DIR]; required"},
         {"-s STATION", "the station's code in table station, of the QM4270 hardware type and with its row "
                        "in live_data (create_station.sql adds both); required"},
         {"-u USER", "the database user; without it PGUSER, else the login name"},
         {"-p PASSWORD", "the database password; other users may see it in the process list until the "
                         "program wipes it: better PGPASSWORD or ~/.pgpass"}}}},
      {command_line_password_help(),
       {"Files written:", "Nothing but the database, the console's remembered timing and the station lock.",
        {command_line_state_file_help(), command_line_lock_file_help()}},
       {"Exit status:", nullptr,
        {{"0", "stopped by SIGTERM or SIGINT"},
         {"1", "a missing -d or -s, no station found, a failed connection or SQL error, a database or station "
               "code the checks refuse, a station without its live_data row, a station reset under the "
               "database, a failed clock synchronisation; each with a message on standard error"}}}},
  };
  command_line_print_help(program, "qm4270dtest", help);
}

DaemonOptions daemon_parse_options(int argc, char** argv) {
  DaemonOptions options;
  int option;
  // Breaks the build when SHORT_OPTIONS alone is changed. The letters in the getopt call are a
  // separate literal, so all three are changed together.
  static_assert(std::string_view(SHORT_OPTIONS) == "d:u:p:s:");
  while ((option = getopt(argc, argv, "d:u:p:s:")) != -1) {
    // With -d db -x -s HOME this prints d?s, since getopt returns a question mark for a letter it
    // does not know. An option given twice is echoed twice, and its last value stays.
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
      // An unknown letter or a missing argument ends up here; getopt has already printed its own
      // message, and the loop goes on to the next option.
      default:
        break;
    }
  }
  return options;
}

// Tests both values before returning, so a command line lacking both gets both messages in one
// run. Only a null pointer counts as missing: an empty argument passes.
bool daemon_options_complete(const DaemonOptions& options) {
  if (!options.target) fprintf(stderr, "Supply database and server name (-d option)\n");
  // Neither user nor password is asked for, as in qm4270: libpq takes PGUSER or the login name, and
  // the password from PGPASSWORD or ~/.pgpass, off the command line.
  if (!options.code) fprintf(stderr, "Supply station code (-s option)\n");
  return options.target && options.code;
}
