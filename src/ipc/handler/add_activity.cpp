#include <chrono>
#include <ctime>

#include "activity/activity.h"
#include "core/os.h"
#include "ipc/handler/handler_internal.h"

namespace ipc::handler {

PLENX_COMPONENT_LOGGER(Log, "lib_ipc")

namespace {

// The instant `ms` after 1970-01-01 UTC, kept with the local zone's offset.
db::ZonedTime fromMillis(int64_t ms) {
  const auto t = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(ms));
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  return db::ZonedTime{t, std::chrono::seconds(core::LocalOffset(secs))};
}

// The cache keeps an instant in nanoseconds (int64, 1677-09-21 to
// 2262-04-11 UTC) and works in whole local days: 1678-01-01 to
// 2261-12-31T23:59:59.999 UTC stays clear of both ends. A time beyond
// overflowed and was uploaded as another year.
constexpr int64_t kFirstMillis = -9214560000000;
constexpr int64_t kLastMillis = 9214646399999;

bool carried(const AddActivityRequest& r) {
  const bool level = r.Level == db::InfoActivityLevel || r.Level == db::WarningActivityLevel ||
                     r.Level == db::ErrorActivityLevel;
  return level && r.LogTime >= kFirstMillis && r.LogTime <= kLastMillis;
}

}  // namespace

Response AddActivityHandler::Handle(std::string_view rawData) {
  auto req = core::json::Decode<AddActivityRequest>(rawData);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    return setResponse({}, false, EmptyObject());
  }
  if (!carried(*req)) {
    LOG_ERROR(Log(), "activity out of range (level {}, log_time {})", req->Level, req->LogTime);
    return requestError();
  }
  db::ActivityCtx ctx;
  ctx.ID = 0;
  ctx.Level = static_cast<int>(req->Level);
  ctx.LogTime = fromMillis(req->LogTime);
  ctx.Actor = req->Actor;
  ctx.Event = req->Event;
  if (!req->DisplayArgs.empty()) ctx.DisplayArgs = req->DisplayArgs;
  // Success means the event is kept: in the cache, or held in memory and
  // written once the cache takes writes again. Otherwise the client hears
  // why, so that it does not count the event as recorded.
  auto kept = activity::AddToCache(ctx);
  if (!kept) return setResponse({E_INTERNAL, "activity not stored: " + kept.error().Message()}, false, nullptr);
  return setResponse({}, true, EmptyObject());
}

}  // namespace ipc::handler
