#!/bin/bash
# The include graph of our own code: dependencies run downwards between the folders of lib/, lib
# never includes sim/ or test support, and no two files include each other, even through a header
# and the other's source (a header and its source count as one module).
# Usage: include_layers_test.sh <project source dir> [--graph]
# With --graph it also prints the folders' include tree, top down: each folder and those it includes.
set -euo pipefail
cd "$1"
graph=0
[ "${2:-}" = "--graph" ] && graph=1

# The folders of lib/ each folder may include, beside itself.
allowed() {
  case "$1" in
    platform) echo "" ;;
    station) echo "platform" ;;
    model) echo "" ;;
    history) echo "model station platform" ;;
    console) echo "history model station platform" ;;
    report) echo "history model platform" ;;
    store) echo "history model platform" ;;
    *) echo "?" ;;
  esac
}

failed=0
edges=$(mktemp)
folders=$(mktemp)
trap 'rm -f "$edges" "$folders"' EXIT

# lib/station, tools/update, sim, tests: what the tree is drawn between.
folder_of() {
  case "$1" in
    lib/*/* | tools/*/*) echo "$1" | cut -d/ -f1-2 ;;
    *) echo "$1" | cut -d/ -f1 ;;
  esac
}

# Every quoted include of a project file, as "including-module included-module".
while IFS= read -r file; do
  dir=$(dirname "$file")
  module=${file%.*}
  while IFS= read -r name; do
    target=""
    for candidate in "$dir/$name" "lib/$name" "tests/support/$name" "$name"; do
      if [ -f "$candidate" ]; then
        target=$(realpath --relative-to=. "$candidate")
        break
      fi
    done
    [ -n "$target" ] || continue  # generated or system headers
    included=${target%.*}
    [ "$included" = "$module" ] && continue
    echo "$module $included" >>"$edges"
    from_folder=$(folder_of "$file")
    to_folder=$(folder_of "$target")
    # The tree is the programs' own: a unit test's fixtures are not a layer of what it tests.
    case "$file" in *_test.cpp) ;; *) [ "$from_folder" = "$to_folder" ] || echo "$from_folder $to_folder" >>"$folders" ;; esac
    case "$file" in
      lib/*)
        case "$file" in *_test.cpp) continue ;; esac
        from=$(echo "$file" | cut -d/ -f2)
        case "$target" in
          lib/*)
            to=$(echo "$target" | cut -d/ -f2)
            if [ "$to" != "$from" ] && ! [[ " $(allowed "$from") " == *" $to "* ]]; then
              echo "lib/$from may not include lib/$to: $file includes $name"
              failed=1
            fi
            ;;
          *)
            echo "lib/ may include only lib/: $file includes $target"
            failed=1
            ;;
        esac
        ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- 'lib/*' 'tools/*' 'sim/*' 'tests/*' 'bench/*' | grep -E '\.(h|cpp|pgc)$')

# tsort names every loop it finds on standard error.
if ! loops=$(tsort "$edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
  echo "include loop between modules:"
  echo "$loops"
  failed=1
fi

if [ "$graph" = 1 ]; then
  sort -u "$folders" -o "$folders"
  # tsort lists a folder before every folder it includes.
  while IFS= read -r folder; do
    printf '%s ->%s\n' "$folder" "$(awk -v f="$folder" '$1 == f { printf " %s", $2 }' "$folders")"
  done < <(tsort "$folders")
fi

exit "$failed"
