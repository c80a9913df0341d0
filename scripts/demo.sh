#!/usr/bin/env bash
# The suite's main job, for real: qm4270 stores a station's history in PostgreSQL. A throwaway
# PostgreSQL server gets the schema and a station; the simulated station stands in for the USB
# device (its clock run 30 times fast by libfaketime). A first run downloads the whole history, a
# second one, after the station has completed six more records, only those; a listener is told
# after each run. It ends by drawing the stored temperature and pressure over time as a PNG.
# Everything else is removed at the end.
#
#   scripts/demo.sh [--keep]      --keep (or DEMO_KEEP=1) keeps the station images and logs
#
# The picture goes to build/demo-history.png, or to the file DEMO_PICTURE names.
set -euo pipefail
cd "$(dirname "$0")/.."

picture=${DEMO_PICTURE:-build/demo-history.png}
script_name=demo
# shellcheck source=scripts/common.sh
. scripts/common.sh
parse_keep_option "$@"

step="building in build/"
build_suite

out=$(mktemp -d /tmp/qm4270-demo.XXXXXX)
listener_pid=
cleanup() {
  [ -z "$listener_pid" ] || kill "$listener_pid" 2>/dev/null || true
  [ -z "${PG_THROWAWAY_DIR:-}" ] || scripts/pg-throwaway.sh stop "$PG_THROWAWAY_DIR"
  if [ "$keep" = 1 ]; then echo "The demo's files are in $out"; else rm -rf "$out"; fi
}
trap cleanup EXIT

step="starting a throwaway PostgreSQL server"
echo "== A throwaway PostgreSQL server with the schema of db/schema.sql"
settings=$(scripts/pg-throwaway.sh start)
eval "$settings"
echo "database $PGDATABASE on socket $PGHOST port $PGPORT"

step="creating the station"
echo "== Station HOME, made with db/create_station.sql"
psql -q -v code=HOME -v name='Demo station' -f db/create_station.sql >/dev/null
psql -c "select station_id, code, title from station"

step="starting a listener"
# psql shows a notification after each statement it runs, so the listener runs a cheap one twice a second.
mkfifo "$out/listener.in"
psql -q -t -v ON_ERROR_STOP=1 <"$out/listener.in" >"$out/listener.out" 2>&1 &
listener_pid=$!
exec 3>"$out/listener.in"
echo "listen update_complete;" >&3
( while sleep 0.5; do echo "select;" >&3 || exit 0; done ) &
ticker_pid=$!

# The station: a ring that has wrapped (4080 records, sampling every 5 minutes); the live record is
# 4 minutes into its 5 and 50 seconds into the minute, so it completes 10 s into the first run.
"$bin/qm4270-sim-image" wrapped "$out/station.bin" --live 1234 --interval 5 --live-minutes 4
# A run on the station in image, with the settings given (NAME=value) and then the command. The
# console's remembered timing is the demo's own: the user's belongs to their real station.
station() {
  env LD_PRELOAD="$faketime_lib:$sim" FAKETIME_DONT_FAKE_MONOTONIC=0 QM4270_SIM_IMAGE="$1" \
    QM4270_SIM_SAVE="$out/station-after.bin" QM4270_SIM_LOG="$out/station.log" \
    XDG_STATE_HOME="$out/state" STATE_DIRECTORY= TZ=UTC "${@:2}"
}
show_rows() {
  psql -c "select count(*) as records, min(time_stamp) as oldest, max(time_stamp) as newest from sample"
  psql -c "select q.record_number, s.time_stamp, s.temperature, s.relative_humidity, s.absolute_pressure,
                  s.average_wind_speed, q.wind_direction, q.total_rain
           from sample s join qm4270_sample q using (sample_id) order by s.time_stamp desc limit 5"
}

step="the first update"
echo "== First update: the database is empty, so the whole history is downloaded"
echo "\$ qm4270 -d \"$QM4270_DB_TARGET\" -s HOME"
station "$out/station.bin" FAKETIME="+0 x30" QM4270_SIM_SECONDS_INTO_MINUTE=50 "$bin/qm4270" -d "$QM4270_DB_TARGET" -s HOME
show_rows

step="the second update"
echo "== Half an hour later: the station has completed six more records, and only those are fetched"
cp "$out/station-after.bin" "$out/station-later.bin"
# One clock for both runs: half an hour on from where the first stopped, the station having run
# unobserved for that half hour.
mapfile -t later < <(station_carried_on "$out/station.log" 1800 30)
station "$out/station-later.bin" "${later[@]}" "$bin/qm4270" -d "$QM4270_DB_TARGET" -s HOME
show_rows

step="checking the stored history"
# Slot numbers repeat once the ring wraps; a record is its slot and its completion time.
psql -t -c "select count(*) - count(distinct (q.record_number, s.time_stamp))
            from sample s join qm4270_sample q using (sample_id)" | grep -qx ' *0' ||
  die "a record was stored twice"
sleep 1
kill "$ticker_pid" 2>/dev/null || true
exec 3>&-
wait "$listener_pid" 2>/dev/null || true
listener_pid=
echo "== What the listener received"
grep 'notification' "$out/listener.out" || die "the listener received no update_complete notification"
[ "$(grep -c 'update_complete' "$out/listener.out")" = 2 ] || die "expected one notification per update"
step="drawing the stored history"
echo "== The stored history, drawn: a gap would break the lines"
echo "\$ scripts/plot-history.sh HOME $picture"
mkdir -p "$(dirname "$picture")"
scripts/plot-history.sh HOME "$picture"
echo "== Done: with a real station and server, the same command is"
echo "   qm4270 -d weather@dbhost -u weather -s HOME    (password in ~/.pgpass or PGPASSWORD)"
