#include "core/func_name.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace core {

namespace {

// "bool ns::{anonymous}::runOnce(Shared&, int&)::<lambda()>" -> "runOnce".
std::string enclosingName(std::string_view pretty) {
  // GCC names a lambda "::<lambda(...)>", clang "::(anonymous class)::operator()".
  const size_t cut = std::min(pretty.find("::<lambda"), pretty.find("::(anonymous class)::"));
  if (cut == std::string_view::npos) return "operator()";  // a named functor's call operator
  std::string_view head = pretty.substr(0, cut);
  // Drop qualifiers after the parameter list, then the list itself.
  const size_t close = head.rfind(')');
  if (close == std::string_view::npos) return std::string(head);
  int depth = 0;
  size_t open = close;
  for (size_t i = close + 1; i-- > 0;) {
    if (head[i] == ')') ++depth;
    if (head[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  head = head.substr(0, open);
  // A template's arguments, then everything up to the last scope or space.
  if (!head.empty() && head.back() == '>') {
    depth = 0;
    for (size_t i = head.size(); i-- > 0;) {
      if (head[i] == '>') ++depth;
      if (head[i] == '<' && --depth == 0) {
        head = head.substr(0, i);
        break;
      }
    }
  }
  const size_t scope = head.rfind("::");
  if (scope != std::string_view::npos) head = head.substr(scope + 2);
  if (const size_t space = head.rfind(' '); space != std::string_view::npos) head = head.substr(space + 1);
  return std::string(head);
}

}  // namespace

const char* EnclosingFunction(const char* pretty) {
  // One entry per lambda that logs; the names live as long as the process.
  static std::mutex mu;
  static auto* names = new std::unordered_map<const char*, std::string>;
  std::lock_guard lock(mu);
  auto [it, fresh] = names->try_emplace(pretty);
  if (fresh) it->second = enclosingName(pretty);
  return it->second.c_str();
}

}  // namespace core
