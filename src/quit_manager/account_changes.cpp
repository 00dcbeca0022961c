// The record of what the directory did to local accounts (`account_changes`
// in the data folder), and the part of leaving that reads it.
#include <mutex>
#include <optional>

#include "core/account_name.h"
#include "core/json.h"
#include "quit_manager/quit_manager.h"
#include "quit_manager/quit_manager_internal.h"
#include "user/user.h"
#include "utils/utils.h"

namespace quit_manager {

namespace {

using core::json::Json;

// One account's changes against what it was before the directory touched
// it; a field is absent when the account is back as it was.
struct Change {
  // The name the account had before its first rename; later renames keep it, so erin to zed to zoe
  // still says erin.
  std::optional<std::string> renamedFrom;
  // privilegeNow counts only while privilegeBefore is set: undoing a change resets privilegeBefore
  // alone, and save then writes neither.
  std::optional<std::string> privilegeBefore, privilegeNow;
  bool disabled = false;  // disabled by the directory
  // Set beside disabled, which stays true, so readers must test released first.
  bool released = false;  // enabled again when the device left
  bool empty() const { return !renamedFrom && !privilegeBefore && !disabled && !released; }
};

// Guards the file's read-modify-write.
std::mutex& mu() {
  // The mutex is not recursive: a function holding it may use load, save and entry, but calling
  // ChangedAccounts or one of the Note functions from there would deadlock.
  static std::mutex m;
  return m;
}

core::Result<std::string> changesPath() { return utils::GetDataFolder("account_changes"); }

// Account name -> change, in the file's order. A missing or unreadable
// file is an empty record: it only informs.
std::vector<std::pair<std::string, Change>> load() {
  std::vector<std::pair<std::string, Change>> out;
  auto path = changesPath();
  if (!path || !utils::IsFileExist(*path)) return out;
  auto text = utils::ReadFileToBytes(*path);
  if (!text) return out;
  auto doc = core::json::Parse(*text);
  if (!doc || !doc->is_object() || !(*doc)["accounts"].is_object()) {
    LOG_ERROR(Log(), "account_changes is not a record of changes; starting a new one");
    return out;
  }
  for (const auto& [name, e] : (*doc)["accounts"].items()) {
    // One malformed entry is passed over alone; the other accounts keep their changes.
    if (!e.is_object()) continue;
    Change c;
    // A missing field and one of the wrong type both read as absent, so a damaged value cannot
    // make the whole load fail.
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (e.contains(key) && e[key].is_string()) return e[key].get<std::string>();
      return std::nullopt;
    };
    c.renamedFrom = text("renamed_from");
    c.privilegeBefore = text("privilege_before");
    c.privilegeNow = text("privilege_now");
    c.disabled = e.contains("disabled") && e["disabled"].is_boolean() && e["disabled"].get<bool>();
    c.released = e.contains("released") && e["released"].is_boolean() && e["released"].get<bool>();
    out.emplace_back(name, std::move(c));
  }
  return out;
}

void save(const std::vector<std::pair<std::string, Change>>& all) {
  Json accounts = Json::object();
  for (const auto& [name, c] : all) {
    // This is where an undone change disappears: the callers only reset fields, and an entry left
    // with none is not written back.
    if (c.empty()) continue;
    Json e = Json::object();
    if (c.renamedFrom) e["renamed_from"] = *c.renamedFrom;
    if (c.privilegeBefore) {
      e["privilege_before"] = *c.privilegeBefore;
      e["privilege_now"] = c.privilegeNow.value_or("");
    }
    if (c.disabled) e["disabled"] = true;
    if (c.released) e["released"] = true;
    accounts[name] = std::move(e);
  }
  Json doc = Json::object();
  doc["accounts"] = std::move(accounts);
  auto path = changesPath();
  core::Status st = path ? utils::WriteFile(*path, core::json::Dump(doc), utils::kWriteFlags, 0600)
                         : core::Status(core::Fail(path.error()));
  // The change to the account has already landed by now, so a failed write is logged and the
  // callers are not told.
  if (!st) LOG_ERROR(Log(), "account_changes not written ({})", logger::Outside(st.error()));
}

// Finds the account's entry or appends an empty one. The reference points into the vector, so it
// must not be used after anything is added to or erased from `all`.
Change& entry(std::vector<std::pair<std::string, Change>>& all, const std::string& name) {
  for (auto& [n, c] : all)
    if (core::SameAccountName(n, name)) return c;
  all.emplace_back(name, Change{});
  return all.back().second;
}

// Windows knows two privilege levels; the directory's other words land as
// the ordinary one.
std::string effective(const std::string& privilege) {
  // For example, "sudo" becomes "general", so a step from "general" to "sudo" compares as no
  // change.
  return privilege == "administrator" ? privilege : std::string("general");
}

std::string describe(const std::string& name, const Change& c) {
  std::string out = name + ":";
  // The text ends in a colon only until the first item is added, which picks the separator: "zed:"
  // grows to "zed: renamed from erin" and then to "zed: renamed from erin, disabled".
  auto add = [&](const std::string& what) { out += (out.back() == ':' ? " " : ", ") + what; };
  if (c.renamedFrom) add("renamed from " + *c.renamedFrom);
  if (c.privilegeBefore) {
    if (c.privilegeNow == "administrator") {
      add("made administrator");
    } else if (*c.privilegeBefore == "administrator") {
      add("administrator rights removed");
    }
  }
  if (c.released) {
    add("disabled by the directory, enabled again");
  } else if (c.disabled) {
    add("disabled");
  }
  return out;
}

}  // namespace

// Takes the entry of the old name out of the list and appends it under the new one, so the
// account's other changes move along and its line goes to the end. An account without an entry
// starts from an empty one.
void NoteRenamed(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu());
  auto all = load();
  Change moved;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (core::SameAccountName(it->first, from)) {
      moved = std::move(it->second);
      all.erase(it);
      break;
    }
  }
  // Filled only when no earlier rename did so; otherwise the second rename would replace the
  // original name with the one in between.
  if (!moved.renamedFrom) moved.renamedFrom = from;
  if (core::SameAccountName(*moved.renamedFrom, to)) moved.renamedFrom.reset();
  all.emplace_back(to, std::move(moved));
  save(all);
}

void NotePrivilege(const std::string& account, const std::string& before, const std::string& after) {
  // Compared as effective levels and before the lock, so a change that makes no difference here
  // neither reads nor writes the file.
  if (effective(before) == effective(after)) return;
  std::lock_guard lock(mu());
  auto all = load();
  Change& c = entry(all, account);
  if (!c.privilegeBefore) c.privilegeBefore = effective(before);
  c.privilegeNow = effective(after);
  // Going from administrator to "sudo" stores administrator and "general"; a later return to
  // administrator makes the two equal, and the reset lets save drop the change.
  if (*c.privilegeBefore == *c.privilegeNow) c.privilegeBefore.reset();
  save(all);
}

void NoteEnabled(const std::string& account, bool before, bool after) {
  if (before == after) return;
  std::lock_guard lock(mu());
  auto all = load();
  Change& c = entry(all, account);
  // Enabled again by the directory: nothing left to undo. An account the
  // directory enabled (taken over) is not a lock to lift.
  c.disabled = !after;
  // A new lock by the directory cancels the earlier release, so the next releaseDirectoryLocks
  // lifts this one too.
  if (!after) c.released = false;
  save(all);
}

std::vector<std::string> ChangedAccounts() {
  std::lock_guard lock(mu());
  std::vector<std::string> out;
  for (const auto& [name, c] : load())
    if (!c.empty()) out.push_back(describe(name, c));
  return out;
}

// Holds the lock across the SetEnabled calls, so no note can change the record between the load
// and the save.
void releaseDirectoryLocks() {
  std::lock_guard lock(mu());
  auto all = load();
  bool changed = false;
  for (auto& [name, c] : all) {
    // The released mark is what makes this happen once: an account locked again by someone else
    // after the release is left alone.
    if (!c.disabled || c.released) continue;
    LOG_INFO(Log(), "DoQuit: re-enable {} (disabled by the directory)", logger::Outside(name));
    if (auto st = user::SetEnabled(name, true); !st) {
      LOG_ERROR(Log(), "DoQuit: SetEnabled for {} failed, {}", logger::Outside(name), logger::Outside(st.error()));
      // The entry stays unreleased, so the next call tries this account again.
      continue;
    }
    c.released = true;
    changed = true;
  }
  if (changed) save(all);
}

// Must run without mu() held, since ChangedAccounts takes it.
void reportChangedAccounts() {
  const std::vector<std::string> lines = ChangedAccounts();
  if (lines.empty()) {
    LOG_NOTICE(Log(), "DoQuit: the directory changed no local account");
    return;
  }
  LOG_NOTICE(Log(), "DoQuit: local accounts the directory changed ({}); they stay as they are now:", lines.size());
  for (const auto& l : lines) LOG_NOTICE(Log(), "DoQuit:   {}", logger::Outside(l));
}

}  // namespace quit_manager
