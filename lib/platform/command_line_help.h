#pragma once
// The --help text of every program, in the GNU form: usage lines, what the program does, its
// options (then --help and --version), and notes such as the password settings, the files it
// writes and its exit statuses; every line wrapped to 79 columns. The usage text a program prints
// for a usage error is its own and stays apart from this.

#include <vector>

// One item of a list: an option, a setting, a file or a status, and what it means.
struct HelpEntry {
  const char* term;
  const char* text;
};

struct HelpSection {
  const char* title;                  // its own line, before the rest; nullptr for none
  const char* paragraph = nullptr;    // before the entries
  std::vector<HelpEntry> entries = {};
};

struct HelpText {
  std::vector<const char*> usages;    // each follows the program name
  const char* description;            // paragraphs, separated by "\n"
  std::vector<HelpSection> options;   // --help and --version follow them
  std::vector<HelpSection> notes;
};

// The help on standard output for program (the name it was invoked by); it ends by naming the man
// page of page.
void command_line_print_help(const char* program, const char* page, const HelpText& help);

// What the database programs say about their password: -p, PGPASSWORD, ~/.pgpass and its mode.
HelpSection command_line_password_help();
// The station lock file, as written by every program that opens the station.
HelpEntry command_line_lock_file_help();
// The console's remembered timing, as written after each clock synchronisation.
HelpEntry command_line_state_file_help();
// The status of a program that ends by a stop signal (platform_end_on_stop_signals).
HelpEntry command_line_stop_status_help();
