/*
 * Exercises the record codec and the bounded parser together. Rec mixes scalars, bytes, lists, an
 * optional, a nested record and raw JSON, so one type reaches many branches of ToJson and
 * FromJson. Later tests build nested or repetitive text with Nested and ArrayOf to land on either
 * side of the parser's depth and size limits. Those refusals are matched by sentinel identity, and
 * plain syntax errors by message.
 */
#include "core/json.h"
#include "core/json_budget.h"

#include <gtest/gtest.h>

namespace core::json {
namespace {

struct Inner {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(F("id", &Inner::id)); }
};

struct Rec {
  std::string name;
  int64_t count = 0;
  bool on = false;
  Bytes salt;
  std::vector<std::string> tags;
  // Optional, so an empty list can be told from an absent one: tags writes null when empty, nums
  // writes [].
  std::optional<std::vector<int>> nums;
  Inner inner;
  Json raw;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &Rec::name), F("count", &Rec::count), F("on", &Rec::on),
                           F("salt", &Rec::salt), F("tags", &Rec::tags), F("nums", &Rec::nums),
                           F("inner", &Rec::inner), F("raw", &Rec::raw));
  }
};

TEST(JsonTest, EncodesEveryFieldInDeclaredOrder) {
  Rec r;
  // A default Rec still writes all eight fields; the empty bytes, empty list, empty optional and
  // null Json give null.
  EXPECT_EQ(Encode(r),
            R"({"name":"","count":0,"on":false,"salt":null,"tags":null,"nums":null,)"
            R"("inner":{"id":""},"raw":null})");
  r.name = "<a&b>";
  r.salt = {1, 2, 3, 4};
  r.tags = {"x"};
  r.nums = std::vector<int>{};
  EXPECT_EQ(Encode(r),
            R"({"name":"\u003ca\u0026b\u003e","count":0,"on":false,"salt":"AQIDBA==",)"
            R"("tags":["x"],"nums":[],"inner":{"id":""},"raw":null})");
}

TEST(JsonTest, DecodesKeysWithoutRegardToCase) {
  auto r = Decode<Rec>(R"({"NAME":"a","Count":5,"unknown":[1],"salt":"AQ==","Inner":{"ID":"z"}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 5);
  EXPECT_EQ(r->salt, Bytes{1});
  EXPECT_EQ(r->inner.id, "z");
  // Both spellings fill the one field; the later key wins.
  auto e = Decode<Rec>(R"({"name":"exact","NAME":"folded"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "folded");
}

TEST(JsonTest, WrongTypeFailsTheRecord) {
  struct Case {
    const char* text;
  } cases[] = {
      {R"({"name":5})"},        {R"({"count":"5"})"},  {R"({"count":1.5})"},
      {R"({"on":"true"})"},     {R"({"salt":"%%"})"},  {R"({"tags":"x"})"},
      {R"({"inner":[]})"},      {R"([1])"},            {R"({"nums":[1,"2"]})"},
      {R"({"count":1e400})"},   {R"(not json)"},
  };
  // 1.5 is neither of the integer kinds ReadInteger accepts, 1e400 already fails in Parse, and in
  // [1,"2"] one bad element fails the whole list.
  for (const auto& c : cases) EXPECT_FALSE(Decode<Rec>(c.text)) << c.text;
}

TEST(JsonTest, NullLeavesFieldsAndIntegerRangesAreChecked) {
  Rec r;
  r.name = "keep";
  // null returns before name is assigned, while raw takes its subtree as it is.
  ASSERT_TRUE(DecodeInto(R"({"name":null,"raw":{"a":1}})", r));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(Dump(r.raw), R"({"a":1})");

  struct Small {
    uint8_t u = 0;
    int32_t i = 0;
    static constexpr auto JsonFields() {
      return std::make_tuple(F("u", &Small::u), F("i", &Small::i));
    }
  };
  EXPECT_FALSE(Decode<Small>(R"({"u":256})"));
  EXPECT_FALSE(Decode<Small>(R"({"u":-1})"));
  // 2147483648 is one above INT32_MAX and is refused in the unsigned branch; -2147483648 is
  // exactly INT32_MIN and passes the signed one.
  EXPECT_FALSE(Decode<Small>(R"({"i":2147483648})"));
  EXPECT_EQ(Decode<Small>(R"({"u":255,"i":-2147483648})")->i, INT32_MIN);
}

TEST(JsonTest, DumpEscapesLineSeparatorsAndRepairsUtf8) {
  // The literal is split because b is a hex digit and would be read as part of \xA8. The lone FF
  // byte is not UTF-8 and becomes EF BF BD, which is U+FFFD.
  Json j = std::string("a\xE2\x80\xA8" "b\xff");
  EXPECT_EQ(Dump(j), "\"a\\u2028b\xEF\xBF\xBD\"");
}

// Nested(2) is [[1]] and Nested(2, true) is {"k":{"k":1}}; the inner scalar adds no level.
std::string Nested(int depth, bool objects = false) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonTest, ParseRefusesDeepNestingAndHugeNumbers) {
  struct Case {
    const char* name;
    std::string text;
    const Error* want;  // nullptr: accepted
    const char* text_want = nullptr;
  };
  // The outer array puts each 200-deep sibling at level 201; without the decrement on closing, the
  // second would reach 401 and be refused. The unbalanced row stops at level 257, long before its
  // missing brackets matter.
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxDepth), nullptr},
      {"objects at the limit", Nested(kMaxDepth, true), nullptr},
      {"arrays one past the limit", Nested(kMaxDepth + 1), &ErrorTooDeep()},
      {"objects one past the limit", Nested(kMaxDepth + 1, true), &ErrorTooDeep()},
      {"the envelope that overflowed the stack",
       R"({"channel":"x","data":)" + std::string(70000, '[') + std::string(70000, ']') + "}",
       &ErrorTooDeep()},
      {"deep but unbalanced", std::string(70000, '['), &ErrorTooDeep()},
      {"brackets inside a string are not nesting", "\"" + std::string(1000, '[') + "\"", nullptr},
      {"siblings do not add up", "[" + Nested(200) + "," + Nested(200) + "]", nullptr},
      {"largest double", "[1.7976931348623157e308]", nullptr},
      {"number beyond a double", R"({"data":{"n":1e400}})", &ErrorNumberRange()},
      {"negative number beyond a double", "-1e400", &ErrorNumberRange()},
      {"syntax error", "{\"a\":", nullptr, "invalid character in JSON input"},
      {"trailing text", "{} x", nullptr, "invalid character in JSON input"},
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Parse(c.text);
    // text_want comes first because the syntax rows leave want null, which alone would mean
    // accepted.
    if (c.text_want) {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().Message(), c.text_want);
    } else if (c.want) {
      ASSERT_FALSE(j);
      EXPECT_TRUE(Is(j.error(), *c.want)) << j.error().Message();
    } else {
      EXPECT_TRUE(j) << j.error().Message();
    }
  }
  // Records decode through the same parser.
  EXPECT_TRUE(Is(Decode<Rec>(R"({"raw":)" + Nested(300) + "}").error(), ErrorTooDeep()));
  // The object adds one level, so this reaches depth 11; the kept subtree must print back
  // unchanged.
  auto shallow = Decode<Rec>(R"({"raw":)" + Nested(10) + "}");
  ASSERT_TRUE(shallow);
  EXPECT_EQ(Dump(shallow->raw), Nested(10));
}

std::string ArrayOf(std::string_view element, size_t count) {
  std::string s = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    s += element;
  }
  return s + "]";
}

TEST(JsonTest, ParseBoundsTheTreeByTheTextsLength) {
  // A record as a directory answer carries it: the tree costs a few times
  // its text, well inside the budget.
  const std::string record = R"({"id":"6f1c2a9e-0d4b-4c1e-9a57-3b8e2f4d6a10","username":"user.name",)"
                             R"("displayName":"User Name","hashType":"pbkdf2-sha256","hashMeta":"{\"i\":600000}",)"
                             R"("srpVerifier":")" + std::string(512, 'a') + R"(","srpSalt":")" +
                             std::string(32, 'b') + R"(","userStatus":"Active","uid":1001,"gid":1001,)"
                             R"("totpKey":"","privilege":"general","version":7})";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // 100000 empty objects make 300001 bytes of text and a budget of 6 * 300001 + 1048576 = 2848582,
  // but are charged 96 each, 9600080 with the outer array's 80. 1000 of them cost 96080, which the
  // allowance alone covers.
  const Case cases[] = {
      {"thousands of real records", ArrayOf(record, 3000), true},
      {"a small message of empty objects, inside the allowance", ArrayOf("{}", 1000), true},
      {"many empty objects", ArrayOf("{}", 100000), false},
      {"many empty arrays", ArrayOf("[]", 100000), false},
      {"many one-digit numbers", ArrayOf("0", 300000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Parse(c.text);
    if (c.accepted) {
      EXPECT_TRUE(j) << j.error().Message();
    } else {
      ASSERT_FALSE(j);
      EXPECT_TRUE(Is(j.error(), ErrorTooLarge())) << j.error().Message();
    }
  }
}

}  // namespace
}  // namespace core::json
