#!/usr/bin/env bash
# lintian finds no error and no warning in the packages. Its informational and pedantic tags are
# printed for the record.
set -euo pipefail
deb_dir=$1
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed here; scripts/install-deps.sh installs it"
  exit 77
fi
debs=("$deb_dir"/*.deb)
[[ -e ${debs[0]} ]] || { echo "no package in $deb_dir: deb_build made none"; exit 77; }

failed=0
for deb in "${debs[@]}"; do
  # lintian warns when run as root, as CI does; that line says nothing about the package.
  tags=$(lintian --display-info --pedantic --tag-display-limit 0 "$deb" 2>&1 |
    grep -v '^running with root privileges' || true)
  [[ -z $tags ]] || echo "$tags"
  if grep -q '^[EW]: ' <<<"$tags"; then
    echo "FAIL: lintian reports errors or warnings in $(basename "$deb")" >&2
    failed=1
  else
    echo "ok: lintian finds no error or warning in $(basename "$deb")"
  fi
done
exit $failed
