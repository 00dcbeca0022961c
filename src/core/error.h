#pragma once
// Error values: a message with an optional cause. Copies share one immutable
// node, so a fixed error value (a "sentinel") is recognised by identity
// anywhere in a cause chain with Is().
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace core {

class Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string message);
  // An error whose text is `message` and whose cause is `cause`
  // (the text normally already contains the cause's text).
  Error(std::string message, Error cause);

  const std::string& Message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when both refer to the same error value (not the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::unique_ptr<Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// Whether `err` or any error in its cause chain is `target`.
bool Is(const Error& err, const Error& target);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

namespace detail {
inline const Error* FirstError() { return nullptr; }
template <typename A, typename... Rest>
const Error* FirstError(const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    return &a;
  } else {
    return FirstError(rest...);
  }
}
}  // namespace detail

// A new error with formatted text; error arguments print as their text and
// are not kept as causes (the product's "%v").
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Like Errorf, and the first error argument stays reachable as the cause
// (the product's "%w").
template <typename... Args>
Error Wrapf(fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::vformat(static_cast<fmt::string_view>(f), fmt::make_format_args(args...));
  if (const Error* cause = detail::FirstError(args...)) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

// An OS error number as an error naming the operation and the object,
// e.g. "open /var/lib/x: No such file or directory".
Error SysError(std::string_view op, std::string_view object, int errnum);

// Fixed values shared by the primitives below.
const Error& ErrCanceled();  // "context canceled"
const Error& ErrDeadline();  // "context deadline exceeded"
const Error& ErrClosed();    // "channel closed"

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
