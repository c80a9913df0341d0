/*
 * Checks the image builder by reading the bytes it produced, at fixed addresses or through small
 * memory readers, rather than by decoding whole records. The first tests cover the single pieces:
 * encoding, slot placement, ring state and the blank image. The later ones build complete images
 * from an ImageSpec and check the ring's bookkeeping, the simulated weather and each kind of
 * damage. Seeds are fixed, so even the checks that count random events give the same result on
 * every run.
 */
#include "sim/test_image.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "history_record_fixture.h"
#include "memory_view.h"

namespace {

TEST(ImageEncodeRecord, LaysOutEveryFieldAsTheStationStoresIt) {
  // Sample time 30, indoor humidity 45 and pressure 10110 (0x277E) are the example record's.
  HistoryRecord r = example_record();
  // Signed values are stored as sign and magnitude, low byte first. -261 has magnitude 0x0105, and
  // the sign bit turns the high byte into 0x81, hence 05 81 in the expected bytes; 32767 becomes
  // FF 7F.
  r.indoor_temperature = -261;
  r.outdoor_relative_humidity = 0x63;
  r.outdoor_temperature = 32767;
  // Two winds with different digits in every nibble show up any swap: the low bytes are 34 and 12,
  // and the shared byte is A5, gust nibble first.
  r.average_wind_speed = 0x534;
  r.gust_wind_speed = 0xA12;
  r.wind_direction = 0xFF;
  r.total_rain = 0x1234;
  r.status = 0xC0;
  std::array<uint8_t, 16> raw{};
  image_encode_record(r, raw.data());
  std::array<uint8_t, 16> expected = {30,   45,   0x05, 0x81, 0x63, 0xFF, 0x7F, 0x7E,
                                      0x27, 0x34, 0x12, 0xA5, 0xFF, 0x34, 0x12, 0xC0};
  EXPECT_EQ(raw, expected);

  r.indoor_temperature = 0;
  // The lowest value that sign and magnitude can hold sets all sixteen bits, which is the pattern
  // lose_sensors uses for a missing temperature.
  r.outdoor_temperature = -32767;
  image_encode_record(r, raw.data());
  EXPECT_EQ(raw[2], 0x00);
  EXPECT_EQ(raw[3], 0x00) << "zero is positive";
  EXPECT_EQ(raw[5], 0xFF);
  EXPECT_EQ(raw[6], 0xFF);
}

TEST(ImagePutRecord, WritesTheSlotAndNothingElse) {
  std::vector<uint8_t> image = image_blank();
  const std::vector<uint8_t> blank = image;
  HistoryRecord r{};
  r.sample_time = 7;
  r.status = 0x40;
  // The last slot occupies 0xFFF0 to 0xFFFF, so an address one slot too high would make the image
  // grow and fail the final comparison.
  image_put_record(image, 4079, r);
  EXPECT_EQ(image[0xFFF0], 7);
  EXPECT_EQ(image[0xFFFF], 0x40);
  // Only the first and last byte of this record are nonzero, and the blank ring is all zeros.
  // Putting those two back must therefore restore the whole image.
  image[0xFFF0] = blank[0xFFF0];
  image[0xFFFF] = blank[0xFFFF];
  EXPECT_EQ(image, blank);
}

TEST(ImageSetRingState, StoresCountAndLiveAddressLittleEndian) {
  std::vector<uint8_t> image = image_blank();
  // 4080 is 0x0FF0, and slot 4079 lies at 0x100 + 16 * 4079 = 0xFFF0. Both are stored low byte
  // first.
  image_set_ring_state(image, 4080, 4079);
  EXPECT_EQ(image[27], 0xF0);
  EXPECT_EQ(image[28], 0x0F);
  EXPECT_EQ(image[30], 0xF0);
  EXPECT_EQ(image[31], 0xFF);
}

TEST(ImageBlank, IsAWorkingStationWithNoRecords) {
  std::vector<uint8_t> image = image_blank();
  ASSERT_EQ(image.size(), 65536u);
  EXPECT_EQ(image[0], 0x55);
  EXPECT_EQ(image[1], 0xAA);
  EXPECT_EQ(image[16], 30);
  EXPECT_EQ(image[17] & 0xE0, 0x20) << "hPa only";
  EXPECT_EQ(image[18] & 0x1F, 0x01) << "m/s only";
  EXPECT_EQ(memory_u16(image, 27), 0);
  EXPECT_EQ(memory_u16(image, 30), 0x100);
  EXPECT_NE(image[21] | image[22] | image[23], 0) << "some alarms enabled";
  EXPECT_LT(memory_sm16(image, 108), 0) << "a minimum below zero exercises the sign bit";
  // The low 16 bits are 4587 and the nibble adds 65536, which gives 70123.
  EXPECT_GT(memory_u16(image, 138) | ((image[140] & 0x0F) << 16), 0xFFFF) << "total rain needs its high nibble";
  // Visits the 23 five-byte dates at 141, 146 and so on up to 251. The nibbles are checked first,
  // because value() decodes sensibly only if both are decimal digits.
  for (int date = 141; date < 256; date += 5) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_LE(image[date + i] >> 4, 9) << date + i;
      EXPECT_LE(image[date + i] & 0x0F, 9) << date + i;
    }
    auto value = [&](int i) { return (image[date + i] >> 4) * 10 + (image[date + i] & 0x0F); };
    EXPECT_TRUE(value(1) >= 1 && value(1) <= 12) << "month at " << date;
    EXPECT_TRUE(value(2) >= 1 && value(2) <= 31) << "day at " << date;
    EXPECT_LT(value(3), 24) << "hour at " << date;
    EXPECT_LT(value(4), 60) << "minute at " << date;
  }
  // ASSERT stops at the first bad byte; EXPECT could print tens of thousands of failures.
  for (int a = 0x100; a < 65536; ++a) ASSERT_EQ(image[a], 0) << "ring byte " << a;
}

TEST(MakeTestImage, RingStateOfEachKind) {
  struct Case {
    const char* what;
    ImageSpec shape;
    // expect_live is a slot number, turned into an address by ring_slot_address before it is
    // compared.
    int expect_count, expect_live;
  } cases[] = {
      {"empty", {.kind = ImageKind::Empty}, 0, 0},
      {"partial", {.kind = ImageKind::Partial, .records = 100}, 100, 99},
      {"one record", {.kind = ImageKind::Partial, .records = 1}, 1, 0},
      {"full", {.kind = ImageKind::Full}, 4080, 4079},
      {"wrapped", {.kind = ImageKind::Wrapped, .live_record = 1234}, 4080, 1234},
      {"wrapped at 0", {.kind = ImageKind::Wrapped, .live_record = 0}, 4080, 0},
      {"sensor loss", {.kind = ImageKind::SensorLoss, .records = 200}, 200, 199},
      {"rain overflow", {.kind = ImageKind::RainOverflow, .records = 50}, 50, 49},
      {"odd bcd", {.kind = ImageKind::OddBcd, .records = 10}, 10, 9},
      {"damaged header", {.kind = ImageKind::DamagedHeader, .records = 10}, 10, 9},
  };
  for (const Case& c : cases) {
    ImageSpec shape = c.shape;
    // Interval 10 and live minutes 4 differ from each other and from zero, so the first byte of a
    // slot tells whether it is completed, live or unwritten.
    shape.interval = 10;
    shape.live_minutes = 4;
    std::vector<uint8_t> image = make_test_image(shape);
    ASSERT_EQ(image.size(), 65536u) << c.what;
    EXPECT_EQ(image[16], 10) << c.what;
    EXPECT_EQ(memory_u16(image, 27), c.expect_count) << c.what;
    EXPECT_EQ(memory_u16(image, 30), ring_slot_address(c.expect_live)) << c.what;
    // Goes through the whole ring, including slots past the count, to catch records written where
    // none belong. For a wrapped ring no slot counts as unwritten, and the live one may lie
    // anywhere.
    for (int slot = 0; slot < 4080; ++slot) {
      uint8_t sample_time = image[ring_slot_address(slot)];
      if (slot >= c.expect_count) {
        ASSERT_EQ(sample_time, 0) << c.what << ": unwritten slot " << slot;
      } else if (slot == c.expect_live) {
        EXPECT_EQ(sample_time, 4) << c.what << ": live slot";
      } else {
        ASSERT_EQ(sample_time, 10) << c.what << ": completed slot " << slot;
      }
    }
  }
}

TEST(MakeTestImage, SameSeedSameImage) {
  // A wrapped ring uses all 4080 slots, so the comparison covers a long run of the generator as
  // well as the order of the slots.
  ImageSpec shape{.kind = ImageKind::Wrapped, .live_record = 300, .seed = 7};
  EXPECT_EQ(make_test_image(shape), make_test_image(shape));
  ImageSpec other = shape;
  other.seed = 8;
  EXPECT_NE(make_test_image(shape), make_test_image(other));
}

// Walks a full ring oldest to newest, the way the station wrote it.
TEST(MakeTestImage, WeatherLooksLikeWeather) {
  std::vector<uint8_t> image = make_test_image(ImageSpec{.kind = ImageKind::Wrapped, .live_record = 2000});
  int below_zero = 0, strong_gusts = 0, invalid_directions = 0;
  int previous_rain = -1;
  std::set<int> directions;
  for (int i = 1; i <= 4080; ++i) {
    // With the live record in slot 2000 the oldest is in 2001, so i = 1 starts there and i = 4080
    // ends at the live one. Reading in plain slot order would make the rain counter seem to drop
    // between 2000 and 2001.
    int a = ring_slot_address((2000 + i) % 4080);
    int indoor = memory_sm16(image, a + 2), outdoor = memory_sm16(image, a + 5);
    // The ranges here are no tighter than the clamps in Weather, so narrowing a clamp is harmless
    // while widening one may fail.
    EXPECT_TRUE(indoor >= 50 && indoor <= 250) << indoor;
    EXPECT_TRUE(outdoor >= -100 && outdoor <= 300) << outdoor;
    below_zero += outdoor < 0;
    EXPECT_TRUE(image[a + 1] >= 10 && image[a + 1] <= 99);
    EXPECT_TRUE(image[a + 4] >= 10 && image[a + 4] <= 99);
    int pressure = memory_u16(image, a + 7);
    EXPECT_TRUE(pressure >= 9700 && pressure <= 10500) << pressure;
    // Byte 11 holds bits 8 to 11 of both winds: the low nibble belongs to the average, the high
    // nibble to the gust.
    int average = image[a + 9] | ((image[a + 11] & 0x0F) << 8);
    int gust = image[a + 10] | ((image[a + 11] >> 4) << 8);
    EXPECT_LE(average, 200);
    EXPECT_GE(gust, average);
    strong_gusts += gust > 255;
    // Directions 0 to 15 are valid; Weather writes 16 or 0xFF for about one record in 150, or some
    // 27 in this ring, well inside the limits of 0 and 100 below.
    if (image[a + 12] > 15) ++invalid_directions;
    else directions.insert(image[a + 12]);
    int rain = memory_u16(image, a + 13);
    EXPECT_GE(rain, previous_rain) << "the rain counter only counts up";
    previous_rain = rain;
    EXPECT_EQ(image[a + 15], 0) << "no status bits in ordinary weather";
  }
  EXPECT_GT(below_zero, 0);
  EXPECT_GT(strong_gusts, 0);
  EXPECT_GT(invalid_directions, 0);
  EXPECT_LT(invalid_directions, 100);
  EXPECT_EQ(directions.size(), 16u);
  // previous_rain now holds the live record's counter, compared here with that of the oldest
  // record.
  EXPECT_GT(previous_rain, memory_u16(image, ring_slot_address(2001) + 13)) << "it rained";
}

TEST(MakeTestImage, SensorLossRecordsCarryTheFlagAndNoOutdoorValues) {
  std::vector<uint8_t> image = make_test_image(ImageSpec{.kind = ImageKind::SensorLoss, .records = 100});
  int lost = 0;
  for (int slot = 0; slot < 100; ++slot) {
    int a = ring_slot_address(slot);
    // Bit 0x40 marks a record without sensor data; the others are skipped.
    if (!(image[a + 15] & 0x40)) continue;
    ++lost;
    EXPECT_EQ(image[a + 4], 0xFF);
    EXPECT_EQ(memory_u16(image, a + 5), 0xFFFF);
    EXPECT_EQ(image[a + 9], 0xFF);
    EXPECT_EQ(image[a + 10], 0xFF);
    EXPECT_EQ(image[a + 11], 0xFF);
    EXPECT_NE(image[a + 1], 0xFF) << "indoor values stay";
  }
  // An outage covers the records whose index modulo 37 is 30 or more: 30 to 36 and 67 to 73 among
  // the first hundred, which makes 14.
  EXPECT_EQ(lost, 14);
}

TEST(MakeTestImage, RainOverflowWrapsTheCounterOnce) {
  std::vector<uint8_t> image = make_test_image(ImageSpec{.kind = ImageKind::RainOverflow, .records = 100});
  int wraps = 0;
  // Starts at slot 1 because each record is compared with the one 16 bytes before it. Slot 0
  // cannot hold the wrap, as the counter begins 40 short of its maximum and gains at most 3 there.
  for (int slot = 1; slot < 100; ++slot) {
    int a = ring_slot_address(slot);
    bool wrapped = memory_u16(image, a + 13) < memory_u16(image, a + 13 - 16);
    EXPECT_EQ(wrapped, (image[a + 15] & 0x80) != 0) << "slot " << slot;
    wraps += wrapped;
  }
  // A hundred records add between 100 and 300 to the counter, enough to wrap it once and far too
  // little for a second time.
  EXPECT_EQ(wraps, 1);
}

TEST(MakeTestImage, DamagedKinds) {
  auto odd = make_test_image(ImageSpec{.kind = ImageKind::OddBcd});
  EXPECT_EQ(odd[141], 0x1A);
  EXPECT_EQ(odd[142], 0x13);
  EXPECT_EQ(odd[146], 0xFF);
  EXPECT_EQ(odd[87], 0x2A);
  EXPECT_EQ(odd[0], 0x55);
  auto header = make_test_image(ImageSpec{.kind = ImageKind::DamagedHeader});
  EXPECT_EQ(header[0], 0x55);
  EXPECT_EQ(header[1], 0xAB);
  // 1000 bytes leave 744 for the ring, which is 46 whole records and half of another. Slot 10, at
  // address 416, survives with the default interval of 30.
  auto cut = make_test_image(ImageSpec{.kind = ImageKind::Short, .records = 100, .short_length = 1000});
  ASSERT_EQ(cut.size(), 1000u);
  EXPECT_EQ(memory_u16(cut, 27), 100) << "the count still claims the records that were cut off";
  EXPECT_EQ(cut[ring_slot_address(10)], 30);
}

TEST(ImageKindFromName, KnowsEveryKindAndNothingElse) {
  struct Case {
    const char* name;
    ImageKind kind;
  } cases[] = {
      {"empty", ImageKind::Empty},         {"partial", ImageKind::Partial},
      {"full", ImageKind::Full},           {"wrapped", ImageKind::Wrapped},
      {"sensor-loss", ImageKind::SensorLoss}, {"rain-overflow", ImageKind::RainOverflow},
      {"odd-bcd", ImageKind::OddBcd},      {"damaged-header", ImageKind::DamagedHeader},
      {"short", ImageKind::Short},
  };
  for (const Case& c : cases) {
    ImageKind kind = ImageKind::Empty;
    EXPECT_TRUE(image_kind_from_name(c.name, &kind)) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  ImageKind kind = ImageKind::Full;
  // Names must match exactly: a capital letter, an underscore for the hyphen or a trailing space
  // is enough to be refused.
  for (const char* bad : {"", "Full", "sensor_loss", "wrapped "}) {
    EXPECT_FALSE(image_kind_from_name(bad, &kind)) << bad;
  }
  EXPECT_EQ(kind, ImageKind::Full) << "untouched on failure";
}

}  // namespace
