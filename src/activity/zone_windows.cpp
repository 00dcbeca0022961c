#include "activity/activity_internal.h"

namespace activity {

long localOffset(time_t t) {
  // The runtime has no tm_gmtoff: the local fields read as UTC, less the instant.
  struct tm local {};
  if (::localtime_s(&local, &t) != 0) return 0;
  return static_cast<long>(::_mkgmtime(&local) - t);
}

}  // namespace activity
