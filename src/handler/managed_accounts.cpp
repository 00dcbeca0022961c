#include "handler/managed_accounts.h"

#include <algorithm>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <string_view>

#include "core/account_name.h"
#include "db/db.h"
#include "handler/handler_internal.h"
#include "handler/user_internal.h"
#include "user/user.h"
#include "utils/utils.h"

namespace handler::managed {

namespace {

constexpr char kFileName[] = "managed_accounts";

// User ID -> stored name, one node per stored user. The nodes come from a
// pool of their own: made one by one while a large answer's records come and
// go, they would otherwise pin a page of the freed answer each, so that the
// answer's memory could never be given back.
struct Rows {
  std::pmr::unsynchronized_pool_resource pool;
  std::pmr::map<std::pmr::string, std::pmr::string, std::less<>> byID{&pool};
};

// Guarded by AccountSideMutex().
struct State {
  std::unique_ptr<Rows> rows = std::make_unique<Rows>();
  bool known = false;                       // rows mirror the stores
  bool left = false;                        // the device left: nobody
  bool dirty = true;                        // rows or accounts may have changed
  std::optional<std::string> written;       // content of the last write
};

State& state() {
  static State s;
  return s;
}

core::Status Write(const std::string& content) {
  auto path = utils::GetDataFolder(kFileName);
  if (!path) return core::Fail(path.error());
  // The rewrite keeps the old file's mode; the umask of the unit (0077)
  // would make the first one owner-only.
  if (auto st = utils::WriteFile(*path, content, utils::kWriteFlags, 0644); !st) return st;
  return utils::SetFilePermForCredProvider(*path, 0644);
}

// The list's lines: every ordinary local account a stored row names.
core::Result<std::string> Render(const State& s) {
  if (s.left) return std::string();
  auto locals = user::List();
  if (!locals) return core::Fail(locals.error());
  std::set<std::string> named;
  for (const auto& [id, name] : s.rows->byID) named.insert(core::AccountNameKey(name));
  std::sort(locals->begin(), locals->end());
  std::string out;
  for (const auto& name : *locals) {
    // A line cannot hold these; passwd cannot either.
    if (name.empty() || name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) continue;
    if (core::IsReservedAccountName(name) || !named.contains(core::AccountNameKey(name))) continue;
    out.append(name).push_back('\n');
  }
  return out;
}

}  // namespace

void Noted(const std::string& userID, const std::string& username) {
  State& s = state();
  auto& rows = s.rows->byID;
  if (auto it = rows.find(std::string_view(userID)); it != rows.end()) {
    if (std::string_view(it->second) == username) return;
    it->second = username;
  } else {
    rows.emplace(std::string_view(userID), std::string_view(username));
  }
  s.dirty = true;
}

void Dropped(const std::string& userID) {
  auto& rows = state().rows->byID;
  if (auto it = rows.find(std::string_view(userID)); it != rows.end()) {
    rows.erase(it);
    state().dirty = true;
  }
}

void Rebase(const std::vector<user::context::UserCtx>& stored) {
  State& s = state();
  // A new pool: the old one's chunks go back whole.
  s.rows = std::make_unique<Rows>();
  for (const auto& u : stored) s.rows->byID.emplace(std::string_view(u.UserID), std::string_view(u.Username));
  s.known = true;
  // Accounts may have been added, removed or renamed by hand since.
  s.dirty = true;
}

void Publish() {
  State& s = state();
  if (!s.dirty) return;
  if (!s.known && !s.left) {
    auto stored = db::VerifierDb().ListUsers();
    if (!stored) {
      LOG_DEBUG(Log(), "list of directory accounts not written yet ({})", logger::Outside(stored.error()));
      return;
    }
    Rebase(*stored);
  }
  auto content = Render(s);
  if (!content) {
    LOG_ERROR(Log(), "Failed to list local accounts for the list of directory accounts ({})", logger::Outside(content.error()));
    return;
  }
  if (s.written == *content) {
    s.dirty = false;
    return;
  }
  if (auto st = Write(*content); !st) {
    LOG_ERROR(Log(), "Failed to write the list of directory accounts ({})", logger::Outside(st.error()));
    return;
  }
  const auto lines = std::count(content->begin(), content->end(), '\n');
  LOG_INFO(Log(), "list of directory accounts written ({} accounts)", lines);
  s.written = std::move(*content);
  s.dirty = false;
}

void Clear() {
  State& s = state();
  s.left = true;
  s.rows = std::make_unique<Rows>();
  s.dirty = true;
  Publish();
}

void ResetForTest() { state() = State{}; }

}  // namespace handler::managed
