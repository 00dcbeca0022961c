#pragma once
// Private to the module: the trust rules over the account files.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "privhelper/server.h"

namespace privhelper {

struct Account {
  std::string name;
  uid_t uid = 0;
};
struct Range {
  uid_t min = 1000;
  uid_t max = 60000;
};

core::Result<std::vector<Account>> ReadAccounts(const std::string& accountsRoot);
// UID_MIN/UID_MAX of etc/login.defs; shadow-utils' defaults without them.
Range ReadRange(const std::string& accountsRoot);
// 1..32 bytes, no blank, control, ':', ',', '/', '\\', no leading '-'.
bool IsStrictName(std::string_view name);
// The exact name first, then one equal under the platform's folding (so the
// account checked is the one the platform would pick).
const Account* Find(const std::vector<Account>& accounts, std::string_view name);
// Whether an account other than `except` holds `name`, letter case ignored.
bool Taken(const std::vector<Account>& accounts, std::string_view name, std::string_view except);
bool IsManaged(const Account& a, const Range& range);
// The exact name of the managed account `name` names, else ErrorRefused.
core::Result<std::string> ResolveManaged(const std::string& accountsRoot, std::string_view name);

// The installer request, checked and started (installer_linux.cpp).
core::Status StartPackage(const StartInstaller& request, const ServerOptions& options);
// The root-only hardware facts (hardware_linux.cpp).
core::Result<std::vector<HardwareFact>> ReadFacts(const ReadHardware& request, const ServerOptions& options);

}  // namespace privhelper
