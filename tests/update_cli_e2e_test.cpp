// The update tool's command line, run for real against the simulated station: which job runs,
// what it prints where, its exit status, and whether it went near the station at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim/test_image.h"

namespace {

std::string golden(const std::string& name) {
  return read_file(std::string(QM4270_GOLDEN_DIR) + "/update/" + name);
}

std::string usage_text() {
  std::string text = golden("usage.txt");
  const std::string placeholder = "@PROGRAM@";
  text.replace(text.find(placeholder), placeholder.size(), program_path("qm4270"));
  return text;
}

std::string image_file(const std::string& dir, const std::string& name, const ImageSpec& shape) {
  std::string path = dir + "/" + name;
  write_image(path, make_test_image(shape));
  return path;
}

enum class Station { partial, empty, wrapped, absent };

struct Case {
  std::vector<std::string> args;
  Station station = Station::partial;
  int status = 0;
  // Standard output: exact when out_is_set, else it must start with out and contain out_has.
  bool out_is_set = false;
  std::string out{};
  std::vector<std::string> out_has{};
  std::vector<std::string> out_lacks{};
  // Standard error: every piece must appear; none means it must be empty.
  std::vector<std::string> err_has{};
  bool touched = false;  // the station answered at least one read
};

TEST(UpdateCommandLine, JobsStatusesAndStationUse) {
  const std::string dir = make_temp_dir("update-cli");
  ImageSpec partial_spec;  // records 0..99, 99 live, interval 30
  partial_spec.kind = ImageKind::Partial;
  partial_spec.records = 100;
  const std::vector<uint8_t> partial_bytes = make_test_image(partial_spec);
  const std::string partial = image_file(dir, "partial.bin", partial_spec);
  ImageSpec empty_spec;
  empty_spec.kind = ImageKind::Empty;
  const std::string empty = image_file(dir, "empty.bin", empty_spec);
  ImageSpec wrapped_spec;
  wrapped_spec.kind = ImageKind::Wrapped;
  wrapped_spec.live_record = 1000;
  const std::string wrapped = image_file(dir, "wrapped.bin", wrapped_spec);

  const std::string banner = golden("banner.txt");
  const std::string usage = usage_text();
  const std::string all_records = banner + "Loading all records...History Record #0:-\n\tSample Time: ";
  auto record_shown = [&](int n) {
    uint8_t sample_time = partial_bytes[0x100 + 16 * n];
    return banner + "Weather station record " + std::to_string(n) + ":\n\tSample Time: " +
           std::to_string(sample_time) + " m\n";
  };

  const Case cases[] = {
      // No job, or two jobs: banner, usage, 1, station left alone.
      {.args = {}, .status = 1, .out_is_set = true, .out = banner + usage},
      {.args = {"-c", "-f", "out.csv"}, .status = 1, .out_is_set = true, .out = banner + usage},
      {.args = {"-d", "db", "-r"}, .status = 1, .out_is_set = true, .out = banner + usage},
      {.args = {"-r5", "-l"}, .status = 1, .out_is_set = true, .out = banner + usage},
      {.args = {"-rabc", "-c"}, .status = 1, .out_is_set = true, .out = banner + usage},
      // Parsing errors: getopt's diagnostic, usage without the banner, 1.
      {.args = {"-x"}, .status = 1, .out_is_set = true, .out = usage, .err_has = {"invalid option -- 'x'"}},
      {.args = {"-?"}, .status = 1, .out_is_set = true, .out = usage, .err_has = {"invalid option -- '?'"}},
      {.args = {"-f"},
       .status = 1,
       .out_is_set = true,
       .out = usage,
       .err_has = {"option requires an argument -- 'f'"}},
      {.args = {"-c", "-x"}, .status = 1, .out_is_set = true, .out = usage, .err_has = {"invalid option -- 'x'"}},
      // All completed records: 0 to 98, the live record 99 left out.
      {.args = {"-r"},
       .out = all_records,
       .out_has = {"History Record #98:-\n"},
       .out_lacks = {"History Record #99:-"},
       .touched = true},
      // A bare -r before another option keeps meaning all records; the option is not taken for a number.
      {.args = {"-r", "-r"},
       .out = all_records,
       .out_has = {"History Record #98:-\n"},
       .out_lacks = {"History Record #99:-"},
       .touched = true},
      {.args = {"-r", "-c"}, .status = 1, .out_is_set = true, .out = banner + usage},
      {.args = {"-r", "-x"}, .status = 1, .out_is_set = true, .out = usage, .err_has = {"invalid option -- 'x'"}},
      // A wrapped ring is listed from two past the live record up to the one before it.
      {.args = {"-r"},
       .station = Station::wrapped,
       .out = all_records,
       .out_has = {"History Record #4077:-\n"},
       .out_lacks = {"History Record #4078:-"},
       .touched = true},
      // Nothing completed yet: slot 0 is live and nothing lies before it.
      {.args = {"-r"},
       .station = Station::empty,
       .out_is_set = true,
       .out = banner + "Loading all records...\nNo completed records are stored on the weather station.\n",
       .touched = true},
      // One record.
      {.args = {"-r0"}, .out = record_shown(0), .touched = true},
      {.args = {"-r4079"}, .out = banner + "Weather station record 4079:\n\tSample Time: ", .touched = true},
      // The number may also be the next word.
      {.args = {"-r", "5"}, .out = record_shown(5), .touched = true},
      {.args = {"-r", "17"}, .out = record_shown(17), .touched = true},
      {.args = {"-r", "5", "-r"}, .out = record_shown(5), .touched = true},
      {.args = {"-r", "-r5"}, .out = record_shown(5), .touched = true},
      {.args = {"-r5", "-r"}, .out = record_shown(5), .touched = true},
      {.args = {"-r7", "-r5"}, .out = record_shown(5), .touched = true},
      {.args = {"-r+5"}, .out = record_shown(5), .touched = true},
      // Numbers that name no slot, and texts that are no number, stop before the station is opened.
      {.args = {"-r4080"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"4080\""}},
      {.args = {"-r-1"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"-1\"", "0 to 4079"}},
      {.args = {"-r-2"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"-2\""}},
      {.args = {"-r", "4080"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"4080\""}},
      {.args = {"-r", "x"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"x\""}},
      {.args = {"-rx"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"x\""}},
      {.args = {"-rabc"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"abc\""}},
      {.args = {"-r12x"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"12x\""}},
      {.args = {"-r-"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"\"-\""}},
      {.args = {"-r99999999999999999999"}, .status = 1, .out_is_set = true, .out = banner, .err_has = {"0 to 4079"}},
      // Configuration.
      {.args = {"-c"},
       .out = banner + "Current sampling time interval: 30\n",
       .out_has = {"History data sets: 100\n"},
       .touched = true},
      {.args = {"-c"},
       .station = Station::absent,
       .status = 1,
       .out_is_set = true,
       .out = banner,
       .err_has = {"Failed to open device."}},
      // The database job needs a database and a station code, and says so before opening anything.
      {.args = {"-d", "db"},
       .status = 1,
       .out_is_set = true,
       .out = banner,
       .err_has = {"Supply station code (-s option)\n"}},
      {.args = {"-s", "HOME", "-u", "me"},
       .status = 1,
       .out_is_set = true,
       .out = banner,
       .err_has = {"Supply database and server name (-d option)\n"}},
  };

  int index = 0;
  for (const Case& c : cases) {
    std::string label = "case " + std::to_string(index++) + ":";
    for (const auto& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    const std::string run_dir = make_temp_dir("update-cli-run");
    const std::string log = run_dir + "/station.log";
    std::string image = c.station == Station::empty ? empty : c.station == Station::wrapped ? wrapped : partial;
    auto env = sim_env(image);
    kind_console(env);  // every job's status and exchanges, in real seconds: a console that answers at once
    env["QM4270_SIM_LOG"] = log;
    if (c.station == Station::absent) env["QM4270_SIM_FAULTS"] = "absent";

    ProgramRun run;
    run.argv = {program_path("qm4270")};
    run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
    run.env = env;
    run.cwd = run_dir;
    run.timeout_s = 60;
    ProgramResult result = run_program(run);

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status);
    if (c.out_is_set) {
      EXPECT_EQ(result.out, c.out);
    } else {
      EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
    }
    for (const auto& piece : c.out_has) EXPECT_NE(result.out.find(piece), std::string::npos) << piece;
    for (const auto& piece : c.out_lacks) EXPECT_EQ(result.out.find(piece), std::string::npos) << piece;
    if (c.err_has.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      for (const auto& piece : c.err_has) EXPECT_NE(result.err.find(piece), std::string::npos) << piece;
    }
    long exchanges = sim_log_exchanges(read_file(log));
    if (c.touched) {
      EXPECT_GT(exchanges, 0);
    } else {
      EXPECT_LE(exchanges, 0);
    }
    // No job here writes a file, even one named on a rejected command line.
    EXPECT_FALSE(std::filesystem::exists(run_dir + "/out.csv"));
  }
}

// Damaged answers of the console, now and then or first at every address: -c shows the console's
// true configuration, or refuses with the reason; never a damaged one with status 0.
TEST(UpdateCommandLine, ConfigurationReadAsCarefullyAsTheHistory) {
  const std::string dir = make_temp_dir("update-cli-config");
  const std::string sound = image_file(dir, "sound.bin", ImageSpec{});
  ImageSpec damaged_spec;
  damaged_spec.kind = ImageKind::DamagedHeader;
  const std::string damaged = image_file(dir, "damaged.bin", damaged_spec);
  const std::string banner = golden("banner.txt");

  auto run_config = [&](const std::string& image, const std::string& faults) {
    ProgramRun run;
    run.argv = {program_path("qm4270"), "-c"};
    run.env = sim_env(image);
    kind_console(run.env);  // as above
    if (!faults.empty()) run.env["QM4270_SIM_FAULTS"] = faults;
    run.cwd = dir;
    run.timeout_s = 60;
    return run_program(run);
  };
  const ProgramResult truth = run_config(sound, "");
  ASSERT_EQ(truth.status, 0) << truth.err;
  ASSERT_NE(truth.out.find("Absolute pressure (hPa): "), std::string::npos);

  struct ConfigCase {
    std::string image;
    std::string faults;
    int status;
    std::string out;    // exact
    std::string err_has;  // "" : none
  };
  const std::string refused = "does not begin with 0x55 0xAA even when read until two reads agree";
  const ConfigCase cases[] = {
      {sound, "corrupt-first=1", 0, truth.out, ""},
      {sound, "corrupt-first=3", 0, truth.out, ""},
      {sound, "corrupt-every=3", 0, truth.out, ""},
      {sound, "corrupt-every=7", 0, truth.out, ""},
      // Every other answer damaged: no two in a row agree, and the read gives up saying so.
      {sound, "corrupt-every=2", 1, banner, "no two reads in a row agreed"},
      {sound, "never-stable", 1, banner, "no two reads in a row agreed"},
      {damaged, "", 1, banner + "ERROR: Expected 0x55 0xAA at offset 0. Got 0x55 0xAB\n", refused},
      {damaged, "corrupt-first=2", 1, banner + "ERROR: Expected 0x55 0xAA at offset 0. Got 0x55 0xAB\n", refused},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.faults + (c.image == damaged ? " damaged header" : ""));
    const ProgramResult r = run_config(c.image, c.faults);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, truth.err);
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

}  // namespace
