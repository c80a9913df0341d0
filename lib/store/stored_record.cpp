/*
 * Compares the two field by field in the station's whole-number units, so every match is exact and
 * one difference is enough for false. The slot's flags and compass point are derived first,
 * because the stored record keeps them as 0/1 and text.
 */
#include "store/stored_record.h"

#include "store/sample_values.h"

bool stored_record_holds(const StoredRecord& stored, const HistoryRecord& slot) {
  const bool no_outdoor = db_lacks_outdoor_values(slot);
  const bool common = stored.record_number == slot.record_number && stored.interval == slot.sample_time &&
                      stored.indoor_humidity == slot.indoor_relative_humidity &&
                      stored.indoor_temperature == slot.indoor_temperature &&
                      stored.pressure == slot.absolute_pressure && stored.rain == slot.total_rain &&
                      stored.invalid_data == (no_outdoor ? 1 : 0) &&
                      stored.rain_overflow == ((slot.status & STATUS_RAINFALL_OVERFLOW) ? 1 : 0) &&
                      stored.compass_point == db_compass_point(slot.wind_direction);
  // Once the common fields match, a slot without outdoor values is decided: invalid_data was
  // compared above, so a record stored with 0 has already failed against it.
  if (!common || no_outdoor) return common;
  return stored.outdoor_humidity == slot.outdoor_relative_humidity &&
         stored.outdoor_temperature == slot.outdoor_temperature && stored.average_wind == slot.average_wind_speed &&
         stored.gust_wind == slot.gust_wind_speed;
}
