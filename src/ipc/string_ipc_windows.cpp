#include "ipc/channel.h"
#include "ipc/pipe_windows.h"

namespace ipc {

// The pipe's waits take their limit per handle: each one is armed with what
// is left of the deadline.
core::Result<size_t> StringIpc::readSome(char* p, size_t n) {
  auto rest = left();
  if (!rest) return core::Fail(rest.error());
  if (*rest) pipe::SetTimeouts(m_, **rest);
  return pipe::Read(m_, p, n);
}

core::Status StringIpc::writeAll(std::string_view out) {
  auto rest = left();
  if (!rest) return core::Fail(rest.error());
  if (*rest) pipe::SetTimeouts(m_, **rest);
  return pipe::Write(m_, out);
}

}  // namespace ipc
