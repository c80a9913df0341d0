#pragma once
// Learns the console's rhythm (console_rhythm.h) from what a run reads anyway: the minute step from
// the clock synchronisation, the pointer delay from the live slot seen before and after a move, the
// sensor receive from the outdoor readings changing between two reads of the live record. Once the
// minute step is known it is the station link's exchange gate: every exchange waits until it is
// clear of every busy window, widened by the predictions' uncertainty. Before that it lets every
// exchange through, as the synchronisation, which must watch the minute step, needs.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "history/console_observer.h"
#include "console/console_rhythm.h"
#include "platform/clock_reading.h"
#include "station/station_link.h"

// Room kept beyond the busy windows, for the moment between the gate's look and the command.
constexpr int64_t GATE_GUARD_MS = 400;
// The bytes of a record that a sensor receive may change: all but its minute count. On a still day
// the outdoor ones stay as they are, and the indoor ones and the pressure may still move.
constexpr int READING_BYTES = 15;
// A watch of the sensor receive gives up after the readings stayed as they are this many periods:
// a console whose readings never change (its sensor lost) is not watched for ever.
constexpr int64_t STILL_PERIODS_LIMIT = 20;

class ConsoleTiming : public StationExchangeGate, public ConsoleObserver {
 public:
  // Installs itself as the station's exchange gate and the history download's console observer
  // for its lifetime, and puts back what it replaced.
  ConsoleTiming();
  ConsoleTiming(const ConsoleTiming&) = delete;
  ConsoleTiming& operator=(const ConsoleTiming&) = delete;

  // For its lifetime the gate lets every exchange through at once: the reads that measure a busy
  // moment must be made inside it. Nests.
  class Measuring {
   public:
    explicit Measuring(ConsoleTiming& timing) : timing_(timing), was_(timing.measuring_) { timing.measuring_ = true; }
    ~Measuring() { timing_.measuring_ = was_; }
    Measuring(const Measuring&) = delete;
    Measuring& operator=(const Measuring&) = delete;

   private:
    ConsoleTiming& timing_;
    bool was_;
  };

  const ConsoleRhythm& rhythm() const { return rhythm_; }
  // Starts from a rhythm learned earlier.
  void set_rhythm(const ConsoleRhythm& rhythm) { rhythm_ = rhythm; }

  // The computer's clocks as a long run read them at its last watch of the minute step (or when it
  // last carried the rhythm over a step of the calendar clock): the rhythm's moments are on the
  // calendar clock as it was set then, and a memory of the rhythm keeps this reading with them.
  const std::optional<ClockReading>& watch_clock() const { return watch_clock_; }
  void set_watch_clock(const ClockReading& clock) { watch_clock_ = clock; }

  // Blocks until an exchange may start now; how long it waited, in ms.
  int64_t wait_until_free();
  // Watches the live record for a change of its readings until the sensor receive is known, with
  // reads a few seconds apart (most receives of a still day change nothing, and each read risks
  // the receive's window), for at most periods 48-s periods and until the readings have stayed as
  // they are STILL_PERIODS_LIMIT periods; never past until_ms when given. True when the receive is known.
  bool watch_sensor(std::optional<int64_t> until_ms = std::nullopt, int64_t periods = STILL_PERIODS_LIMIT);
  // Watches the live pointer move after a log write once, polling the ring state every second
  // from the log write on until the latest a console moves, so the log write's window ends when the
  // move's does instead of after the longest delay. Takes the log write whose move is still to come, if it comes before until_ms.
  // Its polls are let through the gate: they are the learning. They step over a sensor receive's
  // window, so a move inside one is measured to within it. True when the delay is measured.
  bool watch_pointer_move(int64_t until_ms);
  // Before a run of about this many exchanges: watches the pointer move and the sensor receive for
  // as long as the watch puts fewer exchanges inside their windows than the run would; the sensor
  // watch never past until_ms when given.
  void prepare_for(long exchanges, std::optional<int64_t> until_ms = std::nullopt);
  // The longest prepare_for(exchanges) may take from now, in ms: 0 when it would not watch.
  int64_t longest_prepare_ms(long exchanges) const;

  // The first moment after the next sensor receive at which the live record may be read: its
  // readings fresh, the exchange clear of the receive's window. Nothing while the receive is unknown.
  std::optional<int64_t> fresh_readings_after(int64_t at_ms) const;

  void before_exchange() override;
  void ring_read(uint16_t live, int64_t start_ms, int64_t end_ms) override;
  void record_read(uint16_t slot, const uint8_t* raw, int64_t start_ms, int64_t end_ms) override;
  void minute_step(uint16_t live, uint8_t count, uint8_t interval, int64_t after_ms, int64_t by_ms) override;

 private:
  struct RingSeen {
    uint16_t live;
    int64_t start_ms, end_ms;
  };
  struct LiveSeen {
    uint16_t slot;
    uint8_t readings[READING_BYTES];
    int64_t start_ms, end_ms;
  };
  struct PreparePlan {
    bool pointer = false;
    bool pointer_in_passing = false;  // at a log write the download waits out, if it meets one
    int64_t sensor_periods = 0;
  };
  PreparePlan prepare_plan(long exchanges) const;
  void pointer_seen(const RingSeen& seen);
  void receive_between(int64_t after_ms, int64_t by_ms);
  bool is_live(uint16_t slot, int64_t start_ms, int64_t end_ms) const;
  // Whether at_ms lies in a log write's window, from its widened start to the longest move's end.
  bool in_log_write_window(int64_t at_ms) const;
  // at_ms, or the end of the sensor receive's window it lies in.
  int64_t sensor_free_after(int64_t at_ms) const;
  int64_t watch_deadline(int64_t now_ms) const;
  void forget();

  ConsoleRhythm rhythm_;
  // Ring reads made before the minute step was known, weighed once it is.
  std::vector<RingSeen> early_rings_;
  std::optional<RingSeen> last_ring_;
  std::deque<RingSeen> recent_rings_;  // the last few, newest last
  std::optional<LiveSeen> last_live_;
  // Since when the live record's readings have stayed as they are (the start of the first read that saw them).
  std::optional<int64_t> quiet_since_ms_;
  bool measuring_ = false;
  std::optional<ClockReading> watch_clock_;
  // The next wait at a log write's window watches its pointer move (prepare_for arms it).
  bool move_in_passing_ = false;
  // What the pointer watch's read under way stepped over of a sensor receive's window since its last.
  int64_t watch_skipped_ms_ = 0;
  // Last, so they put back what they replaced before anything else goes.
  StationExchangeGateScope gate_scope_;
  ConsoleObserverScope observer_scope_;
};
