#include "run_program.h"

#include "child_output.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

std::vector<std::string> program_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  // A sanitized program refuses to start when another library is preloaded before its runtime.
  std::string& asan = all["ASAN_OPTIONS"];
  if (!asan.empty()) asan.push_back(':');
  asan.append("verify_asan_link_order=0");
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

int spawn_program(const ProgramRun& run, posix_spawn_file_actions_t* actions, pid_t* pid) {
  if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, run.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a time-out can stop whatever the program started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> env = program_environment(run.env);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = run.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(pid, args.at(0).c_str(), actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

ProgramResult run_program(const ProgramRun& run) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) || pipe(in_pipe)) throw std::runtime_error("pipe failed");
  if (run.stderr_on_terminal) {
    // The terminal side is the child's, the other end reads like a pipe's; raw, so no byte is changed.
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&err_pipe[0], &err_pipe[1], nullptr, &raw, &size) != 0) throw std::runtime_error("openpty failed");
  } else if (pipe(err_pipe)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  pid_t pid = 0;
  int rc = spawn_program(run, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + run.argv.at(0) + ": " + strerror(rc));
  }
  if (!run.stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], run.stdin_text.data(), run.stdin_text.size());
    (void)ignored;
  }
  close(in_pipe[1]);

  ProgramResult result;
  ChildOutcome outcome = collect_child(pid, -pid, out_pipe[0], err_pipe[0], run.timeout_s, &result.out, &result.err);
  result.status = outcome.status;
  result.timed_out = outcome.timed_out;
  return result;
}

bool make_system_lock_dir(const std::string& dir) {
  const group* station = getgrnam("plugdev");
  if (geteuid() != 0 || station == nullptr || chown(dir.c_str(), 0, station->gr_gid) != 0) return false;
  chmod(dir.c_str(), 03770);
  const std::string file = dir + "/qm4270.lock";
  close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660));
  return chown(file.c_str(), 0, station->gr_gid) == 0 && chmod(file.c_str(), 0660) == 0;
}

std::map<std::string, std::string> sim_env(const std::string& image_path) {
  // The programs of one test share a station lock, and no other test's: tests run side by side.
  // Root's and the station group's, as the system's lock directory and file are, for the tests that
  // run a program as another user.
  static const std::string lock_dir = [] {
    std::string dir = make_temp_dir("lock");
    make_system_lock_dir(dir);
    return dir;
  }();
  // Each run remembers the console's timing in a directory of its own, so no run believes another
  // test's station; a test that carries one station from run to run names one directory for all.
  // Open to the tests that run a program as another user: each finds no memory there, as a user new to the machine.
  static const std::string state_base = [] {
    std::string dir = make_temp_dir("state");
    chmod(dir.c_str(), 0711);
    return dir;
  }();
  static int state_dirs = 0;
  return {{"LD_PRELOAD", sim_library_path()},
          {"QM4270_SIM_IMAGE", image_path},
          {"QM4270_LOCK_DIR", lock_dir},
          {"XDG_STATE_HOME", state_base + "/" + std::to_string(++state_dirs)},
          {"STATE_DIRECTORY", ""},
          {"TZ", "UTC"},
          {"LC_ALL", "C"}};
}

std::map<std::string, std::string> sim_env_fast(const std::string& image_path, int speedup) {
  auto env = sim_env(image_path);
  const std::map<std::string, std::string> fast = {
      {"LD_PRELOAD", std::string(QM4270_FAKETIME_LIBRARY) + ":" + sim_library_path()},
      {"FAKETIME", "+0 x" + std::to_string(speedup)},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "0"},
      {"FAKETIME_NO_CACHE", "1"}};
  for (const auto& [name, value] : fast) env[name] = value;
  return env;
}

void kind_console(std::map<std::string, std::string>& env) {
  env["QM4270_SIM_POINTER_DELAY_S"] = "0";
  env["QM4270_SIM_EXCHANGE_MS"] = "0";
  env["QM4270_SIM_DRIFT_PPM"] = "0";
}

long wait_for_station_lock_holder(const std::map<std::string, std::string>& env, const std::string& in_command_line,
                                  int timeout_ms) {
  const std::string lock_file = env.at("QM4270_LOCK_DIR") + "/qm4270.lock";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    // The file may still name an earlier holder, long gone, until the program looked for takes the lock.
    long pid = std::atol(read_file(lock_file).c_str());
    if (pid > 0 && read_file("/proc/" + std::to_string(pid) + "/cmdline").find(in_command_line) != std::string::npos) {
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

std::string program_path(const std::string& name) { return std::string(QM4270_BINARY_DIR) + "/" + name; }
std::string sim_library_path() { return QM4270_SIM_LIBRARY; }
std::string sim_image_tool_path() { return QM4270_SIM_IMAGE_TOOL; }

namespace {
std::vector<std::string>& temp_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}
void remove_temp_dirs() {
  if (getenv("QM4270_KEEP_TEST_FILES")) return;
  for (const auto& d : temp_dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}
}  // namespace

std::string make_temp_dir(const std::string& tag) {
  std::string base = std::string(QM4270_TEST_TMP_DIR);
  std::filesystem::create_directories(base);
  std::string templ = base + "/" + tag + "-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  if (temp_dirs().empty()) atexit(remove_temp_dirs);
  temp_dirs().push_back(templ);
  return templ;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_image(const std::string& path, const std::vector<uint8_t>& image) {
  write_file(path, std::string(image.begin(), image.end()));
}

long sim_log_exchanges(const std::string& log) {
  std::istringstream lines(log);
  std::string word;
  long n = -1;
  while (lines >> word) {
    if (word == "exchanges") lines >> n;
  }
  return n;
}

std::vector<std::pair<int, int64_t>> sim_log_completions(const std::string& log) {
  std::vector<std::pair<int, int64_t>> found;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    int record = 0;
    long long ms = 0;
    if (words >> word && word == "completed" && words >> record >> ms) found.emplace_back(record, ms);
  }
  return found;
}
