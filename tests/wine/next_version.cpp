// The agent's version for the Wine upgrade test's newer build: defined
// here, it takes the place of the core library's.
#include "core/version.h"

namespace core {

const char kAgentVersion[] = PLENX_NEXT_AGENT_VERSION;

}  // namespace core
