#pragma once
// The update tool's command line: which job it asks for and the settings of that job.

#include <optional>
#include <string>

#include "platform/command_line.h"

enum class UpdateJob { none, config, csv, records, database };

struct UpdateOptions {
  UpdateJob job = UpdateJob::none;
  bool conflict = false;  // options of a second job were given
  bool parse_error = false;  // getopt has already written its diagnostic
  LongOption long_option = LongOption::none;  // --help or --version: nothing else was parsed
  const char* target = nullptr;
  const char* user = nullptr;
  std::optional<std::string> password;  // a copy: the command line's own text is wiped
  const char* code = nullptr;
  bool force_all = false;
  const char* csv_path = nullptr;
  const char* record_text = nullptr;  // the -r number as given, attached or the next word; nullptr means all records
};

// Parses argv with getopt; on a parsing error it stops at once with parse_error set. --help and
// --version are looked for first, where getopt would meet them before any error.
// The password's text in argv is overwritten once copied, so the process list does not show it.
UpdateOptions update_parse_options(int argc, char** argv);
// The record number the -r text names: -1 (all) when there is none, else the whole number it holds.
// False when the text is not a whole number or names no slot (0 to 4079).
bool update_record_number(const char* text, int* record_number);
