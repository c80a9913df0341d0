// The real qm4270readdump on generated memory images, compared with reviewed golden outputs.
// QM4270_REGENERATE_GOLDEN=1 rewrites the golden files instead of comparing (review them after).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim/test_image.h"

namespace {

// Each test runs the reader as a separate process through run_readdump and judges it by exit
// status, standard output and standard error, each checked on its own. In the golden test an
// ImageSpec becomes image bytes, then a file in a temporary directory, then the program's listing,
// which is shortened and compared with the stored text of the same name. The other tests state the
// expected text in the code. Every test makes its own directory, so they can run in any order.
const std::string BANNER = "QM4270 Memory Dump Reader v1.0\n\tFor Fine Offset QM4270-family weather stations\n\n";

// Fixes time zone and locale, so local times and system error texts do not vary with the machine;
// the unreadable-image test compares such texts word for word.
std::map<std::string, std::string> plain_env() { return {{"TZ", "UTC"}, {"LC_ALL", "C"}}; }

// args holds only what follows the program name; an empty list runs the program bare, which the
// usage test relies on.
ProgramResult run_readdump(const std::vector<std::string>& args) {
  ProgramRun run;
  run.argv = {program_path("qm4270readdump")};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.env = plain_env();
  run.timeout_s = 60;
  return run_program(run);
}

std::string image_in(const std::string& dir, const std::string& name, const std::vector<uint8_t>& image) {
  std::string path = dir + "/" + name + ".bin";
  write_image(path, image);
  return path;
}

// A full ring lists 4080 records; its golden keeps the first three and the last two of them
// and one line in place of the rest, so it stays small enough to read. Short listings stay whole.
std::string elide_middle_records(const std::string& out, int keep_first, int keep_last) {
  std::vector<size_t> starts;
  // Resuming one character further on keeps the search from finding the same heading again.
  for (size_t at = out.find("History Record #"); at != std::string::npos; at = out.find("History Record #", at + 1)) {
    starts.push_back(at);
  }
  int total = static_cast<int>(starts.size());
  // Returning here also keeps the two indexes below in range: keep_first and keep_last must
  // together stay below total, and keep_last must be at least 1.
  if (total <= 100) return out;
  size_t cut_from = starts[keep_first];
  // With 4080 records, keeping 3 and 2, the cut runs from the heading of #3 up to starts[4078],
  // and the line put in says 4075 records. Text before the first heading is kept.
  size_t cut_to = starts[total - keep_last];
  return out.substr(0, cut_from) + "[... " + std::to_string(total - keep_first - keep_last) + " records ...]\n" +
         out.substr(cut_to);
}

void expect_golden(const std::string& name, const std::string& out) {
  std::string path = std::string(QM4270_GOLDEN_DIR) + "/readdump/" + name + ".out";
  // Being set is enough, even to 0 or to nothing. The comparison is then skipped, but the caller's
  // other checks still count.
  if (getenv("QM4270_REGENERATE_GOLDEN")) {
    write_file(path, out);
    return;
  }
  EXPECT_EQ(out, read_file(path)) << "differs from " << path;
}

struct GoldenCase {
  const char* name;
  ImageSpec shape;
  int count_override;  // >= 0: record count written over the fixed block's own
};

// Each name serves as image file name, golden file name and trace label, so it must be unique.
std::vector<GoldenCase> golden_cases() {
  auto kind_with = [](ImageKind kind, int records) {
    ImageSpec s;
    s.kind = kind;
    s.records = records;
    return s;
  };
  ImageSpec wrapped;
  wrapped.kind = ImageKind::Wrapped;
  wrapped.live_record = 1000;
  ImageSpec cut;
  cut.kind = ImageKind::Short;
  cut.records = 60;
  cut.short_length = 1000;  // ends in the middle of slot 46
  return {
      {"empty", kind_with(ImageKind::Empty, 0), -1},
      {"partial", kind_with(ImageKind::Partial, 6), -1},
      {"sensor_loss", kind_with(ImageKind::SensorLoss, 40), -1},  // sensors lost from the 31st record
      {"rain_overflow", kind_with(ImageKind::RainOverflow, 30), -1},
      {"odd_bcd", kind_with(ImageKind::OddBcd, 3), -1},
      {"damaged_header", kind_with(ImageKind::DamagedHeader, 3), -1},
      {"short", cut, -1},
      {"wrapped", wrapped, -1},
      {"count_above_ring", kind_with(ImageKind::Partial, 6), 5000},
  };
}

TEST(ReaddumpE2E, PrintsConfigurationAndEveryStoredRecord) {
  std::string dir = make_temp_dir("readdump");
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = make_test_image(c.shape);
    if (c.count_override >= 0) {
      // The count is stored low byte first: 5000 is 0x1388, so byte 27 gets 0x88 and byte 28 gets
      // 0x13.
      image[27] = static_cast<uint8_t>(c.count_override);
      image[28] = static_cast<uint8_t>(c.count_override >> 8);
    }
    ProgramResult result = run_readdump({image_in(dir, c.name, image)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(result.out.rfind(BANNER, 0), 0u);
    expect_golden(c.name, elide_middle_records(result.out, 3, 2));
  }
}

TEST(ReaddumpE2E, ListsAWrappedRingInSlotOrderWhereverTheLiveRecordIs) {
  std::string dir = make_temp_dir("readdump-order");
  ImageSpec shape;
  shape.kind = ImageKind::Wrapped;
  shape.live_record = 1000;
  ProgramResult result = run_readdump({image_in(dir, "wrapped", make_test_image(shape))});
  ASSERT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("History Record #0:-\n"), std::string::npos);
  EXPECT_NE(result.out.find("History Record #4079:-\n"), std::string::npos);
  // The ring's 4080 slots are numbered from 0, so #4079 is the last and #4080 would be one too
  // many.
  EXPECT_EQ(result.out.find("History Record #4080:-\n"), std::string::npos);
}

TEST(ReaddumpE2E, AWrongArgumentCountPrintsTheUsageAndFails) {
  std::string dir = make_temp_dir("readdump-usage");
  std::string image = image_in(dir, "image", make_test_image(ImageSpec{}));
  // No argument and two arguments lie on either side of the one accepted. The image is a generated
  // one both times, so the count is what gets refused.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{image, image}}) {
    ProgramResult result = run_readdump(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, BANNER + "usage: " + program_path("qm4270readdump") + " filename\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(ReaddumpE2E, AnImageThatCannotBeReadIsNamedOnStandardError) {
  const std::string dir = make_temp_dir("readdump-unreadable");
  const std::string missing = dir + "/no-such-image.bin";
  struct Case {
    std::string path;
    std::string out;
    std::string err;
  };
  // The expected output shows how far each run got: the first two stop at opening, with the banner
  // alone, while the third gets past opening and fails once loading has begun.
  const Case cases[] = {
      {missing, BANNER, "Failed to open " + missing + ": No such file or directory\n"},
      {dir, BANNER, "Failed to open " + dir + ": Is a directory\n"},
      // Readable as a file, but every read of it fails.
      {"/proc/self/mem", BANNER + "Loading Device Config...\n", "Failed to read /proc/self/mem: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProgramResult result = run_readdump({c.path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(ReaddumpE2E, LinksNeitherTheUsbNorTheDatabaseLibrary) {
  ProgramRun run;
  run.argv = {"/usr/bin/ldd", program_path("qm4270readdump")};
  ProgramResult result = run_program(run);
  // Must stop the test here: if ldd failed and printed nothing, the three searches below would all
  // pass.
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("hidapi"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("ecpg"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("libpq"), std::string::npos) << result.out;
}

}  // namespace
