-- Creates one QM4270 station with its live_data row:
--   psql -v ON_ERROR_STOP=1 -d weather -v code=garden -v name='Garden station' -f db/create_station.sql
-- code is what the programs are then given with -s; psql quotes both values, so any text is safe.
-- Prints the new station_id.

\set ON_ERROR_STOP on

with new_station as (
  insert into station (code, title, station_type_id)
  select :'code', :'name', station_type_id from station_type where code = 'FOQM4270'
  returning station_id
), new_live as (
  insert into live_data (station_id) select station_id from new_station
)
select station_id from new_station;
