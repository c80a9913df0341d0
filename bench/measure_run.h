#pragma once
// Runs a program once with its standard output and error on /dev/null and measures it through wait4's
// resource usage: what the benchmarks print about a whole process.

#include <string>
#include <vector>

struct RunFigures {
  double wall_ms;
  double cpu_ms;
  double peak_mib;  // the process's peak resident set
};

// argv[0] is the program's path; the environment is the benchmark's own. False when the program
// could not be started or did not end with status 0.
bool measure_run(const std::vector<std::string>& argv, RunFigures* figures);

// "  <what>  min ... median ...", with the target when there is one (target > 0).
void print_figures(const char* what, std::vector<double> values, const char* unit, double target);

// The figures of several runs of one program, printed as wall time, CPU time and peak memory.
struct RunSeries {
  std::vector<double> wall_ms, cpu_ms, peak_mib;
  void add(const RunFigures& run);
  // Targets of 0 print none.
  void print(double cpu_target_ms, double peak_target_mib) const;
};
