#!/usr/bin/env bash
# Everything from a clean tree: install what is missing, build from scratch, run every test,
# then the same tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# It builds in build-test/ and build-test-sanitize/ of its own; build/ is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== build and test"
run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build and test with sanitizers"
run_suite build-test-sanitize -DCMAKE_BUILD_TYPE=Debug -DQM4270_SANITIZE=ON -DQM4270_BENCH=OFF
echo "All tests passed."
