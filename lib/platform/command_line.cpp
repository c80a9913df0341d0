/*
 * Finds --help and --version among a program's arguments, prints the version, and prepares single
 * words: a secret taken out of argv, or a word quoted for a shell. The search follows getopt's own
 * reading of each word, so that an option's value is not taken for a request. It leaves argv in
 * its order and unchanged, so getopt can still parse it afterwards.
 */
#include "platform/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef QM4270_VERSION
#error "QM4270_VERSION comes from the build: the project's version"
#endif

namespace {

constexpr const char* PACKAGE = "qm4270";

// The letters of one word "-abc" as getopt takes them, past unknown ones as getopt goes on past
// them. True when every letter is known; sets takes_next when the last letter wants the next word.
bool short_options_word(const char* word, const char* short_options, bool* takes_next) {
  bool known = true;
  for (const char* letter = word + 1; *letter; ++letter) {
    // A colon in short_options marks an argument and is no option letter, but strchr would find
    // it.
    const char* found = *letter == ':' ? nullptr : strchr(short_options, *letter);
    if (found == nullptr) {
      known = false;
      continue;
    }
    if (found[1] != ':') continue;
    // An argument: the rest of the word, or for a required one the next word.
    if (letter[1] == '\0' && found[2] != ':') *takes_next = true;
    // The rest of the word is a value and not letters to check: with "p:", "-pzz" is known and
    // takes no next word.
    break;
  }
  return known;
}

}  // namespace

LongOption command_line_long_option(int argc, char* const argv[], const char* short_options,
                                    bool stop_at_error) {
  const bool in_order = getenv("POSIXLY_CORRECT") != nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (strcmp(word, "--") == 0) return LongOption::none;
    if (strcmp(word, "--help") == 0) return LongOption::help;
    if (strcmp(word, "--version") == 0) return LongOption::version;
    if (word[0] != '-' || word[1] == '\0') {
      if (in_order) return LongOption::none;
      continue;
    }
    bool takes_next = false;
    // Any other long option lands here too, and its second dash is looked up as a letter;
    // "--other" is thus unknown unless short_options holds a dash.
    if (!short_options_word(word, short_options, &takes_next) && stop_at_error) return LongOption::none;
    if (takes_next) {
      if (i + 1 == argc && stop_at_error) return LongOption::none;
      // Skips the value, so "-p --help" finds nothing. After a last word this moves i past argc,
      // which ends the loop.
      ++i;
    }
  }
  return LongOption::none;
}

void command_line_print_version(const char* program) {
  if (strcmp(program, PACKAGE) == 0) {
    printf("%s %s\n", program, QM4270_VERSION);
  } else {
    printf("%s (%s) %s\n", program, PACKAGE, QM4270_VERSION);
  }
}

bool command_line_file_tool_option(int argc, char* const argv[], const char* program, const HelpText& help) {
  // With more than one argument nothing is looked at, even if one of them is --help.
  if (argc != 2) return false;
  if (strcmp(argv[1], "--help") == 0) {
    command_line_print_help(argv[0], program, help);
    return true;
  }
  if (strcmp(argv[1], "--version") == 0) {
    command_line_print_version(program);
    return true;
  }
  return false;
}

std::string command_line_take_secret(char* word) {
  std::string secret = word;
  // The copy has to come first, as it also gives the number of bytes to clear.
  memset(word, 0, secret.size());
  return secret;
}

std::string command_line_shell_word(const char* word) {
  const char* const plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_";
  // An empty word must be quoted, or the shell would see no word at all.
  if (*word != '\0' && strspn(word, plain) == strlen(word)) return word;
  std::string quoted = "'";
  for (const char* c = word; *c; ++c) {
    if (*c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += *c;
    }
  }
  return quoted + "'";
}
