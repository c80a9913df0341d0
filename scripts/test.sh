#!/usr/bin/env bash
# Everything from a clean tree: install what is missing, make the Release build as users and
# packagers make it (built, not run: its optimiser brings warnings of its own, and a build that
# fails should say so before the long runs), build from scratch and run every test, then the same
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Here, and only here, warnings
# are errors.
# It builds in build-test/, build-test-sanitize/ and build-test-release/ of its own; build/ is
# left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
build() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja -DQM4270_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
}
# The soaks run the programs at up to 300 times the station's speed, where a millisecond of a busy
# machine is a third of a station second: they run after the rest, a few at a time.
soak_jobs=$(( jobs < 4 ? jobs : 4 ))
run_suite() {
  build "$@"
  ctest --test-dir "$1" --output-on-failure -j "$jobs" -LE soak
  ctest --test-dir "$1" --output-on-failure -j "$soak_jobs" -L soak
}

echo "== Release build"
build build-test-release -DCMAKE_BUILD_TYPE=Release
echo "== build and test"
run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build and test with sanitizers"
run_suite build-test-sanitize -DCMAKE_BUILD_TYPE=Debug -DQM4270_SANITIZE=ON -DQM4270_BENCH=OFF
echo "All tests passed."
