#!/usr/bin/env bash
# The services' confinement as systemd-analyze security rates it, offline, on the units as
# installed: each service rates "OK" or better (exposure at most 2.0), and every protection it
# goes without is one of those below, each for what the programs need.
set -euo pipefail
build_dir=$1
if ! command -v systemd-analyze >/dev/null || ! systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  echo "systemd-analyze security --offline is not available here (systemd 250 or later has it)"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# Each protection left out, and why.
declare -A needed=(
  [PrivateNetwork=]="the database server may be on another host"
  [IPAddressDeny=]="the database server may be at any address"
  [RestrictAddressFamilies=~AF_(INET|INET6)]="a TCP connection to the database"
  [RestrictAddressFamilies=~AF_UNIX]="a connection to a local PostgreSQL socket"
  [PrivateDevices=]="the station's hidraw node"
  [DeviceAllow=]="the station's hidraw node"
  [SupplementaryGroups=]="plugdev, which the udev rule gives the station"
  [PrivateUsers=]="the groups of the station and the lock directory stay visible"
  [RootDirectory=/RootImage=]="the programs run from the installed system"
  [UMask=]="plugdev may open the lock file the service creates"
)

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
cmake --install "$build_dir" --prefix "$root$prefix" >/dev/null
services=("$root$prefix/lib/systemd/system/"qm4270*.service)
[[ -e ${services[0]} ]] || { echo "FAIL: no services installed" >&2; exit 1; }

failures=0
for unit in "${services[@]}"; do
  name=$(basename "$unit")
  report=$(systemd-analyze security --offline=true --no-pager --threshold=20 "$unit" 2>&1) ||
    { echo "FAIL: $name is rated above 2.0:"$'\n'"$report" >&2; failures=$((failures + 1)); }
  while read -r setting; do
    [[ -n ${needed[$setting]:-} ]] ||
      { echo "FAIL: $name goes without $setting" >&2; failures=$((failures + 1)); }
  done < <(sed -n 's/^✗ \([^ ]*\) .*/\1/p' <<<"$report")
  echo "$name: $(tail -n 1 <<<"$report" | sed 's/^→ //')"
done
exit $((failures > 0))
