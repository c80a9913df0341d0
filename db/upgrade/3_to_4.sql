-- Brings a database of DB_VERSION 3 to DB_VERSION 4, in one transaction: the views of what the
-- stored history means (sample_weather, hourly_summary, daily_summary), the rain kept per record
-- for them, and station.pressure_offset_hpa. Stored rows are not changed; the rain of every stored
-- record is computed once here, which takes a few seconds per hundred thousand records.
--   psql -v ON_ERROR_STOP=1 -d weather -f db/upgrade/3_to_4.sql
-- Run it as the owner of the database's tables. Roles that read the database need select on the
-- new views (grant select on all tables in schema public to ROLE); the programs' role needs nothing.

begin;

-- Another upgrade or a program's write waits until this one is done.
lock table db_info, station, sample, qm4270_sample in share row exclusive mode;

do $$
begin
  if (select v from db_info where k = 'DB_VERSION') is distinct from '3' then
    raise exception 'this script upgrades a database of DB_VERSION 3; this one has DB_VERSION %',
      coalesce((select v from db_info where k = 'DB_VERSION'), 'none');
  end if;
end
$$;

-- A default that needs no function leaves the stored rows as they are.
alter table station add column pressure_offset_hpa real not null default 0;

-- What the stored history means, for those who read it (a web page, a spreadsheet, a plot): rain per
-- record, dew point, wind chill, relative pressure, and summaries per hour and per day. The programs
-- neither read nor write any of this; a trigger keeps the rain of each record as it is stored.

-- Rain in one record's interval, kept by the triggers below. The station's total (qm4270_sample.total_rain)
-- counts 0.3 mm tips in 16 bits, so it wraps at 65536 * 0.3 = 19660.8 mm, and the consoles' counters
-- misbehave: small spurious dips that return, jumps when a lost sensor is found again. So rain is
-- measured from rain_base, the highest total seen since the measurement last (re)started:
--   - a decrease of more than half the counter range (9830.4 mm), or any decrease in a record with
--     rain_overflow set, is a wrap: rain = total + 19660.8 - base;
--   - a smaller decrease is a glitch: rain 0, flag 'counter decrease', the base stays where it was, so
--     the dip's return adds nothing either;
--   - a rate above 300 mm an hour (rain * 60 / interval; the heaviest real bursts are a few mm a
--     minute) is a jump, not rain: no value, flag 'implausible rate';
--   - no rain is computed for the first record ('no previous record'), for a record whose outdoor
--     sensor delivered nothing ('sensor contact lost'), for the record after one ('after lost
--     contact'), nor across a gap: a record more than one and a half of its own interval after the
--     one before ('gap'). Each of these, and an implausible rate, restarts the measurement at the
--     record's own total.
-- "The record before" is the station's previous record by time stamp (then sample_id).
create table qm4270_rain (
  sample_id integer primary key references qm4270_sample on delete cascade,
  rain_mm numeric,    -- no value where rain_flag says why
  rain_flag text,
  rain_base numeric   -- mm; no value after a record without sensor data
);

-- Stations with records stored out of time order in the open transaction: their rain is computed
-- again from since onwards when it commits.
create table qm4270_rain_pending (
  station_id integer primary key references station,
  since timestamptz not null
);

-- One step of the rain measurement above, from the previous record's time stamp and rain_base
-- (no time stamp: no previous record) to this record's rain, flag and base. Totals in mm.
create function qm4270_rain_step(previous_time_stamp timestamptz, previous_base numeric,
                                 time_stamp timestamptz, interval_minutes integer, invalid_data boolean,
                                 total numeric, rain_overflow boolean,
                                 out rain_mm numeric, out rain_flag text, out rain_base numeric)
  language plpgsql immutable
as $$
begin
  if invalid_data then
    rain_flag := 'sensor contact lost';
    return;
  end if;
  rain_base := total;
  if previous_time_stamp is null then
    rain_flag := 'no previous record';
  elsif previous_base is null then
    rain_flag := 'after lost contact';
  elsif time_stamp - previous_time_stamp > interval_minutes * interval '90 seconds' then
    rain_flag := 'gap';
  elsif total < previous_base and not (rain_overflow or previous_base - total > 9830.4) then
    rain_mm := 0.0;
    rain_flag := 'counter decrease';
    rain_base := previous_base;
  else
    rain_mm := total - previous_base;
    if rain_mm < 0 then
      rain_mm := rain_mm + 19660.8;
    end if;
    if rain_mm * 60 > 300 * interval_minutes then
      rain_mm := null;
      rain_flag := 'implausible rate';
    end if;
  end if;
end
$$;

-- Computes the rain of a station's records from time stamp since onwards again; returns how many.
-- For whoever edits stored rows by hand: select qm4270_rain_refresh(station_id, '-infinity') from station;
create function qm4270_rain_refresh(station integer, since timestamptz)
  returns integer
  language plpgsql
as $$
declare
  previous_time_stamp timestamptz;
  previous_base numeric;
  r record;
  step record;
  computed integer := 0;
begin
  select s.time_stamp, x.rain_base into previous_time_stamp, previous_base
  from sample s
  join qm4270_sample q on q.sample_id = s.sample_id
  left join qm4270_rain x on x.sample_id = s.sample_id
  where s.station_id = station and s.time_stamp < since
  order by s.time_stamp desc, s.sample_id desc
  limit 1;
  for r in
    select s.sample_id, s.time_stamp, q.sample_interval, q.invalid_data, q.total_rain, q.rain_overflow
    from sample s
    join qm4270_sample q on q.sample_id = s.sample_id
    where s.station_id = station and s.time_stamp >= since
    order by s.time_stamp, s.sample_id
  loop
    -- total_rain is a real: via double precision, 0.3 mm steps round back to what the station counted.
    step := qm4270_rain_step(previous_time_stamp, previous_base, r.time_stamp, r.sample_interval,
                             r.invalid_data, round(r.total_rain::double precision::numeric, 1),
                             r.rain_overflow);
    insert into qm4270_rain (sample_id, rain_mm, rain_flag, rain_base)
    values (r.sample_id, step.rain_mm, step.rain_flag, step.rain_base)
    on conflict (sample_id) do update
      set rain_mm = excluded.rain_mm, rain_flag = excluded.rain_flag, rain_base = excluded.rain_base;
    previous_time_stamp := r.time_stamp;
    previous_base := step.rain_base;
    computed := computed + 1;
  end loop;
  return computed;
end
$$;

-- The triggers run as the schema's owner, so a role that may only insert into the programs' tables
-- can store records, and one granted its rights before these tables existed still can.
create function qm4270_rain_on_insert()
  returns trigger
  language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  station integer;
  stamp timestamptz;
begin
  select s.station_id, s.time_stamp into station, stamp from sample s where s.sample_id = new.sample_id;
  if station is null then
    return null;
  end if;
  -- The programs store records in time order: then this is the newest, and one step computes it.
  -- A record stored before others (qm4270 -l) changes what follows it: that waits for the commit,
  -- so a whole batch costs one pass.
  if exists (select 1 from sample s join qm4270_sample q on q.sample_id = s.sample_id
             where s.station_id = station and (s.time_stamp, s.sample_id) > (stamp, new.sample_id)) then
    insert into qm4270_rain_pending (station_id, since) values (station, stamp)
    on conflict (station_id) do update set since = excluded.since
      where excluded.since < qm4270_rain_pending.since;
  else
    perform qm4270_rain_refresh(station, stamp);
  end if;
  return null;
end
$$;

create function qm4270_rain_at_commit()
  returns trigger
  language plpgsql security definer set search_path = public, pg_temp
as $$
declare
  station integer;
  since timestamptz;
begin
  delete from qm4270_rain_pending p
  using sample s
  where s.sample_id = new.sample_id and p.station_id = s.station_id
  returning p.station_id, p.since into station, since;
  if station is not null then
    perform qm4270_rain_refresh(station, since);
  end if;
  return null;
end
$$;

create trigger qm4270_rain_on_insert after insert on qm4270_sample
  for each row execute function qm4270_rain_on_insert();
create constraint trigger qm4270_rain_at_commit after insert on qm4270_sample
  deferrable initially deferred
  for each row execute function qm4270_rain_at_commit();

-- Dew point in degrees C from temperature (degrees C) and relative humidity (percent): the Magnus
-- formula over water, a = 17.62, b = 243.12 degrees C (good to about 0.1 degrees C from -45 to 60):
--   g = ln(humidity / 100) + a * t / (b + t),  dew point = b * g / (a - g).
-- No value for a humidity outside 1 .. 100. Rounded to 0.1 degrees.
create function dew_point(temperature real, relative_humidity integer)
  returns real
  language sql immutable strict
as $$
  select case when relative_humidity between 1 and 100 then
    round((243.12 * g / (17.62 - g))::numeric, 1)::real end
  from (select ln(greatest(relative_humidity, 1) / 100.0) + 17.62 * temperature / (243.12 + temperature) as g) m
$$;

-- Wind chill in degrees C from temperature (degrees C) and average wind speed (m/s): the formula of
-- the North American and British weather services (2001), with v the wind in km/h at 10 m:
--   13.12 + 0.6215 t - 11.37 v^0.16 + 0.3965 t v^0.16.
-- It applies at 10 degrees C or below with wind above 4.8 km/h (1.33 m/s); elsewhere the
-- temperature itself. Rounded to 0.1 degrees.
create function wind_chill(temperature real, wind_speed real)
  returns real
  language sql immutable strict
as $$
  select case when temperature <= 10 and wind_speed * 3.6 > 4.8 then
    round((13.12 + 0.6215 * temperature - 11.37 * (wind_speed * 3.6) ^ 0.16
           + 0.3965 * temperature * (wind_speed * 3.6) ^ 0.16)::numeric, 1)::real
    else temperature end
$$;

-- One row per stored QM4270 sample, with what its raw columns mean. Units: degrees C, percent, hPa,
-- m/s, degrees clockwise from north, mm and mm per hour. The outdoor values have no value where the
-- outdoor sensor delivered nothing (invalid_data).
create view sample_weather as
  select s.station_id, s.sample_id, s.time_stamp,
         q.sample_interval as interval_minutes,
         s.indoor_temperature, s.indoor_relative_humidity,
         case when not q.invalid_data then s.temperature end as temperature,
         case when not q.invalid_data then s.relative_humidity end as relative_humidity,
         case when not q.invalid_data then dew_point(s.temperature, s.relative_humidity) end as dew_point,
         case when not q.invalid_data then wind_chill(s.temperature, s.average_wind_speed) end as wind_chill,
         case when not q.invalid_data then s.average_wind_speed end as average_wind_speed,
         case when not q.invalid_data then s.gust_wind_speed end as gust_wind_speed,
         case when not q.invalid_data then wind_direction_to_degrees(q.wind_direction) end
           as wind_direction_degrees,
         s.absolute_pressure,
         s.absolute_pressure + st.pressure_offset_hpa as relative_pressure,
         r.rain_mm,
         round(r.rain_mm * 60 / nullif(q.sample_interval, 0), 1) as rain_rate_mm_per_hour,
         r.rain_flag
  from sample s
  join qm4270_sample q on q.sample_id = s.sample_id
  join station st on st.station_id = s.station_id
  left join qm4270_rain r on r.sample_id = s.sample_id;

-- A station's weather from period_start (inclusive) to period_end (exclusive), for any period:
--   select * from weather_summary(1, '2026-06-01', '2026-06-08');
-- The times are those of the first record with the extreme. Wind direction is the mean of unit
-- vectors (the speed does not weigh in), no value when they cancel out. records_missing is how many
-- records the period should hold and does not, at the interval most of its records have: counted
-- over the part of the period from the station's first stored record to its last.
create function weather_summary(station integer, period_start timestamptz, period_end timestamptz)
  returns table (temperature_min real, temperature_min_time timestamptz,
                 temperature_max real, temperature_max_time timestamptz, temperature_mean real,
                 rain_mm numeric, gust_max real, gust_max_time timestamptz, wind_direction_mean real,
                 records integer, records_missing integer)
  language plpgsql stable
  -- Planned for the period's own bounds: a plan for any period reads whole tables to find one day.
  set plan_cache_mode = force_custom_plan
as $$
#variable_conflict use_column
begin
  return query
  select a.temperature_min, a.temperature_min_time, a.temperature_max, a.temperature_max_time,
         a.temperature_mean, a.rain_mm, a.gust_max, a.gust_max_time,
         case when sqrt(a.north ^ 2 + a.east ^ 2) > 1e-6 * a.directions then
           round((degrees(atan2(a.east, a.north)) + 360)::numeric % 360, 1)::real end,
         a.records,
         greatest(0, round(extract(epoch from least(period_end, span.last + minutes.i * interval '1 minute')
                                              - greatest(period_start, span.first)) / 60 / minutes.i)
                     - a.records)::integer
  from (
    select min(w.temperature) as temperature_min,
           (array_agg(w.time_stamp order by w.temperature, w.time_stamp)
              filter (where w.temperature is not null))[1] as temperature_min_time,
           max(w.temperature) as temperature_max,
           (array_agg(w.time_stamp order by w.temperature desc, w.time_stamp)
              filter (where w.temperature is not null))[1] as temperature_max_time,
           round(avg(w.temperature)::numeric, 1)::real as temperature_mean,
           coalesce(sum(w.rain_mm), 0) as rain_mm,
           max(w.gust_wind_speed) as gust_max,
           (array_agg(w.time_stamp order by w.gust_wind_speed desc, w.time_stamp)
              filter (where w.gust_wind_speed is not null))[1] as gust_max_time,
           sum(cos(radians(w.wind_direction_degrees))) as north,
           sum(sin(radians(w.wind_direction_degrees))) as east,
           count(w.wind_direction_degrees) as directions,
           count(*)::integer as records,
           mode() within group (order by w.interval_minutes) as minutes
    from sample_weather w
    where w.station_id = station and w.time_stamp >= period_start and w.time_stamp < period_end
  ) a
  cross join (select min(s.time_stamp) as first, max(s.time_stamp) as last
              from sample s where s.station_id = station) span
  -- The interval most records of the period have; for a period without any, the next record's.
  cross join lateral (
    select nullif(coalesce(a.minutes,
                           (select q.sample_interval from sample s join qm4270_sample q on q.sample_id = s.sample_id
                            where s.station_id = station and s.time_stamp >= period_start
                            order by s.time_stamp, s.sample_id limit 1)), 0) as i
  ) minutes;
end
$$;

-- Per station and hour of the database session's time zone (set timezone = ...), from the hour of
-- its first stored record to that of its last; an hour without records has records 0.
create view hourly_summary as
  select st.station_id, h.hour, w.*
  from station st
  cross join lateral (select min(s.time_stamp) as first, max(s.time_stamp) as last
                      from sample s where s.station_id = st.station_id) span
  cross join lateral generate_series(date_trunc('hour', span.first), span.last, interval '1 hour') h(hour)
  cross join lateral weather_summary(st.station_id, h.hour, h.hour + interval '1 hour') w;

-- Per station and day of the session's time zone: a day is 23 or 25 hours where daylight saving
-- time begins or ends.
create view daily_summary as
  select st.station_id, d.day_start::date as day, w.*
  from station st
  cross join lateral (select min(s.time_stamp) as first, max(s.time_stamp) as last
                      from sample s where s.station_id = st.station_id) span
  cross join lateral generate_series(date_trunc('day', span.first), span.last, interval '1 day') d(day_start)
  cross join lateral weather_summary(st.station_id, d.day_start, d.day_start + interval '1 day') w;

select qm4270_rain_refresh(station_id, '-infinity') from station;

update db_info set v = '4' where k = 'DB_VERSION';

commit;
