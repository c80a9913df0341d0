#!/usr/bin/env bash
# The long soak of qm4270dtest: the daemon follows the simulated station for days of station time on
# a fast clock (the ring of 4080 one-minute records wraps after 2.8 days), five times: from an
# empty database, after qm4270 stored the history, with a station that misbehaves now and then, and
# on a console as real ones are (its pointer moving 4 s after the log write, 50 ms an exchange),
# once as it is and once locking up for good when an exchange comes near a busy moment. Those two
# run at most 150 times fast (--timing-speedup), so that the host's scheduling, magnified by the
# fast clock, does not blur the seconds they keep off: about 35 minutes each.
# Then the drifting consoles: 150 station hours (--drift-hours) on a one-minute console whose clock
# runs 30 ppm fast and one 30 ppm slow, each once in one daemon run and once stopped and started
# again in the middle, at the timing speed-up: about 1 hour each, four in parallel.
# Each run is held against the station's truth log and prints its figures. Then a leak check:
# a few minutes of the daemon under valgrind, ending with SIGTERM.
#
#   scripts/soak.sh [--hours H] [--drift-hours H] [--speedup N] [--timing-speedup N] [--leak-minutes M]
#                   [--no-leak-check]
#
# Defaults: 84 station hours (3.5 days) at 600 times real speed, about 8.5 minutes a run; the leak
# check runs 10 station minutes at 10 times real speed. It builds in build-soak/.
set -euo pipefail
cd "$(dirname "$0")/.."
script_name=soak
source scripts/common.sh

hours=84
drift_hours=150
speedup=600
timing_speedup=150
leak_minutes=10
leak_check=1
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) hours=$2; shift 2 ;;
    --drift-hours) drift_hours=$2; shift 2 ;;
    --speedup) speedup=$2; shift 2 ;;
    --timing-speedup) timing_speedup=$2; shift 2 ;;
    --leak-minutes) leak_minutes=$2; shift 2 ;;
    --no-leak-check) leak_check=0; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
build=build-soak
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM4270_BENCH=OFF >/dev/null
if ! log=$(cmake --build "$build" -j 6 2>&1); then
  echo "$log" >&2
  die "the build failed"
fi

echo "== $hours station hours at x$speedup, five times (the real console's at x$timing_speedup)"
# The soak tests take their length and speed from the environment; each one's figures are its
# "soak" lines. A failed check still prints them, then the test's complaint.
status=0
QM4270_SOAK_HOURS=$hours QM4270_SOAK_SPEEDUP=$speedup QM4270_SOAK_TIMING_SPEEDUP=$timing_speedup \
  "$build/bin/daemon_soak_e2e_test" --gtest_filter='DaemonSoak.*' >"$build/soak.log" 2>&1 ||
  status=$?
echo "== $drift_hours station hours on a console drifting +30 and -30 ppm, each also restarted, at x$timing_speedup"
pids=()
for variant in fast slow fast_restarted slow_restarted; do
  QM4270_SOAK_DRIFT_HOURS=$drift_hours QM4270_SOAK_TIMING_SPEEDUP=$timing_speedup \
    "$build/bin/daemon_soak_e2e_test" --gtest_filter="Drift/DriftingConsole.*/$variant" \
    >"$build/soak-drift-$variant.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
cat "$build"/soak-drift-fast.log "$build"/soak-drift-slow.log "$build"/soak-drift-fast_restarted.log \
  "$build"/soak-drift-slow_restarted.log >>"$build/soak.log"
grep -E '^soak' "$build/soak.log" || true
if [ "$status" -ne 0 ]; then
  grep -E -A4 'Failure' "$build/soak.log" >&2 || true
  echo "soak: a check failed; the whole account is in $build/soak.log" >&2
fi

if [ "$leak_check" = 1 ]; then
  command -v valgrind >/dev/null || die "valgrind is not installed"
  faketime_lib=$(find_faketime) || die "libfaketime.so.1 not found: install the libfaketime package"
  echo "== leak check: $leak_minutes station minutes of qm4270dtest under valgrind at x10"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  "$build/bin/qm4270-sim-image" partial "$work/station.bin" --records 100 --interval 1
  # The daemon, run inside a throwaway server's environment: station HOME, then the run.
  cat >"$work/run.sh" <<'EOF'
set -euo pipefail
psql -X -q -c "insert into station (station_id, code, station_type_id) select 1, 'HOME', station_type_id from station_type where code = 'FOQM4270'; insert into live_data (station_id) values (1);"
mkdir -p "$WORK/lock"
LD_PRELOAD="$FAKETIME_LIB:$SIM" FAKETIME='+0 x10' FAKETIME_DONT_FAKE_MONOTONIC=0 FAKETIME_NO_CACHE=1 \
  QM4270_SIM_IMAGE="$WORK/station.bin" QM4270_SIM_SECONDS_INTO_MINUTE=58 QM4270_LOCK_DIR="$WORK/lock" TZ=UTC \
  valgrind --leak-check=full --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect \
  --error-exitcode=9 "$DAEMON" -d "$QM4270_DB_TARGET" -u "$PGUSER" -s HOME >"$WORK/out" 2>"$WORK/err" &
daemon=$!
sleep "$SECONDS_REAL"
kill -TERM "$daemon"
rc=0
wait "$daemon" || rc=$?
echo "exit status $rc; stored $(psql -X -A -t -c 'select count(*) from sample') records"
exit "$rc"
EOF
  leak_status=0
  WORK=$work FAKETIME_LIB=$faketime_lib SIM=$build/sim/libqm4270sim.so DAEMON=$build/bin/qm4270dtest \
    SECONDS_REAL=$((leak_minutes * 6)) scripts/pg-throwaway.sh run -- bash "$work/run.sh" || leak_status=$?
  grep -E 'Stopped on request|ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|in use at exit' \
    "$work/err" | sed 's/^==[0-9]*== *//'
  if [ "$leak_status" -ne 0 ]; then
    echo "soak: the leak check failed (status $leak_status)" >&2
    status=1
  fi
fi
exit "$status"
