#!/usr/bin/env bash
# What `cmake --install` puts under a prefix: the programs in bin/, each with its man page and no
# page without its program; the SQL files of db/ in share/qm4270/; every contrib file in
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

expected_docs=$(listing "$source_dir/contrib")
[[ -n $expected_docs ]] || fail "contrib/ holds no files"
[[ $(listing "$prefix/share/doc/qm4270") == "$expected_docs" ]] ||
  fail "share/doc/qm4270 does not hold exactly the files of contrib/"
expected_sql=$(cd "$source_dir" && shopt -s nullglob && for f in db/*.sql; do basename "$f"; done | LC_ALL=C sort)
installed_sql=$([[ ! -d $prefix/share/qm4270 ]] || listing "$prefix/share/qm4270")
[[ $installed_sql == "$expected_sql" ]] || fail "share/qm4270 holds '$installed_sql', db/ holds '$expected_sql'"

unexpected=$(listing "$prefix" | grep -v -e '^bin/' -e '^share/man/man1/' -e '^share/doc/qm4270/' -e '^share/qm4270/' || true)
[[ -z $unexpected ]] || fail "installed beyond the set: $unexpected"
simulator=$(listing "$prefix" | grep -i sim || true)
[[ -z $simulator ]] || fail "the simulator is installed by default: $simulator"

# The test tools stay installable, on request.
cmake --install "$build_dir" --prefix "$work/simulator" --component simulator >/dev/null
for tool in bin/qm4270-sim-image lib/libqm4270sim.so; do
  [[ -e $work/simulator/$tool ]] || fail "the simulator component lacks $tool"
done

[[ $failures -eq 0 ]] && echo "ok: $(echo $programs) with their man pages, documentation and schema"
exit $((failures > 0))
