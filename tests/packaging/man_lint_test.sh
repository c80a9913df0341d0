#!/usr/bin/env bash
# The man pages, as configured for this build, pass both checkers that Debian's tools use: groff
# through man --warnings (as lintian runs it) and mandoc's lint; any message fails. Each page's
# OPTIONS list the letters of its program's getopt string, no more and no fewer, and every
# cross-reference to a page of the suite names one that exists.
set -euo pipefail
man_dir=$1 source_dir=$2
if ! command -v mandoc >/dev/null; then
  echo "mandoc is not installed; scripts/install-deps.sh installs it" >&2
  exit 1
fi

# The folder of each program's sources.
declare -A tool_dir=([qm4270]=update [qm4270dtest]=daemon [qm4270memdump]=memdump [qm4270readdump]=readdump
  [qm4270mqtt]=mqtt)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

pages=("$man_dir"/*.1)
[[ -e ${pages[0]} ]] || { echo "no man pages in $man_dir" >&2; exit 1; }
for page in "${pages[@]}"; do
  name=$(basename "$page" .1)

  messages=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || fail "$name: man failed"
  [[ -z $messages ]] || fail "$name: groff warns:"$'\n'"$messages"

  # Whether other packages' pages are installed depends on the machine, not on the page.
  messages=$(mandoc -Tlint -Wstyle "$page" 2>&1 | grep -v -e 'referenced manual not found' -e 'outdated mandoc.db' || true)
  [[ -z $messages ]] || fail "$name: mandoc lint:"$'\n'"$messages"

  while read -r referenced; do
    [[ -e $man_dir/$referenced.1 ]] || fail "$name: refers to $referenced(1), which is not a page of the suite"
  done < <(sed -n 's/^\.Xr \(qm4270[a-z]*\) 1.*/\1/p' "$page")

  [[ -n ${tool_dir[$name]:-} ]] || { fail "$name: no program folder is known for this page"; continue; }
  sources=("$source_dir/tools/${tool_dir[$name]}"/*.cpp)
  [[ -e ${sources[0]} ]] || continue  # the program is not part of this tree yet
  option_strings=$(grep -ho 'getopt\(_long\)\?([^"]*"[^"]*"' "${sources[@]}" | sed 's/.*"\(.*\)"/\1/' || true)
  letters=$(tr -d ':\n' <<<"$option_strings" | fold -w1 | sort -u | tr -d '\n')
  documented=$(sed -n '/^\.Sh OPTIONS/,/^\.Sh /s/^\.It Fl \([A-Za-z0-9]\).*/\1/p' "$page" | sort -u | tr -d '\n')
  [[ $letters == "$documented" ]] ||
    fail "$name: the program takes the options '$letters', its page's OPTIONS list '$documented'"
done
[[ $failures -eq 0 ]] && echo "ok: ${#pages[@]} man pages"
exit $((failures > 0))
