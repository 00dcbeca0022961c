/*
 * Waits on a predicate that never holds, so only cancellation ends it.
 */
#include "core/cancel.h"

namespace core {

void WaitCancelled(std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token, [] { return false; });
}

}  // namespace core
