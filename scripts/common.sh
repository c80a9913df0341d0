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
