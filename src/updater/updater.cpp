#include "updater/updater.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/wipe.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "logger/logger.h"
#include "utils/utils.h"

namespace updater {

PLENX_COMPONENT_LOGGER(Log, "lib_updater")

const core::Error& ERROR_NO_PATH() {
  // A function-local static is built on first use and gives each caller the same object, so
  // callers can compare against it with core::Is.
  static const core::Error e("Updater find no path");
  return e;
}
const core::Error& ERROR_NO_EDGE_FUNCTION() {
  static const core::Error e("No corresponding edge function");
  return e;
}
const core::Error& ERROR_UPDATE_EDGE_FAILED() {
  static const core::Error e("Update edge failed");
  return e;
}

namespace {

std::string StepName(int from, int to) { return fmt::format("Updater_{}_{}", from, to); }

// Breadth-first search: every step has length 1, so the first path found
// has the fewest steps. Empty when `to` cannot be reached from `from`.
std::vector<int> ShortestPath(const std::vector<UpdaterEdge>& edges, int from, int to) {
  std::unordered_map<int, std::vector<int>> next;
  std::set<int> nodes;
  for (const auto& e : edges) {
    next[e.from].push_back(e.to);
    nodes.insert(e.from);
    nodes.insert(e.to);
  }
  // A version that appears in no edge, such as a stored 4 when the edges are 1-2 and 2-3, ends the
  // search before it starts.
  if (!nodes.contains(from) || !nodes.contains(to)) return {};
  std::unordered_map<int, int> prev;
  std::set<int> seen{from};
  std::deque<int> queue{from};
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    if (v == to) break;
    for (int w : next[v]) {
      // Marking a node when it is queued keeps its first, shortest predecessor and makes cycles
      // terminate.
      if (!seen.insert(w).second) continue;
      prev[w] = v;
      queue.push_back(w);
    }
  }
  if (!seen.contains(to)) return {};
  // The walk runs backwards through prev. For edges 1-2, 2-3, 3-4 and 1-3 from 1 to 4, prev[4] is
  // 3 and prev[3] is 1, so path is 4, 3, 1 and is returned reversed as 1, 3, 4.
  std::vector<int> path{to};
  while (path.back() != from) path.push_back(prev.at(path.back()));
  return {path.rbegin(), path.rend()};
}

core::Result<std::string> DataFile(const char* name) { return utils::GetDataFolder(name); }

}  // namespace

core::Status Update(IUpdater& updater) {
  const std::string type = updater.TypeName();
  LOG_INFO(Log(), "Start to update {}", type);
  const int to = updater.GetToVersion();
  auto from = updater.GetFromVersion();
  if (!from) return core::Fail(from.error());
  if (*from == to) {
    LOG_INFO(Log(), "Already Up-to-date");
    return core::Ok();
  }
  // A path needs at least one step, so from != to here.
  auto path = ShortestPath(updater.GetEdges(), *from, to);
  if (path.size() < 2) {
    LOG_ERROR(Log(), "Failed to find update path from {} to {}", *from, to);
    return core::Fail(ERROR_NO_PATH());
  }
  // The version is stored once, after the whole chain. If 1 to 2 succeeds and 2 to 3 fails, the
  // stored version is still 1 and the next run repeats both, so a step must tolerate running again
  // after it has succeeded.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string name = StepName(path[i], path[i + 1]);
    const IUpdater::Step* step = updater.FindStep(name);
    if (!step || !*step) {
      LOG_ERROR(Log(), "Cannot find function of {}", name);
      return core::Fail(ERROR_NO_EDGE_FUNCTION());
    }
    if (auto st = (*step)(); !st) {
      LOG_ERROR(Log(), "{} failed, {}", name, st.error());
      return core::Fail(ERROR_UPDATE_EDGE_FAILED());
    }
  }
  if (auto st = updater.SetVersion(to); !st) return st;
  LOG_INFO(Log(), "Update {} success from {} to {}", type, *from, to);
  return core::Ok();
}

core::Result<int> GetVersionFromFile(const std::string& path) {
  auto text = utils::ReadFileToBytes(path);
  if (!text) return core::Fail(text.error());
  std::string_view s = *text;
  // std::from_chars does not accept a leading plus sign, so one is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer must also match:
  // "3\n" parses 3 but is rejected for the newline left over. A value too large for int is
  // reported through ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return core::Fail(core::Errorf("parse version {:?} in {}: invalid syntax", *text, path));
  return v;
}

core::Status SetVersionToFile(const std::string& path, int version) {
  return utils::WriteFile(path, std::to_string(version), utils::kWriteFlags, 0600);
}

const IUpdater::Step* StepTable::FindStep(const std::string& name) const {
  auto it = steps_.find(name);
  return it == steps_.end() ? nullptr : &it->second;
}

void StepTable::AddStep(int from, int to, Step step) {
  edges_.push_back({from, to});
  // emplace keeps the first function registered for a pair of versions; adding the same pair again
  // does not replace it.
  steps_.emplace(StepName(from, to), std::move(step));
}

ConfigUpdater::ConfigUpdater() {
  AddStep(1, 2, &ConfigUpdater::Updater_1_2);
  AddStep(2, 3, &ConfigUpdater::Updater_2_3);
}

core::Status ConfigUpdater::SetVersion(int version) {
  auto path = DataFile("config_version");
  if (!path) return core::Fail(path.error());
  return SetVersionToFile(*path, version);
}

core::Result<int> ConfigUpdater::GetFromVersion() const {
  auto path = DataFile("config_version");
  if (!path) return core::Fail(path.error());
  return GetVersionFromFile(*path);
}

core::Status ConfigUpdater::Updater_1_2() {
  LOG_INFO(Log(), "Do Updater_1_2");
  return core::Ok();
}

core::Status ConfigUpdater::Updater_2_3() {
  LOG_INFO(Log(), "Do Updater_2_3");
  auto oldKey = DataFile("key2");
  if (!oldKey) return core::Fail(oldKey.error());
  auto newKey = DataFile("k2");
  if (!newKey) return core::Fail(newKey.error());
  // A run cut short after the move finds only `k2`; the move is not redone.
  const bool resumed = !utils::IsFileExist(*oldKey) && utils::IsFileExist(*newKey);
  // If neither key file exists, resumed is false and the rename fails, ending the step before
  // private.key is touched.
  if (!resumed && ::rename(oldKey->c_str(), newKey->c_str()) != 0)
    return core::Fail(core::SysError("rename", *oldKey + " " + *newKey, errno));
  auto keyPath = DataFile("private.key");
  if (!keyPath) return core::Fail(keyPath.error());
  // Sealing twice would bury the key under two layers: a key that already
  // opens with k2 is left as it is.
  if (resumed) {
    // Only whether the key opens matters here, so the opened copy is wiped at once. If it does not
    // open, the earlier run stopped between the move and the sealing, and the code below seals it
    // now.
    if (auto opened = crypto::GetPrivateKey()) {
      core::Wipe(*opened);
      return core::Ok();
    }
  }
  auto plain = utils::ReadFileToBytes(*keyPath);
  if (!plain) return core::Fail(plain.error());
  auto st = crypto::SetPrivateKey(*plain);
  // The wipe comes before the result is returned, so it also happens when sealing failed.
  core::Wipe(*plain);  // the unsealed key leaves memory
  return st;
}

VerifierdbUpdater::VerifierdbUpdater() {
  AddStep(1, 2, &VerifierdbUpdater::Updater_1_2);
  AddStep(2, 3, &VerifierdbUpdater::Updater_2_3);
}

core::Status VerifierdbUpdater::SetVersion(int version) {
  auto path = DataFile("verifierdb_version");
  if (!path) return core::Fail(path.error());
  return SetVersionToFile(*path, version);
}

core::Result<int> VerifierdbUpdater::GetFromVersion() const {
  auto path = DataFile("verifierdb_version");
  if (!path) return core::Fail(path.error());
  if (!utils::IsFileExist(*path)) {
    // A store whose version file is gone may predate the confirmation
    // column, which every write now needs; the step that adds it passes
    // over a store that has it.
    auto store = db::GetVerifierDbPath();
    if (store && utils::IsFileExist(*store)) return 2;
    return VerifierdbVersion;
  }
  return GetVersionFromFile(*path);
}

core::Status VerifierdbUpdater::Updater_1_2() {
  LOG_INFO(Log(), "Do Updater_1_2");
  return core::Ok();
}

// Rows stored before they kept a confirmation time count as confirmed now:
// the offline bound then starts from the upgrade, not from the epoch, so no
// user is locked out by it.
core::Status VerifierdbUpdater::Updater_2_3() {
  LOG_INFO(Log(), "Do Updater_2_3");
  auto path = db::GetVerifierDbPath();
  if (!path) return core::Fail(path.error());
  return db::AddConfirmationTimes(*path, core::NowUnix());
}

}  // namespace updater
