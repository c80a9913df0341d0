#!/usr/bin/env bash
# scripts/plot-history.sh on a throwaway server: a station whose history is whole, one with three
# hours missing, and one with nothing stored. The title's figures come from the stored rows (the
# rain from hourly_summary), the picture is a PNG of the size asked for, and a station without
# records is an error.
set -euo pipefail
source_dir=$1
command -v gnuplot >/dev/null || { echo "gnuplot is not installed (scripts/install-deps.sh installs it)"; exit 77; }
cd "$source_dir"
work=$(mktemp -d /tmp/qm4270-plot-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
expect() {  # what, expected, actual
  if [[ $2 != "$3" ]]; then
    echo "FAIL: $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  fi
}

check() {
  psql -q -v ON_ERROR_STOP=1 -v code=WHOLE -v name=Whole -f db/create_station.sql >/dev/null
  psql -q -v ON_ERROR_STOP=1 -v code=HOLED -v name=Holed -f db/create_station.sql >/dev/null
  psql -q -v ON_ERROR_STOP=1 -v code=EMPTY -v name=Empty -f db/create_station.sql >/dev/null
  # Two days every 5 minutes, 0.3 mm of rain on each hour; HOLED loses 00:00 to 03:00 of the second
  # (and the 1.2 mm that fell then, which comes in one record after the gap) and has an hour
  # without sensor.
  psql -q -v ON_ERROR_STOP=1 <<'SQL'
insert into sample (station_id, download_timestamp, time_stamp, temperature, absolute_pressure)
select st.station_id, now(), t, 10 + 5 * sin(extract(epoch from t) / 13751), 1010 + extract(hour from t) / 5
from station st, generate_series(timestamptz '2026-01-01 00:00+00', '2026-01-03 00:00+00', interval '5 min') t
where st.code = 'WHOLE'
   or (st.code = 'HOLED' and t not between '2026-01-02 00:00+00' and '2026-01-02 03:00+00');
insert into qm4270_sample (sample_id, sample_interval, record_number, last_in_batch, invalid_data, total_rain,
                           rain_overflow, wind_direction)
select sample_id, 5, sample_id % 4080, false, false,
       0.3 * floor(extract(epoch from time_stamp - '2026-01-01 00:00+00') / 3600), false, 'N'
from sample order by time_stamp, sample_id;
update sample set temperature = null
from station st
where st.station_id = sample.station_id and st.code = 'HOLED'
  and time_stamp between '2026-01-01 12:00+00' and '2026-01-01 13:00+00';
SQL
  local said
  said=$(scripts/plot-history.sh WHOLE "$work/whole.png")
  expect "whole history" "$work/whole.png: Station WHOLE: 577 records, 2026-01-01 00:00 to 2026-01-03 00:00 UTC, no gaps, 14.4 mm of rain" "$said"
  said=$(scripts/plot-history.sh HOLED "$work/holed.png")
  expect "three hours missing" "$work/holed.png: Station HOLED: 540 records, 2026-01-01 00:00 to 2026-01-03 00:00 UTC, 1 gap, 13.2 mm of rain" "$said"
  # A PNG, 1100 by 900.
  expect "picture" "89504e470d0a1a0a0000000d494844520000044c00000384" "$(head -c 24 "$work/holed.png" | od -An -tx1 | tr -d ' \n')"
  local status=0
  said=$(scripts/plot-history.sh EMPTY "$work/empty.png" 2>&1) || status=$?
  expect "nothing stored: status" 1 "$status"
  expect "nothing stored: message" "plot-history: no records are stored for station EMPTY" "$said"
  [[ ! -e $work/empty.png ]] || { echo "FAIL: a picture was drawn of no records" >&2; failures=$((failures + 1)); }
  [[ $failures -eq 0 ]] && echo "ok: plot-history"
  return $((failures > 0))
}

export -f check expect
export work failures
scripts/pg-throwaway.sh run -- bash -c check
