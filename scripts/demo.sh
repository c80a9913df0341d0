#!/usr/bin/env bash
# The suite at work on the simulated station: write a realistic station memory, dump it over the
# (simulated) USB link, decode the dump, show the configuration, and export the history as CSV
# with time stamps from a real clock synchronisation (run 30 times fast under libfaketime).
#
#   scripts/demo.sh [--keep]
#
# The files it makes go to a temporary directory that is removed at the end; --keep (or
# DEMO_KEEP=1) keeps it, and DEMO_DIR=dir writes them to dir and keeps them there.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=${DEMO_KEEP:-0}
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    *) echo "usage: $0 [--keep]" >&2; exit 2 ;;
  esac
done

die() {
  echo "demo: $*" >&2
  exit 1
}

step="setting up"
trap 'printf "\ndemo: %s failed (exit status %d)\n" "$step" $? >&2' ERR

# libfaketime lives in a faketime/ folder of the multiarch library directory; ask the package
# manager first, then the linker cache, then the compiler's multiarch name.
find_faketime() {
  local lib arch
  lib=$(dpkg -L libfaketime 2>/dev/null | grep 'libfaketime\.so\.1$' | head -n 1 || true)
  if [ -z "$lib" ]; then
    lib=$(ldconfig -p 2>/dev/null | awk '/libfaketime\.so\.1 / { print $NF; exit }' || true)
  fi
  if [ -z "$lib" ] && arch=$(${CC:-cc} -print-multiarch 2>/dev/null) && [ -n "$arch" ]; then
    lib=/usr/lib/$arch/faketime/libfaketime.so.1
  fi
  [ -n "$lib" ] && [ -f "$lib" ] && echo "$lib"
}

step="installing the build dependencies"
scripts/install-deps.sh

step="building in build/"
if [ ! -x build/bin/qm4270 ] || [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! log=$(cmake --build build 2>&1); then
  echo "$log" >&2
  die "the build failed"
fi

bin=build/bin
sim=$(find build/sim -name 'libqm4270sim.so' 2>/dev/null | head -n 1)
[ -n "$sim" ] || die "the simulated station (libqm4270sim.so) was not found under build/sim"
faketime_lib=$(find_faketime) || die "libfaketime.so.1 not found: install the libfaketime package"

if [ -n "${DEMO_DIR:-}" ]; then
  out=$DEMO_DIR
  keep=1
  mkdir -p "$out"
else
  out=$(mktemp -d /tmp/qm4270-demo.XXXXXX)
fi
if [ "$keep" = 1 ]; then
  trap 'echo "The demo'"'"'s files are in $out"' EXIT
else
  trap 'rm -rf "$out"' EXIT
fi

step="writing the station image"
echo "== A station whose ring has wrapped, live record 1234, sampling every 5 minutes"
"$bin/qm4270-sim-image" wrapped "$out/station.bin" --live 1234 --interval 5 --live-minutes 2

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
[ "$keep" = 1 ] || echo "(scripts/demo.sh --keep keeps the demo's files)"
