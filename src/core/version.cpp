#include "core/version.h"

namespace core {

const char kAgentVersion[] = "1.0.0-00164";

}  // namespace core
