/*
 * Lays out a --help page on standard output and supplies the passages that several programs can
 * share. The page goes out in a fixed order of usages, description, option sections, the two
 * common options, notes and the man page line. Each section hands its entries to print_entries,
 * which picks one text column for the whole list and lets print_wrapped fill it. Widths are
 * counted in bytes, so the layout holds only for text with one byte to a column. The shared
 * passages point to string literals, which live as long as the program.
 */
#include "platform/command_line_help.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t WIDTH = 79;
// A longer term takes a line of its own, so that one long file name does not push a whole list right.
constexpr size_t TERM_COLUMN_LIMIT = 24;

// text broken into lines of at most WIDTH columns at spaces, each "\n" a break of its own: the first
// line after first (already printed, first_column wide), the others after indent spaces.
void print_wrapped(std::string_view text, size_t first_column, size_t indent) {
  size_t column = first_column;
  // True until a word stands on the current line. The first word then gets no space before it and
  // is never wrapped, so a word wider than the line overruns it instead of causing endless breaks.
  bool line_empty = true;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.front() == '\n') {
      printf("\n%*s", static_cast<int>(indent), "");
      column = indent;
      line_empty = true;
      rest.remove_prefix(1);
      continue;
    }
    // Runs of spaces collapse into one, so a text cannot align anything with spaces of its own.
    if (rest.front() == ' ') {
      rest.remove_prefix(1);
      continue;
    }
    // For the last word the search returns npos, which min cuts down to what is left.
    const size_t length = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view word = rest.substr(0, length);
    // The 1 is the space still to be printed: at column 74 a word of 4 ends at 79 and fits, while
    // one of 5 wraps.
    if (!line_empty && column + 1 + word.size() > WIDTH) {
      printf("\n%*s", static_cast<int>(indent), "");
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      printf(" ");
      ++column;
    }
    printf("%.*s", static_cast<int>(word.size()), word.data());
    column += word.size();
    line_empty = false;
    rest.remove_prefix(length);
  }
  printf("\n");
}

void print_entries(const std::vector<HelpEntry>& entries) {
  size_t term_width = 0;
  for (const HelpEntry& entry : entries) {
    const size_t length = strlen(entry.term);
    if (length <= TERM_COLUMN_LIMIT) term_width = std::max(term_width, length);
  }
  // Two spaces of margin, the term, then two of gap: for PGPASSWORD, ~/.pgpass and PGPASSFILE the
  // widest is 10, so their text starts after 14 columns.
  const size_t text_column = 2 + term_width + 2;
  for (const HelpEntry& entry : entries) {
    const size_t length = strlen(entry.term);
    // Only terms over the limit can be longer than term_width, as the others took part in the
    // maximum. The 28 characters of the lock file's path are such a case.
    if (length > term_width) {
      printf("  %s\n%*s", entry.term, static_cast<int>(text_column), "");
    } else {
      printf("  %-*s  ", static_cast<int>(term_width), entry.term);
    }
    print_wrapped(entry.text, text_column, text_column);
  }
}

void print_section(const HelpSection& section) {
  printf("\n");
  if (section.title) printf("%s\n", section.title);
  if (section.paragraph) print_wrapped(section.paragraph, 0, 0);
  print_entries(section.entries);
}

}  // namespace

void command_line_print_help(const char* program, const char* page, const HelpText& help) {
  // Both prefixes are six characters wide, so the program names line up. Usage lines are not
  // wrapped.
  for (size_t i = 0; i < help.usages.size(); ++i) printf("%s %s %s\n", i == 0 ? "Usage:" : "  or: ", program, help.usages[i]);
  print_wrapped(help.description, 0, 0);
  for (const HelpSection& section : help.options) print_section(section);
  // Without title or paragraph the section is a blank line and its entries. The leading spaces
  // count towards the term width, which is 13 here.
  print_section({nullptr, nullptr,
                 {{"    --help", "display this help and exit"}, {"    --version", "output version information and exit"}}});
  for (const HelpSection& section : help.notes) print_section(section);
  printf("\nFull documentation: man %s\n", page);
}

HelpSection command_line_password_help() {
  return {"Password:",
          "The password comes from -p, else from PGPASSWORD, else from ~/.pgpass; with none of them the "
          "PostgreSQL client library connects without one (peer authentication over the local socket).",
          {{"PGPASSWORD", "the password, best set in a file of mode 0600 (a service's EnvironmentFile)"},
           {"~/.pgpass", "HOST:PORT:DATABASE:USER:PASSWORD lines; ignored unless its mode is 0600 or stricter"},
           {"PGPASSFILE", "a password file to read instead of ~/.pgpass"}}};
}

HelpEntry command_line_lock_file_help() {
  return {"/run/lock/qm4270/qm4270.lock",
          "the station lock, holding the id of the process that uses the station, one for root and every "
          "user (in $QM4270_LOCK_DIR when that is set)"};
}

HelpEntry command_line_state_file_help() {
  return {"~/.local/state/qm4270/console-rhythm",
          "the console's remembered timing, written after each clock synchronisation; in $STATE_DIRECTORY "
          "or $XDG_STATE_HOME/qm4270 when set"};
}

HelpEntry command_line_stop_status_help() {
  // The shell's form of a death by signal, so a script tells a stop from a failure.
  return {"128+n", "stopped by signal n: 143 by SIGTERM, 130 by SIGINT, 129 by SIGHUP; one line on standard "
                   "error names the signal and what was left"};
}
