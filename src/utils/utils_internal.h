#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace utils {

logger::Logger& Log();

namespace internal {
// Joins with "/" and resolves ".", ".." and doubled separators lexically.
std::string CleanPath(std::string_view path);
// Expands %NAME% references from the environment; unknown names stay as written.
std::string ExpandEnv(std::string_view value);
// The value of the first "key=" line (a trailing CR is dropped), if any.
std::optional<std::string> FindConfLine(std::string_view content, std::string_view key);
// The stored CustomUUIDPrefix; nullopt (already logged) when there is none
// or it cannot be read.
std::optional<std::string> ReadCustomPrefixValue();
}  // namespace internal

}  // namespace utils
