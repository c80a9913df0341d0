// --help and --version of every program, run for real: they print and exit 0 before anything is
// opened, and the short options and file names around them mean what they always meant.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim/test_image.h"

namespace {

const std::string VERSION = QM4270_PROJECT_VERSION;

std::string golden(const std::string& name) {
  return read_file(std::string(QM4270_GOLDEN_DIR) + "/update/" + name);
}

std::string update_usage() {
  std::string text = golden("usage.txt");
  const std::string placeholder = "@PROGRAM@";
  text.replace(text.find(placeholder), placeholder.size(), program_path("qm4270"));
  return text;
}

const std::string LONG_OPTIONS =
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n";

const std::string DUMPER_BANNER = "QM4270 Memory Dumper v1.0\n\tFor Fine Offset QM4270-family weather stations\n\n";
const std::string READER_BANNER =
    "QM4270 Memory Dump Reader v1.0\n\tFor Fine Offset QM4270-family weather stations\n\n";
const std::string DAEMON_BANNER = "QM4270 Daemon console test app\n";
const std::string DAEMON_SUPPLY = "Supply database and server name (-d option)\nSupply station code (-s option)\n";

struct Case {
  std::string program;
  std::vector<std::string> args;
  int status;
  bool out_exact;  // else out is what standard output starts with, and out_has must follow
  std::string out;
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;  // none: standard error stays empty
  bool touched;                      // the station answered reads
  std::string file = {};             // written in the run's directory: the image, or a CSV export
};

TEST(ProgramLongOptions, HelpAndVersionOfEveryProgramAndTheShortOptionsBesideThem) {
  const std::string dir = make_temp_dir("long-options");
  const std::string image = dir + "/station.bin";
  write_image(image, make_test_image({.kind = ImageKind::Partial, .records = 20}));
  const std::string update = program_path("qm4270");
  const std::string daemon = program_path("qm4270dtest");
  const std::string dumper = program_path("qm4270memdump");
  const std::string reader = program_path("qm4270readdump");
  // The help's first line; help_e2e_test.cpp reads the rest.
  const std::string update_help = "Usage: " + update + " -d DATABASE -s STATION [-u USER] [-p PASSWORD] [-l]\n";
  const std::string banner = golden("banner.txt");

  const Case cases[] = {
      // The update tool: usage text and the long options, nothing opened, wherever getopt meets them.
      {update, {"--help"}, 0, false, update_help, {LONG_OPTIONS}, {}, false},
      {update, {"--version"}, 0, true, "qm4270 " + VERSION + "\n", {}, {}, false},
      {update, {"-c", "--help"}, 0, false, update_help, {LONG_OPTIONS}, {}, false},
      {update, {"-d", "db", "-s", "HOME", "--version"}, 0, true, "qm4270 " + VERSION + "\n", {}, {}, false},
      {update, {"-r", "--version"}, 0, true, "qm4270 " + VERSION + "\n", {}, {}, false},
      // ... and nowhere else: an option's value, after "--", or after an error getopt met first.
      {update, {"-p", "--help"}, 1, true, banner, {}, {"Supply database and server name (-d option)\n"}, false},
      {update, {"-r--help"}, 1, true, banner, {}, {"Invalid record number \"--help\""}, false},
      {update, {"-f", "--version"}, 0, false, banner + "Weather Station current record is ", {}, {}, true, "--version"},
      {update, {"--", "--help"}, 1, true, banner + update_usage(), {}, {}, false},
      {update, {"-x", "--help"}, 1, true, update_usage(), {}, {"invalid option -- 'x'"}, false},
      {update, {"--helpx"}, 1, true, update_usage(), {}, {"invalid option -- '-'"}, false},
      {update, {"-h"}, 1, true, update_usage(), {}, {"invalid option -- 'h'"}, false},

      // The daemon: found before getopt echoes a letter, also past the letters it rejects.
      {daemon, {"--help"}, 0, false, "Usage: " + daemon + " -d DATABASE -s STATION [-u USER] [-p PASSWORD]\n",
       {"  -s STATION  ", LONG_OPTIONS}, {}, false},
      {daemon, {"--version"}, 0, true, "qm4270dtest (qm4270) " + VERSION + "\n", {}, {}, false},
      {daemon, {"-x", "--version"}, 0, true, "qm4270dtest (qm4270) " + VERSION + "\n", {}, {}, false},
      {daemon, {"-p", "--help"}, 1, true, DAEMON_BANNER + "p", {}, {DAEMON_SUPPLY}, false},
      {daemon, {"-h"}, 1, true, DAEMON_BANNER + "?", {}, {"invalid option -- 'h'", DAEMON_SUPPLY}, false},

      // The image tools: an option only as the one argument; anything else is a file name.
      {dumper, {"--help"}, 0, false, "Usage: " + dumper + " FILE\n", {"./--help", LONG_OPTIONS}, {}, false},
      {dumper, {"--version"}, 0, true, "qm4270memdump (qm4270) " + VERSION + "\n", {}, {}, false},
      {dumper, {"--help", "x"}, 1, true, DUMPER_BANNER + "usage: " + dumper + " filename\n", {}, {}, false},
      {dumper, {"./--help"}, 0, true, DUMPER_BANNER + "dumping to ./--help...\nDump Complete.\n", {}, {}, true,
       "--help"},
      {dumper, {"-h"}, 0, true, DUMPER_BANNER + "dumping to -h...\nDump Complete.\n", {}, {}, true, "-h"},
      {reader, {"--help"}, 0, false, "Usage: " + reader + " FILE\n", {"./--version", LONG_OPTIONS}, {}, false},
      {reader, {"--version"}, 0, true, "qm4270readdump (qm4270) " + VERSION + "\n", {}, {}, false},
      {reader, {"--version", "x"}, 1, true, READER_BANNER + "usage: " + reader + " filename\n", {}, {}, false},
      {reader, {"./--version"}, 0, false, READER_BANNER + "Loading Device Config...\n", {"History Record #19:-\n"}, {},
       false},
  };

  int index = 0;
  for (const Case& c : cases) {
    std::string label = "case " + std::to_string(index++) + ": " + std::filesystem::path(c.program).filename().string();
    for (const auto& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    const std::string run_dir = make_temp_dir("long-options-run");
    // A file literally named --version, for the reader: the station's image.
    std::filesystem::copy_file(image, run_dir + "/--version");
    const std::string log = run_dir + "/station.log";
    ProgramRun run;
    run.argv = {c.program};
    run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
    run.env = sim_env_fast(image, 30);
    run.env["QM4270_SIM_LOG"] = log;
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.cwd = run_dir;
    run.timeout_s = 60;
    ProgramResult result = run_program(run);

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status);
    if (c.out_exact) {
      EXPECT_EQ(result.out, c.out);
    } else {
      EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
      for (const auto& piece : c.out_has) EXPECT_NE(result.out.find(piece), std::string::npos) << piece;
    }
    if (c.err_has.empty() && !c.touched) {
      EXPECT_EQ(result.err, "");
    } else {
      for (const auto& piece : c.err_has) EXPECT_NE(result.err.find(piece), std::string::npos) << piece;
    }
    const long exchanges = sim_log_exchanges(read_file(log));
    if (c.touched) {
      EXPECT_GT(exchanges, 0);
    } else {
      EXPECT_LE(exchanges, 0);
    }
    if (!c.file.empty()) {
      const std::string written = read_file(run_dir + "/" + c.file);
      if (c.program == dumper) {
        EXPECT_TRUE(written == read_file(image)) << c.file << " is not the station's memory";
      } else {
        EXPECT_EQ(written.rfind(golden("csv_header.txt"), 0), 0u) << c.file << " is not the CSV export";
      }
    }
  }
}

}  // namespace
