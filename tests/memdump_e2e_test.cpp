// qm4270memdump as a user runs it, against the simulated station.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "other_user.h"
#include "run_program.h"
#include "sim/test_image.h"

namespace fs = std::filesystem;

namespace {

// Expected at the head of standard output in successful runs, usage errors and failures alike, so
// it has to be printed before the arguments are checked.
const std::string BANNER =
    "QM4270 Memory Dumper v1.0\n"
    "\tFor Fine Offset QM4270-family weather stations\n"
    "\n";

std::string as_bytes(const std::vector<uint8_t>& image) { return std::string(image.begin(), image.end()); }

// The fewest exchanges a full stable read of image can take: two per block, one per blank block.
long fewest_exchanges(const std::string& image) {
  // For a 65536-byte image there are 65536 / 32 = 2048 blocks: 2048 exchanges if all are blank,
  // and one more for each block that holds data, so 40 such blocks make 2088.
  long exchanges = 0;
  for (size_t block = 0; block < image.size(); block += 32) {
    exchanges += image.compare(block, 32, std::string(32, '\0')) == 0 ? 1 : 2;
  }
  return exchanges;
}

// Names only, without the directory. Comparing the whole set with the expected one also catches a
// temporary file left beside the dump.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Tests put an image in place, run the dumper through dump() and then look at its output, the
// directory it wrote to and the station's log. The two directories are separate so that
// entries(dir_) shows nothing but the dumper's own files.
class MemdumpTest : public ::testing::Test {
 protected:
  // Only the paths are set here. The image does not exist until a test writes it, which has to
  // happen before the dumper is run.
  void SetUp() override {
    dir_ = make_temp_dir("memdump");
    station_dir_ = make_temp_dir("memdump-station");
    image_path_ = station_dir_ + "/station.img";
    log_path_ = station_dir_ + "/station.log";
  }

  void use_image(const std::vector<uint8_t>& image) { write_image(image_path_, image); }

  // Runs the dumper to its end and returns its status and output; judging them is left to the
  // caller, apart from the timeout.
  ProgramResult dump(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {},
                     bool fast = false) {
    ProgramRun run;
    run.argv.push_back(program_path("qm4270memdump"));
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = fast ? sim_env_fast(image_path_, 30) : sim_env(image_path_);
    // The file's handling in real seconds, its bytes against the image: a quiet console, at once.
    kind_console(run.env);
    run.env["QM4270_SIM_LOG"] = log_path_;
    // Applied last, so a test's setting wins over the defaults, even the image path, which one
    // test sets to empty.
    for (const auto& [k, v] : extra) run.env[k] = v;
    run.timeout_s = 60;
    ProgramResult result = run_program(run);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a result.
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  std::string out(const std::string& name) const { return dir_ + "/" + name; }
  // A missing log reads as empty text, so a run that never touched the station can be checked like
  // the others.
  std::string station_log() const { return fs::exists(log_path_) ? read_file(log_path_) : ""; }

  std::string dir_;          // where the dumper writes, and nothing else
  std::string station_dir_;  // the station's image and log
  std::string image_path_;
  std::string log_path_;
};

TEST_F(MemdumpTest, WritesTheStationMemoryByteForByte) {
  struct Case {
    const char* name;
    ImageSpec shape;
  };
  const Case cases[] = {
      {"empty", {.kind = ImageKind::Empty}},
      {"partial", {.kind = ImageKind::Partial, .records = 250, .live_minutes = 7, .seed = 3}},
      {"wrapped", {.kind = ImageKind::Wrapped, .live_record = 1234, .interval = 5, .seed = 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = as_bytes(make_test_image(c.shape));
    ASSERT_EQ(image.size(), 65536u);
    write_file(image_path_, image);
    // The log and the dump of the case before must go: old exchanges could add to the count below,
    // and an old file could hide a dump that was not written.
    fs::remove(log_path_);
    fs::remove(out("station.bin"));

    ProgramResult r = dump({out("station.bin")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + "dumping to " + out("station.bin") + "...\nDump Complete.\n");
    EXPECT_EQ(r.err, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print 64 KiB of binary data twice.
    EXPECT_TRUE(read_file(out("station.bin")) == image);
    EXPECT_EQ(entries(dir_), std::set<std::string>{"station.bin"});
    // A quiet station answers every first pair of reads alike.
    EXPECT_EQ(sim_log_exchanges(station_log()), fewest_exchanges(image));
  }
}

TEST_F(MemdumpTest, ReplacesAnExistingFileKeepingItsPermissions) {
  std::string image = as_bytes(make_test_image({.kind = ImageKind::Partial, .records = 40}));
  write_file(image_path_, image);
  // Longer than the 65536 bytes of a dump, so a rewrite that forgot to cut the file would leave
  // 4464 old bytes at its end and fail the comparison.
  write_file(out("station.bin"), std::string(70000, 'x'));
  // Narrower than the mode a new file usually gets, so a replacement that does not carry the old
  // permissions over is noticed.
  ASSERT_EQ(chmod(out("station.bin").c_str(), 0600), 0);
  ProgramResult r = dump({out("station.bin")});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(read_file(out("station.bin")) == image);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"station.bin"});
  struct stat st {};
  ASSERT_EQ(stat(out("station.bin").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The directory does not let this user create or rename files, so a new file cannot be put in the
// old one's place; the dumper has to write into the existing one.
TEST_F(MemdumpTest, UserWhoMayWriteTheFileButNotItsDirectoryGetsItRewrittenInPlace) {
  const OtherUser user({"qm4270memdump"});
  if (!user.skip_reason().empty()) GTEST_SKIP() << user.skip_reason();
  std::string image = as_bytes(make_test_image({.kind = ImageKind::Partial, .records = 40}));
  // Moved to the other user's area and made readable for everyone, since the simulated station
  // runs with that user's rights.
  image_path_ = user.files() + "/station.img";
  write_file(image_path_, image);
  ASSERT_EQ(chmod(image_path_.c_str(), 0644), 0);
  // Root's directory, nobody's private file in it.
  dir_ = user.files() + "/out";
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  write_file(out("station.bin"), std::string(70000, 'x'));
  ASSERT_EQ(chmod(out("station.bin").c_str(), 0600), 0);
  ASSERT_EQ(chown(out("station.bin").c_str(), user.uid(), user.gid()), 0);
  struct stat before {};
  ASSERT_EQ(stat(out("station.bin").c_str(), &before), 0);

  // In the station's group, as a user who may use the station is.
  ProgramRun run;
  // dump() would run the program as the test's own user, so the command is built here: the prefix
  // that switches user, then the program and its target.
  run.argv = user.as_member();
  run.argv.insert(run.argv.end(), {user.program("qm4270memdump"), out("station.bin")});
  std::map<std::string, std::string> env = sim_env(image_path_);
  kind_console(env);  // as every dump here
  run.env = user.env(env);
  run.timeout_s = 60;
  ProgramResult r = run_program(run);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(out("station.bin")) == image);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"station.bin"});
  struct stat after {};
  ASSERT_EQ(stat(out("station.bin").c_str(), &after), 0);
  // The same inode number shows that the file itself was rewritten and no other file was renamed
  // over it; owner and mode have to survive as well.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, user.uid());
}

TEST_F(MemdumpTest, WrongArgumentCountPrintsUsageAndLeavesTheStationAlone) {
  // A readable station is present, so the absence of exchanges is down to the argument check and
  // not to a missing device.
  use_image(make_test_image({}));
  const std::vector<std::vector<std::string>> cases = {{}, {out("a.bin"), out("b.bin")}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    ProgramResult r = dump(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + "usage: " + program_path("qm4270memdump") + " filename\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(entries(dir_).empty());
    EXPECT_LE(sim_log_exchanges(station_log()), 0);
  }
}

TEST_F(MemdumpTest, NoStationEndsWithTheDeviceMessageAndNoFile) {
  use_image(make_test_image({}));
  const std::map<std::string, std::string> cases[] = {
      {{"QM4270_SIM_FAULTS", "absent"}},
      {{"QM4270_SIM_IMAGE", ""}},  // nothing plugged in
  };
  for (const auto& setting : cases) {
    SCOPED_TRACE(setting.begin()->first);
    ProgramResult r = dump({out("station.bin")}, setting);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + "dumping to " + out("station.bin") + "...\n");
    // The first line as it always was, then the hint: first whether the station is plugged in;
    // nothing about the udev rule to root, whom it does not concern.
    const std::string plugged_in =
        "Failed to open device.\n"
        "Is the weather station plugged in and switched on? When it is, lsusb lists it as ID 1941:8021.\n";
    EXPECT_EQ(r.err.substr(0, plugged_in.size()), plugged_in);
    // Other users may get a further hint after these two lines, so the exact comparison is for
    // root alone.
    if (geteuid() == 0) {
      EXPECT_EQ(r.err, plugged_in);
    }
    EXPECT_EQ(r.err.back(), '\n');
    // The target was already announced on standard output, yet a failed open of the device must
    // leave neither an empty file nor a temporary one.
    EXPECT_TRUE(entries(dir_).empty());
  }
}

TEST_F(MemdumpTest, UnwritableOutputIsReportedBeforeTheStationIsRead) {
  use_image(make_test_image({}));
  // The directory "missing" is not created, so the target cannot be opened whatever the user's
  // rights, root's included.
  const std::string path = out("missing/station.bin");
  ProgramResult r = dump({path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, BANNER + "dumping to " + path + "...\n");
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_TRUE(entries(dir_).empty());
  // The path has to be tried first: a user should not wait for a full read only to learn that it
  // cannot be stored.
  EXPECT_LE(sim_log_exchanges(station_log()), 0);
}

TEST_F(MemdumpTest, FullDeviceIsReportedAsAFailedWrite) {
  use_image(make_test_image({}));
  // Linux lets /dev/full be opened but fails every write with ENOSPC, so the error comes from
  // storing the data and not from opening the target.
  ProgramResult r = dump({"/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, BANNER + "dumping to /dev/full...\n");
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

TEST_F(MemdumpTest, StationFallingSilentMidDumpLeavesNoFileAndKeepsAnOldOne) {
  use_image(make_test_image({.kind = ImageKind::Partial, .records = 500}));
  const std::map<std::string, std::string> silent = {{"QM4270_SIM_FAULTS", "silent-after=1000"}};
  // The order matters: the first pass expects an empty directory, and the second leaves its old
  // file there.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "no file");
    if (existing) write_file(out("station.bin"), "an older dump");
    ProgramResult r = dump({out("station.bin")}, silent, /*fast=*/true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Dump Complete."), std::string::npos);
    EXPECT_NE(r.err.find("Station read at address 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("did not arrive"), std::string::npos) << r.err;
    if (existing) {
      EXPECT_EQ(entries(dir_), std::set<std::string>{"station.bin"});
      // The old content must be intact, so the target may not be cut or overwritten before the
      // station has been read to the end.
      EXPECT_EQ(read_file(out("station.bin")), "an older dump");
    } else {
      EXPECT_TRUE(entries(dir_).empty());
    }
  }
}

}  // namespace
