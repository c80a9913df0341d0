#pragma once
// A weather station in software, spoken to at the hidapi boundary: a 65536-byte memory image,
// a running clock that advances the live record the way the real station does, switches that
// make it misbehave, and counters of what was asked of it. Tests use it in-process through
// the hidapi stand-in (hidapi_inprocess.h); the real programs reach it through libqm4270sim.so
// under LD_PRELOAD.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// The station's time line. now_ms: milliseconds since the epoch. pass_ms: time the station
// itself uses up (report latency, a read that times out); a virtual clock advances, the real one sleeps.
struct SimTime {
  std::function<int64_t()> now_ms;
  std::function<void(int64_t)> pass_ms;
};

struct SimFaults {
  bool absent = false;            // hid_open finds no station
  bool writes_fail = false;       // hid_write returns -1
  int short_read_bytes = -1;      // >= 0: every report delivers this many bytes instead of 8
  long silent_after = -1;         // >= 0: after this many exchanges no report arrives any more
  int corrupt_first_reads = 0;    // the first N exchanges of every run of reads at one address answer with altered bytes
  bool never_stable = false;      // every exchange answers with different bytes
  bool clock_stopped = false;     // the memory never changes: no counting, no completions, no refresh
  int64_t late_report_ms = 0;     // > 0: the first exchange of every run of reads at one address
                                  // answers this long after its command; later answers queue behind it
  long corrupt_every = 0;         // > 0: every K-th exchange (K, 2K, ...) answers with altered bytes
  long slow_every = 0;            // > 0: every K-th exchange answers slow_ms after its command;
  int64_t slow_ms = 0;            //      later answers queue behind it
};

struct RecordCompletion {
  uint16_t record_number;
  int64_t completed_ms;  // the true moment the station completed it
};

class SimulatedStation {
 public:
  // image: station memory (a shorter one is padded with zeros). The live record is the slot at the
  // current record address; its sample_time is the whole minutes since the previous record was
  // completed, and seconds_into_minute how far into the current minute the station is at start.
  SimulatedStation(std::vector<uint8_t> image, SimTime time, double seconds_into_minute = 0);

  SimFaults faults;
  int64_t report_latency_ms = 0;  // time passed per delivered report
  // A blocking read that can never be answered: true hangs for ever (the preloaded station, as
  // a real one would); false returns 0 at once and sets hung(), so a test sees it instead of hanging.
  bool blocking_reads_hang = false;
  // Called as each record completes, after it is added to completions().
  std::function<void(const RecordCompletion&)> on_completion;
  // Whether commands() and completions() keep everything. The preloaded station, which logs what it
  // needs instead, keeps nothing, so a program followed for days of station time does not grow with it.
  bool keep_history = true;

  // The hidapi boundary: a 9-byte read command in, four 8-byte reports queued. Returns length,
  // also for a command the station ignores; -1 when writes fail.
  int write(const unsigned char* data, size_t length);
  // The oldest queued report: min(8, length) bytes, or 0 once timeout_ms has passed without one.
  // Reports wait until read, in the order they were sent; a new command clears nothing.
  // timeout_ms < 0 blocks: see blocking_reads_hang.
  int read(unsigned char* data, size_t length, int timeout_ms);

  // Anchors the station's time line at an absolute moment instead of the start: the record before
  // the live one was completed at ms (unix time). A station saved at the end of one process can so
  // carry on in the next one where it left off.
  void set_previous_completion_ms(int64_t ms) { previous_completed_ms_ = ms; }
  // When the record before the live one was completed: at start, as the image and the start
  // settings say; later, the last completion.
  int64_t previous_completion_ms() const { return previous_completed_ms_; }

  // Brings the memory up to the clock and returns it.
  const std::vector<uint8_t>& memory();
  // Valid read commands received (answered or not).
  long exchanges() const { return exchanges_; }
  // Every valid read command received, in order (none without keep_history).
  const std::vector<std::array<uint8_t, 9>>& commands() const { return commands_; }
  // The true completion time of every record the station completed while running (none without
  // keep_history).
  const std::vector<RecordCompletion>& completions() const { return completions_; }
  // A blocking read was made that no report would ever have answered.
  bool hung() const { return hung_; }

 private:
  void advance();
  void complete_live(int64_t completed_ms);
  void refresh_live();
  uint32_t next_random();
  std::vector<uint8_t> memory_;
  SimTime time_;
  int64_t previous_completed_ms_ = 0;
  int64_t next_live_refresh_ms_ = 0;
  long exchanges_ = 0;
  std::vector<std::array<uint8_t, 9>> commands_;
  std::vector<RecordCompletion> completions_;
  // Reports sent and not yet read, each with the moment it arrives.
  struct Report {
    int64_t arrives_ms;
    std::array<uint8_t, 8> bytes;
  };
  std::deque<Report> queue_;
  int current_address_ = -1;
  int reads_of_address_ = 0;
  uint32_t noise_ = 1;
  bool hung_ = false;
};
