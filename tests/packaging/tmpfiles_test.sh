#!/usr/bin/env bash
# The tmpfiles.d entry, applied by systemd-tmpfiles as at boot, makes the station lock: the
# directory /run/lock/qm4270 root's and plugdev's, mode 3770 (sticky: no member removes or renames
# a file not theirs), and the lock file in it root's, plugdev's, mode 0660, before any member could
# make it. Over what an earlier install or a member left, it mends both in place.
set -euo pipefail
conf=$1
if ! command -v systemd-tmpfiles >/dev/null; then
  echo "systemd-tmpfiles is not installed here: nothing to apply the entry with"
  exit 77
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "not root: the entry's owners cannot be set"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Each case: a name, then what stands in the root's /run/lock/qm4270 before the entry is applied.
cases=(
  "an empty root:"
  "an earlier install's directory:mkdir -m 2770 \$d && chgrp 46 \$d"
  "a member's file, made first with mode 0600:mkdir -m 2770 \$d && install -m 0600 -o 1000 -g 1000 /dev/null \$d/qm4270.lock"
)
for case in "${cases[@]}"; do
  name=${case%%:*} setup=${case#*:}
  root=$work/${name// /-}
  # Names resolve in the root's own files, and the entry is read from the root, by name, as at boot.
  mkdir -p "$root/etc" "$root/usr/lib/tmpfiles.d" "$root/run/lock"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
  printf 'root:x:0:\nplugdev:x:46:\n' >"$root/etc/group"
  cp "$conf" "$root/usr/lib/tmpfiles.d/qm4270.conf"
  d=$root/run/lock/qm4270 bash -c "$setup"
  systemd-tmpfiles --create --root="$root" qm4270.conf || fail "$name: systemd-tmpfiles failed"
  made=$(stat -c '%a %U %G %F' "$root/run/lock/qm4270")
  [[ $made == "3770 root plugdev directory" ]] || fail "$name: /run/lock/qm4270 is: $made"
  made=$(stat -c '%a %U %G %F' "$root/run/lock/qm4270/qm4270.lock")
  [[ $made == "660 root plugdev regular empty file" ]] || fail "$name: /run/lock/qm4270/qm4270.lock is: $made"
done
[[ $failures -eq 0 ]] && echo "ok: /run/lock/qm4270 is 3770 root plugdev, its qm4270.lock 660 root plugdev, in every case"
exit $((failures > 0))
