/*
 * Carries messages between a wrapped channel and its caller, each stage's result replacing the
 * working copy before the next stage runs.
 */
#include "ipc/channel.h"

#include <openssl/crypto.h>

namespace ipc {

ChannelPipe::ChannelPipe(IChannel& c, std::vector<std::unique_ptr<IPipe>> stages) : c_(c), d_(std::move(stages)) {}

void ChannelPipe::AddPipe(std::unique_ptr<IPipe> stage) { d_.push_back(std::move(stage)); }

core::Result<std::optional<std::string>> ChannelPipe::Read() {
  auto frame = c_.Read();
  // An error or the clean end of the stream bypasses the stages.
  if (!frame || !*frame) return frame;
  std::string msg = std::move(**frame);
  for (auto& stage : d_) {
    auto next = stage->Read(msg);
    if (!next) return core::Fail(next.error());
    msg = std::move(*next);
  }
  return msg;
}

core::Status ChannelPipe::Write(std::string_view msg) {
  if (d_.empty()) return c_.Write(msg);
  std::string out(msg);
  // With stages A, B, Read runs A then B, so this runs B then A.
  for (auto it = d_.rbegin(); it != d_.rend(); ++it) {
    auto next = (*it)->Write(out);
    // The plain message may carry a secret (the random key).
    OPENSSL_cleanse(out.data(), out.size());
    // Checked after the wipe, so a failing stage also leaves the buffer cleared.
    if (!next) return core::Fail(next.error());
    out = std::move(*next);
  }
  return c_.Write(out);
}

}  // namespace ipc
