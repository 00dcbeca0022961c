#pragma once
// Account states the helper answered, given again while none of the files
// they are read from changed: an online sign-in reads the account's state
// on every answer, almost always unchanged, and each read would be a trip
// to the helper. The stamp is every such file's identity and last change
// (stat needs no right to read them, shadow included); the account tools
// replace the files by rename, so any change shows.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "privhelper/wire.h"

namespace privhelper {

class StateCache {
 public:
  // The files as they are now. Taken before asking the helper: a change
  // during the call is seen by the next one.
  std::string Stamp() const;
  // The state kept for `name` under `stamp`; a new stamp forgets them all.
  std::optional<AccountState> Find(const std::string& stamp, const std::string& name);
  void Keep(const std::string& stamp, const std::string& name, const AccountState& state);

 private:
  std::mutex mu_;
  std::string stamp_;                          // guarded by mu_
  std::map<std::string, AccountState> kept_;  // guarded by mu_
};

}  // namespace privhelper
