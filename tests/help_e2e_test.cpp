// --help of every program, run for real: every option of its getopt string, the password settings
// of the database programs, the files it writes and its exit statuses, in lines of 79 columns at
// most; nothing is opened. (The usage text of a usage error is checked in long_options_e2e_test.cpp.)

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim/test_image.h"

namespace {

struct Case {
  std::string program;
  std::string short_options;  // the program's getopt string
  std::vector<std::string> has;
  bool ends_by_signal;  // a stop ends it with the signal's own status, not 0
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProgramHelp, ListsEveryOptionThePasswordSettingsTheFilesWrittenAndTheExitStatuses) {
  const std::string dir = make_temp_dir("help");
  const std::string image = dir + "/station.bin";
  write_image(image, make_test_image({.kind = ImageKind::Partial, .records = 20}));
  const std::vector<std::string> passwords = {"\nPassword:\n", "  PGPASSWORD  ", "  ~/.pgpass   ", "0600",
                                              "  PGPASSFILE  "};
  const std::string lock = "\n  /run/lock/qm4270/qm4270.lock\n";
  // The programs that synchronise with the station's clock remember its timing.
  const std::string timing = "\n  ~/.local/state/qm4270/console-rhythm\n";
  const Case cases[] = {
      {"qm4270", "s:d:u:p:lcf:r::", {"\nFiles written:\n", "\n  FILE  ", timing, lock, "-s STATION", "-r[RECORD]"},
       true},
      {"qm4270dtest", "d:u:p:s:", {"\nFiles written:\n", timing, lock, "live_data", "SIGTERM"}, false},
      {"qm4270memdump", "", {"\nFiles written:\n", "\n  FILE  ", lock}, true},
      {"qm4270readdump", "", {"\nFiles written:\nNone"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string log = dir + "/" + c.program + ".log";
    ProgramRun run;
    run.argv = {program_path(c.program), "--help"};
    run.env = sim_env(image);
    run.env["QM4270_SIM_LOG"] = log;
    run.timeout_s = 30;
    ProgramResult r = run_program(run);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_LE(sim_log_exchanges(read_file(log)), 0) << "the station was opened";

    EXPECT_EQ(r.out.rfind("Usage: " + program_path(c.program) + " ", 0), 0u) << r.out;
    std::vector<std::string> has = c.has;
    has.insert(has.end(), {"\n      --help     display this help and exit\n",
                           "\n      --version  output version information and exit\n", "\nExit status:\n  0  ",
                           "\n  1  "});
    if (c.ends_by_signal) has.push_back("\n  128+n  stopped by signal n: 143 by SIGTERM, 130 by SIGINT, 129 by SIGHUP");
    EXPECT_EQ(contains(r.out, "128+n"), c.ends_by_signal) << r.out;
    const bool uses_database = contains(c.short_options, "p:");
    if (uses_database) has.insert(has.end(), passwords.begin(), passwords.end());
    for (const std::string& piece : has) EXPECT_TRUE(contains(r.out, piece)) << piece << "\n" << r.out;
    EXPECT_EQ(contains(r.out, "PGPASSWORD"), uses_database);
    const std::string last = "\nFull documentation: man " + c.program + "\n";
    EXPECT_EQ(r.out.compare(r.out.size() - std::min(r.out.size(), last.size()), last.size(), last), 0) << r.out;

    // Every option letter has its entry, "  -x" then a space or its optional argument, and no other does.
    std::set<char> expected, listed;
    for (char letter : c.short_options) {
      if (letter != ':') expected.insert(letter);
    }
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // The usage lines hold the program's path, as long as the build directory makes it.
      if (line.rfind("Usage: ", 0) != 0 && line.rfind("  or:  ", 0) != 0) {
        EXPECT_LE(line.size(), 79u) << line;
      }
      if (line.size() > 4 && line.rfind("  -", 0) == 0 && line[3] != '-' && (line[4] == ' ' || line[4] == '[')) {
        listed.insert(line[3]);
      }
    }
    EXPECT_EQ(listed, expected);
  }
}

}  // namespace
