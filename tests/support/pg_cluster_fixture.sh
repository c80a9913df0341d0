#!/usr/bin/env bash
# The one PostgreSQL cluster of a ctest run, shared by every test that uses a database.
#   pg_cluster_fixture.sh start FILE   starts it and writes its settings to FILE, a NAME=VALUE a line
#   pg_cluster_fixture.sh stop FILE    stops it and removes FILE
# A cluster that an earlier run left behind (its ctest killed before the stop) is stopped by the next
# start, and a watcher stops it as soon as the ctest that started it is gone, whatever ended it.
set -euo pipefail
root_dir=$(dirname "$(dirname "$(dirname "$(readlink -f "$0")")")")
throwaway=$root_dir/scripts/pg-throwaway.sh

[ $# -eq 2 ] || { echo "usage: $0 start|stop FILE" >&2; exit 2; }
command=$1
file=$2

stop_recorded() {
  [ -f "$file" ] || return 0
  local dir
  dir=$(sed -n 's/^QM4270_TEST_PG_DIR=//p' "$file")
  [ -z "$dir" ] || bash "$throwaway" stop "$dir"
  rm -f "$file"
}

case "$command" in
  start)
    stop_recorded
    mkdir -p "$(dirname "$file")"
    settings=$(bash "$throwaway" start --tcp)
    eval "$settings"
    printf '%s\n' "QM4270_TEST_PG_DIR=$PGHOST" "QM4270_TEST_PG_PORT=$PGPORT" "QM4270_TEST_PG_USER=$PGUSER" \
      "QM4270_TEST_PG_TCP_USER=$QM4270_DB_TCP_USER" "QM4270_TEST_PG_TCP_PASSWORD=$QM4270_DB_TCP_PASSWORD" >"$file.new"
    mv "$file.new" "$file"
    # ctest is this script's parent; once it has gone, nothing will call the stop.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 2; done; bash "$2" stop "$3"' \
      watcher "$PPID" "$throwaway" "$PG_THROWAWAY_DIR" </dev/null >/dev/null 2>&1 &
    echo "PostgreSQL for this run: $PGHOST, port $PGPORT"
    ;;
  stop)
    stop_recorded
    ;;
  *)
    echo "usage: $0 start|stop FILE" >&2
    exit 2
    ;;
esac
