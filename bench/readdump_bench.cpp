// CPU time and peak memory of qm4270readdump decoding a full, wrapped image. Prints figures
// (min and median over the runs); asserts nothing about time.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measure_run.h"
#include "run_program.h"
#include "sim/test_image.h"

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 15;
  if (runs < 1) runs = 1;
  ImageSpec shape;
  shape.kind = ImageKind::Wrapped;
  shape.live_record = 2345;
  std::vector<uint8_t> image = make_test_image(shape);
  std::string path = make_temp_dir("readdump-bench") + "/wrapped.bin";
  write_file(path, std::string(image.begin(), image.end()));
  std::string program = program_path("qm4270readdump");

  RunSeries series;
  for (int i = 0; i < runs; ++i) {
    RunFigures f{};
    if (!measure_run({program, path}, &f)) {
      fprintf(stderr, "qm4270readdump failed on %s\n", path.c_str());
      return 1;
    }
    series.add(f);
  }
  printf("qm4270readdump on a full wrapped image (4080 records), %d runs, output to /dev/null:\n", runs);
  series.print(50, 16);
  return 0;
}
