// The update tool's CSV job, run for real against the simulated station with a fast clock:
// time stamps against the station's own completion times, and failures that must leave no file
// behind (or the earlier file as it was).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim/test_image.h"

namespace fs = std::filesystem;

namespace {

std::string golden(const std::string& name) {
  return read_file(std::string(QM4270_GOLDEN_DIR) + "/update/" + name);
}

std::string image_file(const std::string& dir, const ImageSpec& shape) {
  std::string path = dir + "/station.bin";
  write_image(path, make_test_image(shape));
  return path;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string unquoted(const std::string& field) {
  return field.size() >= 2 && field.front() == '"' ? field.substr(1, field.size() - 2) : field;
}

// The C locale's "%c" text of a UTC time, back to the time.
time_t parse_time(const std::string& text) {
  tm parts{};
  const char* end = strptime(text.c_str(), "%a %b %e %H:%M:%S %Y", &parts);
  EXPECT_TRUE(end && *end == '\0') << text;
  return timegm(&parts);
}

ProgramResult run_update(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  ProgramRun run;
  run.argv = {program_path("qm4270")};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.env = env;
  run.timeout_s = 120;
  return run_program(run);
}

TEST(UpdateCsv, TimeStampsFollowTheStationsCompletions) {
  struct Case {
    const char* what;
    ImageSpec shape;
    int live;         // the live record at start, completed during the run
    int first;        // the oldest record the file holds
    size_t rows;
  };
  ImageSpec wrapped;
  wrapped.kind = ImageKind::Wrapped;
  wrapped.live_record = 1000;
  wrapped.interval = 1;
  ImageSpec partial;
  partial.kind = ImageKind::Partial;
  partial.records = 100;
  partial.interval = 1;
  const Case cases[] = {
      // After the completion the live record is 1001; 1002 may be overwritten at any moment.
      {"wrapped ring", wrapped, 1000, 1003, 4078},
      {"ring not yet wrapped", partial, 99, 0, 100},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_temp_dir("update-csv");
    // Completed records spanning 1 to 4 minutes, as after changes of the interval, so every
    // record's time stamp depends on the right neighbour's sample_time.
    std::vector<uint8_t> image = make_test_image(c.shape);
    for (int n = 0; n < 4080; ++n) {
      if (n != c.live) image[0x100 + 16 * n] = static_cast<uint8_t>(1 + n % 4);
    }
    const std::string image_path = dir + "/station.bin";
    write_file(image_path, std::string(image.begin(), image.end()));
    // Ten times fast: a full ring on a 50-ms link is minutes of station time.
    auto env = sim_env_fast(image_path, 10);
    const std::string log = dir + "/station.log";
    env["QM4270_SIM_LOG"] = log;
    // The live record completes ten station seconds after start.
    env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    const std::string csv = dir + "/history.csv";

    ProgramResult result = run_update({"-f", csv}, env);
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string synced = "Weather Station current record is " + std::to_string(c.live) + " with time stamp ";
    EXPECT_EQ(result.out.rfind(golden("banner.txt") + synced, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\nDownload history data. This could take some time...\nUpdating timestamps...\n"
                              "Write file...\n"),
              std::string::npos)
        << result.out;

    std::vector<std::pair<int, int64_t>> completed = sim_log_completions(read_file(log));
    ASSERT_FALSE(completed.empty());
    ASSERT_EQ(completed.front().first, c.live);
    const double truth = static_cast<double>(completed.front().second) / 1000.0;

    std::vector<std::string> lines = split(read_file(csv), '\n');
    ASSERT_EQ(lines.size(), c.rows + 1);
    EXPECT_EQ(lines[0] + "\n", golden("csv_header.txt"));
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 1; i < lines.size(); ++i) rows.push_back(split(lines[i], ','));

    int expected_number = c.first;
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 17u) << lines[i + 1];
      EXPECT_EQ(std::stoi(rows[i][0]), expected_number);
      EXPECT_EQ(rows[i][3], i + 1 == rows.size() ? "\"true\"" : "\"false\"");
      expected_number = (expected_number + 1) % 4080;
    }
    ASSERT_EQ(std::stoi(rows.back()[0]), c.live);

    // The synchronised record: as close to the truth as polling every 2 s allows.
    time_t last_stamp = parse_time(unquoted(rows.back()[2]));
    EXPECT_LE(std::fabs(static_cast<double>(last_stamp) - truth), 2.5) << rows.back()[2];
    EXPECT_EQ(rows.back()[4], "1");

    // Older records: each completed sample_time minutes before the one after it, as the image says.
    for (size_t i = rows.size() - 1; i-- > 0;) {
      int number = std::stoi(rows[i][0]);
      int next_number = std::stoi(rows[i + 1][0]);
      int next_minutes = next_number == c.live ? 1 : image[0x100 + 16 * next_number];
      EXPECT_EQ(std::stoi(rows[i][4]), image[0x100 + 16 * number]) << "record " << number;
      EXPECT_EQ(parse_time(unquoted(rows[i][2])), parse_time(unquoted(rows[i + 1][2])) - 60 * next_minutes)
          << "record " << number;
    }
  }
}

TEST(UpdateCsv, NothingCompletedGivesHeaderOnly) {
  const std::string nothing = "No completed records are stored on the weather station.\n";
  struct Case {
    const char* what;
    uint8_t interval;
    size_t rows;
  };
  const Case cases[] = {
      // The minute count of the live record in slot 0 steps: synchronised on the slot before it.
      {"live record in slot 0", 30, 0},
      // Slot 0 completes during the synchronisation, so it is the one record there is.
      {"slot 0 completes during the synchronisation", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_temp_dir("update-csv-empty");
    ImageSpec shape;
    shape.kind = ImageKind::Empty;  // live record in slot 0, nothing before it
    shape.interval = c.interval;
    auto env = sim_env_fast(image_file(dir, shape), 30);
    env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    const std::string csv = dir + "/history.csv";

    ProgramResult result = run_update({"-f", csv}, env);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines = split(read_file(csv), '\n');
    ASSERT_EQ(lines.size(), c.rows + 1);
    EXPECT_EQ(lines[0] + "\n", golden("csv_header.txt"));
    if (c.rows == 0) {
      EXPECT_NE(result.err.find(nothing), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err.find(nothing), std::string::npos) << result.err;
      EXPECT_EQ(lines[1].substr(0, 2), "0,");
    }
  }
}

TEST(UpdateCsv, ReplacingAPrivateExportKeepsItPrivate) {
  const std::string dir = make_temp_dir("update-csv-private");
  ImageSpec shape;
  shape.kind = ImageKind::Partial;
  shape.records = 20;
  auto env = sim_env_fast(image_file(dir, shape), 30);
  env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
  const std::string csv = dir + "/history.csv";
  write_file(csv, "an earlier export\n");
  ASSERT_EQ(chmod(csv.c_str(), 0600), 0);

  ProgramResult result = run_update({"-f", csv}, env);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(csv).rfind(golden("csv_header.txt"), 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(csv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(UpdateCsv, FailuresLeaveNoFileAndKeepAnEarlierOne) {
  struct Case {
    const char* what;
    const char* faults;    // simulator faults, "" for none
    const char* target;    // relative to the run's directory, or absolute
    bool existing;         // a file of that name is there before the run
    const char* message;   // on standard error
    bool touched;          // the station answered reads
  };
  const Case cases[] = {
      {"clock never steps", "clock-stopped", "history.csv", false, "Failed to sync clock.\n", true},
      {"clock never steps, earlier file", "clock-stopped", "history.csv", true, "Failed to sync clock.\n", true},
      {"no station, earlier file", "absent", "history.csv", true, "Failed to open device.", false},
      {"missing directory", "", "missing/history.csv", false, "Failed to open file.\n", false},
      {"directory as the file", "", ".", false, "Failed to open file.\n", false},
      {"device that is full", "", "/dev/full", false, "/dev/full", true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string station_dir = make_temp_dir("update-csv-station");
    const std::string run_dir = make_temp_dir("update-csv-run");
    ImageSpec shape;
    shape.kind = ImageKind::Partial;
    shape.records = 200;
    shape.interval = 5;
    auto env = sim_env_fast(image_file(station_dir, shape), 30);
    const std::string log = station_dir + "/station.log";
    env["QM4270_SIM_LOG"] = log;
    env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    if (*c.faults) env["QM4270_SIM_FAULTS"] = c.faults;
    std::string target = c.target[0] == '/' ? c.target : run_dir + "/" + c.target;
    const std::string earlier = "an earlier export\n";
    if (c.existing) write_file(target, earlier);

    ProgramResult result = run_update({"-f", target}, env);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    long exchanges = sim_log_exchanges(read_file(log));
    if (c.touched) {
      EXPECT_GT(exchanges, 0);
    } else {
      EXPECT_LE(exchanges, 0);
    }

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(run_dir)) left.push_back(entry.path().filename().string());
    if (c.existing) {
      EXPECT_EQ(left, std::vector<std::string>{"history.csv"});
      EXPECT_EQ(read_file(target), earlier);
    } else {
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

}  // namespace
