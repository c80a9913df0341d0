/*
 * Starts a program with its output going to files, then follows it by polling: the files are read
 * again on each look, and a non-blocking waitpid tells whether the process has ended. Whichever
 * call notices the end keeps the wait status for wait() to decode later. The reaped flag guards
 * signals and waits, because the pid of a reaped child may be given to another process.
 */
#include "background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace

BackgroundProgram::BackgroundProgram(const ProgramRun& run, const std::string& dir, const std::string& tag)
    : out_path_(dir + "/" + tag + ".out"), err_path_(dir + "/" + tag + ".err") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = spawn_program(run, &actions, &pid_);
  posix_spawn_file_actions_destroy(&actions);
  // Throwing here keeps the destructor from running, so no kill or wait is tried without a child.
  if (rc != 0) throw std::runtime_error("cannot start " + run.argv.at(0) + ": " + strerror(rc));
}

BackgroundProgram::~BackgroundProgram() {
  if (!reaped_) {
    // The negative pid addresses the process group, so processes the program started in it end
    // too.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string BackgroundProgram::out() const { return read_file(out_path_); }
std::string BackgroundProgram::err() const { return read_file(err_path_); }

bool BackgroundProgram::running() {
  if (reaped_) return false;
  // WNOHANG gives 0 while the child runs and its pid once it has ended; that call also reaps it.
  if (waitpid(pid_, &wait_status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

bool BackgroundProgram::wait_for_err(const std::string& text, int timeout_ms, int count) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Looked at once more after the end, for what it wrote last.
    const bool alive = running();
    if (count_of(err(), text) >= count) return true;
    if (!alive || Clock::now() >= deadline) return false;
    pause_briefly();
  }
}

void BackgroundProgram::signal(int number) {
  if (!reaped_) kill(pid_, number);
}

ProgramResult BackgroundProgram::wait(int timeout_ms) {
  ProgramResult result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running() && Clock::now() < deadline) pause_briefly();
  // Still unreaped here means the deadline passed, since the loop otherwise ends only through
  // running().
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &wait_status_, 0);
    reaped_ = true;
    result.timed_out = true;
  } else if (WIFEXITED(wait_status_)) {
    result.status = WEXITSTATUS(wait_status_);
  } else if (WIFSIGNALED(wait_status_)) {
    // The shell's convention: an end by SIGTERM, 15, gives 143.
    result.status = 128 + WTERMSIG(wait_status_);
  }
  result.out = out();
  result.err = err();
  return result;
}

long BackgroundProgram::status_kb(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole field name match. From "VmRSS:   1234 kB" stol skips the blanks,
    // stops before the unit and gives 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long BackgroundProgram::cpu_ticks() const {
  std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
  // The command name in brackets may hold spaces; the fields after it are plain numbers.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the bracket and the blank after it, so the first field read is number 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // utime and stime are fields 14 and 15 of the line, the 12th and 13th after the name.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Matches don't overlap: "aa" occurs once in "aaa". The part must not be empty, as the search
// advances by its length.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}
