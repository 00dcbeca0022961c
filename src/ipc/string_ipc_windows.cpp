/*
 * Forwards StringIpc's reads and writes to the pipe functions, using its handle.
 */
#include "ipc/channel.h"
#include "ipc/pipe_windows.h"

namespace ipc {

core::Result<size_t> StringIpc::readSome(char* p, size_t n) { return pipe::Read(m_, p, n); }

core::Status StringIpc::writeAll(std::string_view out) { return pipe::Write(m_, out); }

}  // namespace ipc
