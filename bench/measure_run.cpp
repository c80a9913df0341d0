/*
 * Spawns a program, waits for that one child and turns the kernel's accounting of it into wall,
 * CPU and peak-memory figures. A successful measure_run fills one RunFigures, RunSeries::add
 * spreads it over three parallel vectors, and RunSeries::print passes each vector to
 * print_figures. A series needs at least one run before it is printed, because the minimum and
 * median are read straight from the sorted values.
 */
#include "measure_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

extern char** environ;

namespace {

// A process's CPU seconds and its peak kilobytes are far below 2^53: exact in a double.
double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; }

}  // namespace

bool measure_run(const std::vector<std::string>& argv, RunFigures* figures) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  // posix_spawn finds the end of the argument list by this null pointer.
  words.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  // The usage is this child's alone, so earlier runs in a series add nothing to it.
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  auto end = std::chrono::steady_clock::now();
  // figures is written only past this check, so a failed run leaves the caller's values as they
  // were.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  figures->wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  figures->cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  figures->peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  return true;
}

void print_figures(const char* what, std::vector<double> values, const char* unit, double target) {
  std::sort(values.begin(), values.end());
  double median = values[values.size() / 2];
  printf("  %-12s min %8.2f %s   median %8.2f %s", what, values.front(), unit, median, unit);
  if (target > 0) printf("   (target under %.0f %s)", target, unit);
  printf("\n");
}

void RunSeries::add(const RunFigures& run) {
  wall_ms.push_back(run.wall_ms);
  cpu_ms.push_back(run.cpu_ms);
  peak_mib.push_back(run.peak_mib);
}

void RunSeries::print(double cpu_target_ms, double peak_target_mib) const {
  print_figures("wall time", wall_ms, "ms", 0);
  print_figures("CPU time", cpu_ms, "ms", cpu_target_ms);
  print_figures("peak memory", peak_mib, "MiB", peak_target_mib);
}
