/*
 * Runs the block reads and the configuration and history decoders against temporary image files,
 * and compares bytes, decoded values and printed lines with what was put in. All tests but the
 * last build a byte vector and hand it to one fixture object, which saves it and opens it as the
 * process's image. That image is global, so two fixtures must not be alive at once. Standard
 * output is captured where a read takes part of a block, because the source announces that there.
 * The last test needs the process to end, so each of its cases runs in a child.
 */
#include "memory_image_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "history/history_set.h"
#include "history/station_reads.h"
#include "station/station_link.h"

namespace {

// Ties the open image to a scope: the constructor writes and opens the file, the destructor closes
// it before deleting file and directory, so a failed assertion leaves neither an open image nor
// litter behind.
class ImageFile {
 public:
  explicit ImageFile(const std::vector<uint8_t>& bytes) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/qm4270-image-XXXXXX";
    dir_ = mkdtemp(dir_template);
    path_ = dir_ + "/image.bin";
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before it is opened for reading below.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(memory_image_open(path_.c_str()));
  }
  ~ImageFile() {
    memory_image_close();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// A full 64 KiB image that begins with the 0x55 0xAA config_load expects; everything not set here
// is zero, so a test adds just the bytes it is about.
std::vector<uint8_t> working_image() {
  std::vector<uint8_t> image(65536, 0);
  image[0] = 0x55;
  image[1] = 0xAA;
  image[16] = 30;
  return image;
}

// The expected lines are remainders after whole 32-byte blocks: 36 bytes leave 4, 41 leave 9 and
// 158 leave 30. Lengths of 64 and 0 leave no remainder and must print nothing.
TEST(MemoryImageSource, ReportsEveryPartialBlockItTakes) {
  std::vector<uint8_t> image = working_image();
  image[27] = 3;     // record count
  image[31] = 0x01;  // current record address 0x100
  ImageFile file(image);
  struct Case {
    const char* what;
    void (*read)();
    std::string out;
  } cases[] = {
      {"config_load",
       [] { config_load(); },
       "Taking only 4 bytes from block\nTaking only 9 bytes from block\nTaking only 30 bytes from block\n"},
      {"config_read_interval", [] { config_read_interval(); }, "Taking only 1 bytes from block\n"},
      {"ring_state_read", [] { ring_state_read(); }, "Taking only 5 bytes from block\n"},
      {"history_read_record", [] { history_read_record(3); }, "Taking only 16 bytes from block\n"},
      {"64 bytes",
       [] {
         uint8_t buffer[64];
         station_read(0x200, buffer, 64, true);
       },
       ""},
      {"0 bytes",
       [] {
         uint8_t buffer[1];
         station_read(0x200, buffer, 0, true);
       },
       ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    c.read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.what;
  }
}

TEST(MemoryImageSource, ServesBytesAtAnyAddressNotRoundedToBlocks) {
  std::vector<uint8_t> image(65536);
  // Adding the high byte makes addresses 256 apart differ: i * 7 alone gives 0 at both 0 and
  // 0x100, with it they hold 0 and 1. A read from the wrong page is therefore noticed.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  ImageFile file(image);
  // 0xFFE0 is the last address with a whole block behind it: 0xFFE0 + 32 is exactly 65536.
  for (int address : {0, 1, 27, 0x1234, 0xFFE0}) {
    uint8_t block[32];
    uint8_t stable[32];
    station_read_block(address, block);
    station_read_block_stable(address, stable);
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(block[i], image[address + i]) << address << "+" << i;
      EXPECT_EQ(stable[i], image[address + i]) << address << "+" << i;
    }
  }
  std::vector<uint8_t> span(100, 0xEE);
  testing::internal::CaptureStdout();
  // The start is no multiple of 32, yet the blocks are counted from it: 100 bytes are three blocks
  // and 4 bytes more.
  station_read(0x3333, span.data(), 100, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Taking only 4 bytes from block\n");
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x3333, image.begin() + 0x3333 + 100), span);
}

TEST(MemoryImageSource, ReadsZerosPastTheEndOfAShortImage) {
  std::vector<uint8_t> image(100);
  for (int i = 0; i < 100; ++i) image[i] = static_cast<uint8_t>(i + 1);
  ImageFile file(image);

  std::array<uint8_t, 8> tail;
  // Filled with a value the image does not contain there, so the zeros expected past the end must
  // have been written by the read.
  tail.fill(0xEE);
  testing::internal::CaptureStdout();
  station_read(96, tail.data(), 8, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Taking only 8 bytes from block\n");
  EXPECT_EQ(tail, (std::array<uint8_t, 8>{97, 98, 99, 100, 0, 0, 0, 0}));

  uint8_t block[32];
  station_read_block(90, block);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], 91 + i);
  for (int i = 10; i < 32; ++i) EXPECT_EQ(block[i], 0) << i;
  // Wholly past the end: seeking there succeeds and the read yields no bytes, which counts as a
  // short image, not as a failure.
  station_read_block(5000, block);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0) << i;
}

// A wrong start of the fixed block is reported but does not stop the decoding, so both loads go on
// and find a record count of zero.
TEST(MemoryImageSource, AnEmptyImageReadsAsErasedMemory) {
  ImageFile file({});
  testing::internal::CaptureStdout();
  DeviceConfig config = config_load();
  HistorySet set = history_load_all();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: Expected 0x55 0xAA at offset 0. Got 0x0 0x0\n"), std::string::npos) << out;
  EXPECT_EQ(config.sampling_interval, 0);
  EXPECT_EQ(config.history_record_count, 0);
  EXPECT_TRUE(set.empty());
}

TEST(MemoryImageSource, HistoryLoadAllServedFromTheImage) {
  std::vector<uint8_t> image = working_image();
  image[27] = 3;
  // One slot more than the record count, so loading a record too many would show in the size. The
  // pressure is stored low byte first: 0x277E is 10110, in tenths of hPa.
  for (int slot = 0; slot < 4; ++slot) {
    uint8_t* raw = &image[0x100 + 16 * slot];
    raw[0] = static_cast<uint8_t>(10 + slot);  // sample time
    raw[7] = 0x7E;                             // pressure 1011.0 hPa
    raw[8] = 0x27;
  }
  ImageFile file(image);
  testing::internal::CaptureStdout();
  HistorySet set = history_load_all();
  // 36, 41 and 158 bytes of fixed block, then 48 bytes of records (a block and a half).
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Taking only 4 bytes from block\nTaking only 9 bytes from block\nTaking only 30 bytes from block\n"
            "Taking only 16 bytes from block\n");
  ASSERT_EQ(set.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(set[i].sample_time, 10 + i);
    EXPECT_EQ(set[i].absolute_pressure, 10110);
    EXPECT_EQ(set[i].record_number, i);
  }
}

TEST(MemoryImageSource, CloseIsHarmlessWhenNothingIsOpenAndTheImageCanBeReopened) {
  memory_image_close();
  memory_image_close();
  std::vector<uint8_t> image = working_image();
  ImageFile first(image);
  memory_image_close();
  memory_image_close();
  // The file still exists, because closing the image does not delete it; the fixture's destructor
  // later closes this second opening.
  memory_image_open(first.path().c_str());
  uint8_t byte = 0;
  testing::internal::CaptureStdout();
  station_read(16, &byte, 1, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(byte, 30);
}

TEST(MemoryImageSourceDeathTest, AnImageThatCannotBeReadEndsTheProcessNamingThePath) {
  // Each of these would otherwise read as an image of zeros.
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"/nonexistent-qm4270/station.bin", "^Failed to open /nonexistent-qm4270/station.bin: No such file or directory\n$"},
      {"", "^Failed to open : the path is empty\n$"},
      {"/tmp", "^Failed to open /tmp: Is a directory\n$"},
      {"/dev/zero", "^Failed to open /dev/zero: not a regular file\n$"},
      // A regular file whose reads fail: this process's memory, unmapped at address 0.
      {"/proc/self/mem", "^Failed to read /proc/self/mem: Input/output error\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The first four paths are refused on opening, the last one only by the read. A read that got
    // through would leave with status 0 and fail the case, and the anchored pattern allows no
    // other output on standard error.
    EXPECT_EXIT(
        {
          if (!memory_image_open(c.path)) exit(1);
          uint8_t block[32];
          station_read_block(0, block);
          _exit(0);
        },
        testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
