#include "update_options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "model/history_record.h"
#include "platform/command_line.h"

namespace {

// Written out again in the getopt call below, where the man page check reads it.
constexpr char SHORT_OPTIONS[] = "s:d:u:p:lcf:r::";

UpdateJob job_of(int option) {
  switch (option) {
    case 'c':
      return UpdateJob::config;
    case 'f':
      return UpdateJob::csv;
    case 'r':
      return UpdateJob::records;
    default:
      return UpdateJob::database;
  }
}

}  // namespace

UpdateOptions update_parse_options(int argc, char** argv) {
  UpdateOptions options;
  options.long_option = command_line_long_option(argc, argv, SHORT_OPTIONS, true);
  if (options.long_option != LongOption::none) return options;
  int option;
  static_assert(std::string_view(SHORT_OPTIONS) == "s:d:u:p:lcf:r::");
  while ((option = getopt(argc, argv, "s:d:u:p:lcf:r::")) != -1) {
    if (option == '?' || option == ':') {
      options.parse_error = true;
      return options;
    }
    // Wiped whatever becomes of the value, so it does not stay in the process list.
    const std::string password = option == 'p' ? command_line_take_secret(optarg) : std::string();
    UpdateJob job = job_of(option);
    if (options.job != UpdateJob::none && options.job != job) {
      // The second job's value is dropped: the run stops at the usage text anyway.
      options.conflict = true;
      continue;
    }
    options.job = job;
    switch (option) {
      case 'd':
        options.target = optarg;
        break;
      case 'u':
        options.user = optarg;
        break;
      case 'p':
        options.password = password;
        break;
      case 's':
        options.code = optarg;
        break;
      case 'l':
        options.force_all = true;
        break;
      case 'f':
        options.csv_path = optarg;
        break;
      case 'r':
        // getopt takes an optional argument only attached; a number after a space would be left
        // behind unread, so the next word is taken unless it is another option.
        if (!optarg && optind < argc && argv[optind][0] != '-') optarg = argv[optind++];
        // A bare -r after -r5 still means record 5.
        if (optarg) options.record_text = optarg;
        break;
      default:
        break;
    }
  }
  return options;
}

bool update_record_number(const char* text, int* record_number) {
  if (text == nullptr) {
    *record_number = -1;
    return true;
  }
  // strtol alone would accept " 12" and "12x"; only an optional sign and digits are a number here.
  const char* digits = (*text == '-' || *text == '+') ? text + 1 : text;
  if (*digits == '\0') return false;
  for (const char* c = digits; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  errno = 0;
  long value = strtol(text, nullptr, 10);
  if (errno == ERANGE || value < 0 || value >= HISTORY_RECORD_COUNT) return false;
  *record_number = static_cast<int>(value);
  return true;
}
