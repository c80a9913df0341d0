#!/usr/bin/env bash
# The systemd units of contrib/, copied from the installed documentation into /etc/systemd/system
# of a root that holds this build installed under /usr (the Debian package's layout), pass
# systemd-analyze verify without a message: every setting parses, every command is found there.
# Their Documentation= man pages are installed too.
set -euo pipefail
build_dir=$1
system_units=/usr/lib/systemd/system
if ! command -v systemd-analyze >/dev/null || [[ ! -e $system_units/sysinit.target ]]; then
  echo "systemd is not installed here: nothing to verify the units with"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

cmake --install "$build_dir" --prefix "$root/usr" >/dev/null
# verify builds each unit's start-up transaction, which needs the system's own targets.
mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp -r "$system_units" "$root/usr/lib/systemd/"
units=()
for unit in "$root/usr/share/doc/qm4270/systemd/"*.{service,timer}; do
  [[ -e $unit ]] || continue
  cp "$unit" "$root/etc/systemd/system/"
  units+=("$root/etc/systemd/system/$(basename "$unit")")
done
[[ ${#units[@]} -gt 0 ]] || { echo "no units installed" >&2; exit 1; }

failures=0
for unit in "${units[@]}"; do
  name=$(basename "$unit")
  if ! messages=$(systemd-analyze verify --root="$root" --man=no "$unit" 2>&1) || [[ -n $messages ]]; then
    echo "FAIL: $name:"$'\n'"$messages" >&2
    failures=$((failures + 1))
  fi
  for page in $(sed -n 's/^Documentation=//p' "$unit"); do
    [[ $page =~ ^man:([^()]+)\(([0-9])\)$ ]] || continue
    [[ -e $root/usr/share/man/man${BASH_REMATCH[2]}/${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.gz ]] ||
      { echo "FAIL: $name: its documentation $page is not installed" >&2; failures=$((failures + 1)); }
  done
done
[[ $failures -eq 0 ]] && echo "ok: $(cd "$root/etc/systemd/system" && echo *)"
exit $((failures > 0))
