#pragma once
// The two long options every program of the suite takes, --help and --version, found without
// touching the short options: the programs' getopt strings and what they do stay as they are.

#include <string>

#include "platform/command_line_help.h"

enum class LongOption { none, help, version };

// Whether argv asks for --help or --version before anything getopt would parse differently.
// Words are classified as getopt with short_options classifies them: an option's argument (attached,
// or the next word for a required one) is a value even when it reads "--help", "--" ends the
// options, and a word that is not an option is skipped (or ends the options under POSIXLY_CORRECT).
// Only the exact words count. With stop_at_error, a word getopt would reject (an unknown letter,
// another long option, a missing argument) ends the search, so a program that stops at the first
// error still does; without it the search goes on past it, as getopt does.
LongOption command_line_long_option(int argc, char* const argv[], const char* short_options,
                                    bool stop_at_error);

// Standard output, for --version: "<program> <version>", or "<program> (qm4270) <version>" for the
// programs beside the update tool.
void command_line_print_version(const char* program);

// For the image tools, whose one argument is a file name unless it is exactly --help or --version:
// prints the help or the version and returns true; false when the run goes on.
bool command_line_file_tool_option(int argc, char* const argv[], const char* program, const HelpText& help);

// The text of a secret given on the command line (a password), after which the word in argv is
// overwritten with zeros, so the process list no longer shows it.
std::string command_line_take_secret(char* word);

// word as one word for a POSIX shell, for a command line a message suggests: as it is when it holds
// only characters no shell reads specially, else in single quotes.
std::string command_line_shell_word(const char* word);
