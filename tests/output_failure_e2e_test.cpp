// Every program with its standard output on a device that refuses writes: what it printed did
// not arrive, so the run must not end as a success.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "sim/test_image.h"

namespace {

TEST(OutputFailure, AnUnwrittenStandardOutputEndsWithStatus1) {
  const std::string dir = make_temp_dir("output-failure");
  const std::string image = dir + "/station.bin";
  ImageSpec shape;
  shape.kind = ImageKind::Partial;
  shape.records = 50;
  write_image(image, make_test_image(shape));

  struct Case {
    std::vector<std::string> command;  // program and arguments
    bool station;                      // under the simulated station
    bool fast;                         // with a fast clock
  };
  const Case cases[] = {
      {{"qm4270", "-c"}, true, false},
      {{"qm4270", "-r"}, true, false},
      {{"qm4270", "-r5"}, true, false},
      {{"qm4270", "-f", dir + "/history.csv"}, true, true},
      {{"qm4270memdump", dir + "/dump.bin"}, true, true},  // minutes of a 50-ms link
      {{"qm4270readdump", image}, false, false},
  };
  const std::string message = "Failed to write standard output: No space left on device\n";
  for (const Case& c : cases) {
    for (const char* output : {"/dev/null", "/dev/full"}) {
      const bool full = std::string(output) == "/dev/full";
      SCOPED_TRACE(c.command[0] + " " + (c.command.size() > 1 ? c.command[1] : "") + " > " + output);
      ProgramRun run;
      // The shell only redirects; the libraries are preloaded into the program alone.
      run.argv = {"/bin/sh", "-c",
                  std::string("LD_PRELOAD=$PROGRAM_PRELOAD; export LD_PRELOAD; exec \"$0\" \"$@\" > ") + output,
                  program_path(c.command[0])};
      run.argv.insert(run.argv.end(), c.command.begin() + 1, c.command.end());
      if (c.station) {
        run.env = c.fast ? sim_env_fast(image, 30) : sim_env(image);
        run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
        run.env["PROGRAM_PRELOAD"] = run.env["LD_PRELOAD"];
        run.env.erase("LD_PRELOAD");
      }
      run.timeout_s = 120;
      ProgramResult result = run_program(run);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.status, full ? 1 : 0) << result.err;
      EXPECT_EQ(result.err.find(message) != std::string::npos, full) << result.err;
    }
  }
}

}  // namespace
