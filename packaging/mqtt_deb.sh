#!/usr/bin/env bash
# Builds the package qm4270-mqtt from a build tree: qm4270mqtt, its man page, service unit and
# example settings (the install component "mqtt"), depending on the suite's package of the same
# version and on the libraries the program links.
#   packaging/mqtt_deb.sh BUILD_DIR OUT_DIR      prints the path of the .deb
set -euo pipefail
build_dir=$(realpath "$1") out_dir=$(realpath -m "$2")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" cmake --install "$build_dir" --component mqtt --prefix /usr --strip >/dev/null
# The unit names the build's own prefix; the package's is /usr.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
sed -i "s|$prefix/bin/|/usr/bin/|g" "$stage/root/usr/lib/systemd/system/qm4270mqtt.service"
install -d -m 0755 "$stage/root/DEBIAN" "$stage/root/usr/share/doc/qm4270-mqtt"
install -m 0644 "$(dirname "$0")/debian/copyright" "$stage/root/usr/share/doc/qm4270-mqtt/copyright"
# The libraries' packages, as dpkg-shlibdeps finds them for the program.
mkdir -p "$stage/debian" && : >"$stage/debian/control"
libraries=$(cd "$stage" && dpkg-shlibdeps -O "root/usr/bin/qm4270mqtt" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
cat >"$stage/root/DEBIAN/control" <<CONTROL
Package: qm4270-mqtt
Version: $version
Architecture: $arch
Maintainer: qm4270 packager <packager@qm4270.invalid>
Section: science
Priority: optional
Depends: qm4270 (= $version), $libraries
Suggests: mosquitto
Description: QM4270 weather station to MQTT and Home Assistant
 qm4270mqtt follows one station in the PostgreSQL database that the qm4270
 suite stores into and publishes its live readings, each stored record and
 the Home Assistant discovery configurations to an MQTT broker.
CONTROL
mkdir -p "$out_dir"
deb="$out_dir/qm4270-mqtt_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$stage/root" "$deb" >/dev/null
echo "$deb"
