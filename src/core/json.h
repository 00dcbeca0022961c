#pragma once
// JSON for records that declare their fields once:
//
//   struct Foo {
//     std::string name; int64_t count = 0; core::Bytes salt;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(core::json::F("name", &Foo::name),
//                              core::json::F("count", &Foo::count),
//                              core::json::F("salt", &Foo::salt));
//     }
//   };
//
// Encoding writes every field in declared order, compactly, with <, >, &
// escaped; byte strings are padded base64; an empty byte string, list or map
// and an empty optional are null. Decoding matches keys without regard to
// letter case (an exact match wins), ignores unknown keys, leaves absent or
// null fields as they are, and fails the whole record on a wrong JSON type.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/error.h"

namespace core::json {

using Json = nlohmann::ordered_json;

template <typename C, typename M>
struct Field {
  std::string_view name;  // its length known at compile time: keys compare by size first
  M C::*member;
};
template <typename C, typename M>
constexpr Field<C, M> F(std::string_view name, M C::*member) {
  return {name, member};
}

template <typename T>
concept Record = requires { T::JsonFields(); };

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Compact text of `j` with <, >, &, U+2028 and U+2029 escaped and invalid
// UTF-8 replaced by U+FFFD.
std::string Dump(const Json& j);
// Deepest nesting of arrays and objects that Parse accepts. The library's
// copy and dump recurse once per level, so a few tens of thousands of
// brackets from outside would overflow the stack.
inline constexpr int kMaxDepth = 256;
// Valid JSON that Parse refuses: nesting deeper than kMaxDepth, and a number
// beyond the range of a double (e.g. 1e400).
const Error& ErrorTooDeep();     // "json: exceeded max depth"
const Error& ErrorNumberRange(); // "json: number out of range"
// Parses text; a syntax error is reported, never thrown. This is the one
// entry point for JSON read from outside (cloud envelopes, sign-in frames,
// files): it refuses nesting deeper than kMaxDepth while parsing.
Result<Json> Parse(std::string_view text);

// Where the value of one top-level member stands in the parsed text.
struct MemberText {
  std::string key;         // as written; empty when no member matched
  std::string_view value;  // a view into the parsed text
};
// Parse, and in the same pass the text of the top-level member whose key is
// `key` (an exact key before one that differs in letter case; of equal keys
// the last, whose value the parsed object holds).
Result<Json> Parse(std::string_view text, std::string_view key, MemberText& member);

const char* TypeName(const Json& j);
// Case-insensitive ASCII comparison used for key matching.
bool KeyEquals(std::string_view a, std::string_view b);

template <typename T>
Json ToJson(const T& v);
template <typename T>
Status FromJson(const Json& j, T& out, std::string_view where = "");

namespace detail {
Error TypeError(const Json& j, std::string_view where, std::string_view want);
template <typename I>
Status ReadInteger(const Json& j, I& out, std::string_view where);
}  // namespace detail

template <typename T>
Json ToJson(const T& v) {
  if constexpr (Record<T>) {
    Json o = Json::object();
    std::apply([&](const auto&... f) { ((o[f.name] = ToJson(v.*(f.member))), ...); },
               T::JsonFields());
    return o;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty()) return nullptr;
    return Base64Encode(std::span<const uint8_t>(v));
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    // A present value is written even when empty.
    if constexpr (std::is_same_v<typename T::value_type, Bytes>) return Base64Encode(*v);
    else if constexpr (IsVector<typename T::value_type>::value) {
      Json a = Json::array();
      for (const auto& e : *v) a.push_back(ToJson(e));
      return a;
    } else return ToJson(*v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return nullptr;
    Json a = Json::array();
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty()) return nullptr;
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = ToJson(e);
    return o;
  } else {
    return Json(v);
  }
}

template <typename T>
Status FromJson(const Json& j, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto s = FromJson(j, v, where); !s) return s;
    out = std::move(v);
    return {};
  } else {
    if (j.is_null()) return {};  // null leaves the field as it was
    if constexpr (Record<T>) {
      if (!j.is_object()) return Fail(detail::TypeError(j, where, "object"));
      for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string_view key = it.key();
        // Exact name first, then the first name equal without regard to case.
        Status st;
        bool done = false;
        auto match = [&](auto equal) {
          std::apply(
              [&](const auto&... f) {
                (([&] {
                   if (done || !equal(key, f.name)) return;
                   done = true;
                   st = FromJson(it.value(), out.*(f.member), f.name);
                 }()),
                 ...);
              },
              T::JsonFields());
        };
        match([](std::string_view a, std::string_view b) { return a == b; });
        if (!done) match(KeyEquals);
        if (!st) return st;
      }
      return {};
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!j.is_string()) return Fail(detail::TypeError(j, where, "[]byte"));
      auto b = Base64Decode(j.get_ref<const std::string&>());
      if (!b) return Fail(b.error());
      out = std::move(*b);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return Fail(detail::TypeError(j, where, "string"));
      out = j.get_ref<const std::string&>();
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return Fail(detail::TypeError(j, where, "bool"));
      out = j.get<bool>();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return detail::ReadInteger(j, out, where);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return Fail(detail::TypeError(j, where, "float64"));
      out = j.get<T>();
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return Fail(detail::TypeError(j, where, "array"));
      T v;
      v.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        if (auto s = FromJson(e, item, where); !s) return s;
        v.push_back(std::move(item));
      }
      out = std::move(v);
      return {};
    } else if constexpr (IsStringMap<T>::value) {
      if (!j.is_object()) return Fail(detail::TypeError(j, where, "object"));
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type item{};
        if (auto s = FromJson(it.value(), item, where); !s) return s;
        out[it.key()] = std::move(item);
      }
      return {};
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

template <typename I>
Status detail::ReadInteger(const Json& j, I& out, std::string_view where) {
  const char* want = std::is_signed_v<I> ? "int" : "uint";
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return Fail(TypeError(j, where, want));
    out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_integer()) {
    const auto v = j.get<int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return Fail(TypeError(j, where, want));
    } else {
      if (v < 0) return Fail(TypeError(j, where, want));
    }
    out = static_cast<I>(v);
    return {};
  }
  return Fail(TypeError(j, where, want));
}

template <typename T>
std::string Encode(const T& v) {
  return Dump(ToJson(v));
}

template <typename T>
Status DecodeInto(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  return FromJson(*j, out);
}

// Decodes a value parsed before; a discarded value (there was none) fails.
template <typename T>
Result<T> DecodeValue(const Json& j) {
  if (j.is_discarded()) return Fail(Error("json: no value"));
  T v{};
  if (auto s = FromJson(j, v); !s) return Fail(s.error());
  return v;
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T v{};
  if (auto s = DecodeInto(text, v); !s) return Fail(s.error());
  return v;
}

}  // namespace core::json
