#!/usr/bin/env bash
# Builds with optimisation and prints the benchmark figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! log=$(cmake --build build-bench 2>&1); then
  echo "$log" >&2
  exit 1
fi
echo "== full memory dump over the link"
build-bench/bin/dump_exchanges_bench
echo "== qm4270readdump on a full wrapped image"
build-bench/bin/readdump_bench
echo "== a full ring stored into a throwaway PostgreSQL"
build-bench/bin/store_bench
echo "== what keeping off the console's busy moments costs a full-ring download"
build-bench/bin/pause_cost_bench
echo "== a full-ring update by the real qm4270, simulated station, throwaway PostgreSQL"
build-bench/bin/update_bench
echo "== the views of what the stored history means, on a year of one-minute records"
build-bench/bin/weather_views_bench
