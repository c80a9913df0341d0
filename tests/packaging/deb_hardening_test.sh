#!/usr/bin/env bash
# The packages' programs carry what Debian's hardening flags give, as readelf sees it on the
# stripped binaries: BIND_NOW, a GNU_RELRO segment, PIE, fortified calls (__*_chk) and the stack
# protector. The check itself must tell a program built with all of them from one built without
# each in turn: a small C program, compiled here once per case of the table.
set -euo pipefail
deb_dir=$1
for tool in readelf dpkg-deb cc; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed here: the programs cannot be checked"
    exit 77
  fi
done
debs=("$deb_dir"/*.deb)
[[ -e ${debs[0]} ]] || { echo "no package in $deb_dir: deb_build made none"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints, one a line, what the binary lacks.
lacks() {
  local dynamic symbols
  dynamic=$(readelf -dW "$1")
  symbols=$(readelf --dyn-syms -W "$1")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || echo BIND_NOW
  readelf -lW "$1" | grep -q GNU_RELRO || echo GNU_RELRO
  { readelf -hW "$1" | grep -q 'Type:[[:space:]]*DYN' && grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic"; } || echo PIE
  grep -Eo '__[a-z0-9_]+_chk\b' <<<"$symbols" | grep -vqx '__stack_chk' || echo fortify
  grep -q '__stack_chk_fail' <<<"$symbols" || echo stack-protector
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cat >"$work/fixture.c" <<'C'
#include <stdio.h>
int main(int argc, char **argv) {
  char name[16];
  snprintf(name, sizeof name, "%s %d", argv[0], argc);
  puts(name);
  return 0;
}
C
hardened="-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE -pie -Wl,-z,relro -Wl,-z,now"
# What each case takes away (flags appended to the hardened ones), and what the check must name.
cases=(
  "|"
  "-Wl,-z,lazy|BIND_NOW"
  "-Wl,-z,norelro|GNU_RELRO"
  "-fno-PIE -no-pie|PIE"
  "-U_FORTIFY_SOURCE|fortify"
  "-fno-stack-protector|stack-protector"
)
for case in "${cases[@]}"; do
  flags=${case%%|*} expected=${case#*|}
  # shellcheck disable=SC2086
  cc $hardened $flags -o "$work/fixture" "$work/fixture.c"
  found=$(lacks "$work/fixture" | tr '\n' ' ' | sed 's/ $//')
  [[ $found == "$expected" ]] || fail "the fixture built with '${flags:-all flags}' lacks '$found', expected '$expected'"
done

for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$work/unpacked"
  [[ -n $(dpkg-deb -c "$deb" | grep '\./usr/bin/.') ]] || fail "$(basename "$deb") holds no programs in /usr/bin"
done
programs=("$work/unpacked/usr/bin/"*)
for program in "${programs[@]}"; do
  name=$(basename "$program")
  missing=$(lacks "$program" | tr '\n' ' ')
  [[ -z $missing ]] || fail "$name lacks: $missing"
  fortified=$(readelf --dyn-syms -W "$program" | grep -Eo '__[a-z0-9_]+_chk\b' | grep -vx '__stack_chk' | sort -u | tr '\n' ' ')
  echo "$name: BIND_NOW, GNU_RELRO, PIE, stack protector; fortified: $fortified"
done
exit $((failures > 0))
