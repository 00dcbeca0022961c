#include "handler/device_status.h"

#include <string>

#include "activity/activity.h"
#include "core/json.h"
#include "handler/handler_internal.h"
#include "handler/managed_accounts.h"
#include "handler/user_internal.h"
#include "protocol/protocol.h"
#include "quit_manager/quit_manager.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"

namespace handler {

void DeviceStatus::Handle(const core::json::Json& msgData) {
  auto msg = core::json::DecodeValue<protocol::DeviceStatusMessage>(msgData);
  if (!msg) {
    LOG_ERROR_LIMITED(ParseFailures(), "device status", Log(), "Fail to parse device status: {}",
                      logger::Outside(msg.error()));
    return;
  }
  const std::string previous = utils::GetDeviceStatus();
  std::string status = msg->Status;

  if (status == utils::kStatusUpdated || status == utils::kStatusNonUpdated) {
    if (previous != utils::kStatusApproved) activity::AddAgentApproved();
    if (auto st = quit_manager::Track(); !st)
      LOG_ERROR(Log(), "quit_manager.Track failed {}", logger::Outside(st.error()));
    status = utils::kStatusApproved;
  } else if (status == utils::kStatusConsoleRemoved) {
    // Accounts are handed back before the terminal word is stored.
    quit_manager::DoQuit();
    {
      // No account is the directory's any more: none waits for the agent.
      usersync::AccountSideLock lock;
      managed::Clear();
    }
    status = utils::kStatusRemoved;
  }

  if (auto st = utils::SetDeviceStatus(status); !st) {
    LOG_ERROR(Log(), "Fail to SetDeviceStatus: {}", logger::Outside(st.error()));
    return;
  }
  utils::GlobalWatcher().Set(utils::DeviceStatusReady);
}

}  // namespace handler
