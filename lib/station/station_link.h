#pragma once
// Read access to the station's 64 KiB memory, as 32-byte blocks at any address.
// One contract, two backends picked at link time: the USB link over hidapi (usb_station_link.cpp)
// and the memory image source of the dump reader (tools/readdump/memory_image_source.cpp).
// Reads have no status: when one returns, the buffer is filled. A read that cannot be completed
// ends the process through the fatal path (platform/fatal.h), with a message on standard error.
// Every exchange of every read, retries included, passes the one exchange gate first.

#include <cstdint>

constexpr int STATION_BLOCK_SIZE = 32;
constexpr int STATION_MEMORY_SIZE = 65536;

// USB backend only. Takes the station lock first (station_lock.h: may wait for another program),
// then opens the first station with these ids. False when the lock cannot be taken (station_lock.h
// says why), or after the line "Failed to open device." and a hint (station_access.h) on standard
// error when there is no station.
constexpr unsigned short STATION_VENDOR_ID = 0x1941;
constexpr unsigned short STATION_PRODUCT_ID = 0x8021;
bool station_open();
// USB backend only. Closes the station if it is open; harmless when it is not.
void station_close();

// Watches station_read fill its buffers, so a program can show how far a long
// read has got; the link itself knows nothing of how that is shown.
class StationReadObserver {
 public:
  virtual ~StationReadObserver() = default;
  // A block's bytes were copied into a station_read buffer: 32, or fewer for the last block.
  virtual void bytes_read(int bytes) = 0;
  // A read failed: the link is about to report it on standard error and end the process.
  virtual void failing() = 0;
};
// Installs observer for the reads that follow (nullptr: none). The caller keeps ownership.
void station_set_read_observer(StationReadObserver* observer);
StationReadObserver* station_read_observer();
// Installs an observer for its lifetime, and puts back the one it replaced.
class StationReadObserverScope {
 public:
  explicit StationReadObserverScope(StationReadObserver* observer)
      : previous_(station_read_observer()) {
    station_set_read_observer(observer);
  }
  ~StationReadObserverScope() { station_set_read_observer(previous_); }
  StationReadObserverScope(const StationReadObserverScope&) = delete;
  StationReadObserverScope& operator=(const StationReadObserverScope&) = delete;

 private:
  StationReadObserver* previous_;
};

// Keeps exchanges off the moments a station must not be disturbed: consulted before every
// exchange with the station, it may block until the exchange may start. The link knows nothing
// of why; what a station's busy moments are is the caller's knowledge.
class StationExchangeGate {
 public:
  virtual ~StationExchangeGate() = default;
  // An exchange is about to start; returns once it may.
  virtual void before_exchange() = 0;
};
// Installs gate for the exchanges that follow (nullptr: none). The caller keeps ownership.
void station_set_exchange_gate(StationExchangeGate* gate);
StationExchangeGate* station_exchange_gate();
// Installs a gate for its lifetime, and puts back the one it replaced.
class StationExchangeGateScope {
 public:
  explicit StationExchangeGateScope(StationExchangeGate* gate) : previous_(station_exchange_gate()) {
    station_set_exchange_gate(gate);
  }
  ~StationExchangeGateScope() { station_set_exchange_gate(previous_); }
  StationExchangeGateScope(const StationExchangeGateScope&) = delete;
  StationExchangeGateScope& operator=(const StationExchangeGateScope&) = delete;

 private:
  StationExchangeGate* previous_;
};

// Reads of one block a stable read may take before the station counts as broken.
constexpr int STATION_STABLE_READ_LIMIT = 50;

// One read exchange: the 32 bytes of station memory that begin at address, retried while the
// backend allows.
void station_read_block(int address, uint8_t* block);
// Reads the block until two consecutive reads agree, where the backend asks for it (the USB link;
// the image source reads once).
void station_read_block_stable(int address, uint8_t* block);

// When a read saw the station, on the clock in use (platform/clock.h), in unix ms: from the moment
// the gate let its first exchange start to the end of its last.
struct StationReadSpan {
  int64_t started_ms = 0;
  int64_t ended_ms = 0;
};
// Fills buffer with length bytes of station memory from address, block by block
// at address, address + 32, ...; a length of 0 or less reads nothing (and its span is the moment
// of the call). Where the last block is cut short the backend is told first (the image source says
// so on standard output).
StationReadSpan station_read(int address, uint8_t* buffer, int length, bool stable);
