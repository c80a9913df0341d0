#!/usr/bin/env bash
# The package qm4270-mqtt, as cpack made it beside the suite's: the program, its page, unit and
# example settings and nothing of the suite; it depends on the suite's package of the same version
# and on the MQTT library, which the suite's package does not; the suite's own install leaves it out.
set -euo pipefail
deb_dir=$1 build_dir=$2
debs=("$deb_dir"/qm4270-mqtt_*.deb)
[[ -e ${debs[0]} ]] || { echo "no qm4270-mqtt package in $deb_dir: deb_build made none"; exit 77; }
deb=${debs[0]}
suite=$(echo "$deb_dir"/qm4270_*.deb)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
expected="usr/bin/qm4270mqtt
usr/lib/systemd/system/qm4270mqtt.service
usr/share/doc/qm4270-mqtt/changelog.gz
usr/share/doc/qm4270-mqtt/copyright
usr/share/doc/qm4270-mqtt/qm4270mqtt.env.example
usr/share/man/man1/qm4270mqtt.1.gz"
[[ $contents == "$expected" ]] || fail "the package holds:"$'\n'"$contents"
version=$(dpkg-deb -f "$suite" Version)
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "its version is not the suite's $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"qm4270 (= $version)"* ]] || fail "it does not depend on the suite's package $version: $depends"
for library in libmosquitto1 libpq5; do
  [[ $depends == *"$library "* ]] || fail "it does not depend on $library: $depends"
done
[[ -z $(dpkg-deb -f "$deb" Pre-Depends) ]] || fail "it has Pre-Depends"
[[ $(dpkg-deb -f "$suite" Depends) != *mosquitto* ]] || fail "the suite's package depends on the MQTT library"
dpkg-deb -c "$suite" | grep -q mqtt && fail "the suite's package holds: $(dpkg-deb -c "$suite" | grep mqtt)"
# The suite's install scripts make its user; this package brings none of its own.
maintainer_scripts=$(dpkg-deb -I "$deb" | grep -Eo '\b(pre|post)(inst|rm)\b' || true)
[[ -z $maintainer_scripts ]] || fail "it has install scripts: $maintainer_scripts"
grep -q "^ExecStart=/usr/bin/qm4270mqtt " <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/qm4270mqtt.service) ||
  fail "the unit does not start /usr/bin/qm4270mqtt"
zcat <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/qm4270-mqtt/changelog.gz) | head -n 1 |
  grep -q "^qm4270-mqtt ($version) " || fail "its changelog does not name qm4270-mqtt $version"
stage=$(mktemp -d)
DESTDIR="$stage" cmake --install "$build_dir" >/dev/null
found=$(find "$stage" -name '*mqtt*')
rm -rf "$stage"
[[ -z $found ]] || fail "the suite's install holds: $found"
[[ $failures -eq 0 ]] && echo "ok: $(basename "$deb"), Depends: $depends"
exit $((failures > 0))
