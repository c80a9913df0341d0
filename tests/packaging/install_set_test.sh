#!/usr/bin/env bash
# What `cmake --install` puts under a prefix: the programs in bin/, each with its man page and no
# page without its program; the SQL files of db/ in share/qm4270/ and those of db/upgrade/ in
# share/qm4270/upgrade/; the udev rule, the systemd units and the tmpfiles.d entry where udev and
# systemd read them under the prefix; the cron example, the units' environment files, a copy of the
# rule (which "Failed to open device." names), the copyright file and the changelog in
# share/doc/qm4270/; nothing of the simulator, which only its own component installs.
set -euo pipefail
build_dir=$1 source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
listing() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

programs=$(ls "$prefix/bin")
pages=$(ls "$prefix/share/man/man1" | sed 's/\.1\.gz$//')
[[ -n $programs ]] || fail "no programs installed"
[[ $programs == "$pages" ]] || fail "programs ($(echo $programs)) and man pages ($(echo $pages)) differ"
for program in $programs; do
  [[ $program == qm4270* && -x $prefix/bin/$program ]] || fail "bin/$program is not one of the programs"
  gzip -t "$prefix/share/man/man1/$program.1.gz" || fail "$program.1.gz is not a whole gzip file"
done
for program in qm4270 qm4270memdump qm4270readdump; do
  [[ -x $prefix/bin/$program ]] || fail "$program is not installed"
done

expected_docs="changelog.gz
copyright
cron/qm4270
systemd/qm4270-update.env.example
systemd/qm4270dtest.env.example
udev/60-qm4270.rules"
[[ $(listing "$prefix/share/doc/qm4270") == "$expected_docs" ]] ||
  fail "share/doc/qm4270 holds:"$'\n'"$(listing "$prefix/share/doc/qm4270")"
cmp -s "$prefix/share/doc/qm4270/cron/qm4270" "$source_dir/contrib/cron/qm4270" || fail "the cron example differs from contrib/"
gzip -t "$prefix/share/doc/qm4270/changelog.gz" || fail "changelog.gz is not a whole gzip file"
expected_in_place="lib/systemd/system/qm4270-update.service
lib/systemd/system/qm4270-update.timer
lib/systemd/system/qm4270dtest.service
lib/tmpfiles.d/qm4270.conf
lib/udev/rules.d/60-qm4270.rules"
in_place=$(listing "$prefix" | grep '^lib/' || true)
[[ $in_place == "$expected_in_place" ]] || fail "lib/ holds:"$'\n'"$in_place"
cmp -s "$prefix/lib/udev/rules.d/60-qm4270.rules" "$source_dir/contrib/udev/60-qm4270.rules" || fail "the udev rule differs from contrib/"
# The services start the programs of this installation.
prefix_of_build=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
for unit in qm4270-update qm4270dtest; do
  grep -q "^ExecStart=$prefix_of_build/bin/${unit%-update} " "$prefix/lib/systemd/system/$unit.service" ||
    fail "$unit.service does not start $prefix_of_build/bin/${unit%-update}"
done
expected_sql=$(cd "$source_dir/db" && shopt -s nullglob && for f in *.sql upgrade/*.sql; do echo "$f"; done | LC_ALL=C sort)
installed_sql=$([[ ! -d $prefix/share/qm4270 ]] || listing "$prefix/share/qm4270")
[[ $installed_sql == "$expected_sql" ]] || fail "share/qm4270 holds '$installed_sql', db/ holds '$expected_sql'"
[[ $expected_sql == *upgrade/* ]] || fail "db/upgrade/ holds no script"

unexpected=$(listing "$prefix" | grep -v -e '^bin/' -e '^share/man/man1/' -e '^share/doc/qm4270/' -e '^share/qm4270/' \
  -e '^lib/systemd/system/' -e '^lib/tmpfiles.d/' -e '^lib/udev/rules.d/' || true)
[[ -z $unexpected ]] || fail "installed beyond the set: $unexpected"
simulator=$(listing "$prefix" | grep -i sim || true)
[[ -z $simulator ]] || fail "the simulator is installed by default: $simulator"

# The test tools stay installable, on request.
cmake --install "$build_dir" --prefix "$work/simulator" --component simulator >/dev/null
# The library goes in lib/, or lib/<multiarch>/ under /usr.
for tool in bin/qm4270-sim-image 'lib/libqm4270sim.so lib/*/libqm4270sim.so'; do
  found=$(cd "$work/simulator" && shopt -s nullglob && echo $tool)
  [[ -n $found ]] || fail "the simulator component lacks ${tool%% *}"
done

[[ $failures -eq 0 ]] && echo "ok: $(echo $programs) with their man pages, documentation and schema"
exit $((failures > 0))
