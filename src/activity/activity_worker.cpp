// The per-session uploader and the flag that wakes it.
#include <atomic>
#include <vector>

#include "activity/activity.h"
#include "activity/activity_internal.h"
#include "core/cancel.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace activity {

namespace {

constexpr int kBatchSize = 100;
constexpr std::chrono::milliseconds kDefaultPause = std::chrono::seconds(60);

std::atomic<std::chrono::milliseconds::rep>& pauseMs() {
  static std::atomic<std::chrono::milliseconds::rep> ms{kDefaultPause.count()};
  return ms;
}

std::chrono::milliseconds pause() { return std::chrono::milliseconds(pauseMs().load()); }

}  // namespace

void atomicSetter::Set(bool v) {
  {
    std::lock_guard lock(m);
    flag = v;
  }
  cv.notify_all();
}

core::Status atomicSetter::Fetch(const std::function<core::Result<bool>()>& f) {
  std::lock_guard lock(m);
  auto r = f();
  if (!r) return core::Fail(r.error());
  flag = *r;
  return core::Ok();
}

bool atomicSetter::Wait(std::stop_token abortCtx) {
  std::unique_lock lock(m);
  return cv.wait(lock, abortCtx, [&] { return flag; });
}

atomicSetter& cacheUpdated() {
  static atomicSetter s;
  return s;
}

void uploadActivity(const std::vector<db::ActivityCtx>& ctxes) {
  std::vector<uint64_t> ids;
  ids.reserve(ctxes.size());
  // Built by hand so that a batch without convertible events is [] and not null.
  core::json::Json batch = core::json::Json::array();
  for (const auto& ctx : ctxes) {
    ids.push_back(ctx.ID);
    if (auto msg = ToMessage(ctx)) {
      batch.push_back(core::json::ToJson(*msg));
    } else {
      LOG_ERROR(Log(), "convert to activity message failed: {}", logger::Outside(describe(ctx)));
    }
  }
  // A frame written to the socket may still die with the connection: the
  // batch leaves the cache only once the cloud's pong to the ping written
  // after it shows it was read. Resolved by the end of the conversation at
  // the latest (the session's token closes it), so this wait is bounded.
  auto read = websocket::Conversation().BufferResponseAcked(protocol::kChannelLog, batch);
  if (auto st = read.get(); !st) {
    LOG_ERROR(Log(), "upload activity failed: {}", logger::Outside(st.error()));
    return;  // kept in the cache for a later batch
  }
  if (auto st = db::ActivityDb().DeleteActivityCache(ids); !st) {
    LOG_ERROR(Log(), "DeleteActivityCache: {}", logger::Outside(st.error()));
  }
}

void RunUploader(std::stop_token abortCtx) {
  LOG_INFO(Log(), "[activity upload thread] start");
  // The cache may hold what an earlier run or session did not deliver: it
  // goes out now, not only once some new event arrives.
  cacheUpdated().Set(true);
  while (!abortCtx.stop_requested()) {
    if (!utils::GlobalWatcher().Wait(utils::WebsocketConnected, true, abortCtx,
                                     std::chrono::milliseconds(-1)))
      break;
    if (!cacheUpdated().Wait(abortCtx)) break;

    std::vector<db::ActivityCtx> list;
    auto listed = cacheUpdated().Fetch([&]() -> core::Result<bool> {
      auto l = db::ActivityDb().ListActivityCache(kBatchSize);
      if (!l) return core::Fail(l.error());
      list = std::move(*l);
      return !list.empty();
    });
    if (!listed) {
      LOG_ERROR(Log(), "ListActivityCache: {}", logger::Outside(listed.error()));
      if (!core::SleepFor(abortCtx, pause())) break;
      continue;
    }
    if (list.empty()) continue;  // the flag is down now: wait for the next event

    uploadActivity(list);
    if (!core::SleepFor(abortCtx, pause())) break;
  }
  LOG_INFO(Log(), "[activity upload thread] stop");
}

void SetUploadPause(std::chrono::milliseconds p) { pauseMs().store(p.count()); }

void ResetForTest() {
  stopHoldForTest();
  cacheUpdated().Set(false);
  pauseMs().store(kDefaultPause.count());
  resetHostnameForTest();
}

}  // namespace activity
