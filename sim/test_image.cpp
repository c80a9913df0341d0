/*
 * Builds byte images of a weather station's memory from a small description, so that the same
 * description gives the same bytes. A blank image supplies the header, settings and min/max block;
 * a seeded weather simulation then yields one record after another, which are encoded into 16-byte
 * slots of the ring. Records are generated in time order and placed by slot number, so a wrapped
 * ring holds a continuous history. The count and live address are written after the records, and
 * deliberate damage or truncation comes last, on top of a finished image.
 */
#include "sim/test_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/memory_bytes.h"

namespace {

using namespace sim_memory;

void put_u16(std::vector<uint8_t>& image, int address, int value) { set_u16(&image[address], value); }
void put_sm16(std::vector<uint8_t>& image, int address, int value) { set_sm16(&image[address], value); }

// Packs two decimal digits into nibbles, so 59 becomes 0x59. The value must be 0 to 99: 100 would
// give 0xA0, whose high nibble is no digit.
uint8_t bcd(int value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }

void put_date(std::vector<uint8_t>& image, int address, int year, int month, int day, int hour, int minute) {
  const int parts[5] = {year, month, day, hour, minute};
  for (int i = 0; i < 5; ++i) image[address + i] = bcd(parts[i]);
}

// Integer-only generator, so an image depends on nothing but its seed.
class Random {
 public:
  // Multiplying and adding spreads neighbouring seeds apart. The state must not be zero, because
  // the shifts and XORs in next() would then return zero forever.
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {
    if (state_ == 0) state_ = 1;
  }
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Gives 0 to n - 1; n must be positive, since zero would divide by zero. Each call advances the
  // shared state, so adding, removing or reordering draws changes the values that follow for the
  // same seed.
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
  // Symmetric around zero, both ends included: step(4) draws below(9) and gives -4 to 4.
  int step(int spread) { return below(2 * spread + 1) - spread; }
  bool one_in(int n) { return below(n) == 0; }

 private:
  uint32_t state_;
};

// Weather that changes the way weather does: a daily swing in temperature and humidity,
// slow drifts in pressure and the mean, gusty wind, showers that advance the rain counter.
class Weather {
 public:
  // An interval below 1 counts as 1, which keeps the time of day moving from record to record.
  Weather(uint32_t seed, int interval) : random_(seed), interval_(std::max(interval, 1)) {
    minute_of_day_ = random_.below(1440);
    rain_ = 1000 + random_.below(500);
  }

  // Call before the first next(). The counter starts at 65495 and gains 1 to 3 with each record,
  // so it passes 65535 somewhere between the 14th and the 41st record.
  void start_rain_near_overflow() {
    rain_ = 0xFFFF - 40;
    always_raining_ = true;
  }

  HistoryRecord next() {
    HistoryRecord r{};
    const double pi = 3.14159265358979;
    // The sine is zero at minute 540 (09:00) and peaks 360 minutes later; its low point is at
    // 03:00.
    double day_phase = std::sin(2 * pi * (minute_of_day_ - 540) / 1440.0);  // warmest at 15:00
    outdoor_mean_ = std::clamp(outdoor_mean_ + random_.step(4), -20, 120);
    int outdoor = outdoor_mean_ + static_cast<int>(std::lround(90 * day_phase)) + random_.step(3);
    r.outdoor_temperature = static_cast<int16_t>(std::clamp(outdoor, -100, 300));
    // Humidity runs against the daily swing: 90 above the mean lowers it by 22, from 65 to 43,
    // before the noise.
    r.outdoor_relative_humidity =
        static_cast<uint8_t>(std::clamp(65 - (outdoor - outdoor_mean_) / 4 + random_.step(3), 25, 99));
    indoor_drift_ = std::clamp(indoor_drift_ + random_.step(2), -15, 15);
    r.indoor_temperature =
        static_cast<int16_t>(std::clamp(205 + indoor_drift_ + static_cast<int>(std::lround(15 * day_phase)), 180, 235));
    indoor_humidity_ = std::clamp(indoor_humidity_ + random_.step(1), 35, 60);
    r.indoor_relative_humidity = static_cast<uint8_t>(indoor_humidity_);
    pressure_ = std::clamp(pressure_ + random_.step(3), 9850, 10350);
    r.absolute_pressure = static_cast<uint16_t>(pressure_);

    wind_ = std::clamp(wind_ + random_.step(6), 0, 200);
    // The gust never falls below the average, as the draw is not negative. The added 20 keeps the
    // bound above zero when the wind is 0.
    int gust = wind_ + random_.below(wind_ / 2 + 20);
    if (random_.one_in(30)) gust += 100;  // gusts above 25.5 m/s need the high nibble
    r.average_wind_speed = static_cast<uint16_t>(wind_);
    r.gust_wind_speed = static_cast<uint16_t>(std::min(gust, 4095));
    // Adding 16 keeps the left side of the remainder from going negative: direction 0 with a step
    // of -1 becomes 15.
    direction_ = (direction_ + 16 + random_.step(1)) % 16;
    r.wind_direction = static_cast<uint8_t>(direction_);
    // Alternates between the two invalid codes, 16 first and then 0xFF. Only the record is
    // changed; direction_ keeps its valid value for the next step.
    if (random_.one_in(150)) r.wind_direction = (invalid_toggle_ = !invalid_toggle_) ? 16 : 0xFF;

    // Dry weather turns to rain with a chance of 1 in 40 and rain stops with 1 in 10, so a shower
    // lasts about ten records.
    if (raining_) raining_ = !random_.one_in(10);
    else raining_ = random_.one_in(40);
    if (raining_ || always_raining_) {
      int before = rain_;
      // The counter is kept to 16 bits. Since it grows by at most 3, a smaller value can only mean
      // a wrap: 65534 + 3 becomes 1, and that one record gets the overflow bit.
      rain_ = (rain_ + 1 + random_.below(3)) & 0xFFFF;
      if (rain_ < before) r.status |= STATUS_RAINFALL_OVERFLOW;
    }
    r.total_rain = static_cast<uint16_t>(rain_);
    r.sample_time = static_cast<uint8_t>(std::min(interval_, 255));
    minute_of_day_ = (minute_of_day_ + interval_) % 1440;
    return r;
  }

 private:
  Random random_;
  int interval_;
  int minute_of_day_ = 0;
  int outdoor_mean_ = 50;
  int indoor_drift_ = 0;
  int indoor_humidity_ = 45;
  int pressure_ = 10130;
  int wind_ = 30;
  int direction_ = 4;
  int rain_ = 0;
  bool raining_ = false;
  bool always_raining_ = false;
  bool invalid_toggle_ = false;
};

// What a station writes while its outdoor sensors are out of reach.
void lose_sensors(HistoryRecord& r) {
  r.status |= STATUS_NO_SENSOR_DATA;
  r.outdoor_relative_humidity = 0xFF;
  r.outdoor_temperature = -32767;  // 0xFF 0xFF
  r.average_wind_speed = 0xFFF;
  r.gust_wind_speed = 0xFFF;
  r.wind_direction = 0xFF;
}

// The slots in the order the station wrote them, oldest first; the last is the live record.
std::vector<int> slots_in_time_order(int written, int live) {
  std::vector<int> order;
  if (written < RING_SLOTS) {
    for (int slot = 0; slot < written; ++slot) order.push_back(slot);
  } else {
    // In a full ring the slot after the live one is the oldest. With live 1000 the order is 1001
    // to 4079, then 0 to 1000; with live 4079 it is simply 0 to 4079.
    for (int i = 1; i <= RING_SLOTS; ++i) order.push_back((live + i) % RING_SLOTS);
  }
  return order;
}

void put_odd_bcd(std::vector<uint8_t>& image) {
  const uint8_t impossible[5] = {0x1A, 0x13, 0x32, 0x25, 0x6F};  // month 13, day 32, 25:75
  std::memcpy(&image[141], impossible, 5);
  std::memset(&image[146], 0xFF, 5);
  const uint8_t zero_date[5] = {0x00, 0x00, 0x00, 0x00, 0x00};  // month 0, day 0
  std::memcpy(&image[251], zero_date, 5);
  image[87] = 0x2A;  // alarm hour
  image[88] = 0x5F;  // alarm minute
}

}  // namespace

std::vector<uint8_t> image_blank() {
  std::vector<uint8_t> image(MEMORY_SIZE, 0);
  image[0] = 0x55;
  image[1] = 0xAA;
  image[16] = 30;    // sampling interval
  image[17] = 0x20;  // °C indoors and out, mm, hPa
  image[18] = 0x01;  // m/s
  image[19] = 0x30;  // absolute pressure, average wind, 24-hour clock, complete date
  image[20] = 0x11;  // outdoor temperature, 24-hour rainfall
  image[21] = 0x22;  // time alarm, indoor humidity high
  image[22] = 0x12;  // gust, absolute pressure low
  image[23] = 0x0C;  // outdoor temperature low and high
  image[24] = 1;     // time zone
  image_set_ring_state(image, 0, 0);
  put_u16(image, 32, 10175);  // relative pressure
  put_u16(image, 34, 10130);  // absolute pressure

  // Limits stored in pairs, the larger value first. Bytes 87 and 88 hold the alarm time 07:30 as
  // BCD.
  image[48] = 65;
  image[49] = 35;
  put_sm16(image, 50, 260);
  put_sm16(image, 52, 150);
  image[54] = 95;
  image[55] = 25;
  put_sm16(image, 56, 300);
  put_sm16(image, 58, -100);
  put_sm16(image, 60, 300);
  put_sm16(image, 62, -150);
  put_sm16(image, 64, 200);
  put_sm16(image, 66, -50);
  put_u16(image, 68, 10400);
  put_u16(image, 70, 9600);
  put_u16(image, 72, 10450);
  put_u16(image, 74, 9650);
  image[76] = 6;
  put_u16(image, 77, 108);
  image[79] = 8;
  put_u16(image, 80, 172);
  image[82] = 4;
  put_u16(image, 83, 100);
  put_u16(image, 85, 500);
  image[87] = bcd(7);
  image[88] = bcd(30);

  // Recorded extremes, again in pairs with the larger value first.
  image[98] = 68;
  image[99] = 31;
  image[100] = 99;
  image[101] = 18;
  put_sm16(image, 102, 274);
  put_sm16(image, 104, 142);
  put_sm16(image, 106, 318);
  put_sm16(image, 108, -127);
  put_sm16(image, 110, 318);
  put_sm16(image, 112, -189);
  put_sm16(image, 114, 214);
  put_sm16(image, 116, -156);
  put_u16(image, 118, 10356);
  put_u16(image, 120, 9712);
  put_u16(image, 122, 10403);
  put_u16(image, 124, 9759);
  put_u16(image, 126, 156);
  put_u16(image, 128, 289);
  put_u16(image, 130, 84);
  put_u16(image, 132, 412);
  put_u16(image, 134, 1033);
  put_u16(image, 136, 2517);            // month rainfall, bits 15..0
  // 70123 needs 17 bits: 4587 goes here and the remaining 65536 is bit 0 of byte 140.
  put_u16(image, 138, 70123 & 0xFFFF);  // total rainfall, bits 15..0
  image[140] = 0x01;                    // month bits 19..16 = 0, total bits 19..16 = 1
  // The 23 dates fill bytes 141 to 255, right up to the ring. Days stop at 28 so that they exist
  // in every month.
  for (int i = 0; i < 23; ++i) {
    put_date(image, 141 + 5 * i, 24, 1 + i % 12, 1 + (i * 5) % 28, (i * 7) % 24, (i * 13) % 60);
  }
  return image;
}

// Takes a slot number but stores its address: slot 4079 becomes 0xFFF0. The slot must be below
// RING_SLOTS, or the address no longer fits 16 bits.
void image_set_ring_state(std::vector<uint8_t>& image, uint16_t record_count, uint16_t live_record) {
  put_u16(image, 27, record_count);
  put_u16(image, 30, RING_BASE + RECORD_SIZE * live_record);
}

// Writes 16 bytes, which the caller must provide. Byte 11 shares the top four bits of both winds,
// average in the low nibble and gust in the high one: 0x534 and 0xA12 give 0xA5. Wind bits above
// the twelfth are dropped.
void image_encode_record(const HistoryRecord& record, uint8_t* raw) {
  raw[0] = record.sample_time;
  raw[1] = record.indoor_relative_humidity;
  set_sm16(raw + 2, record.indoor_temperature);
  raw[4] = record.outdoor_relative_humidity;
  set_sm16(raw + 5, record.outdoor_temperature);
  raw[7] = static_cast<uint8_t>(record.absolute_pressure & 0xFF);
  raw[8] = static_cast<uint8_t>(record.absolute_pressure >> 8);
  raw[9] = static_cast<uint8_t>(record.average_wind_speed & 0xFF);
  raw[10] = static_cast<uint8_t>(record.gust_wind_speed & 0xFF);
  raw[11] = static_cast<uint8_t>(((record.average_wind_speed >> 8) & 0x0F) | (((record.gust_wind_speed >> 8) & 0x0F) << 4));
  raw[12] = record.wind_direction;
  raw[13] = static_cast<uint8_t>(record.total_rain & 0xFF);
  raw[14] = static_cast<uint8_t>(record.total_rain >> 8);
  raw[15] = record.status;
}

// Grows an image that is too short, filling with zeros, before taking the pointer, since resizing
// may move the bytes. The record count and live address are left to image_set_ring_state.
void image_put_record(std::vector<uint8_t>& image, uint16_t slot, const HistoryRecord& record) {
  size_t address = RING_BASE + static_cast<size_t>(RECORD_SIZE) * slot;
  if (address + RECORD_SIZE > image.size()) image.resize(std::max<size_t>(address + RECORD_SIZE, MEMORY_SIZE), 0);
  image_encode_record(record, &image[address]);
}

std::vector<uint8_t> make_test_image(const ImageSpec& shape) {
  std::vector<uint8_t> image = image_blank();
  image[16] = shape.interval;
  if (shape.kind == ImageKind::Empty) return image;

  // At least one record is written for these kinds, even if the spec asks for 0, so the live slot
  // exists.
  int written = std::clamp(shape.records, 1, RING_SLOTS);
  int live = written - 1;
  if (shape.kind == ImageKind::Full) {
    written = RING_SLOTS;
    live = RING_SLOTS - 1;
  } else if (shape.kind == ImageKind::Wrapped) {
    written = RING_SLOTS;
    live = std::clamp(shape.live_record, 0, RING_SLOTS - 1);
  }

  Weather weather(shape.seed, shape.interval);
  if (shape.kind == ImageKind::RainOverflow) weather.start_rain_near_overflow();
  std::vector<int> order = slots_in_time_order(written, live);
  HistoryRecord last{};
  for (size_t k = 0; k < order.size(); ++k) {
    HistoryRecord r = weather.next();
    // Two outages of seven records each in the first hundred, and every 37 records after.
    if (shape.kind == ImageKind::SensorLoss && k % 37 >= 30) lose_sensors(r);
    if (k + 1 == order.size()) r.sample_time = shape.live_minutes;
    image_put_record(image, static_cast<uint16_t>(order[k]), r);
    last = r;
  }
  image_set_ring_state(image, static_cast<uint16_t>(written), static_cast<uint16_t>(live));
  // The current pressures follow the live record, with relative 45 above absolute as in the blank
  // image. If that record lies in an outage, the blank image's values stay.
  if (last.absolute_pressure != 0 && !(last.status & STATUS_NO_SENSOR_DATA)) {
    put_u16(image, 34, last.absolute_pressure);
    put_u16(image, 32, last.absolute_pressure + 45);
  }

  // Damage comes after all other writes, so the ring matches that of a Partial image with the same
  // spec, up to any cut.
  switch (shape.kind) {
    case ImageKind::OddBcd:
      put_odd_bcd(image);
      break;
    case ImageKind::DamagedHeader:
      image[0] = 0x55;
      image[1] = 0xAB;
      break;
    case ImageKind::Short:
      image.resize(static_cast<size_t>(std::clamp(shape.short_length, 0, MEMORY_SIZE)));
      break;
    default:
      break;
  }
  return image;
}

// Matches the whole name, case included, and writes *kind only on success. A new ImageKind needs a
// row in this table to be reachable by name.
bool image_kind_from_name(const std::string& name, ImageKind* kind) {
  static const struct {
    const char* name;
    ImageKind kind;
  } names[] = {
      {"empty", ImageKind::Empty},
      {"partial", ImageKind::Partial},
      {"full", ImageKind::Full},
      {"wrapped", ImageKind::Wrapped},
      {"sensor-loss", ImageKind::SensorLoss},
      {"rain-overflow", ImageKind::RainOverflow},
      {"odd-bcd", ImageKind::OddBcd},
      {"damaged-header", ImageKind::DamagedHeader},
      {"short", ImageKind::Short},
  };
  for (const auto& entry : names) {
    if (name == entry.name) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}
