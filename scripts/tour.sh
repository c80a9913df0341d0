#!/usr/bin/env bash
# A tour of the station tools on the simulated station: write a realistic station memory, dump it over the
# (simulated) USB link, decode the dump, show the configuration, and export the history as CSV
# with time stamps from a real clock synchronisation (run 30 times fast under libfaketime).
#
#   scripts/tour.sh [--keep]
#
# The files it makes go to a temporary directory that is removed at the end; --keep (or
# DEMO_KEEP=1) keeps it, and DEMO_DIR=dir writes them to dir and keeps them there.
set -euo pipefail
cd "$(dirname "$0")/.."

script_name=tour
# shellcheck source=scripts/common.sh
. scripts/common.sh
parse_keep_option "$@"

step="building in build/"
build_suite

if [ -n "${DEMO_DIR:-}" ]; then
  out=$DEMO_DIR
  keep=1
  mkdir -p "$out"
else
  out=$(mktemp -d /tmp/qm4270-tour.XXXXXX)
fi
if [ "$keep" = 1 ]; then
  trap 'echo "The tour'"'"'s files are in $out"' EXIT
else
  trap 'rm -rf "$out"' EXIT
fi

step="writing the station image"
echo "== A station whose ring has wrapped, live record 1234, sampling every 5 minutes"
"$bin/qm4270-sim-image" wrapped "$out/station.bin" --live 1234 --interval 5 --live-minutes 2

# The console's remembered timing is the tour's own, as its station is: the user's belongs to their
# real station.
export XDG_STATE_HOME=$out/state STATE_DIRECTORY=

step="qm4270memdump"
echo "== qm4270memdump over the simulated USB link"
LD_PRELOAD=$sim QM4270_SIM_IMAGE=$out/station.bin QM4270_SIM_LOG=$out/memdump.log \
  "$bin/qm4270memdump" "$out/dump.bin"
cmp -s "$out/station.bin" "$out/dump.bin" || die "dump.bin differs from the station memory"
echo "dump.bin is byte-identical to the station memory"
grep '^exchanges' "$out/memdump.log"

step="qm4270readdump"
echo "== qm4270readdump on the dump (first lines)"
"$bin/qm4270readdump" "$out/dump.bin" > "$out/readdump.txt"
head -n 40 "$out/readdump.txt"
echo "... $(grep -c '^History Record #' "$out/readdump.txt") history records listed"

step="qm4270 -f"
echo "== qm4270 -f: clock synchronisation and CSV export (30x speed)"
LD_PRELOAD=$faketime_lib:$sim FAKETIME='+0 x30' QM4270_SIM_IMAGE=$out/station.bin \
  QM4270_SIM_SECONDS_INTO_MINUTE=40 "$bin/qm4270" -f "$out/history.csv"
head -n 3 "$out/history.csv"
echo "... $(($(wc -l < "$out/history.csv") - 1)) records in history.csv"
[ "$keep" = 1 ] || echo "(scripts/tour.sh --keep keeps the tour's files)"
