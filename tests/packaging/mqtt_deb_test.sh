#!/usr/bin/env bash
# The package qm4270-mqtt: the program, its page, unit and example settings and nothing of the
# suite; it depends on the suite's package and on the MQTT library, which the suite's does not.
set -euo pipefail
build_dir=$1 source_dir=$2
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: skipped"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
deb=$(bash "$source_dir/packaging/mqtt_deb.sh" "$build_dir" "$out")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
expected="usr/bin/qm4270mqtt
usr/lib/systemd/system/qm4270mqtt.service
usr/share/doc/qm4270-mqtt/copyright
usr/share/doc/qm4270-mqtt/qm4270mqtt.env.example
usr/share/man/man1/qm4270mqtt.1.gz"
[[ $contents == "$expected" ]] || fail "the package holds:"$'\n'"$contents"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"qm4270 (= "* ]] || fail "it does not depend on the suite's package: $depends"
[[ $depends == *libmosquitto1* ]] || fail "it does not depend on libmosquitto1: $depends"
grep -q "^ExecStart=/usr/bin/qm4270mqtt " <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/qm4270mqtt.service) ||
  fail "the unit does not start /usr/bin/qm4270mqtt"
# The suite's own install leaves it out.
stage=$(mktemp -d)
DESTDIR="$stage" cmake --install "$build_dir" >/dev/null
found=$(find "$stage" -name '*mqtt*')
rm -rf "$stage"
[[ -z $found ]] || fail "the suite's install holds: $found"
[[ $failures -eq 0 ]] && echo "ok: $deb"
exit $((failures > 0))
