// A full memory dump over the real station link against a quiet simulated station:
// how many exchanges it took against the fewest the read protocol allows, and what it cost.

#include <cstdio>
#include <ctime>
#include <vector>

#include "attached_station.h"
#include "sim/test_image.h"
#include "station/station_link.h"

namespace {

double seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Two reads per block to see them agree; a blank block agrees with the zeros it starts from.
long fewest_exchanges(const std::vector<uint8_t>& image) {
  long exchanges = 0;
  for (size_t block = 0; block < image.size(); block += STATION_BLOCK_SIZE) {
    bool blank = true;
    for (size_t i = block; i < block + STATION_BLOCK_SIZE; ++i) blank = blank && image[i] == 0;
    exchanges += blank ? 1 : 2;
  }
  return exchanges;
}

}  // namespace

int main() {
  ImageSpec shape;
  shape.kind = ImageKind::Wrapped;
  shape.live_record = 2000;
  std::vector<uint8_t> image = make_test_image(shape);

  AttachedStation attached(image);
  const SimulatedStation& station = attached.station();

  static uint8_t memory[STATION_MEMORY_SIZE];
  double wall = seconds(CLOCK_MONOTONIC);
  double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
  station_read(0, memory, STATION_MEMORY_SIZE, true);
  cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  wall = seconds(CLOCK_MONOTONIC) - wall;

  long fewest = fewest_exchanges(image);
  bool same = std::vector<uint8_t>(memory, memory + STATION_MEMORY_SIZE) == image;
  printf("image: wrapped ring, %d bytes\n", STATION_MEMORY_SIZE);
  printf("exchanges: %ld (fewest possible: %ld)\n", station.exchanges(), fewest);
  printf("bytes identical: %s\n", same ? "yes" : "no");
  printf("wall time: %.3f ms\n", wall * 1e3);
  printf("cpu time: %.3f ms\n", cpu * 1e3);
  return station.exchanges() == fewest && same ? 0 : 1;
}
