/*
 * Builds immutable error nodes, searches cause chains by identity, and keeps the fixed error
 * values in function-local statics so that every call returns the same node.
 */
#include "core/error.h"

#include <cstring>

namespace core {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_unique<Error>(std::move(cause))})) {}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // This compares nodes, not text: a fresh Error("channel closed") does not match ErrClosed().
    if (e->SameAs(target)) return true;
  }
  return false;
}

Error SysError(std::string_view op, std::string_view object, int errnum) {
  char buf[256];
#ifdef _WIN32
  // The Windows C runtime has no strerror_r; strerror_s fills the buffer.
  if (strerror_s(buf, sizeof buf, errnum) != 0) buf[0] = '\0';
  const char* text = buf;
#else
  // This needs the strerror_r that returns a char*, as glibc's does; the result may point to a
  // static string instead of buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
#endif
  return Error(fmt::format("{} {}: {}", op, object, text));
}

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}
const Error& ErrDeadline() {
  static const Error e("context deadline exceeded");
  return e;
}
const Error& ErrClosed() {
  static const Error e("channel closed");
  return e;
}

}  // namespace core
