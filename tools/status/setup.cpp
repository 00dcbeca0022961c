#include "setup.h"

#include <fstream>

#include "utils/utils.h"

namespace plenxctl {
namespace {

// A value as the agent reads it, without the line end a hand edit leaves.
std::string value(const std::string& path) {
  auto text = utils::ReadFileToBytes(path);
  if (!text) return "";
  std::string v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

}  // namespace

Setup ReadSetup(const std::string& folder) {
  Setup s;
  s.tenant = value(folder + "/tenant");
  s.domain = value(folder + "/domain");
  s.caFile = value(folder + "/cafile");
  if (std::ifstream in(folder + "/managed_accounts"); in) {
    s.managedAccounts = 0;
    for (std::string line; std::getline(in, line);) s.managedAccounts += line.empty() ? 0 : 1;
  }
  return s;
}

}  // namespace plenxctl
