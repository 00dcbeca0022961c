#include "protocol/protocol.h"
#include "protocol/user_answer.h"

#include <algorithm>
#include <type_traits>

namespace protocol {

void MaskSensitive(UserInfo& u) {
  u.HashMeta = kMaskedValue;
  u.HashType = kMaskedValue;
  u.SrpSalt = kMaskedValue;
  u.SrpVerifier = kMaskedValue;
  u.TOTPKey = kMaskedValue;
}

void MaskSensitive(UserInfos& infos) {
  for (auto& u : infos.Users) MaskSensitive(u);
}

namespace {

// UserInfos without its records.
struct UserInfosHead {
  std::vector<std::string> NotFound;
  std::vector<std::string> Forbidden;
  std::string IDType;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::json::F("notFound", &UserInfosHead::NotFound),
                           core::json::F("forbidden", &UserInfosHead::Forbidden),
                           core::json::F("idType", &UserInfosHead::IDType));
  }
};

// The member of `object` that a record decode would take for `name`: an
// exact key before one that differs in letter case, of equal keys the last.
template <class J>
J* member(J& object, std::string_view name) {
  J* exact = nullptr;
  J* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name) exact = &it.value();
    else if (core::json::KeyEquals(it.key(), name)) folded = &it.value();
  }
  return exact ? exact : folded;
}

}  // namespace

bool HasUserID(const core::json::Json& record) {
  if (!record.is_object()) return !record.is_null();  // decoding will refuse it
  const core::json::Json* id = member(record, "id");
  return id && !id->is_null() && !(id->is_string() && id->get_ref<const std::string&>().empty());
}

bool WriteUserInfos(const core::json::Json& data, bool mask, const std::function<void(std::string_view)>& sink) {
  auto head = core::json::DecodeValue<UserInfosHead>(data);
  if (!head) return false;
  const core::json::Json* users = member(data, "users");
  if (users && !users->is_null() && !users->is_array()) return false;
  // Every record must decode before anything is written.
  if (users && users->is_array()) {
    for (const auto& rec : *users) {
      UserInfo u;
      if (!core::json::FromJson(rec, u, "users")) return false;
    }
  }
  UserInfos shell{std::move(head->NotFound), std::move(head->Forbidden), {}, std::move(head->IDType)};
  const std::string text = core::json::Encode(shell);
  if (!users || !users->is_array() || users->empty()) {
    sink(text);
    return true;
  }
  // An empty list is written as null; no string value can hold this with
  // its quotes unescaped, so the one match is the member itself.
  constexpr std::string_view kEmpty = "\"users\":null";
  const size_t at = text.find(kEmpty);
  sink(std::string_view(text).substr(0, at));
  sink("\"users\":[");
  bool first = true;
  for (const auto& rec : *users) {
    UserInfo u;
    (void)core::json::FromJson(rec, u, "users");
    if (mask) MaskSensitive(u);
    if (!first) sink(",");
    first = false;
    sink(core::json::Encode(u));
  }
  sink("]");
  sink(std::string_view(text).substr(at + kEmpty.size()));
  return true;
}

namespace {

// With a tree the caller gave up, each record's part of it is freed once
// the record is decoded, so that the tree and the records are never held
// whole at once.
template <class J>
core::Result<UserInfos> decodeUserInfos(J& data, size_t* skipped) {
  *skipped = 0;
  auto head = core::json::DecodeValue<UserInfosHead>(data);
  if (!head) return core::Fail(head.error());
  UserInfos out;
  out.NotFound = std::move(head->NotFound);
  out.Forbidden = std::move(head->Forbidden);
  out.IDType = std::move(head->IDType);
  J* users = member(data, "users");
  if (!users || users->is_null()) return out;
  if (!users->is_array()) return core::Fail(core::json::detail::TypeError(*users, "users", "array"));
  if (users->size() > kMaxUsersPerAnswer)
    return core::Fail(core::Errorf("user answer of {} records is over the limit of {}", users->size(),
                                   kMaxUsersPerAnswer));
  size_t withID = 0;
  for (const auto& rec : *users) withID += HasUserID(rec) ? 1 : 0;
  out.Users.reserve(withID);
  for (auto& rec : *users) {
    if (!HasUserID(rec)) {
      ++*skipped;
      continue;
    }
    UserInfo u;
    if (auto st = core::json::FromJson(rec, u, "users"); !st) return core::Fail(st.error());
    out.Users.push_back(std::move(u));
    if constexpr (!std::is_const_v<J>) rec = nullptr;
  }
  return out;
}

}  // namespace

core::Result<UserInfos> DecodeUserInfos(const core::json::Json& data, size_t* skipped) {
  return decodeUserInfos(data, skipped);
}

core::Result<UserInfos> DecodeUserInfos(core::json::Json&& data, size_t* skipped) {
  auto out = decodeUserInfos(data, skipped);
  data = core::json::Json();
  return out;
}

std::string MaskUrl(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  if (out.size() < url.size()) out += "?" + std::string(kMaskedValue);
  const size_t scheme = out.find("://");
  const size_t authStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t authEnd = std::min(out.find('/', authStart), out.size());
  const size_t at = out.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
  if (scheme != std::string::npos && at != std::string::npos && at >= authStart && at < authEnd)
    out.replace(authStart, at - authStart, kMaskedValue);
  return out;
}

}  // namespace protocol
