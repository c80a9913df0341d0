/*
 * Turns a list of keys and values into text and back, bound to one machine and one user. The text
 * is a header with kind and version, the owner's two lines, one line for each field, and a
 * checksum over all that precedes it. A StateRecord keeps its first error, so a caller can set or
 * get many fields and ask once at the end; state_text_format refuses a record with an error.
 * state_text_parse checks header, checksum, fields and owner in that order, and puts fields
 * through the same rules as the setters.
 */
#include "platform/state_record.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace {

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The format writes these lines itself, so a field with such a key could not be told from them
// when read.
bool reserved_key(std::string_view key) { return key == "machine" || key == "user" || key == "checksum"; }

bool valid_value(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  for (char c : value) {
    // Compared as unsigned: where char is signed, the bytes of a UTF-8 letter are negative and
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  }
  return true;
}

bool parse_int(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // "12x" stops at the x, so ptr is not end and the text is refused. A number too large for the
  // type shows in ec. Use value only after true.
  return ec == std::errc() && ptr == end;
}

bool parse_double(const std::string& text, double& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars also accepts "inf" and "nan", which isfinite turns away.
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

std::string first_line_of(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

StateOwner state_owner_here() {
  StateOwner owner;
  owner.machine = first_line_of("/etc/machine-id");
  if (!valid_value(owner.machine)) {
    char host[256] = "";
    // The last byte is held back and stays zero, so a host name that was cut is still terminated.
    if (gethostname(host, sizeof host - 1) == 0) owner.machine = host;
    if (!valid_value(owner.machine)) owner.machine = "unknown";
  }
  owner.user = static_cast<int64_t>(geteuid());
  return owner;
}

// The pointer leads into fields_, so use it before the record changes.
const std::string* StateRecord::find(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void StateRecord::fail(std::string reason) {
  if (error_.empty()) error_ = std::move(reason);
}

// A refused field is not stored and leaves earlier ones as they are; later fields are still taken,
// so only ok() tells whether the record is whole.
void StateRecord::put(std::string_view key, std::string value) {
  if (!valid_key(key) || reserved_key(key)) {
    fail("the key \"" + std::string(key) + "\" is not allowed");
  } else if (!valid_value(value)) {
    fail("the value of " + std::string(key) + " is not allowed");
  } else if (has(key)) {
    fail(std::string(key) + " appears twice");
  } else {
    fields_.emplace_back(key, std::move(value));
  }
}

void StateRecord::set_int(std::string_view key, int64_t value) { put(key, std::to_string(value)); }

void StateRecord::set_double(std::string_view key, double value) {
  if (!std::isfinite(value)) {
    fail("the value of " + std::string(key) + " is not a finite number");
    return;
  }
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  // to_chars gives the shortest text that reads back as the same double, whatever the locale.
  // Should it fail, put gets "" and refuses it as a value.
  put(key, ec == std::errc() ? std::string(text, end) : std::string());
}

void StateRecord::set_string(std::string_view key, std::string_view value) { put(key, std::string(value)); }

// False means either absent, with no error noted, or malformed, with one. get_int below tells the
// two apart with has().
bool StateRecord::get_int_if_present(std::string_view key, int64_t& value) {
  const std::string* text = find(key);
  if (text == nullptr) return false;
  if (parse_int(*text, value)) return true;
  fail(std::string(key) + " is not a whole number");
  return false;
}

bool StateRecord::get_double_if_present(std::string_view key, double& value) {
  const std::string* text = find(key);
  if (text == nullptr) return false;
  if (parse_double(*text, value)) return true;
  fail(std::string(key) + " is not a number");
  return false;
}

bool StateRecord::get_int(std::string_view key, int64_t& value) {
  if (get_int_if_present(key, value)) return true;
  if (!has(key)) fail(std::string(key) + " is missing");
  return false;
}

bool StateRecord::get_double(std::string_view key, double& value) {
  if (get_double_if_present(key, value)) return true;
  if (!has(key)) fail(std::string(key) + " is missing");
  return false;
}

bool StateRecord::get_string(std::string_view key, std::string& value) {
  const std::string* text = find(key);
  if (text == nullptr) {
    fail(std::string(key) + " is missing");
    return false;
  }
  value = *text;
  return true;
}

std::string state_checksum(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned, so that a byte above 0x7f is not sign-extended over the whole hash. The
  // multiplication wraps at 64 bits, which is defined for unsigned types.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen digits, padded with zeros, and the terminator.
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

namespace {

std::string header(const StateKind& kind) { return std::string(kind.name) + " " + std::to_string(kind.version); }

}  // namespace

StateText state_text_format(const StateKind& kind, const StateOwner& owner, const StateRecord& record) {
  StateText out;
  if (!record.ok()) {
    out.reason = record.error();
    return out;
  }
  if (!valid_value(owner.machine) || owner.user < 0) {
    out.reason = "the machine or user is unknown";
    return out;
  }
  std::string text = header(kind) + "\n";
  text += "machine " + owner.machine + "\n";
  text += "user " + std::to_string(owner.user) + "\n";
  for (const auto& [key, value] : record.fields()) text += key + " " + value + "\n";
  // The sum is taken before text grows, so it covers everything up to and including the line break
  // before this line.
  text += "checksum " + state_checksum(text) + "\n";
  out.ok = true;
  out.text = std::move(text);
  return out;
}

StateParse state_text_parse(std::string_view text, const StateKind& kind, const StateOwner& here) {
  StateParse out;
  // Clears the record along with setting the status, so no field of a damaged text reaches the
  // caller.
  auto damaged = [&out](std::string reason) {
    out.status = StateTextStatus::damaged;
    out.record = StateRecord();
    out.reason = std::move(reason);
    return out;
  };
  size_t first_end = text.find('\n');
  std::string_view first = text.substr(0, first_end);
  std::string_view name = first.substr(0, first.find(' '));
  if (name != kind.name) return damaged("it is not a " + std::string(kind.name) + " file");
  if (first != header(kind)) {
    // When the name stands alone there is no space to skip; min keeps substr from throwing and the
    // version is "".
    std::string_view version = first.substr(std::min(first.size(), name.size() + 1));
    bool digits = !version.empty() && version.size() < 10 &&
                  version.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return damaged("its first line is not \"" + header(kind) + "\"");
    return damaged("it is of version " + std::string(version) + " (this program reads " +
                   std::to_string(kind.version) + ")");
  }
  // The first line equals the header here, so text is not empty and back() may be called.
  if (text.back() != '\n') return damaged("it is cut short");
  // The checksum line is the last; everything before it is what it sums.
  size_t last_start = text.rfind('\n', text.size() - 2);
  // With a header and nothing else, rfind finds no earlier line break and the last line starts at
  // 0.
  last_start = last_start == std::string_view::npos ? 0 : last_start + 1;
  std::string_view last = text.substr(last_start, text.size() - 1 - last_start);
  if (last.substr(0, 9) != "checksum ") return damaged("it does not end with its checksum");
  if (last.substr(9) != state_checksum(text.substr(0, last_start))) return damaged("its checksum does not match");

  StateRecord record;
  std::string machine;
  std::string user;
  size_t pos = first_end + 1;
  int line_number = 1;
  while (pos < last_start) {
    ++line_number;
    // last_start follows a line break, so find succeeds for each line before it.
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return damaged("line " + std::to_string(line_number) + " is not a key and a value");
    std::string_view key = line.substr(0, space);
    std::string_view value = line.substr(space + 1);
    // Once a value has been taken, a second machine or user line falls through to set_string,
    // which refuses the reserved key.
    if (key == "machine" && machine.empty()) {
      machine = value;
    } else if (key == "user" && user.empty()) {
      user = value;
    } else {
      record.set_string(key, value);
      if (!record.ok()) return damaged("line " + std::to_string(line_number) + ": " + record.error());
    }
  }
  int64_t user_id = -1;
  if (machine.empty() || user.empty() || !parse_int(user, user_id)) return damaged("its owner is missing");
  // The machine comes first, since a user number means little on another one. A foreign text
  // returns with an empty record.
  if (machine != here.machine) {
    out.status = StateTextStatus::foreign;
    out.reason = "it was written on another machine";
    return out;
  }
  if (user_id != here.user) {
    out.status = StateTextStatus::foreign;
    out.reason = "it belongs to user " + user + ", not " + std::to_string(here.user);
    return out;
  }
  out.status = StateTextStatus::ok;
  out.record = std::move(record);
  return out;
}
