// The hidapi functions, answered by a SimulatedStation instead of a USB device. In a test
// executable these definitions win over libhidapi at link time; in libqm4270sim.so they are
// exported so that LD_PRELOAD puts them in front of the real library.

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "sim/hidapi_boundary.h"
#include "sim/simulated_station.h"

// The simulator is built with hidden visibility; the hidapi entry points, declared here, are the
// only symbols the preload library exports.
#pragma GCC visibility push(default)
#include <hidapi.h>
#pragma GCC visibility pop

// hidapi leaves this struct opaque, so it is defined here. A handle only borrows its station:
// closing frees the handle, and several handles can share one station.
struct hid_device_ {
  SimulatedStation* station;
  // Only hid_read looks at this; hid_read_timeout goes by its own argument.
  bool nonblocking = false;
};

namespace {

constexpr unsigned short VENDOR_ID = 0x1941;
constexpr unsigned short PRODUCT_ID = 0x8021;
const char* const DEVICE_PATH = "sim:qm4270";

// Tells of open failures only and is null again after a successful open. It points at string
// literals, so nothing has to be freed.
const wchar_t* last_error = nullptr;

// Asked afresh at each enumeration and open, so setting faults.absent hides the station from the
// next one, while a handle already open keeps its pointer.
SimulatedStation* present_station() {
  SimulatedStation* station = sim_hidapi_station();
  return station != nullptr && !station->faults.absent ? station : nullptr;
}

// Zero matches any id, as hidapi defines it for enumeration. hid_open does not come through here
// and wants both ids exact.
bool ids_match(unsigned short vendor_id, unsigned short product_id) {
  return (vendor_id == 0 || vendor_id == VENDOR_ID) && (product_id == 0 || product_id == PRODUCT_ID);
}

// wcsncpy writes no terminator when the text fills the buffer, hence the forced one: with maxlen
// 4, "QM4270 simulator" arrives as "QM4". A cut string still counts as success.
int copy_string(const wchar_t* text, wchar_t* string, size_t maxlen) {
  if (string == nullptr || maxlen == 0) return -1;
  std::wcsncpy(string, text, maxlen);
  string[maxlen - 1] = L'\0';
  return 0;
}

// Each string is a heap copy of its own because hid_free_enumeration frees them one by one. calloc
// leaves next null, which ends the list after this single entry.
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

// Both ways of opening end here once their arguments match. The caller owns the new handle and
// gives it back through hid_close.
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

// Null means either no station or no matching ids; last_error is left as it was.
hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  if (present_station() == nullptr || !ids_match(vendor_id, product_id)) return nullptr;
  return new_device_info();
}

// next is read before its node is freed. A null list is accepted and does nothing.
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

// The simulated serial number is empty, so a null or empty one is accepted and any other can match
// nothing.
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

// Turns the handle's mode into a timeout: 0 returns at once, and -1 waits without limit, as in
// hidapi.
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

// A null handle is harmless here, since deleting null does nothing.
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

// One entry, built on the first call and shared by all handles. Callers must not pass it to
// hid_free_enumeration, or later calls would return freed memory.
hid_device_info* hid_get_device_info(hid_device* dev) {
  if (dev == nullptr) return nullptr;
  // Owned by the library and kept for the process, as hidapi allows.
  static hid_device_info* info = new_device_info();
  return info;
}

// With a handle the answer follows the writes_fail setting, not the outcome of the last call, so a
// failed read alone gives null. Without one it is the last open's error.
const wchar_t* hid_error(hid_device* dev) {
  if (dev != nullptr) return dev->station->faults.writes_fail ? L"write failed" : nullptr;
  return last_error;
}

}  // extern "C"
