#!/usr/bin/env bash
# The tmpfiles.d entry, applied by systemd-tmpfiles to an empty root, makes the station lock
# directory: /run/lock/qm4270, owned by root and plugdev, mode 2770, so every user of the
# station may create the lock file and it keeps the group plugdev.
set -euo pipefail
conf=$1
if ! command -v systemd-tmpfiles >/dev/null; then
  echo "systemd-tmpfiles is not installed here: nothing to apply the entry with"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# Names resolve in the root's own files.
mkdir -p "$root/etc"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
printf 'root:x:0:\nplugdev:x:46:\n' >"$root/etc/group"
# Read from the root, by name, as at boot.
mkdir -p "$root/usr/lib/tmpfiles.d"
cp "$conf" "$root/usr/lib/tmpfiles.d/qm4270.conf"
systemd-tmpfiles --create --root="$root" qm4270.conf

made=$(stat -c '%a %U %G %F' "$root/run/lock/qm4270")
[[ $made == "2770 root plugdev directory" ]] || { echo "FAIL: /run/lock/qm4270 is: $made" >&2; exit 1; }
echo "ok: /run/lock/qm4270 is $made"
