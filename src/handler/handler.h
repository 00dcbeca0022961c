#pragma once
// Handlers of cloud channels. Each one implements the conversation's handler
// interface and runs on its handle worker, one message at a time; none
// answers the cloud service, and a payload that cannot be decoded is logged
// ("Fail to parse ...") and dropped.
#include "handler/command.h"
#include "handler/device_meta_key.h"
#include "handler/device_status.h"
#include "handler/device_upgrade.h"
#include "handler/dummy.h"
#include "handler/error.h"
#include "handler/notify_device.h"
#include "handler/user.h"
#include "handler/user_change.h"
