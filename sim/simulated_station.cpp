#include "sim/simulated_station.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "sim/memory_bytes.h"

namespace {

using namespace sim_memory;

constexpr int INTERVAL_ADDRESS = 16;
constexpr int COUNT_ADDRESS = 27;
constexpr int LIVE_ADDRESS = 30;
constexpr int64_t MINUTE_MS = 60000;
constexpr int64_t LIVE_REFRESH_MS = 48000;
// A device's input queue is bounded; reports sent while it is full are lost.
constexpr size_t QUEUE_LIMIT = 64;

bool is_read_command(const unsigned char* d, size_t length) {
  return length == 9 && d[0] == 0x00 && d[1] == 0xA1 && d[4] == 0x20 && d[5] == 0xA1 && d[6] == d[2] &&
         d[7] == d[3] && d[8] == 0x20;
}

// A distinct, never-zero pattern for each k, so consecutive altered answers differ from each
// other and from the true block (a stable read must not accept two of them).
void alter(std::array<uint8_t, 32>& block, long k) {
  for (int i = 0; i < 32; ++i) block[i] ^= static_cast<uint8_t>((k * 0x1F + i * 7 + 0x5A) | 1);
}

int live_slot(const std::vector<uint8_t>& memory) {
  int address = get_u16(&memory[LIVE_ADDRESS]);
  return std::clamp((address - RING_BASE) / RECORD_SIZE, 0, RING_SLOTS - 1);
}
uint8_t* slot_bytes(std::vector<uint8_t>& memory, int slot) { return &memory[RING_BASE + RECORD_SIZE * slot]; }

}  // namespace

SimulatedStation::SimulatedStation(std::vector<uint8_t> image, SimTime time, double seconds_into_minute)
    : memory_(std::move(image)), time_(std::move(time)), noise_(0x2545F491u) {
  memory_.resize(MEMORY_SIZE, 0);
  int64_t start = time_.now_ms();
  int minutes = slot_bytes(memory_, live_slot(memory_))[0];
  previous_completed_ms_ = start - minutes * MINUTE_MS - static_cast<int64_t>(seconds_into_minute * 1000.0);
  // The first refresh comes a full period after start, so a quick dump returns the image unchanged.
  next_live_refresh_ms_ = start + LIVE_REFRESH_MS;
}

uint32_t SimulatedStation::next_random() {
  noise_ ^= noise_ << 13;
  noise_ ^= noise_ >> 17;
  noise_ ^= noise_ << 5;
  return noise_;
}

// A small random walk of every sensor value, kept inside plausible ranges (which also pulls
// the 0xFF fill of a lost sensor or a blank slot back to real-looking weather).
void SimulatedStation::refresh_live() {
  uint8_t* r = slot_bytes(memory_, live_slot(memory_));
  auto step = [this](int spread) { return static_cast<int>(next_random() % (2 * spread + 1)) - spread; };
  r[1] = static_cast<uint8_t>(std::clamp(r[1] + step(1), 30, 65));
  set_sm16(r + 2, std::clamp(get_sm16(r + 2) + step(2), 150, 260));
  r[4] = static_cast<uint8_t>(std::clamp(r[4] + step(2), 20, 99));
  set_sm16(r + 5, std::clamp(get_sm16(r + 5) + step(3), -100, 300));
  set_u16(r + 7, std::clamp(get_u16(r + 7) + step(2), 9800, 10400));
  int average = std::clamp((r[9] | ((r[11] & 0x0F) << 8)) + step(5), 0, 200);
  int gust = std::min(average + static_cast<int>(next_random() % (average / 2 + 11)), 4095);
  r[9] = static_cast<uint8_t>(average & 0xFF);
  r[10] = static_cast<uint8_t>(gust & 0xFF);
  r[11] = static_cast<uint8_t>(((average >> 8) & 0x0F) | (((gust >> 8) & 0x0F) << 4));
  if (r[12] > 15) r[12] = static_cast<uint8_t>(next_random() % 16);
  else r[12] = static_cast<uint8_t>((r[12] + 16 + step(1)) % 16);
  if (next_random() % 8 == 0) set_u16(r + 13, (get_u16(r + 13) + 1) & 0xFFFF);
}

void SimulatedStation::complete_live(int64_t completed_ms) {
  int slot = live_slot(memory_);
  uint8_t* record = slot_bytes(memory_, slot);
  record[0] = memory_[INTERVAL_ADDRESS];
  previous_completed_ms_ = completed_ms;
  const RecordCompletion done{static_cast<uint16_t>(slot), completed_ms};
  if (keep_history) completions_.push_back(done);
  if (on_completion) on_completion(done);

  int next = slot == RING_SLOTS - 1 ? 0 : slot + 1;
  uint8_t* fresh = slot_bytes(memory_, next);
  std::memcpy(fresh, record, RECORD_SIZE);
  set_u16(&memory_[LIVE_ADDRESS], RING_BASE + RECORD_SIZE * next);
  refresh_live();
  fresh[0] = 0;
  fresh[15] = 0;
  // The count includes the live slot, so an empty ring's live slot 0 counts once it completes.
  int count = std::max(get_u16(&memory_[COUNT_ADDRESS]), 1);
  set_u16(&memory_[COUNT_ADDRESS], std::min(count + 1, RING_SLOTS));
}

void SimulatedStation::advance() {
  if (faults.clock_stopped) return;
  int64_t now = time_.now_ms();
  for (;;) {
    int interval = memory_[INTERVAL_ADDRESS];
    int64_t due = interval > 0 ? previous_completed_ms_ + interval * MINUTE_MS : std::numeric_limits<int64_t>::max();
    if (next_live_refresh_ms_ <= now && next_live_refresh_ms_ < due) {
      // Refreshes nobody could have watched collapse into one.
      int64_t last = std::min(now, due - 1);
      next_live_refresh_ms_ += (last - next_live_refresh_ms_) / LIVE_REFRESH_MS * LIVE_REFRESH_MS;
      refresh_live();
      next_live_refresh_ms_ += LIVE_REFRESH_MS;
    } else if (due <= now) {
      complete_live(due);
    } else {
      break;
    }
  }
  int64_t minutes = std::clamp<int64_t>((now - previous_completed_ms_) / MINUTE_MS, 0, 255);
  slot_bytes(memory_, live_slot(memory_))[0] = static_cast<uint8_t>(minutes);
}

int SimulatedStation::write(const unsigned char* data, size_t length) {
  advance();
  if (faults.writes_fail) return -1;
  int result = static_cast<int>(length);
  if (data == nullptr || !is_read_command(data, length)) return result;

  std::array<uint8_t, 9> command;
  std::copy(data, data + 9, command.begin());
  if (keep_history) commands_.push_back(command);
  ++exchanges_;
  if (faults.silent_after >= 0 && exchanges_ > faults.silent_after) return result;

  int address = (data[2] << 8) | data[3];
  if (address == current_address_) {
    ++reads_of_address_;
  } else {
    current_address_ = address;
    reads_of_address_ = 1;
  }
  std::array<uint8_t, 32> answer;
  for (int i = 0; i < 32; ++i) answer[i] = memory_[(address + i) & 0xFFFF];
  if (faults.never_stable) alter(answer, exchanges_);
  else if (reads_of_address_ <= faults.corrupt_first_reads) alter(answer, reads_of_address_);
  else if (faults.corrupt_every > 0 && exchanges_ % faults.corrupt_every == 0) alter(answer, exchanges_);

  int64_t arrives = time_.now_ms();
  if (faults.late_report_ms > 0 && reads_of_address_ == 1) arrives += faults.late_report_ms;
  if (faults.slow_every > 0 && exchanges_ % faults.slow_every == 0) arrives += faults.slow_ms;
  // The device answers its commands in order: nothing overtakes a late answer.
  if (!queue_.empty()) arrives = std::max(arrives, queue_.back().arrives_ms);
  for (int i = 0; i < 4 && queue_.size() < QUEUE_LIMIT; ++i) {
    Report report{arrives, {}};
    std::copy(answer.begin() + 8 * i, answer.begin() + 8 * i + 8, report.bytes.begin());
    queue_.push_back(report);
  }
  return result;
}

int SimulatedStation::read(unsigned char* data, size_t length, int timeout_ms) {
  advance();
  if (!queue_.empty()) {
    int64_t wait = queue_.front().arrives_ms - time_.now_ms();
    if (wait <= 0 || timeout_ms < 0 || wait <= timeout_ms) {
      if (wait > 0) time_.pass_ms(wait);
      size_t n = std::min<size_t>(8, length);
      if (faults.short_read_bytes >= 0) n = std::min<size_t>(n, faults.short_read_bytes);
      if (n > 0) std::memcpy(data, queue_.front().bytes.data(), n);
      queue_.pop_front();
      if (report_latency_ms > 0) time_.pass_ms(report_latency_ms);
      return static_cast<int>(n);
    }
  }
  if (timeout_ms < 0) {
    hung_ = true;
    while (blocking_reads_hang) time_.pass_ms(3600 * 1000);
    return 0;
  }
  if (timeout_ms > 0) time_.pass_ms(timeout_ms);
  return 0;
}

const std::vector<uint8_t>& SimulatedStation::memory() {
  advance();
  return memory_;
}
