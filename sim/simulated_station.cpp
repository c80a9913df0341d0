#include "sim/simulated_station.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sim/memory_bytes.h"

namespace {

using namespace sim_memory;

constexpr int INTERVAL_ADDRESS = 16;
constexpr int COUNT_ADDRESS = 27;
constexpr int LIVE_ADDRESS = 30;
constexpr int64_t MINUTE_MS = 60000;
constexpr int64_t SENSOR_PERIOD_MS = 48000;
constexpr int64_t BUSY_MARGIN_MS = 3000;
constexpr int64_t MAX_POINTER_DELAY_MS = 30000;
constexpr double MAX_DRIFT_PPM = 50;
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
  start_ms_ = time_.now_ms();
  int minutes = slot_bytes(memory_, live_slot(memory_))[0];
  before_start_ms_ = minutes * MINUTE_MS + static_cast<int64_t>(seconds_into_minute * 1000.0);
}

namespace {
double clock_rate(double drift_ppm) { return 1.0 + std::clamp(drift_ppm, -MAX_DRIFT_PPM, MAX_DRIFT_PPM) * 1e-6; }
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
}  // namespace

int64_t SimulatedStation::console_ms(int64_t computer) const {
  return start_ms_ + std::llround(static_cast<double>(computer - start_ms_) * clock_rate(drift_ppm));
}
int64_t SimulatedStation::computer_ms(int64_t console) const {
  return start_ms_ + std::llround(static_cast<double>(console - start_ms_) / clock_rate(drift_ppm));
}

int64_t SimulatedStation::pointer_delay() const { return std::clamp<int64_t>(pointer_delay_ms, 0, MAX_POINTER_DELAY_MS); }

int64_t SimulatedStation::previous_completion_ms() const {
  if (begun_) return computer_ms(previous_completed_ms_);
  return anchor_ms_ ? *anchor_ms_ : computer_ms(start_ms_ - before_start_ms_);
}

int64_t SimulatedStation::sensor_phase_ms() const {
  if (sensor_receive_ms) return *sensor_receive_ms;
  return computer_ms(start_ms_ + SENSOR_PERIOD_MS);
}

// The settings are taken here, at first use, so a test may set them in any order after construction.
void SimulatedStation::begin() {
  if (begun_) return;
  begun_ = true;
  chances_.seed(seed);
  previous_completed_ms_ = anchor_ms_ ? console_ms(*anchor_ms_) : start_ms_ - before_start_ms_;
  // Anchored at a live record already complete: a station carried on inside its pointer window.
  int interval = memory_[INTERVAL_ADDRESS];
  if (anchor_ms_ && interval > 0 && slot_bytes(memory_, live_slot(memory_))[0] >= interval) {
    move_pending_ = true;
    move_due_ms_ = previous_completed_ms_ + pointer_delay();
  }
  // The first receive comes after start, so a quick dump returns the image unchanged.
  receive_phase_ms_ = console_ms(sensor_phase_ms());
  next_receive_ms_ = receive_phase_ms_ + (floor_div(start_ms_ - receive_phase_ms_, SENSOR_PERIOD_MS) + 1) * SENSOR_PERIOD_MS;
  // A station without anchors begins at start: the moments its image implies before then are
  // not busy ones. An anchored one carries a real rhythm on.
  first_busy_receive_ms_ = sensor_receive_ms ? std::numeric_limits<int64_t>::min() : next_receive_ms_;
  last_write_real_ = anchor_ms_.has_value();
  if (faults.locked) {
    locked_ms_ = start_ms_;
    if (on_lockup) on_lockup(locked_ms_);
  }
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

double SimulatedStation::chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(chances_); }

// The log write: the record is complete; the pointer moves on later.
void SimulatedStation::complete_live(int64_t completed_ms) {
  int slot = live_slot(memory_);
  slot_bytes(memory_, slot)[0] = memory_[INTERVAL_ADDRESS];
  previous_completed_ms_ = completed_ms;
  last_write_real_ = true;
  move_pending_ = true;
  move_due_ms_ = completed_ms + pointer_delay();
  const RecordCompletion done{static_cast<uint16_t>(slot), computer_ms(completed_ms)};
  if (keep_history) completions_.push_back(done);
  if (on_completion) on_completion(done);
}

void SimulatedStation::move_pointer(int64_t moved_ms) {
  move_pending_ = false;
  int slot = live_slot(memory_);
  uint8_t* record = slot_bytes(memory_, slot);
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
  if (on_pointer_move) on_pointer_move(next, computer_ms(moved_ms));
}

// A complete record waiting for its pointer move keeps its values: the readings reach the
// records only through the live slot.
void SimulatedStation::sensor_receive(int64_t received_ms, bool last_of_run) {
  bool changed = last_of_run && !move_pending_ && !(still_weather > 0 && chance() < still_weather);
  if (changed) refresh_live();
  if (on_sensor_receive) on_sensor_receive(computer_ms(received_ms), changed);
}

void SimulatedStation::advance() {
  begin();
  if (faults.clock_stopped) return;
  const int64_t now = console_ms(time_.now_ms());
  constexpr int64_t NEVER = std::numeric_limits<int64_t>::max();
  for (;;) {
    int interval = memory_[INTERVAL_ADDRESS];
    int64_t due = interval > 0 && !move_pending_ ? previous_completed_ms_ + interval * MINUTE_MS : NEVER;
    int64_t move = move_pending_ ? move_due_ms_ : NEVER;
    int64_t next_event = std::min(due, move);
    if (next_receive_ms_ <= now && next_receive_ms_ < next_event) {
      // Receives nobody could have watched collapse into one step of the readings.
      int64_t last = std::min(now, next_event - 1);
      int64_t skipped = (last - next_receive_ms_) / SENSOR_PERIOD_MS;
      if (on_sensor_receive) {
        for (int64_t k = 0; k < skipped; ++k) sensor_receive(next_receive_ms_ + k * SENSOR_PERIOD_MS, false);
      }
      next_receive_ms_ += skipped * SENSOR_PERIOD_MS;
      sensor_receive(next_receive_ms_, true);
      next_receive_ms_ += SENSOR_PERIOD_MS;
    } else if (move <= now) {
      move_pointer(move);
    } else if (due <= now) {
      complete_live(due);
    } else {
      break;
    }
  }
  if (move_pending_) return;
  // The next record's minutes count from the log write, not from the move.
  int64_t minutes = std::clamp<int64_t>((now - previous_completed_ms_) / MINUTE_MS, 0, 255);
  slot_bytes(memory_, live_slot(memory_))[0] = static_cast<uint8_t>(minutes);
}

// Whether an exchange starting now (computer clock) falls in a busy window, measured on the
// computer's clock, as the programs measure it.
void SimulatedStation::note_busy(int64_t start) {
  if (faults.clock_stopped) return;
  bool busy = false;
  auto found = [&](BusyMoment moment, int64_t at_console) {
    const BusyExchange b{start, moment, start - computer_ms(at_console)};
    busy = true;
    if (keep_history) busy_log_.push_back(b);
    if (on_busy_exchange) on_busy_exchange(b);
  };
  const int64_t now = console_ms(start);
  int64_t receive = receive_phase_ms_ + floor_div(now - receive_phase_ms_, SENSOR_PERIOD_MS) * SENSOR_PERIOD_MS;
  if (start - computer_ms(receive) >= BUSY_MARGIN_MS) receive += SENSOR_PERIOD_MS;
  if (receive >= first_busy_receive_ms_ && std::llabs(start - computer_ms(receive)) < BUSY_MARGIN_MS) {
    found(BusyMoment::SensorReceive, receive);
  }
  // The last log write, whose window lasts until 3 s after its move, and the next one.
  const int interval = memory_[INTERVAL_ADDRESS];
  if (last_write_real_ && start - computer_ms(previous_completed_ms_ + pointer_delay()) < BUSY_MARGIN_MS) {
    found(BusyMoment::LogWrite, previous_completed_ms_);
  } else if (interval > 0 && !move_pending_) {
    const int64_t next = previous_completed_ms_ + interval * MINUTE_MS;
    if (computer_ms(next) - start < BUSY_MARGIN_MS) found(BusyMoment::LogWrite, next);
  }
  if (busy) ++busy_count_;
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
  const bool was_locked = locked_up();
  const int64_t start = time_.now_ms();
  const long busy_before = busy_count_;
  note_busy(start);
  if (busy_count_ > busy_before && !was_locked && faults.lockup_probability > 0 &&
      start - start_ms_ >= faults.lockup_after_ms && chance() < faults.lockup_probability) {
    locked_ms_ = start;
    if (on_lockup) on_lockup(start);
  }
  if (was_locked) return result;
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

  int64_t arrives = start;
  if (faults.late_report_ms > 0 && reads_of_address_ == 1) arrives += faults.late_report_ms;
  if (faults.slow_every > 0 && exchanges_ % faults.slow_every == 0) arrives += faults.slow_ms;
  // The device answers its commands in order: nothing overtakes a late answer.
  if (!queue_.empty()) arrives = std::max(arrives, queue_.back().arrives_ms);
  for (int i = 0; i < 4 && queue_.size() < QUEUE_LIMIT; ++i) {
    Report report{arrives + std::max<int64_t>(exchange_ms, 0) * (i + 1) / 4, {}};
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
