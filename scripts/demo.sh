#!/usr/bin/env bash
# The suite at work on the simulated station: write a realistic station memory, dump it over the
# (simulated) USB link, decode the dump, show the configuration, and export the history as CSV
# with time stamps from a real clock synchronisation (run 30 times fast under libfaketime).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
if [ ! -x build/bin/qm4270 ] || [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! log=$(cmake --build build 2>&1); then
  echo "$log" >&2
  exit 1
fi

bin=build/bin
sim=$(find build/sim -name 'libqm4270sim.so' | head -n 1)
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
out=${DEMO_DIR:-$(mktemp -d /tmp/qm4270-demo.XXXXXX)}
mkdir -p "$out"

echo "== A station whose ring has wrapped, live record 1234, sampling every 5 minutes"
"$bin/qm4270-sim-image" wrapped "$out/station.bin" --live 1234 --interval 5 --live-minutes 2

echo "== qm4270memdump over the simulated USB link"
LD_PRELOAD=$sim QM4270_SIM_IMAGE=$out/station.bin QM4270_SIM_LOG=$out/memdump.log \
  "$bin/qm4270memdump" "$out/dump.bin"
cmp "$out/station.bin" "$out/dump.bin" && echo "dump.bin is byte-identical to the station memory"
grep '^exchanges' "$out/memdump.log"

echo "== qm4270readdump on the dump (first lines)"
"$bin/qm4270readdump" "$out/dump.bin" > "$out/readdump.txt"
head -n 40 "$out/readdump.txt"
echo "... $(grep -c '^History Record #' "$out/readdump.txt") history records listed in $out/readdump.txt"

echo "== qm4270 -f: clock synchronisation and CSV export (30x speed)"
LD_PRELOAD=$faketime_lib:$sim FAKETIME='+0 x30' QM4270_SIM_IMAGE=$out/station.bin \
  QM4270_SIM_SECONDS_INTO_MINUTE=40 "$bin/qm4270" -f "$out/history.csv"
head -n 3 "$out/history.csv"
echo "... $(($(wc -l < "$out/history.csv") - 1)) records in $out/history.csv"
