// leave: stop the agent, release the device (the agent's own --leave), and
// keep the service from registering it again.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "commands.h"
#include "core/env.h"
#include "run.h"
#include "utils/device_status.h"
#include "utils/instance.h"
#include "utils/utils.h"

namespace plenxctl {

int RunLeave() {
  auto folder = utils::GetDataFolder();
  if (!folder) {
    std::fprintf(stderr, "plenx-status leave: %s\n", folder.error().Message().c_str());
    return 1;
  }
  if (ServiceManaged()) {
    if (Run({"systemctl", "disable", "--now", kUnit}) != 0) {
      std::fprintf(stderr, "plenx-status leave: systemctl disable --now %s failed\n", kUnit);
      return 1;
    }
    std::printf("Stopped %s.\n", kUnit);
  }
  if (utils::IsDataFolderLocked(*folder)) {
    std::fprintf(stderr, "plenx-status leave: an agent still runs on %s: stop it first (systemd does not run %s here)\n",
                 folder->c_str(), kUnit);
    return 1;
  }
  // Tests run the build's agent; the package's sits in /usr/sbin.
  const int rc = Run({core::EnvOr("PLENX_AGENT_BIN", "/usr/sbin/PlenxIdentityAgent"), "--leave"});
  if (rc != 0) {
    std::fprintf(stderr, "plenx-status leave: the agent could not release the device (exit %d)\n", rc);
    return 1;
  }
  // A terminal status: a later start idles instead of registering again.
  if (utils::IsFileExist(*folder + "/device_status")) {
    if (auto st = utils::SetDeviceStatus(utils::kStatusRemoved); !st) {
      std::fprintf(stderr, "plenx-status leave: %s\n", st.error().Message().c_str());
      return 1;
    }
    std::printf("The device status is now '%s'; plenx-status join registers the device anew.\n",
                utils::kStatusRemoved);
  }
  return 0;
}

}  // namespace plenxctl
