#pragma once
// Where the programs keep what they remember between runs, one small file per memory in a
// directory of the running user's that nobody else may write; and the reading and writing of
// such a file, which trust only what that user alone could have written.

#include <string>
#include <string_view>

// The console's rhythm, one per machine and user.
constexpr char CONSOLE_MEMORY_FILE[] = "console-rhythm";
// Larger is not one of ours.
constexpr size_t STATE_FILE_MAX_BYTES = 4096;

struct StateLocation {
  std::string directory;  // "" when none can be found
  std::string reason;     // why, when none
};

// The first of $STATE_DIRECTORY's colon-separated paths (a service's, from systemd), else
// $XDG_STATE_HOME/qm4270, else $HOME/.local/state/qm4270 (the home directory from the user
// database when HOME is not set). Unset, empty and relative values are passed over.
StateLocation state_location();
// The same choice from the given values (nullptr: unset) and the home directory from the user
// database.
StateLocation state_location_from(const char* state_directory, const char* xdg_state_home, const char* home,
                                  const char* user_home);

// directory/name.
std::string state_path(const StateLocation& location, std::string_view name);

enum class StateReadStatus {
  found,    // text holds the content
  missing,  // no such file: nothing remembered yet
  refused,  // unreadable or not to be trusted: reason says why
};

struct StateRead {
  StateReadStatus status = StateReadStatus::missing;
  std::string text;
  std::string reason;  // a phrase such as "it is writable by others"
};

// The content of path, when it is a regular file (not a symbolic link) owned by the running user,
// writable by nobody else, and at most STATE_FILE_MAX_BYTES long.
StateRead state_file_read(const std::string& path);

struct StateWrite {
  bool ok = false;
  std::string reason;  // when not ok, e.g. "cannot create /x/y: Permission denied"
};

// Replaces location's file name with text, mode 0600, atomically (a temporary file beside it,
// synced, renamed over the name; a symbolic link at the name is replaced, not followed).
// Creates the missing directories, mode 0700. Refuses a directory owned by another user than the
// running one or root, or writable by group or others, and text longer than STATE_FILE_MAX_BYTES.
StateWrite state_file_write(const StateLocation& location, std::string_view name, std::string_view text);
