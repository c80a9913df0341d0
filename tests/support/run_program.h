#pragma once
// Runs a real program of the suite as a child process and collects what it did, for the
// end-to-end tests. Paths of the built programs and of the simulated station come from the build.

#include <spawn.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ProgramResult {
  int status = -1;       // exit status; 128 + signal when killed; -1 when it had to be stopped
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProgramRun {
  std::vector<std::string> argv;               // argv[0] is the program's path
  std::map<std::string, std::string> env;      // added to (or replacing) the test's environment
  std::string cwd;                              // empty: the test's working directory
  std::string stdin_text;
  int timeout_s = 120;
  // Standard error on a pseudo-terminal (raw, 80 columns) instead of a pipe: what a person at a
  // terminal sees. Standard output stays a pipe.
  bool stderr_on_terminal = false;
};

ProgramResult run_program(const ProgramRun& run);
// Starts run.argv in a process group of its own, in run.cwd, with run's environment and the file
// actions given; the posix_spawn result (0 when started).
int spawn_program(const ProgramRun& run, posix_spawn_file_actions_t* actions, pid_t* pid);
// The environment a program of the suite runs with: the test's own, with extra added or replaced,
// as NAME=value strings.
std::vector<std::string> program_environment(const std::map<std::string, std::string>& extra);

// Environment that puts the simulated station, answering from image_path, under a real program.
// Extra simulator settings (QM4270_SIM_FAULTS, QM4270_SIM_LOG, ...) can be added to the map.
// Makes dir the station lock directory as the package makes the system's: root's and the station group's,
// sticky, with root's lock file in it. False where that cannot be done (not root, no plugdev).
bool make_system_lock_dir(const std::string& dir);
std::map<std::string, std::string> sim_env(const std::string& image_path);
// The same, with libfaketime running the process's clocks and sleeps speedup times fast.
std::map<std::string, std::string> sim_env_fast(const std::string& image_path, int speedup);
// Makes the station of env the console of old, for a test timed in real seconds that needs it (and
// says why): the pointer moves at the log write, an exchange takes no time, no drift. Its weather
// stays a real day's, still now and then: nothing timed in real seconds learns the receive.
void kind_console(std::map<std::string, std::string>& env);
// The id of the running program that holds the station lock of env (a sim_env), once one whose
// command line contains in_command_line has taken it and recorded itself in the lock file; 0 when
// none has within timeout_ms.
long wait_for_station_lock_holder(const std::map<std::string, std::string>& env, const std::string& in_command_line,
                                  int timeout_ms);

// Built artefacts, from the build.
std::string program_path(const std::string& name);  // "qm4270", "qm4270memdump", ...
std::string sim_library_path();
std::string sim_image_tool_path();

// A fresh directory under the build tree, removed at process exit unless QM4270_KEEP_TEST_FILES is set.
std::string make_temp_dir(const std::string& tag);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
void write_image(const std::string& path, const std::vector<uint8_t>& image);

// What the simulated station wrote to its QM4270_SIM_LOG: the exchanges it answered, from the line it
// writes at exit (-1 when there is none: the program never looked for the station), and the true
// completion time of every record it completed, as {record number, unix ms}.
long sim_log_exchanges(const std::string& log);
std::vector<std::pair<int, int64_t>> sim_log_completions(const std::string& log);
