#pragma once
// What a program remembers between runs, as a small text: a first line naming the kind of memory
// and its version, `key value` lines (the machine and the user it belongs to among them), and last
// a checksum of everything before it, so that a truncated, hand-edited or copied memory is
// recognised and set aside instead of believed.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct StateKind {
  const char* name;
  int version;
};

// The console's rhythm; a new version whenever a field changes meaning.
constexpr StateKind CONSOLE_MEMORY{"qm4270-console-rhythm", 1};

// Whose memory it is: one per machine and user.
struct StateOwner {
  std::string machine;  // the content of /etc/machine-id, else the host name
  int64_t user = -1;    // the effective user id
};

// This machine and the running user.
StateOwner state_owner_here();

// Named fields, each key once. Keys are lower-case letters, digits and '_'; string values are
// non-empty and hold no spaces or control characters. "machine", "user" and "checksum" belong
// to the format.
class StateRecord {
 public:
  // A key or value that breaks the rules makes the record unwritable (error() says why).
  void set_int(std::string_view key, int64_t value);
  void set_double(std::string_view key, double value);  // finite; read back exactly
  void set_string(std::string_view key, std::string_view value);

  // A required field: false, and the record damaged, when it is missing or not of the type.
  bool get_int(std::string_view key, int64_t& value);
  bool get_double(std::string_view key, double& value);
  bool get_string(std::string_view key, std::string& value);
  // An optional field: false when absent; a value not of the type damages the record.
  bool get_int_if_present(std::string_view key, int64_t& value);
  bool get_double_if_present(std::string_view key, double& value);

  // No rule broken and no field found wanting; else the first reason.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  const std::string* find(std::string_view key) const;
  void put(std::string_view key, std::string value);
  void fail(std::string reason);

  std::vector<std::pair<std::string, std::string>> fields_;
  std::string error_;
};

struct StateText {
  bool ok = false;
  std::string text;    // when ok
  std::string reason;  // when not
};

// The text of record as a memory of kind belonging to owner.
StateText state_text_format(const StateKind& kind, const StateOwner& owner, const StateRecord& record);

enum class StateTextStatus {
  ok,
  damaged,  // not this kind or version, truncated, edited, malformed
  foreign,  // intact, but another machine's or user's
};

struct StateParse {
  StateTextStatus status = StateTextStatus::damaged;
  StateRecord record;  // the fields other than the format's own, when ok
  std::string reason;  // a phrase, e.g. "its checksum does not match", when not ok
};

// Reads text as a memory of kind that must belong to here. Unknown keys are kept in the record
// and ignored by whoever does not ask for them.
StateParse state_text_parse(std::string_view text, const StateKind& kind, const StateOwner& here);

// 64-bit FNV-1a of text: the checksum line's value, as 16 lower-case hex digits.
std::string state_checksum(std::string_view text);
