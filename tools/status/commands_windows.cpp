// The data folder of a Windows device is prepared by its installer; joining
// and leaving go through it there.
#include <cstdio>

#include "commands.h"

namespace plenxctl {

int RunJoin(const JoinOptions&) {
  std::fprintf(stderr, "plenx-status join: on Windows the installer joins the device\n");
  return 2;
}

int RunLeave() {
  std::fprintf(stderr, "plenx-status leave: on Windows uninstalling the agent releases the device\n");
  return 2;
}

}  // namespace plenxctl
