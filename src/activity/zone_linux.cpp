/*
 * Gives the local zone's offset from UTC in seconds at an instant, or 0 when it cannot be
 * converted.
 */
#include "activity/activity_internal.h"

namespace activity {

long localOffset(time_t t) {
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace activity
