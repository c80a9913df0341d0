#!/usr/bin/env bash
# Draws a station's stored temperature and pressure over time, and its rain per hour as bars (from
# the view hourly_summary), as a PNG, so one look shows whether the history arrived whole: a stretch
# of missing records breaks both lines, and the title counts the records, the gaps and the rain.
# It reads the database that plain psql reaches (PGHOST, PGDATABASE, PGUSER, ~/.pgpass, ...) and
# needs gnuplot (Debian's gnuplot-nox). Times are drawn in UTC, and hours are those of UTC.
#
#   scripts/plot-history.sh STATION-CODE OUTPUT.png
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 STATION-CODE OUTPUT.png" >&2
  exit 2
fi
code=$1 png=$2
command -v gnuplot >/dev/null || { echo "plot-history: gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }

data=$(mktemp /tmp/qm4270-plot.XXXXXX)
rain=$(mktemp /tmp/qm4270-plot-rain.XXXXXX)
trap 'rm -f "$data" "$rain"' EXIT

# One line per record: seconds since 1970, temperature and pressure, NaN where the sensor gave
# nothing (an expression of NaN is undefined to gnuplot, which breaks the line there). A record
# further from the one before than one and a half typical steps starts after a blank line, where
# gnuplot lifts the pen too. The last line holds the title's figures.
psql -X -q -A -t -v ON_ERROR_STOP=1 -v code="$code" >"$data" <<'SQL'
with records as (
  select s.time_stamp, s.temperature, s.absolute_pressure,
         s.time_stamp - lag(s.time_stamp) over (order by s.time_stamp, s.sample_id) as step
  from sample s join station st using (station_id)
  where st.code = :'code'
), typical as (
  select percentile_cont(0.5) within group (order by extract(epoch from step)) as seconds from records
), marked as (
  select r.*, extract(epoch from r.step) > 1.5 * t.seconds as after_gap from records r, typical t
)
select line from (
  select 0 as part, time_stamp,
         case when after_gap then E'\n' else '' end
         || extract(epoch from time_stamp)::bigint || ' '
         || coalesce(temperature::text, 'NaN') || ' ' || coalesce(absolute_pressure::text, 'NaN') as line
  from marked
  union all
  select 1, null, '# ' || count(*)
         || ' ' || coalesce(to_char(min(time_stamp) at time zone 'UTC', 'YYYY-MM-DD HH24:MI'), '- -')
         || ' ' || coalesce(to_char(max(time_stamp) at time zone 'UTC', 'YYYY-MM-DD HH24:MI'), '- -')
         || ' ' || count(*) filter (where after_gap)
  from marked
) lines
order by part, time_stamp;
SQL

# One line per hour: the middle of the hour in seconds since 1970 and its rain in mm; the last line
# the total.
PGTZ=UTC psql -X -q -A -t -v ON_ERROR_STOP=1 -v code="$code" >"$rain" <<'SQL'
select line from (
  select 0 as part, h.hour, extract(epoch from h.hour)::bigint + 1800 || ' ' || h.rain_mm as line
  from hourly_summary h join station st using (station_id)
  where st.code = :'code'
  union all
  select 1, null, '# ' || coalesce(sum(h.rain_mm), 0)
  from hourly_summary h join station st using (station_id)
  where st.code = :'code'
) lines
order by part, hour;
SQL

read -r _ count first_day first_time last_day last_time gaps < <(tail -n 1 "$data")
read -r _ rain_total < <(tail -n 1 "$rain")
[ "$count" -gt 0 ] || { echo "plot-history: no records are stored for station $code" >&2; exit 1; }
case $gaps in
  0) gap_text="no gaps" ;;
  1) gap_text="1 gap" ;;
  *) gap_text="$gaps gaps" ;;
esac
title="Station $code: $count records, $first_day $first_time to $last_day $last_time UTC, $gap_text, $rain_total mm of rain"

gnuplot <<GNUPLOT
set terminal pngcairo size 1100,900 font "DejaVu Sans,10"
set output "$png"
set xdata time
set timefmt "%s"
set format x "%d %b\n%H:%M"
set grid lc rgb "#dddddd"
set key off
set autoscale xfix
set lmargin 12
set multiplot layout 3,1 title "$title" font ",12"
set ylabel "temperature (°C)"
plot "$data" using 1:(\$2) with lines lw 1.2 lc rgb "#c0392b"
set ylabel "absolute pressure (hPa)"
plot "$data" using 1:(\$3) with lines lw 1.2 lc rgb "#2e6da4"
set ylabel "rain per hour (mm)"
set yrange [0:*]
set boxwidth 3000 absolute
set style fill solid 0.8 noborder
plot "$rain" using 1:(\$2) with boxes lc rgb "#1f8a70"
unset multiplot
GNUPLOT
echo "$png: $title"
