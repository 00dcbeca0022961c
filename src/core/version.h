#pragma once
// The agent's version, "major.minor.hotfix-build". The build number after the
// "-" is what an upgrade offer is compared with; the Debian package carries
// the same text as its version (read from this line by CMake).
namespace core {

inline constexpr char kAgentVersion[] = "1.0.0-00164";

}  // namespace core
