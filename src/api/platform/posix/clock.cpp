/*
 * Reads the current wall-clock time in the local time zone through localtime_r.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

LocalTime local_time_now() {
  time_t now = time(nullptr);
  struct tm tm_local {};
  localtime_r(&now, &tm_local);
  LocalTime t;
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted.
  t.year = tm_local.tm_year + 1900;
  t.month = tm_local.tm_mon + 1;
  t.day = tm_local.tm_mday;
  t.hour = tm_local.tm_hour;
  t.minute = tm_local.tm_min;
  t.second = tm_local.tm_sec;
  return t;
}

}  // namespace platform
