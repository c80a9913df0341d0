#pragma once
// The daemon's command line.

#include <optional>
#include <string>

#include "platform/command_line.h"

struct DaemonOptions {
  const char* target = nullptr;
  const char* user = nullptr;
  std::optional<std::string> password;  // a copy: the command line's own text is wiped
  const char* code = nullptr;
};

// --help or --version, looked for before the parsing below, which would echo their letters.
LongOption daemon_long_option(int argc, char** argv);
// The --help text on standard output.
void daemon_print_help(const char* program);
// Parses argv with getopt ("d:u:p:s:"), echoing every option character getopt returns to standard
// output. The password's text in argv is overwritten once copied, so the process list does not show it.
DaemonOptions daemon_parse_options(int argc, char** argv);
// Prints a "Supply ..." line on standard error for each required value (-d, -s) that is missing;
// true when none is.
bool daemon_options_complete(const DaemonOptions& options);
