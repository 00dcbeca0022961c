#include "core/json.h"

#include <cctype>

namespace core::json {

std::string Dump(const Json& j) {
  const std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // <, > and & occur only inside strings in JSON text, so a byte-wise pass is safe.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

const Error& ErrorTooDeep() {
  static const Error e("json: exceeded max depth");
  return e;
}
const Error& ErrorNumberRange() {
  static const Error e("json: number out of range");
  return e;
}

namespace {

// The library's own tree builder, stopped as soon as a value opens deeper
// than kMaxDepth; it never recurses, so the partial tree is cheap to drop.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit BoundedDom(Json& root) : Base(root, false) {}

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // 406: a number that overflows a double.
    if (ex.id == 406) rangeError_ = true;
    return Base::parse_error(pos, token, ex);
  }

  bool tooDeep() const { return tooDeep_; }
  bool rangeError() const { return rangeError_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    tooDeep_ = true;
    return false;
  }
  int depth_ = 0;
  bool tooDeep_ = false, rangeError_ = false;
};

}  // namespace

Result<Json> Parse(std::string_view text) {
  Json j;
  BoundedDom dom(j);
  const bool ok = Json::sax_parse(text, &dom, nlohmann::detail::input_format_t::json, true);
  if (dom.tooDeep()) return Fail(ErrorTooDeep());
  if (dom.rangeError()) return Fail(ErrorNumberRange());
  if (!ok || dom.is_errored()) return Fail(Error("invalid character in JSON input"));
  return j;
}

const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::binary: return "binary";
    default: return "number";
  }
}

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

Error detail::TypeError(const Json& j, std::string_view where, std::string_view want) {
  if (where.empty())
    return Errorf("json: cannot unmarshal {} into value of type {}", TypeName(j), want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(j), where, want);
}

}  // namespace core::json
