#include <algorithm>
#include <cstring>

#include "ipc/channel.h"
#include "ipc/string_ipc_internal.h"
#include "logger/logger.h"

namespace ipc {

std::atomic<unsigned>& OpenChannels() {
  static std::atomic<unsigned> open{0};
  return open;
}

StringIpc::StringIpc(NativeConn fd, std::string_view separator, logger::Logger* log)
    : m_(fd), t_(separator), log_(log), buf_(kInitialBuffer) {
  OpenChannels().fetch_add(1, std::memory_order_relaxed);
}

StringIpc::~StringIpc() { OpenChannels().fetch_sub(1, std::memory_order_relaxed); }

core::Result<std::optional<std::string>> StringIpc::Read() {
  const size_t l = t_.size();
  for (;;) {
    // Look for the separator only where it has not been looked for yet.
    const size_t from = std::max(start_, scanned_);
    if (end_ > from) {
      const size_t hit = std::string_view(buf_.data() + from, end_ - from).find(t_);
      if (hit != std::string_view::npos) {
        const size_t at = from + hit;
        std::string frame(buf_.data() + start_, at - start_);
        start_ = scanned_ = at + l;
        return frame;
      }
      if (end_ - start_ >= l) scanned_ = end_ - (l - 1);
    }
    if (eof_) {
      if (end_ == start_) return std::optional<std::string>();
      std::string frame(buf_.data() + start_, end_ - start_);
      start_ = scanned_ = end_;
      return frame;
    }
    if (end_ - start_ >= kMaxBuffer) return core::Fail("token too long");
    if (start_ == end_) start_ = end_ = scanned_ = 0;
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= std::min(scanned_, start_);
        start_ = 0;
      } else {
        buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
      }
    }
    auto n = readSome(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      // A wait the platform cut at the deadline reads as the deadline.
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) deadlinePassed_ = true;
      return core::Fail(n.error());
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

core::Result<std::optional<std::chrono::milliseconds>> StringIpc::left() {
  if (!deadline_) return std::optional<std::chrono::milliseconds>();
  const auto now = std::chrono::steady_clock::now();
  if (now >= *deadline_) {
    deadlinePassed_ = true;
    return core::Fail("deadline passed");
  }
  // Rounded up: a wait of 0 ms would spin until the last millisecond.
  return std::optional(std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now));
}

core::Status StringIpc::Write(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + t_.size());
  out.append(msg).append(t_);
  auto st = writeAll(out);
  if (!st && deadline_ && std::chrono::steady_clock::now() >= *deadline_) deadlinePassed_ = true;
  if (!st && log_ != nullptr) LOG_ERROR(*log_, "{}", st.error());
  return st;
}

}  // namespace ipc
