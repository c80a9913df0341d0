# Shared by the demo and the tour: sourced, not run. Expects to be in the source tree's root.

# Sets keep from --keep or DEMO_KEEP=1, and reports a failing step by the name in $step.
parse_keep_option() {
  keep=${DEMO_KEEP:-0}
  local arg
  for arg in "$@"; do
    case $arg in
      --keep) keep=1 ;;
      *) echo "usage: $0 [--keep]" >&2; exit 2 ;;
    esac
  done
  step="setting up"
  trap 'printf "\n%s: %s failed (exit status %d)\n" "$script_name" "$step" $? >&2' ERR
}

die() {
  echo "${script_name:-qm4270}: $*" >&2
  exit 1
}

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

# Installs what is missing, builds in build/ (the README's build directory) and sets bin, sim and
# faketime_lib to the programs' directory, the simulated station and libfaketime.
build_suite() {
  scripts/install-deps.sh
  if [ ! -x build/bin/qm4270 ] || [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  local log
  if ! log=$(cmake --build build 2>&1); then
    echo "$log" >&2
    die "the build failed"
  fi
  bin=build/bin
  sim=$(find build/sim -name 'libqm4270sim.so' 2>/dev/null | head -n 1)
  [ -n "$sim" ] || die "the simulated station (libqm4270sim.so) was not found under build/sim"
  faketime_lib=$(find_faketime) || die "libfaketime.so.1 not found: install the libfaketime package"
}

# The settings, one NAME=value a line, that start a later simulated run on the clock of the one
# before: its fast clock starts where the station's log says that run stopped, later_s station
# seconds on, and the station carries on from its last completion and sensor receive, as if
# nobody had watched it in between. Each run starting its own clock at the wall clock's time would
# make the console's remembered timing read as a computer started again.
#   station_carried_on LOG LATER_S SPEEDUP
station_carried_on() {
  local log=$1 later_s=$2 speedup=$3 now_ms
  now_ms=$(date +%s%3N)
  awk -v later_ms="$((later_s * 1000))" -v now_ms="$now_ms" -v speedup="$speedup" '
    $1 == "started" { anchor = $3; stopped = ""; sensor = "" }
    $1 == "completed" { anchor = $3 }
    $1 == "stopped" { stopped = $2 }
    $1 == "sensor" { sensor = $2 }
    END {
      if (stopped == "") exit 1
      printf "FAKETIME=%+.3f x%d\n", (stopped + later_ms - now_ms) / 1000, speedup
      print "QM4270_SIM_PREVIOUS_COMPLETION_MS=" anchor
      if (sensor != "") print "QM4270_SIM_SENSOR_MS=" sensor
    }' "$log"
}
