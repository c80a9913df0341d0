#!/usr/bin/env bash
# A private, disposable PostgreSQL server for the tests, the demo and the benchmarks: a new cluster
# in a temporary directory, served on a Unix socket in that directory (and on 127.0.0.1 with --tcp),
# holding the reference schema in database qm4270_template and a working database qm4270 made from it.
# When we are root the server runs as user postgres (it refuses to run as root); otherwise as us.
#
#   settings=$(scripts/pg-throwaway.sh start [--tcp]) && eval "$settings"
#   trap 'scripts/pg-throwaway.sh stop "$PG_THROWAWAY_DIR"' EXIT
#                                                        exports the settings below; the server keeps running
#   scripts/pg-throwaway.sh stop DIR                     stops the server and removes DIR
#   scripts/pg-throwaway.sh run [--tcp] -- CMD [ARG...]  CMD with the settings exported, then stop, whatever happens
#   scripts/pg-throwaway.sh serve [--tcp]                for test fixtures: prints KEY=VALUE lines and READY,
#                                                        stops once its standard input reaches end of file
#
# Settings: PG_THROWAWAY_DIR, PGHOST (the socket directory), PGPORT, PGUSER (a superuser named after
# the calling user, so libpq's default user works), PGDATABASE=qm4270, QM4270_DB_TARGET (the ecpg
# target of database qm4270 over the socket); with --tcp also QM4270_DB_TCP_TARGET, QM4270_DB_TCP_USER
# and QM4270_DB_TCP_PASSWORD (a login role with a password and the rights the programs need).
# Environment: PG_BINDIR picks the server binaries (default: the newest /usr/lib/postgresql/*/bin);
# QM4270_SCHEMA the schema file (default: db/schema.sql beside this script).
set -euo pipefail

script=$(readlink -f "$0")
root_dir=$(dirname "$(dirname "$script")")
marker=.qm4270-pg-throwaway

die() {
  echo "pg-throwaway: $*" >&2
  exit 1
}

find_bindir() {
  if [ -n "${PG_BINDIR:-}" ]; then
    [ -x "$PG_BINDIR/initdb" ] || die "no initdb in PG_BINDIR=$PG_BINDIR"
    echo "$PG_BINDIR"
    return
  fi
  local d
  for d in $(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V -r); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
      echo "$d"
      return
    fi
  done
  if command -v initdb >/dev/null 2>&1; then
    dirname "$(readlink -f "$(command -v initdb)")"
    return
  fi
  die "no PostgreSQL server binaries found (install the postgresql package or set PG_BINDIR)"
}

# Runs a command as the server's owner.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop_cluster() {
  local dir=$1
  [ -n "$dir" ] || return 0
  [ -d "$dir" ] || return 0
  # Never remove a directory this script did not make.
  [ -f "$dir/$marker" ] || die "$dir is not a throwaway cluster directory"
  if [ -f "$dir/data/postmaster.pid" ]; then
    (cd "$dir" && as_server "$(find_bindir)/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1) || true
  fi
  rm -rf "$dir"
}

# A base directory whose socket paths stay well inside the 107 bytes a Unix socket name may have,
# that needs no quoting inside the server's option string, and that the server's owner can reach.
temp_base() {
  local base=${TMPDIR:-/tmp}
  base=${base%/}
  if [ ${#base} -gt 60 ] || [[ ! "$base" =~ ^[A-Za-z0-9/._-]+$ ]] || [ ! -w "$base" ] ||
    ! as_server test -x "$base"; then
    base=/tmp
  fi
  echo "$base"
}

random_port() {
  echo $((((RANDOM << 15) | RANDOM) % 40000 + 20000))
}

port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts a cluster; sets dir, port, tcp_password.
start_cluster() {
  local tcp=$1
  local bindir
  bindir=$(find_bindir)
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    die "running as root needs the user postgres to own the server (install the postgresql package)"
  fi
  local schema=${QM4270_SCHEMA:-$root_dir/db/schema.sql}
  [ -r "$schema" ] || die "cannot read the schema $schema"
  schema=$(readlink -f "$schema")

  dir=$(mktemp -d "$(temp_base)/qm4270-pg.XXXXXX")
  touch "$dir/$marker"
  trap 'stop_cluster "$dir"' EXIT
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"

  local superuser
  superuser=$(id -un)
  (cd "$dir" && as_server "$bindir/initdb" -D "$dir/data" -U "$superuser" --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --no-locale --no-sync --no-instructions) >"$dir/initdb.log" 2>&1 ||
    die "initdb failed: $(tail -n 5 "$dir/initdb.log")"

  local listen="''" started=0
  for _ in $(seq 1 20); do
    port=$(random_port)
    if [ "$tcp" = 1 ]; then
      port_taken "$port" && continue
      listen=127.0.0.1
    fi
    # Durability is of no use to a server that is thrown away; small buffers keep parallel runs light.
    if (cd "$dir" && as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o \
      "-k $dir -p $port -c listen_addresses=$listen -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=32MB -c max_connections=40" \
      start) >"$dir/pg_ctl.log" 2>&1; then
      started=1
      break
    fi
    grep -q -e 'could not bind' -e 'could not create listen socket' -e 'already in use' "$dir/server.log" 2>/dev/null ||
      die "the server did not start: $(tail -n 5 "$dir/server.log" 2>/dev/null)"
  done
  [ "$started" = 1 ] || die "found no free port for the server in 20 tries"

  local psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U "$superuser")
  "${psql[@]}" -d postgres -c 'create database qm4270_template' >/dev/null
  "${psql[@]}" -d qm4270_template -f "$schema" >/dev/null
  tcp_password=
  if [ "$tcp" = 1 ]; then
    tcp_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    "${psql[@]}" -d qm4270_template -v pw="$tcp_password" >/dev/null <<'SQL'
create role qm4270 login password :'pw';
grant select, insert, update on all tables in schema public to qm4270;
grant usage on all sequences in schema public to qm4270;
SQL
  fi
  "${psql[@]}" -d postgres -c 'create database qm4270 template qm4270_template' >/dev/null
  trap - EXIT
}

# The settings as NAME VALUE pairs, one a line.
settings() {
  echo "PG_THROWAWAY_DIR $dir"
  echo "PGHOST $dir"
  echo "PGPORT $port"
  echo "PGUSER $(id -un)"
  echo "PGDATABASE qm4270"
  echo "QM4270_DB_TARGET qm4270@$dir:$port"
  if [ -n "$tcp_password" ]; then
    echo "QM4270_DB_TCP_TARGET tcp:postgresql://127.0.0.1:$port/qm4270"
    echo "QM4270_DB_TCP_USER qm4270"
    echo "QM4270_DB_TCP_PASSWORD $tcp_password"
  fi
}

command=${1:-}
[ $# -gt 0 ] && shift
tcp=0
if [ "${1:-}" = --tcp ]; then
  tcp=1
  shift
fi

case "$command" in
  start)
    start_cluster "$tcp"
    settings | while read -r name value; do printf 'export %s=%q\n' "$name" "$value"; done
    ;;
  stop)
    [ $# -eq 1 ] || die "usage: $0 stop DIR"
    stop_cluster "$1"
    ;;
  run)
    [ "${1:-}" = -- ] && shift
    [ $# -gt 0 ] || die "usage: $0 run [--tcp] -- COMMAND [ARG...]"
    start_cluster "$tcp"
    trap 'stop_cluster "$dir"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    while read -r name value; do export "$name=$value"; done < <(settings)
    set +e
    "$@"
    status=$?
    set -e
    exit "$status"
    ;;
  serve)
    start_cluster "$tcp"
    settings | while read -r name value; do echo "$name=$value"; done
    echo READY
    # The watcher leaves this process tree (its parent, this script, ends now), so a harness that
    # kills a timed-out test with all its descendants cannot take it along: it outlives the test,
    # sees its standard input close, and removes the cluster.
    setsid "$script" __watch "$dir" <&0 2>/dev/null &
    ;;
  __watch)
    trap '' INT TERM HUP
    cat >/dev/null 2>&1 || true
    stop_cluster "$1"
    ;;
  *)
    sed -n '2,/^set -euo/p' "$script" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
