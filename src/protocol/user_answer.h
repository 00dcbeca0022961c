#pragma once
// The `user` answer decoded and rendered record by record: an answer may
// carry tens of thousands of records, and a copy of all of them at once
// costs as much as the answer.
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "protocol/protocol.h"

namespace protocol {

// MaskSensitive for one record.
void MaskSensitive(UserInfo& user);

// Most records of `users` one answer may carry; a longer answer is refused
// whole, since each record costs far more decoded than its text.
inline constexpr size_t kMaxUsersPerAnswer = 500000;
// A `user` answer decoded as UserInfos, except that records of `users`
// without an ID (missing, null or empty) are skipped before anything is
// built for them; *skipped counts them. Fails like DecodeValue, and with
// "user answer of N records is over the limit of M" when there are more
// than kMaxUsersPerAnswer.
core::Result<UserInfos> DecodeUserInfos(const core::json::Json& data, size_t* skipped);
// The same from a tree the caller gives up: each record's part of the tree
// is freed as soon as the record is decoded, and `data` is left null.
core::Result<UserInfos> DecodeUserInfos(core::json::Json&& data, size_t* skipped);
// Whether a `users` element carries an ID.
bool HasUserID(const core::json::Json& record);
// Writes the text Encode gives for the UserInfos that `data` decodes to,
// with MaskSensitive applied when `mask`, to `sink` piece by piece (one
// record at a time, so that a large answer is never rendered whole).
// False, with nothing written, when `data` does not decode.
bool WriteUserInfos(const core::json::Json& data, bool mask, const std::function<void(std::string_view)>& sink);

}  // namespace protocol
