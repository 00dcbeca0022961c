#include "core/json.h"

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
  for (const auto& c : cases) EXPECT_FALSE(Decode<Rec>(c.text)) << c.text;
}

TEST(JsonTest, NullLeavesFieldsAndIntegerRangesAreChecked) {
  Rec r;
  r.name = "keep";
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
  EXPECT_FALSE(Decode<Small>(R"({"i":2147483648})"));
  EXPECT_EQ(Decode<Small>(R"({"u":255,"i":-2147483648})")->i, INT32_MIN);
}

TEST(JsonTest, Base64RoundTripAndStrictness) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string(32, '\xff')}) {
    auto enc = Base64Encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(AsText(Base64Decode(enc).value()), s);
  }
  EXPECT_EQ(Base64Encode(std::string(32, 'x')).size(), 44u);
  for (const char* bad : {"AQ=", "A===", "AQ=A", "AQ\n==", "****"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(JsonTest, DumpEscapesLineSeparatorsAndRepairsUtf8) {
  Json j = std::string("a\xE2\x80\xA8" "b\xff");
  EXPECT_EQ(Dump(j), "\"a\\u2028b\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace core::json
