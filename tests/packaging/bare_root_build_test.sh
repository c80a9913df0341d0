#!/usr/bin/env bash
# A product build as a packager makes it, on a bare Debian 12 root with only the product's build
# dependencies: -DBUILD_TESTING=OFF configures and builds in Release without GoogleTest and
# libfaketime, and the programs it builds run. The root: bare_root_common.sh.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
source "$(dirname "$0")/bare_root_common.sh"
bare_root_prepare tar

build_deps=(g++ cmake ninja-build pkg-config dpkg-dev libhidapi-dev libecpg-dev libmosquitto-dev)

work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
cp -a "$cache/bookworm" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The source as a user gets it: no build trees, no repository.
mkdir -p "$root/src/qm4270"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$root/src/qm4270" -xf -

cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
root=$1 cache=$2 online=$3 work=$4; shift 4
mount -t proc proc "$root/proc"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C HOME=/root "$@"; }

if [[ $online -eq 1 ]]; then
  in_root apt-get update -q >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
elif ! compgen -G "$root/var/lib/apt/lists/*_Packages" >/dev/null; then
  echo "the Debian mirror is out of reach and the kept root has no package lists: skipped"
  exit 77
fi
if ! in_root apt-get install -y -q --no-install-recommends "$@" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi
for absent in libgtest-dev googletest libfaketime faketime; do
  if in_root dpkg-query -W -f='${Status}' "$absent" 2>/dev/null | grep -q "install ok installed"; then
    echo "FAIL: $absent came with the build dependencies; the check proves nothing" >&2
    exit 1
  fi
done
if ! in_root sh -c 'cmake -S /src/qm4270 -B /src/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
    cmake --build /src/build -j 4' >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  echo "FAIL: the product build did not build" >&2
  exit 1
fi
failures=0
for program in qm4270 qm4270dtest qm4270memdump qm4270readdump; do
  version=$(in_root "/src/build/bin/$program" --version 2>&1) ||
    { echo "FAIL: $program --version: $version" >&2; failures=$((failures + 1)); }
done
[[ $failures -eq 0 ]] && echo "ok: Release with -DBUILD_TESTING=OFF built on a bare Debian 12 root with only $*"
exit $((failures > 0))
INSIDE

unshare --mount --propagation private -- bash "$work/inside.sh" "$root" "$cache" "$online" "$work" "${build_deps[@]}"
