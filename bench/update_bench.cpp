// Peak memory and CPU time of a full-ring update: the real qm4270 storing all 4078 completed records
// of a wrapped ring from the simulated station into a throwaway PostgreSQL server. Prints figures;
// asserts nothing. The process carries the simulated station and libfaketime (preloaded), so its
// peak memory is a little above what it is on a real station.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measure_run.h"
#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  ImageSpec shape;
  shape.kind = ImageKind::Wrapped;
  shape.live_record = 2345;
  shape.interval = 5;
  shape.live_minutes = 4;
  const std::string image = make_temp_dir("update-bench") + "/wrapped.bin";
  write_image(image, make_test_image(shape));
  // 30 times fast, and 50 s into the live record's last minute: the synchronisation takes 10 station seconds.
  for (const auto& [name, value] : sim_env_fast(image, 30)) setenv(name.c_str(), value.c_str(), 1);
  setenv("QM4270_SIM_SECONDS_INTO_MINUTE", "50", 1);

  RunSeries series;
  for (int i = 0; i < runs; ++i) {
    PgDatabase db = fresh_database();
    PgClient client(db.conninfo);
    client.exec(store_test_station_sql(1, "bench"));
    RunFigures f{};
    if (!measure_run({program_path("qm4270"), "-d", db.target, "-s", "bench"}, &f) ||
        client.value("select count(*) from sample") != "4078") {
      fprintf(stderr, "the full-ring update failed\n");
      return 1;
    }
    series.add(f);
  }
  printf("qm4270 -d -s on a full wrapped ring (4078 records stored), %d runs:\n", runs);
  series.print(0, 16);
  return 0;
}
