/*
 * Reads the system's local time and copies year through second into a LocalTime; milliseconds and
 * weekday are dropped.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

LocalTime local_time_now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  return t;
}

}  // namespace platform
