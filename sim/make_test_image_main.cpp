// qm4270-sim-image: writes a realistic station memory image for the simulated station,
// the dump reader, tests and demos.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/atomic_file.h"
#include "sim/test_image.h"

namespace {

// The ranges are enforced by the options table in main and the defaults come from ImageSpec, so a
// change there has to be repeated in this text.
const char USAGE[] =
    "usage: qm4270-sim-image KIND OUTPUT [--records N] [--live N] [--interval MIN]\n"
    "                        [--live-minutes D] [--seed S] [--length BYTES]\n"
    "  KIND: empty, partial, full, wrapped, sensor-loss, rain-overflow, odd-bcd,\n"
    "        damaged-header, short\n"
    "  --records N       records written, the last of them live (partial kinds; 1..4080, default 100)\n"
    "  --live N          slot of the live record (wrapped; 0..4079, default 1000)\n"
    "  --interval MIN    sampling interval in minutes (0..255, default 30)\n"
    "  --live-minutes D  minutes counted by the live record (0..255, default 0)\n"
    "  --seed S          weather seed (default 1)\n"
    "  --length BYTES    bytes kept of a short image (0..65536, default 1000)\n";

// Returns the exit status, so main can return the call itself. Failures of the output file pass
// usage as false, since the command line was in order.
int fail(const std::string& message, bool usage = true) {
  std::fprintf(stderr, "qm4270-sim-image: %s\n%s", message.c_str(), usage ? USAGE : "");
  return 1;
}

// errno is cleared first because strtol sets it on overflow but never resets it. Text without
// digits, trailing characters ("12x") and values outside low..high are refused, and value then
// stays untouched.
bool parse_number(const char* text, long low, long high, long* value) {
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("a kind and an output file are needed");
  ImageSpec shape;
  if (!image_kind_from_name(argv[1], &shape.kind)) return fail(std::string("unknown kind ") + argv[1]);
  const char* output = argv[2];

  // Each value starts as the ImageSpec default, so an option that is not given writes its default
  // back below. The rows are read back by index, so their order must match those assignments.
  struct Option {
    const char* name;
    long low, high;
    long value;
  } options[] = {
      {"--records", 1, 4080, shape.records},       {"--live", 0, 4079, shape.live_record},
      {"--interval", 0, 255, shape.interval},      {"--live-minutes", 0, 255, shape.live_minutes},
      {"--seed", 0, 4294967295L, shape.seed},      {"--length", 0, 65536, shape.short_length},
  };
  // Options come in name and value pairs, hence the step of two. A repeated option keeps its last
  // value, and every option is accepted for every kind.
  for (int i = 3; i < argc; i += 2) {
    Option* option = nullptr;
    for (Option& o : options) {
      if (std::strcmp(argv[i], o.name) == 0) option = &o;
    }
    if (option == nullptr) return fail(std::string("unknown option ") + argv[i]);
    if (i + 1 >= argc) return fail(std::string(argv[i]) + " needs a value");
    // For example, "--interval 300" is above the row's high of 255 and ends with "bad value for
    // --interval: 300 (0..255)".
    if (!parse_number(argv[i + 1], option->low, option->high, &option->value)) {
      return fail(std::string("bad value for ") + argv[i] + ": " + argv[i + 1] + " (" +
                  std::to_string(option->low) + ".." + std::to_string(option->high) + ")");
    }
  }
  // The narrowing casts lose nothing, because the table's ranges fit the target types: 0..255 for
  // uint8_t and up to 4294967295 for uint32_t.
  shape.records = static_cast<int>(options[0].value);
  shape.live_record = static_cast<int>(options[1].value);
  shape.interval = static_cast<uint8_t>(options[2].value);
  shape.live_minutes = static_cast<uint8_t>(options[3].value);
  shape.seed = static_cast<uint32_t>(options[4].value);
  shape.short_length = static_cast<int>(options[5].value);

  std::vector<uint8_t> image = make_test_image(shape);
  AtomicFile file;
  if (!file.open(output, "wb")) return fail(std::string("cannot create ") + output + ": " + std::strerror(errno), false);
  // A short write and a failed commit end the same way: the file is abandoned and the exit status
  // is 1.
  if (std::fwrite(image.data(), 1, image.size(), file.stream()) != image.size() || !file.commit()) {
    // Copied before abandon(), whose own calls could change errno and so the reason printed.
    int error = errno;
    file.abandon();
    return fail(std::string("cannot write ") + output + ": " + std::strerror(error), false);
  }
  return 0;
}
