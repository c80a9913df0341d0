// The progress line of the long station reads, as a person at a terminal sees it: the real programs
// with standard error on a pseudo-terminal, and the same runs with it on a pipe, where nothing changes.
// The simulated station takes a millisecond per report, under a clock run 30 times fast, so a dump
// lasts seconds for the program and a fraction of one for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

constexpr int SPEEDUP = 30;
constexpr int REDRAW_MS = 200;
// In a command line: a fresh database with station HOME, one for each run.
const std::string DATABASE = "@database@";

// What a terminal received on standard error, taken apart: each "\r<text>\033[K" is a drawing of the
// line, an empty one a clearing; everything else is what the program printed as it always did.
struct TerminalText {
  std::vector<std::string> drawings;
  int clearings = 0;
  bool cleared_last = false;  // the last of all these is a clearing
  std::string rest;
};

TerminalText take_apart(const std::string& err) {
  TerminalText t;
  size_t at = 0;
  while (at < err.size()) {
    const size_t start = err.find('\r', at);
    const size_t end = start == std::string::npos ? start : err.find("\033[K", start);
    if (end == std::string::npos) {
      t.rest += err.substr(at);
      break;
    }
    t.rest += err.substr(at, start - at);
    std::string text = err.substr(start + 1, end - start - 1);
    if (text.empty()) {
      ++t.clearings;
      t.cleared_last = true;
    } else {
      t.drawings.push_back(text);
      t.cleared_last = false;
    }
    at = end + 3;
  }
  return t;
}

struct Case {
  const char* what;
  std::string program;
  std::vector<std::string> args;
  std::string job;   // the line's first words
  std::string unit;
  long total;        // 0: not known in advance
  bool as_on_pipe;   // its output is the same from run to run, so the two runs compare byte for byte
  std::string out_on_pipe = {};  // when set, standard output on a pipe, as it was before the line
};

TEST(ProgressLine, ShownOnATerminalOnlyAndTheOutputOtherwiseUnchanged) {
  const std::string dir = make_temp_dir("progress");
  const std::string image = dir + "/station.bin";
  // Slots 0 to 498 completed, 499 live.
  write_image(image, make_test_image({.kind = ImageKind::Partial, .records = 500, .seed = 4}));

  const Case cases[] = {
      {"dump", program_path("qm4270memdump"), {"station.bin"}, "Reading memory", "blocks", 2048, true,
       "QM4270 Memory Dumper v1.0\n\tFor Fine Offset QM4270-family weather stations\n\n"
       "dumping to station.bin...\nDump Complete.\n"},
      {"all records", program_path("qm4270"), {"-r"}, "Downloading", "records", 499, true},
      // Their time stamps follow the clock: compared by their shape only.
      {"CSV export", program_path("qm4270"), {"-f", "history.csv"}, "Downloading", "records", 0, false},
      {"update job", program_path("qm4270"), {"-d", DATABASE, "-s", "HOME"}, "Downloading", "records", 0, false},
  };
  const std::regex drawing("(.+): ([0-9]+) of ([0-9]+) ([a-z]+) \\(([0-9]+)%\\), ([0-9]+) ([a-z]+)/s, "
                           "([0-9]+:[0-5][0-9]|--:--) left");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult on[2];  // [0] standard error on a pipe, [1] on a terminal
    double real_seconds = 0;
    for (int terminal = 0; terminal < 2; ++terminal) {
      ProgramRun run;
      run.argv = {c.program};
      for (const std::string& arg : c.args) {
        if (arg != DATABASE) {
          run.argv.push_back(arg);
          continue;
        }
        const PgDatabase db = fresh_database();
        PgClient(db.conninfo).exec(store_test_station_sql(1, "HOME"));
        run.argv.push_back(db.target);
      }
      run.env = sim_env_fast(image, SPEEDUP);
      run.env["QM4270_SIM_LATENCY_MS"] = "1";
      run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
      run.cwd = make_temp_dir("progress-run");
      run.timeout_s = 60;
      run.stderr_on_terminal = terminal == 1;
      const auto started = std::chrono::steady_clock::now();
      on[terminal] = run_program(run);
      real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      ASSERT_FALSE(on[terminal].timed_out);
      EXPECT_EQ(on[terminal].status, 0) << on[terminal].err;
    }

    // On a pipe: no trace of a line.
    const TerminalText piped = take_apart(on[0].err);
    EXPECT_TRUE(piped.drawings.empty());
    EXPECT_EQ(piped.clearings, 0);
    EXPECT_EQ(on[0].err.find_first_of("\r\033"), std::string::npos);
    if (!c.out_on_pipe.empty()) {
      EXPECT_EQ(on[0].out, c.out_on_pipe);
      EXPECT_EQ(on[0].err, "");
    }

    // On the terminal: the line, redrawn as the read goes on, and cleared at the end.
    const TerminalText shown = take_apart(on[1].err);
    ASSERT_GE(shown.drawings.size(), 2u) << on[1].err;
    EXPECT_EQ(shown.clearings, 1);
    EXPECT_TRUE(shown.cleared_last);
    EXPECT_EQ(shown.rest.find_first_of("\r\033"), std::string::npos);
    long previous = -1;
    for (const std::string& text : shown.drawings) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, drawing)) << text;
      EXPECT_EQ(m[1].str(), c.job);
      EXPECT_EQ(m[4].str(), c.unit);
      EXPECT_EQ(m[7].str(), c.unit);
      const long done = std::stol(m[2].str());
      const long total = std::stol(m[3].str());
      if (c.total) {
        EXPECT_EQ(total, c.total);
      }
      EXPECT_LE(done, total);
      EXPECT_GE(done, previous);
      EXPECT_EQ(std::stol(m[5].str()), done * 100 / total);
      previous = done;
    }
    EXPECT_GT(previous, 0);
    // A few times a second of the program's time, which runs at most SPEEDUP times the test's.
    const double program_ms = real_seconds * 1000 * SPEEDUP;
    EXPECT_LE(static_cast<double>(shown.drawings.size()), program_ms / REDRAW_MS + 1);

    if (c.as_on_pipe) {
      EXPECT_EQ(on[1].out, on[0].out);
      EXPECT_EQ(shown.rest, on[0].err);
    }
  }
}

}  // namespace
