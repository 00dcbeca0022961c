#pragma once
// The agent's version, "major.minor.hotfix-build". The build number after the
// "-" is what an upgrade offer is compared with; the Debian package carries
// the same text as its version (read from version.cpp by CMake and the
// package scripts).
namespace core {

// Defined in version.cpp, a member of the core library of its own: a
// program that defines it itself (the Wine upgrade test's newer build)
// carries that text instead.
extern const char kAgentVersion[];

}  // namespace core
