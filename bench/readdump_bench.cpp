// CPU time and peak memory of qm4270readdump decoding a full, wrapped image. Prints figures
// (min and median over the runs); asserts nothing about time.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim/test_image.h"

extern char** environ;

namespace {

struct Figures {
  double wall_ms;
  double cpu_ms;
  double peak_mib;
};

double ms(const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; }

// One run with standard output on /dev/null, measured through wait4's resource usage.
bool run_once(const std::string& program, const std::string& image, Figures* figures) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(image.c_str()), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  figures->wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  figures->cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  figures->peak_mib = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
  return true;
}

void print(const char* what, std::vector<double> values, const char* unit, double target) {
  std::sort(values.begin(), values.end());
  double median = values[values.size() / 2];
  printf("  %-12s min %8.2f %s   median %8.2f %s", what, values.front(), unit, median, unit);
  if (target > 0) printf("   (target under %.0f %s)", target, unit);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 15;
  if (runs < 1) runs = 1;
  ImageSpec shape;
  shape.kind = ImageKind::Wrapped;
  shape.live_record = 2345;
  std::vector<uint8_t> image = make_test_image(shape);
  std::string path = make_temp_dir("readdump-bench") + "/wrapped.bin";
  write_file(path, std::string(image.begin(), image.end()));
  std::string program = program_path("qm4270readdump");

  std::vector<double> wall, cpu, peak;
  for (int i = 0; i < runs; ++i) {
    Figures f{};
    if (!run_once(program, path, &f)) {
      fprintf(stderr, "qm4270readdump failed on %s\n", path.c_str());
      return 1;
    }
    wall.push_back(f.wall_ms);
    cpu.push_back(f.cpu_ms);
    peak.push_back(f.peak_mib);
  }
  printf("qm4270readdump on a full wrapped image (4080 records), %d runs, output to /dev/null:\n", runs);
  print("wall time", wall, "ms", 0);
  print("CPU time", cpu, "ms", 50);
  print("peak memory", peak, "MiB", 16);
  return 0;
}
