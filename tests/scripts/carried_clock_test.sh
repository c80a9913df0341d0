#!/bin/bash
# Two simulated runs of the CSV job, the second half an hour of station time after the first, as
# the demo makes them: with station_carried_on (scripts/common.sh) the second starts on the first
# one's clock, so the console's timing that the first remembered still holds, and no line takes
# the simulated runs for a computer started again.
# Usage: carried_clock_test.sh <source dir> <programs dir> <simulated station> <libfaketime> <image tool>
set -euo pipefail
source_dir=$1 bin=$2 sim=$3 faketime_lib=$4 image_tool=$5
# shellcheck source=scripts/common.sh
. "$source_dir/scripts/common.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$image_tool" partial "$work/station.bin" --records 100 --interval 5 --live-minutes 4 >/dev/null
# A sanitized program refuses to start when another library is preloaded before its runtime.
asan_options=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
run() {
  env ASAN_OPTIONS="$asan_options" LD_PRELOAD="$faketime_lib:$sim" FAKETIME_DONT_FAKE_MONOTONIC=0 QM4270_SIM_IMAGE="$1" \
    QM4270_SIM_SAVE="$work/after.bin" QM4270_SIM_LOG="$work/station.log" XDG_STATE_HOME="$work/state" \
    STATE_DIRECTORY= QM4270_LOCK_DIR="$work/lock" TZ=UTC "${@:2}" "$bin/qm4270" -f "$work/history.csv" \
    >"$work/out" 2>"$work/err" || fail "qm4270 -f failed: $(cat "$work/err")"
}

run "$work/station.bin" FAKETIME="+0 x30" QM4270_SIM_SECONDS_INTO_MINUTE=50
[[ -s $work/state/qm4270/console-rhythm ]] || fail "the first run remembered no timing: $(cat "$work/err")"
cp "$work/after.bin" "$work/later.bin"
mapfile -t later < <(station_carried_on "$work/station.log" 1800 30)
[[ ${later[0]} == FAKETIME=* && ${later[1]} == QM4270_SIM_PREVIOUS_COMPLETION_MS=* ]] ||
  fail "station_carried_on gave: ${later[*]}"
run "$work/later.bin" "${later[@]}"

grep -q "remembered timing does not hold" "$work/err" && fail "the second run doubted the timing: $(cat "$work/err")"
grep -q "Attempting to come up with a timestamp" "$work/err" &&
  fail "the second run watched the minute step from nothing: $(cat "$work/err")"
# Six records completed in the half hour between: the live record the first run left is 99.
grep -q "^Weather Station current record is 105 " "$work/out" || fail "the second run found: $(cat "$work/out")"
echo "PASS"
