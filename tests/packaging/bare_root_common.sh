# Sourced by the bare-root checks: the kept Debian 12 root (debootstrap's minbase), made once in
# QM4270_BARE_ROOT_CACHE (default ~/.cache/qm4270/bare-root) with the packages apt fetched for it.
# Without a kept root it needs the Debian mirror (QM4270_DEBIAN_MIRROR); with neither, or without
# root privileges, the check is skipped (exit 77). Sets cache and online (1 when the mirror answers);
# the caller holds fd 9, the lock that lets one run at a time make the root.
mirror=${QM4270_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${QM4270_BARE_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qm4270/bare-root}

mirror_reachable() {
  local host=${mirror#*://}
  host=${host%%/*}
  timeout 10 bash -c ": </dev/tcp/$host/80" 2>/dev/null
}

bare_root_prepare() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "not root: a bare Debian root cannot be made or entered"
    exit 77
  fi
  local tool why
  for tool in debootstrap unshare chroot "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool is not installed here; scripts/install-deps.sh installs it"
      exit 77
    fi
  done
  # Inside a chroot, whose root is no mount point, a private mount namespace cannot be made.
  if ! why=$(unshare --mount --propagation private -- true 2>&1); then
    echo "a private mount namespace cannot be made here ($why): skipped"
    exit 77
  fi
  mkdir -p "$cache/archives/partial"
  exec 9>"$cache/lock"
  flock 9  # one run makes the root; the others wait for it
  if [[ ! -e $cache/bookworm/etc/debian_version ]]; then
    mirror_reachable || { echo "no kept bare root in $cache and no way to $mirror: skipped"; exit 77; }
    rm -rf "$cache/bookworm.partial"
    echo "making a bare Debian 12 root in $cache (once)"
    if ! debootstrap --variant=minbase bookworm "$cache/bookworm.partial" "$mirror" >"$cache/debootstrap.log" 2>&1; then
      tail -n 20 "$cache/debootstrap.log" >&2
      exit 1
    fi
    mv "$cache/bookworm.partial" "$cache/bookworm"
  fi
  online=0
  if mirror_reachable; then online=1; fi
}
