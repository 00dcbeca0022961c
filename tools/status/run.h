#pragma once
// Starting the agent's other programs and the service manager.
#include <string>
#include <vector>

namespace plenxctl {

// Runs argv[0] (searched in PATH) with the rest as arguments, its output on
// ours; the exit status, or -1 when it could not run.
int Run(const std::vector<std::string>& argv);

// Whether systemd runs this machine (its runtime folder exists) and knows
// the agent's unit: only then do join and leave start and stop it.
bool ServiceManaged();

inline constexpr const char* kUnit = "mervane-service.service";

}  // namespace plenxctl
