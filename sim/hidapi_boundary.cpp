// The hidapi functions, answered by a SimulatedStation instead of a USB device. In a test
// executable these definitions win over libhidapi at link time; in libqm4270sim.so they are
// exported so that LD_PRELOAD puts them in front of the real library.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>

#include "sim/simulated_station.h"

#ifdef QM4270_SIM_PRELOAD
// The library is built with hidden visibility; the hidapi entry points, declared here, are the
// only symbols it exports.
#pragma GCC visibility push(default)
#endif
#include <hidapi.h>
#ifdef QM4270_SIM_PRELOAD
#pragma GCC visibility pop
#endif

struct hid_device_ {
  SimulatedStation* station;
  bool nonblocking = false;
};

namespace {

constexpr unsigned short VENDOR_ID = 0x1941;
constexpr unsigned short PRODUCT_ID = 0x8021;
const char* const DEVICE_PATH = "sim:qm4270";

SimulatedStation* attached = nullptr;
const wchar_t* last_error = nullptr;

}  // namespace

#ifdef QM4270_SIM_PRELOAD
// preload_station.cpp: the station described by the environment, built on first use.
SimulatedStation* preload_station();
#endif

void sim_attach(SimulatedStation* station) { attached = station; }

#ifndef QM4270_SIM_PRELOAD
namespace {

// A station attached in-process belongs to this process alone, and so does its lock: test
// processes running side by side must not queue for the one system-wide station lock.
class OwnLockDir {
 public:
  OwnLockDir() {
    const char* temporary = std::getenv("TMPDIR");
    std::string name = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp");
    name += "/qm4270-lock-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) return;
    dir_ = name;
    setenv("QM4270_LOCK_DIR", dir_.c_str(), 1);
  }
  ~OwnLockDir() {
    // Forked children (death tests) end through here too; the directory is their parent's.
    if (dir_.empty() || getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
  pid_t owner_ = getpid();
};

OwnLockDir own_lock_dir;

}  // namespace
#endif

namespace {

SimulatedStation* present_station() {
#ifdef QM4270_SIM_PRELOAD
  SimulatedStation* station = preload_station();
#else
  SimulatedStation* station = attached;
#endif
  return station != nullptr && !station->faults.absent ? station : nullptr;
}

bool ids_match(unsigned short vendor_id, unsigned short product_id) {
  return (vendor_id == 0 || vendor_id == VENDOR_ID) && (product_id == 0 || product_id == PRODUCT_ID);
}

int copy_string(const wchar_t* text, wchar_t* string, size_t maxlen) {
  if (string == nullptr || maxlen == 0) return -1;
  std::wcsncpy(string, text, maxlen);
  string[maxlen - 1] = L'\0';
  return 0;
}

hid_device_info* new_device_info() {
  auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  info->path = strdup(DEVICE_PATH);
  info->vendor_id = VENDOR_ID;
  info->product_id = PRODUCT_ID;
  info->serial_number = wcsdup(L"");
  info->release_number = 0x0100;
  info->manufacturer_string = wcsdup(L"QM4270 simulator");
  info->product_string = wcsdup(L"Simulated weather station");
  info->usage_page = 0xFF00;
  info->usage = 1;
  info->interface_number = 0;
  info->bus_type = HID_API_BUS_USB;
  return info;
}

hid_device* open_station() {
  SimulatedStation* station = present_station();
  if (station == nullptr) {
    last_error = L"no station";
    return nullptr;
  }
  last_error = nullptr;
  return new hid_device_{station};
}

}  // namespace

extern "C" {

int hid_init(void) { return 0; }
int hid_exit(void) { return 0; }

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  if (present_station() == nullptr || !ids_match(vendor_id, product_id)) return nullptr;
  return new_device_info();
}

void hid_free_enumeration(hid_device_info* devs) {
  while (devs != nullptr) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
  if (vendor_id != VENDOR_ID || product_id != PRODUCT_ID ||
      (serial_number != nullptr && serial_number[0] != L'\0')) {
    last_error = L"no such device";
    return nullptr;
  }
  return open_station();
}

hid_device* hid_open_path(const char* path) {
  if (path == nullptr || std::strcmp(path, DEVICE_PATH) != 0) {
    last_error = L"no such device";
    return nullptr;
  }
  return open_station();
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (dev == nullptr) return -1;
  return dev->station->write(data, length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  if (dev == nullptr) return -1;
  return dev->station->read(data, length, milliseconds);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  if (dev == nullptr) return -1;
  return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (dev == nullptr) return -1;
  dev->nonblocking = nonblock != 0;
  return 0;
}

// The station speaks only the read command; it has no feature or input reports to fetch.
int hid_send_feature_report(hid_device*, const unsigned char*, size_t) { return -1; }
int hid_get_feature_report(hid_device*, unsigned char*, size_t) { return -1; }
int hid_get_input_report(hid_device*, unsigned char*, size_t) { return -1; }

void hid_close(hid_device* dev) { delete dev; }

int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev == nullptr ? -1 : copy_string(L"QM4270 simulator", string, maxlen);
}
int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev == nullptr ? -1 : copy_string(L"Simulated weather station", string, maxlen);
}
int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev == nullptr ? -1 : copy_string(L"", string, maxlen);
}
int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) { return -1; }

hid_device_info* hid_get_device_info(hid_device* dev) {
  if (dev == nullptr) return nullptr;
  // Owned by the library and kept for the process, as hidapi allows.
  static hid_device_info* info = new_device_info();
  return info;
}

const wchar_t* hid_error(hid_device* dev) {
  if (dev != nullptr) return dev->station->faults.writes_fail ? L"write failed" : nullptr;
  return last_error;
}

}  // extern "C"
