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
#include <optional>
#include <random>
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
  // > 0: an exchange that starts inside a busy window locks the console up with this probability
  // (0..1), once lockup_after_ms have passed since start: it answers that exchange, then nothing
  // ever again, as a real console does until its power is removed.
  double lockup_probability = 0;
  int64_t lockup_after_ms = 0;
  bool locked = false;            // locked up from the start (by an earlier process): nothing is answered
};

// An exchange whose command arrived inside a busy window: within 3 s of a sensor receive, or from
// 3 s before a log write to 3 s after the pointer move that follows it.
enum class BusyMoment { SensorReceive, LogWrite };
struct BusyExchange {
  int64_t start_ms;   // when its command arrived (computer clock)
  BusyMoment moment;
  int64_t offset_ms;  // start_ms minus the moment's time: of the sensor receive, or of the log write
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
  // The console's own timing, read when the station is first used (set them before that). The
  // defaults are a real console's, so a program meets what a station on a desk does: the pointer
  // moves seconds after the log write, a receive now and then changes nothing, an exchange takes
  // about 50 ms and the console's quartz runs a few tens of ppm off the computer's clock.
  //
  // The live address and the record count move on this long (0..30 s, of the console's clock)
  // after the log write; until then the live slot shows its count at the interval.
  int64_t pointer_delay_ms = 4000;
  // The moment (unix ms, computer clock) of one sensor receive, past or future: every 48 s of the
  // console's clock from it, the live readings change. Unset: 48 s after start.
  std::optional<int64_t> sensor_receive_ms;
  // The fraction (0..1) of sensor receives that change nothing, as in still weather.
  double still_weather = 0.2;
  // The time one whole exchange takes on the link: its four reports arrive spread over it, after
  // any answer still on its way. Comes on top of report_latency_ms.
  int64_t exchange_ms = 50;
  // The console's clock against the computer's, in parts per million (-50..50; positive runs
  // fast). Minutes, completions, receives and the pointer delay run on it; every time the station
  // reports (completions, moves, receives, busy exchanges) is on the computer's clock.
  double drift_ppm = 30;
  // The console of old, for a test that needs one: the pointer moves at the log write, every
  // receive changes the readings, an exchange takes no time, no drift.
  void be_kind() {
    pointer_delay_ms = 0;
    still_weather = 0;
    exchange_ms = 0;
    drift_ppm = 0;
  }
  // Seeds the chances (still weather, lockups), so a run repeats.
  uint64_t seed = 1;

  // Called at each sensor receive: its moment and whether it changed the readings.
  std::function<void(int64_t ms, bool changed)> on_sensor_receive;
  // Called as the live address moves on: the slot that became live, and when.
  std::function<void(int record_number, int64_t ms)> on_pointer_move;
  // Called for every window an exchange starts in (two calls when the windows overlap).
  std::function<void(const BusyExchange&)> on_busy_exchange;
  // Called when the console locks up.
  std::function<void(int64_t ms)> on_lockup;

  // Whether commands(), completions() and busy_log() keep everything. The preloaded station, which logs what it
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
  // A live record whose count is at the interval already was completed at ms: its pointer move is
  // still to come (pointer_delay_ms after it) or due at once.
  void set_previous_completion_ms(int64_t ms) { anchor_ms_ = ms; }
  // When the record before the live one was completed: at start, as the image and the start
  // settings say; later, the last completion (the last log write).
  int64_t previous_completion_ms() const;
  // The moment of a sensor receive: sensor_receive_ms, or else the first after start. Given to
  // sensor_receive_ms of a later station, it carries the same rhythm on.
  int64_t sensor_phase_ms() const;

  // When the station came up (computer clock).
  int64_t start_ms() const { return start_ms_; }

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
  // Exchanges that started inside a busy window (each counted once).
  long busy_exchanges() const { return busy_count_; }
  // Every busy window an exchange started in (none without keep_history).
  const std::vector<BusyExchange>& busy_log() const { return busy_log_; }
  // The console has locked up; since when (computer clock), -1 if it has not.
  bool locked_up() const { return locked_ms_ >= 0; }
  int64_t locked_up_ms() const { return locked_ms_; }

 private:
  // The console's clock and the computer's, both in ms; the same at start.
  int64_t console_ms(int64_t computer_ms) const;
  int64_t computer_ms(int64_t console_ms) const;
  int64_t pointer_delay() const;
  void begin();
  void advance();
  void complete_live(int64_t completed_ms);
  void move_pointer(int64_t moved_ms);
  void sensor_receive(int64_t received_ms, bool last_of_run);
  void refresh_live();
  void note_busy(int64_t start_ms);
  uint32_t next_random();
  double chance();
  std::vector<uint8_t> memory_;
  SimTime time_;
  int64_t start_ms_ = 0;
  int64_t before_start_ms_ = 0;  // from the image: how long before start the previous record completed
  std::optional<int64_t> anchor_ms_;
  bool begun_ = false;
  // Console clock from here on.
  int64_t previous_completed_ms_ = 0;  // the last log write
  bool move_pending_ = false;
  int64_t move_due_ms_ = 0;
  int64_t receive_phase_ms_ = 0;
  int64_t next_receive_ms_ = 0;
  int64_t first_busy_receive_ms_ = 0;
  bool last_write_real_ = false;
  // Computer clock.
  int64_t locked_ms_ = -1;
  long busy_count_ = 0;
  std::vector<BusyExchange> busy_log_;
  std::mt19937_64 chances_;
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
