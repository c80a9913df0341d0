#!/usr/bin/env bash
# cpack -G DEB on this build: the package holds exactly what `cmake --install` puts under the
# prefix, with stripped programs, and its Depends names the package of every shared library the
# programs link. A build configured for a prefix other than /usr is refused for the package,
# since its man pages name that prefix; the test builds its package under the configured prefix.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed here: no Debian package can be built"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
config=$build_dir/CPackConfig.cmake
if [[ $prefix != /usr ]]; then
  if cpack -G DEB --config "$config" -B "$work/refused" >"$work/refused.log" 2>&1; then
    fail "a package was made from a build configured for $prefix"
  elif ! grep -q -- "-DCMAKE_INSTALL_PREFIX=/usr" "$work/refused.log"; then
    fail "the refusal does not say how to configure the build:"$'\n'"$(cat "$work/refused.log")"
  fi
fi

if ! cpack -G DEB --config "$config" -B "$work/package" -D CPACK_PACKAGING_INSTALL_PREFIX="$prefix" \
    >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
# The suite's package; qm4270-mqtt comes beside it, made of the component mqtt alone.
debs=("$work/package/"qm4270_*.deb)
[[ ${#debs[@]} -eq 1 && -e ${debs[0]} ]] || { echo "FAIL: expected one qm4270 .deb, found: $(ls "$work/package")" >&2; exit 1; }
deb=${debs[0]}
others=$(cd "$work/package" && ls *.deb | grep -vx "$(basename "$deb")" || true)
[[ $others == "qm4270-mqtt_"*.deb || -z $others ]] || fail "cpack made other packages too: $others"
version=$(dpkg-deb -f "$deb" Version)
architecture=$(dpkg-deb -f "$deb" Architecture)
[[ $(dpkg-deb -f "$deb" Package) == qm4270 ]] || fail "the package is not named qm4270"
[[ $architecture == "$(dpkg --print-architecture)" ]] || fail "architecture $architecture"
[[ $(basename "$deb") == "qm4270_${version}_${architecture}.deb" ]] || fail "file name $(basename "$deb")"

dpkg-deb -x "$deb" "$work/unpacked"
cmake --install "$build_dir" --prefix "$work/installed$prefix" >/dev/null
listing() { (cd "$1" && find . -type f | LC_ALL=C sort); }
[[ $(listing "$work/unpacked") == "$(listing "$work/installed")" ]] ||
  fail "the package and cmake --install differ:"$'\n'"$(diff <(listing "$work/unpacked") <(listing "$work/installed"))"
if [[ -n $others ]]; then
  dpkg-deb -x "$work/package/$others" "$work/mqtt-unpacked"
  cmake --install "$build_dir" --component mqtt --prefix "$work/mqtt-installed$prefix" >/dev/null
  [[ $(listing "$work/mqtt-unpacked") == "$(listing "$work/mqtt-installed")" ]] ||
    fail "qm4270-mqtt and cmake --install --component mqtt differ:"$'\n'"$(diff <(listing "$work/mqtt-unpacked") <(listing "$work/mqtt-installed"))"
fi

# The package of a library file; dpkg knows some files by their /usr path only (merged /usr).
owner() {
  local path
  for path in "$1" "/usr$1" "$(readlink -f "$1")"; do
    dpkg-query -S "$path" 2>/dev/null | head -n1 | sed 's/[:,].*//' && return 0
  done
  return 1
}
depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g' | sort -u)
for program in "$work/unpacked$prefix/bin/"*; do
  name=$(basename "$program")
  readelf -S "$program" | grep -q '\.debug_info' && fail "$name is not stripped"
  while read -r soname; do
    path=$(ldd "$program" | sed -n "s|^[[:space:]]*$soname => \(/[^ ]*\).*|\1|p")
    [[ -n $path ]] || { fail "$name: $soname is not found on this system"; continue; }
    package=$(owner "$path") || { fail "$name: no package owns $path"; continue; }
    grep -qx "$package" <<<"$depends" || fail "$name links $soname, but Depends lacks $package"
  done < <(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

[[ $failures -eq 0 ]] && echo "ok: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
exit $((failures > 0))
