#pragma once
// Local wall-clock time.

namespace platform {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

LocalTime local_time_now();

}  // namespace platform
