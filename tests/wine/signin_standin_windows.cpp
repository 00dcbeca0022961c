// Linked into plenx-wine-signin, the plenx-signin the Wine run starts: the
// agent there runs as the test's own account, not as LocalSystem, so before
// main the client is told to expect that account as the pipe's server.
// Never in the shipped plenx-signin.
#include <cstdio>
#include <cstdlib>

#include "ipc/pipe_windows.h"

namespace {

const bool expectOwnAccount = [] {
  auto own = ipc::pipe::OwnAccountSid();
  if (!own) {
    std::fprintf(stderr, "stand-in: %s\n", own.error().Message().c_str());
    std::exit(70);
  }
  ipc::pipe::ExpectServerAccountForTest(*own);
  return true;
}();

}  // namespace
