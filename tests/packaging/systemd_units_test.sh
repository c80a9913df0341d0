#!/usr/bin/env bash
# The systemd units as `cmake --install` puts them in place (lib/systemd/system under the
# configured prefix: the Debian package's layout when that is /usr), in a root that holds this
# build installed, pass systemd-analyze verify without a message: every setting parses, every
# command is found there. Their Documentation= man pages are installed too.
set -euo pipefail
build_dir=$1
system_units=/usr/lib/systemd/system
if ! command -v systemd-analyze >/dev/null || [[ ! -e $system_units/sysinit.target ]]; then
  echo "systemd is not installed here: nothing to verify the units with"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
# verify builds each unit's start-up transaction, which needs the system's own targets; the
# build's units go in after them.
mkdir -p "$root/usr/lib/systemd"
cp -r "$system_units" "$root/usr/lib/systemd/"
cmake --install "$build_dir" --prefix "$root$prefix" >/dev/null
units=()
for unit in "$root$prefix/lib/systemd/system/"qm4270*.{service,timer}; do
  [[ -e $unit ]] && units+=("$unit")
done
[[ ${#units[@]} -eq 3 ]] || { echo "FAIL: expected 3 units in $prefix/lib/systemd/system, found ${#units[@]}" >&2; exit 1; }

failures=0
for unit in "${units[@]}"; do
  name=$(basename "$unit")
  if ! messages=$(systemd-analyze verify --root="$root" --man=no "$unit" 2>&1) || [[ -n $messages ]]; then
    echo "FAIL: $name:"$'\n'"$messages" >&2
    failures=$((failures + 1))
  fi
  for page in $(sed -n 's/^Documentation=//p' "$unit"); do
    [[ $page =~ ^man:([^()]+)\(([0-9])\)$ ]] || continue
    [[ -e $root$prefix/share/man/man${BASH_REMATCH[2]}/${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.gz ]] ||
      { echo "FAIL: $name: its documentation $page is not installed" >&2; failures=$((failures + 1)); }
  done
done
[[ $failures -eq 0 ]] && echo "ok: $(for unit in "${units[@]}"; do basename "$unit"; done | tr '\n' ' ')"
exit $((failures > 0))
