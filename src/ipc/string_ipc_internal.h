#pragma once
// Shared by the portable framing and each platform's reads.
#include <atomic>

namespace ipc {

// Channels of this process open now (StringIpc objects alive).
std::atomic<unsigned>& OpenChannels();

}  // namespace ipc
