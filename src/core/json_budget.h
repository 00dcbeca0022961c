#pragma once
// The size budget of Parse's tree. A tree may take at most kMaxGrowth
// times its text's length plus kGrowthAllowance bytes (as estimated while
// parsing). Real records cost two to four times their text, but text like
// thousands of "{}" in an array costs tens of times, which a few megabytes
// from outside would turn into gigabytes.
#include <cstddef>

#include "core/error.h"

namespace core::json {

inline constexpr size_t kMaxGrowth = 6;
inline constexpr size_t kGrowthAllowance = 1 << 20;
// Valid JSON that Parse refuses for its decoded size:
// "json: decoded size over the budget for the text's length".
const Error& ErrorTooLarge();

}  // namespace core::json
