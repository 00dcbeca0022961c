/*
 * Turns JSON text into a tree under limits on depth, size and number range, and writes trees back
 * as escaped compact text. Both Parse forms hand a BoundedDom to ParseWith; the library's parser
 * sends it events, which it charges and counts before passing accepted ones to the base builder.
 * The keyed form adds a MemberTracker shared by the iterators, which record how far the text has
 * been read, and the builder, which reports top-level keys and finished values to it.
 */
#include "core/json.h"

#include "core/json_budget.h"

#include <cctype>
#include <iterator>

namespace core::json {

std::string Dump(const Json& j) {
  // Non-ASCII text stays as raw UTF-8 here, which the byte tests below rely on; the replace
  // handler keeps invalid bytes from throwing.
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
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029; the two extra bytes are
      // then skipped.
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

const Error& ErrorTooLarge() {
  static const Error e("json: decoded size over the budget for the text's length");
  return e;
}

namespace {

// Heap bytes a parsed value is charged, close to what the library
// allocates: a slot in its parent, a map or vector for a container, a map
// node per member, a string object and, past the short-string buffer, its
// characters.
constexpr size_t kSlotCost = 32;
constexpr size_t kObjectCost = 64;
constexpr size_t kArrayCost = 48;
constexpr size_t kMemberCost = 80;
constexpr size_t kStringCost = 48;
// 15 characters cost nothing extra, 16 cost 33. The member "id":"x" is charged 80 for its key and
// 80 for its value.
constexpr size_t textCost(size_t length) { return length > 15 ? length + 17 : 0; }

// Reads the text for the parser and leaves in *mark how far it has read.
class MarkingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  MarkingIterator() = default;
  // Copies share one mark, so the parser's own copy still reports to the tracker. A
  // default-constructed iterator has no mark and must not be advanced.
  MarkingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  MarkingIterator& operator++() {
    *mark_ = ++p_;
    return *this;
  }
  MarkingIterator operator++(int) {
    MarkingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const MarkingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

// Finds the text of one top-level member while the tree is built.
struct MemberTracker {
  std::string_view text;
  std::string_view want;
  const char* mark = nullptr;  // just past what the parser has read
  MemberText* out = nullptr;
  bool exactFound = false;
  bool pending = false;  // inside the value of a matching member
  bool pendingExact = false;
  std::string pendingKey;
  size_t keyEnd = 0;

  // With want "data", {"DATA":1,"data":2,"Data":3} ends at key "data" and value 2: an exact key
  // replaces a folded one, and later folded ones are then ignored.
  void key(const std::string& k) {
    const bool exact = k == want;
    if (!exact && (exactFound || !KeyEquals(k, want))) return;
    pending = true;
    pendingExact = exact;
    pendingKey = k;
    // The mark stands just past the key's closing quote here, so valueDone has only the colon and
    // white space to skip.
    keyEnd = static_cast<size_t>(mark - text.data());
  }
  // The parser reads one character past a number before reporting it.
  void valueDone(bool number) {
    if (!pending) return;
    pending = false;
    size_t start = keyEnd;
    while (start < text.size() && (text[start] == ':' || text[start] == ' ' || text[start] == '\t' ||
                                   text[start] == '\r' || text[start] == '\n'))
      ++start;
    size_t end = static_cast<size_t>(mark - text.data());
    // For {"n": 12 } the mark is past the blank after 12, and stepping back to the last digit
    // leaves "12". JSON numbers end in a digit, so none of the number is lost.
    if (number)
      while (end > start && !std::isdigit(static_cast<unsigned char>(text[end - 1]))) --end;
    out->key = std::move(pendingKey);
    out->value = text.substr(start, end - start);
    exactFound = exactFound || pendingExact;
  }
};

// The library's own tree builder, stopped as soon as a value opens deeper
// than kMaxDepth; it never recurses, so the partial tree is cheap to drop.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // Passing false to the base turns its exceptions off; errors come back as return values. A
  // 100-byte text gets a budget of 600 + 1048576 bytes.
  BoundedDom(Json& root, size_t textLength, MemberTracker* track = nullptr)
      : Base(root, false), track_(track), budget_(textLength * kMaxGrowth + kGrowthAllowance) {}

  // The && order matters: a refused charge or level returns false before the base adds anything to
  // the tree.
  bool start_object(std::size_t n) { return charge(kSlotCost + kObjectCost) && enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return charge(kSlotCost + kArrayCost) && enter() && Base::start_array(n); }
  bool end_object() { return leave() && Base::end_object(); }
  bool end_array() { return leave() && Base::end_array(); }
  bool key(string_t& k) {
    if (!charge(kMemberCost + textCost(k.size()))) return false;
    // Depth 1 means directly inside the outermost container, so equal keys in nested objects are
    // not tracked.
    if (track_ && depth_ == 1) track_->key(k);
    return Base::key(k);
  }
  bool null() { return charge(kSlotCost) && scalar(false) && Base::null(); }
  bool boolean(bool v) { return charge(kSlotCost) && scalar(false) && Base::boolean(v); }
  bool number_integer(number_integer_t v) { return charge(kSlotCost) && scalar(true) && Base::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return charge(kSlotCost) && scalar(true) && Base::number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return charge(kSlotCost) && scalar(true) && Base::number_float(v, s);
  }
  bool string(string_t& v) {
    return charge(kSlotCost + kStringCost + textCost(v.size())) && scalar(false) && Base::string(v);
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // 406: a number that overflows a double.
    if (ex.id == 406) rangeError_ = true;
    return Base::parse_error(pos, token, ex);
  }

  bool tooDeep() const { return tooDeep_; }
  bool rangeError() const { return rangeError_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  bool charge(size_t bytes) {
    spent_ += bytes;
    if (spent_ <= budget_) return true;
    tooLarge_ = true;
    return false;
  }
  bool enter() {
    // Level 256 is accepted and 257 refused.
    if (++depth_ <= kMaxDepth) return true;
    tooDeep_ = true;
    return false;
  }
  bool leave() {
    // After the decrement, depth 1 means a container directly under the top level has just closed,
    // which ends a tracked member's value.
    if (--depth_ == 1 && track_) track_->valueDone(false);
    return true;
  }
  bool scalar(bool number) {
    if (depth_ == 1 && track_) track_->valueDone(number);
    return true;
  }

  MemberTracker* track_;
  const size_t budget_;
  size_t spent_ = 0;
  int depth_ = 0;
  bool tooDeep_ = false, rangeError_ = false, tooLarge_ = false;
};

template <typename Input>
Result<Json> ParseWith(BoundedDom& dom, Json& j, Input first, Input last) {
  const bool ok = Json::sax_parse(first, last, &dom, nlohmann::detail::input_format_t::json, true);
  // A refusing handler ends the parse without a parse_error call, so the flags are asked before
  // the general failure, which would otherwise report these as bad syntax.
  if (dom.tooDeep()) return Fail(ErrorTooDeep());
  if (dom.tooLarge()) return Fail(ErrorTooLarge());
  if (dom.rangeError()) return Fail(ErrorNumberRange());
  if (!ok || dom.is_errored()) return Fail(Error("invalid character in JSON input"));
  return std::move(j);
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  Json j;
  BoundedDom dom(j, text.size());
  return ParseWith(dom, j, text.data(), text.data() + text.size());
}

Result<Json> Parse(std::string_view text, std::string_view key, MemberText& member) {
  // member can be filled before a later part of the text fails, so it counts only when the Result
  // holds a value. Its value points into the caller's text and is valid no longer than that.
  member = MemberText{};
  MemberTracker track{text, key, text.data(), &member};
  Json j;
  BoundedDom dom(j, text.size(), &track);
  return ParseWith(dom, j, MarkingIterator(text.data(), &track.mark),
                   MarkingIterator(text.data() + text.size(), &track.mark));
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
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 0x7F.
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
