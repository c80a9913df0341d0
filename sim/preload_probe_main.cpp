// A minimal hidapi client for testing libqm4270sim.so: it links the real libhidapi, so the
// simulated station answers only when the library is preloaded.
//   sim-preload-probe STEP...   with steps  read=ADDRESS  dump=FILE  sleep=MS

#include <hidapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int exchange(hid_device* device, int address, unsigned char* block) {
  unsigned char hi = static_cast<unsigned char>(address >> 8), lo = static_cast<unsigned char>(address);
  const unsigned char command[9] = {0x00, 0xA1, hi, lo, 0x20, 0xA1, hi, lo, 0x20};
  if (hid_write(device, command, sizeof command) != 9) return -1;
  int total = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char report[9] = {};
    int got = hid_read_timeout(device, report, sizeof report, 1000);
    if (got < 0) return -1;
    std::memcpy(block + 8 * i, report, 8);
    total += got;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  hid_device* device = hid_open(0x1941, 0x8021, nullptr);
  if (device == nullptr) {
    std::puts("no station");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    unsigned char block[32];
    if (step.rfind("read=", 0) == 0) {
      // The tests name addresses of the 64 KiB memory only.
      int got = exchange(device, static_cast<int>(std::strtol(step.c_str() + 5, nullptr, 0)), block);
      std::printf("%d", got);
      for (int b = 0; b < 32; ++b) std::printf(" %02x", block[b]);
      std::printf("\n");
    } else if (step.rfind("dump=", 0) == 0) {
      FILE* out = std::fopen(step.c_str() + 5, "wb");
      if (out == nullptr) return 3;
      for (int address = 0; address < 65536; address += 32) {
        exchange(device, address, block);
        std::fwrite(block, 1, 32, out);
      }
      std::fclose(out);
    } else if (step.rfind("sleep=", 0) == 0) {
      long ms = std::atol(step.c_str() + 6);
      timespec pause{ms / 1000, (ms % 1000) * 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  hid_close(device);
  std::exit(0);
}
