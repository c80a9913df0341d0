#!/usr/bin/env bash
# Builds the Debian packages the other package checks look at, the suite's and qm4270-mqtt, into OUT_DIR. A build configured
# for /usr is packaged as it is; any other (the tests' usual /usr/local) gets a tree of its own
# beside it, configured for /usr, in which only what the package holds is built.
set -euo pipefail
build_dir=$(cd "$1" && pwd) source_dir=$(cd "$2" && pwd) out_dir=$3
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed here: no Debian package can be built"
    exit 77
  fi
done
rm -rf "$out_dir"
mkdir -p "$out_dir"

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
package_build=$build_dir
if [[ $(setting CMAKE_INSTALL_PREFIX) != /usr ]]; then
  package_build=$build_dir/packaging/deb-tree
  if ! cmake -S "$source_dir" -B "$package_build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_BUILD_TYPE="$(setting CMAKE_BUILD_TYPE)" -DQM4270_BENCH=OFF -DBUILD_TESTING=OFF \
      -DQM4270_PACKAGE_CONTACT="$(setting QM4270_PACKAGE_CONTACT)" \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$out_dir/configure.log" 2>&1 ||
     ! cmake --build "$package_build" -j "${QM4270_PACKAGE_JOBS:-2}" --target qm4270 qm4270dtest \
      qm4270memdump qm4270readdump qm4270mqtt qm4270_man_pages qm4270_changelog >"$out_dir/build.log" 2>&1; then
    cat "$out_dir/configure.log" "$out_dir/build.log" 2>/dev/null >&2
    exit 1
  fi
fi
if ! cpack -G DEB --config "$package_build/CPackConfig.cmake" -B "$out_dir/cpack" >"$out_dir/cpack.log" 2>&1; then
  cat "$out_dir/cpack.log" >&2
  exit 1
fi
mv "$out_dir/cpack/"*.deb "$out_dir/"
echo "ok: $(cd "$out_dir" && echo *.deb) from $package_build"
