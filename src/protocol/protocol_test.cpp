/*
 * Checks the JSON form of the payload records and the helpers for user answers and download
 * addresses. The record tests send text through Decode and Encode and compare whole strings, so
 * key order, key spelling and null lists count as much as the values. The user-answer tests start
 * from a parsed tree instead and compare DecodeUserInfos with fixed expectations, and
 * WriteUserInfos with the plain route of decoding, masking and encoding. Most tests loop over a
 * table of cases, and no state passes from one test to another.
 */
#include "protocol/protocol.h"
#include "protocol/user_answer.h"

#include <functional>

#include <gtest/gtest.h>

namespace protocol {
namespace {

using core::json::Decode;
using core::json::Encode;

// Decodes `in` as T and encodes the result again.
template <typename T>
core::Result<std::string> Reencode(std::string_view in) {
  auto v = Decode<T>(in);
  // The decode error is handed on rather than asserted here, because for some cases in the table a
  // failure is the expected result.
  if (!v) return core::Fail(v.error());
  return Encode(*v);
}

// One row of the round-trip table. The std::function hides which record type Reencode was
// instantiated for, so rows for different records fit in one array.
struct RoundTripCase {
  const char* name;
  std::function<core::Result<std::string>(std::string_view)> codec;
  const char* in;
  const char* want;  // nullptr: decoding must fail
};

TEST(ProtocolTest, PayloadsDecodeAndEncodeInCatalogueForm) {
  // Input keys vary in case and order on purpose, while the wanted text has the declared spelling
  // and order. The numeric rows sit at type limits: 2147483648 is one more than an int32_t core
  // count can hold and must fail, while 9000000000 is beyond 32 bits but fits the int64_t storage
  // total.
  const RoundTripCase cases[] = {
      {"empty request records", Reencode<GetDeviceStatus>, R"({"x":1})", "{}"},
      {"status key in any case", Reencode<DeviceStatusMessage>, R"({"Status":"staged"})",
       R"({"status":"staged"})"},
      {"null lists stay null and every field is written", Reencode<UserInfos>,
       R"({"users":null})", R"({"notFound":null,"forbidden":null,"users":null,"idType":""})"},
      {"nested users keep the catalogue order", Reencode<UserInfos>,
       R"({"IDTYPE":"Username","users":[{"VERSION":7,"privilege":"general","totpKey":"T",)"
       R"("gid":20,"uid":1001,"userStatus":"Active","srpSalt":"s","srpVerifier":"v",)"
       R"("hashMeta":"m","hashType":"h","displayName":"Ann A","username":"ann","id":"u1",)"
       R"("extra":{"ignored":true}}],"notFound":["bob"],"forbidden":["eve","mal"]})",
       R"({"notFound":["bob"],"forbidden":["eve","mal"],"users":[{"id":"u1","username":"ann",)"
       R"("displayName":"Ann A","hashType":"h","hashMeta":"m","srpVerifier":"v","srpSalt":"s",)"
       R"("userStatus":"Active","uid":1001,"gid":20,"totpKey":"T","privilege":"general",)"
       R"("version":7}],"idType":"Username"})"},
      {"a user with no fields writes all thirteen", Reencode<UserInfos>, R"({"users":[{}]})",
       R"({"notFound":null,"forbidden":null,"users":[{"id":"","username":"","displayName":"",)"
       R"("hashType":"","hashMeta":"","srpVerifier":"","srpSalt":"","userStatus":"","uid":0,)"
       R"("gid":0,"totpKey":"","privilege":"","version":0}],"idType":""})"},
      {"uid as a string fails the whole answer", Reencode<UserInfos>,
       R"({"users":[{"id":"u1","uid":"1001"}]})", nullptr},
      {"a user list that is an object fails", Reencode<UserInfos>, R"({"users":{"id":"u1"}})",
       nullptr},
      {"log upload is an array at the top", Reencode<ActivityMessages>,
       R"([{"level":"info","timestamp":1700000000123,"actor":"ann","event":"a"},{"Event":"b"}])",
       R"([{"level":"info","timestamp":1700000000123,"actor":"ann","event":"a"},)"
       R"({"level":"","timestamp":0,"actor":"","event":"b"}])"},
      {"log upload that is an object fails", Reencode<ActivityMessages>, R"({"level":"info"})",
       nullptr},
      {"build number key keeps its underscore", Reencode<DeviceUpgrade>,
       R"({"Build_Number":"165","url":"https://h/a.deb","checksum":"ab"})",
       R"({"major":"","minor":"","hotfix":"","build_number":"165","url":"https://h/a.deb",)"
       R"("checksum":"ab"})"},
      {"boolean and empty address", Reencode<SystemStatus>,
       R"({"uptime":1,"storageTotal":9000000000,"storageUsage":5,"diskEncrypted":true})",
       R"({"uptime":1,"storageTotal":9000000000,"storageUsage":5,"diskEncrypted":true,)"
       R"("primaryIp":""})"},
      {"boolean given as text fails", Reencode<SystemStatus>, R"({"diskEncrypted":"true"})",
       nullptr},
      {"core counts beyond 32 bits fail", Reencode<SystemInfo>,
       R"({"cpuPhysicalCores":2147483648})", nullptr},
      {"fractional error code fails", Reencode<ErrorMessage>, R"({"code":3.5})", nullptr},
      {"log lines escape markup", Reencode<DeviceLogMessage>,
       R"({"file":"service.log","logs":["a<b>&c","\r\n"]})",
       R"({"file":"service.log","logs":["a\u003cb\u003e\u0026c","\r\n"]})"},
      {"command with all fields", Reencode<CommandMessage>,
       R"({"uuid":"c1","script":"ls","action":"run","timestamp":-1})",
       R"({"uuid":"c1","script":"ls","action":"run","timestamp":-1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.codec(c.in);
    if (c.want == nullptr) {
      // The streamed *got is evaluated only if the expectation fails, which is exactly when a
      // value exists to print.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // Must be an ASSERT: the next line dereferences got, which is not allowed when it holds an
      // error. It ends the whole test, so later rows are not run.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ProtocolTest, RequestsBuiltByTheAgent) {
  GetUsers req;
  req.Users.push_back({.ID = "ann \"the\" <admin>", .Version = 0});
  req.IDType = std::string(kIDTypeUsername);
  EXPECT_EQ(Encode(req),
            R"({"users":[{"id":"ann \"the\" \u003cadmin\u003e","version":0}],"idType":"Username"})");

  EXPECT_EQ(Encode(GetDeviceMetaKey{}), "{}");
  // The members are filled by position, and two of them have keys unlike their names: Company is
  // written as "tenant" and ID as "uuid".
  EXPECT_EQ(Encode(WebsocketClientInfo{"acme", std::string(kRoleDevice), "U-1"}),
            R"({"tenant":"acme","role":"device","uuid":"U-1"})");
  // An empty upload batch is an absent list.
  EXPECT_EQ(Encode(ActivityMessages{}), "null");
}

TEST(ProtocolTest, MaskSensitiveHidesOnlyTheFiveSecrets) {
  UserInfos infos;
  // Two users, so that masking just the first would be noticed.
  infos.Users.resize(2);
  for (auto& u : infos.Users) {
    u = {.UserID = "id", .Username = "ann", .DisplayName = "Ann", .HashType = "ht",
         .HashMeta = "hm", .SrpVerifier = "sv", .SrpSalt = "ss", .UserStatus = "Active",
         .UID = 1, .GID = 2, .TOTPKey = "tk", .Privilege = "general", .Version = 3};
  }
  MaskSensitive(infos);
  for (const auto& u : infos.Users) {
    EXPECT_EQ(u.HashType, kMaskedValue);
    EXPECT_EQ(u.HashMeta, kMaskedValue);
    EXPECT_EQ(u.SrpVerifier, kMaskedValue);
    EXPECT_EQ(u.SrpSalt, kMaskedValue);
    EXPECT_EQ(u.TOTPKey, kMaskedValue);
    EXPECT_EQ(u.UserID, "id");
    EXPECT_EQ(u.Username, "ann");
    EXPECT_EQ(u.DisplayName, "Ann");
    EXPECT_EQ(u.UserStatus, "Active");
    EXPECT_EQ(u.Privilege, "general");
    EXPECT_EQ(u.Version, 3);
  }
}

TEST(ProtocolTest, UserAnswerSkipsRecordsWithoutAnIDBeforeDecodingThem) {
  // A record without an ID would fail its type check ("uid" is text) if it
  // were decoded: skipping comes first.
  const auto data = core::json::Parse(
                        R"({"idType":"ID","notFound":["n1"],"users":[{"id":"u1","username":"ann"},{},null,)"
                        R"({"id":null,"uid":"x"},{"id":"","username":"ghost"},{"ID":"u2"},{"id":"u3","uid":7}]})")
                        .value();
  // A start value no call would leave behind: DecodeUserInfos sets the count to zero before it
  // does anything else.
  size_t skipped = 99;
  // Read from a tree the caller keeps, and from one it gives up (freed
  // record by record): the same records.
  auto given = data;
  // Both calls finish, left to right, before the body first runs, so skipped holds the second
  // call's count in both rounds. Of the seven records, {}, null, the null id and the empty id are
  // skipped, which gives 4 and not 8 because the count restarts per call. The key "ID" matches
  // "id" by folded case, so u2 is kept.
  for (auto infos : {DecodeUserInfos(data, &skipped), DecodeUserInfos(std::move(given), &skipped)}) {
    ASSERT_TRUE(infos) << infos.error().Message();
    EXPECT_EQ(skipped, 4u);
    ASSERT_EQ(infos->Users.size(), 3u);
    EXPECT_EQ(infos->Users[0].Username, "ann");
    EXPECT_EQ(infos->Users[1].UserID, "u2");
    EXPECT_EQ(infos->Users[2].UID, 7);
    EXPECT_EQ(infos->NotFound, std::vector<std::string>{"n1"});
    EXPECT_EQ(infos->IDType, "ID");
  }
  // Reading given after the move is well defined here, since the rvalue overload assigns a null
  // value to the tree before it returns.
  EXPECT_TRUE(given.is_null());

  // A null error marks the row whose tree is built in the loop and whose message is computed from
  // the limit.
  struct Bad {
    const char* name;
    std::string text;
    const char* error;
  };
  // The number 7 is not skipped as a record without an ID: HasUserID answers true for a non-null
  // value that is no object, so that decoding reports it.
  const Bad bad[] = {
      {"a record with an ID that does not decode", R"({"users":[{"id":"u1","uid":"x"}]})",
       "json: cannot unmarshal string into field uid of type int"},
      {"users that is not a list", R"({"Users":{}})", "json: cannot unmarshal object into field users of type array"},
      {"a record that is not an object", R"({"users":[7]})",
       "json: cannot unmarshal number into field users of type object"},
      {"more records than an answer may carry", "", nullptr},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // With exceptions turned off, the empty text of the last row yields a discarded value instead
    // of throwing, and that value is replaced below.
    auto j = core::json::Json::parse(c.text, nullptr, false);
    if (!c.error) {
      // Built directly: Parse's own budget would refuse this text first.
      j = core::json::Json::object();
      j["users"] = core::json::Json::array();
      // The <= makes one record more than the limit. They are all null and would be skipped, which
      // shows that the limit counts records before skipping.
      for (size_t i = 0; i <= kMaxUsersPerAnswer; ++i) j["users"].push_back(nullptr);
    }
    auto got = DecodeUserInfos(j, &skipped);
    ASSERT_FALSE(got);
    if (c.error) EXPECT_EQ(got.error().Message(), c.error);
    else
      EXPECT_EQ(got.error().Message(), "user answer of " + std::to_string(kMaxUsersPerAnswer + 1) +
                                           " records is over the limit of " + std::to_string(kMaxUsersPerAnswer));
  }
}

TEST(ProtocolTest, WriteUserInfosWritesWhatEncodeWouldInPieces) {
  // The first three inputs have no records and take the single-write path. The last two carry the
  // text "users":null inside a string; in notFound it even comes ahead of the real member, and
  // only its escaped quotes keep the search from splitting there.
  const char* inputs[] = {
      R"({"idType":"ID"})",
      R"({"users":[],"notFound":["a"]})",
      R"({"users":null,"forbidden":["f"]})",
      R"({"Users":[{"id":"u1","srpVerifier":"sv","totpKey":"tk"},{"username":"\"users\":null"}],"idType":"Username"})",
      R"({"notFound":["\"users\":null"],"users":[{"id":"u1"}]})",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    const auto data = core::json::Parse(in).value();
    for (const bool mask : {false, true}) {
      auto want = core::json::DecodeValue<UserInfos>(data).value();
      if (mask) MaskSensitive(want);
      std::string got;
      // Pieces are appended at once because a view may point into a temporary that is gone after
      // the call.
      ASSERT_TRUE(WriteUserInfos(data, mask, [&](std::string_view p) { got += p; }));
      EXPECT_EQ(got, Encode(want));
    }
  }
  // Nothing is written for an answer that does not decode.
  for (const char* in : {R"({"users":[{"id":"u1"},{"uid":"x"}]})", R"({"users":7})", "[]"}) {
    std::string got;
    // In the first input only the second record is bad, so an empty result proves that the records
    // are checked before the first piece is written.
    EXPECT_FALSE(WriteUserInfos(core::json::Parse(in).value(), true, [&](std::string_view p) { got += p; })) << in;
    EXPECT_EQ(got, "");
  }
}

TEST(ProtocolTest, MaskUrlHidesTheQueryAndUserInformation) {
  struct Case {
    std::string url, shown;
  };
  // The query is cut off before user information is looked for, so the @ in "?t=a@b/c" plays no
  // part. In the "u:pw@" row the host part starts at index 8 and the @ is at 12, so four
  // characters are replaced. In "p@th" the @ lies behind the slash at 18 that ends the host part,
  // and stays. A bare "?" is masked too, as the cut text is shorter than the address.
  const Case cases[] = {
      {"https://dl.example/a/b.deb", "https://dl.example/a/b.deb"},
      {"https://dl.example/b.deb?X-Sig=abc&exp=1", "https://dl.example/b.deb?******"},
      {"https://dl.example/b.deb#tok", "https://dl.example/b.deb?******"},
      {"https://dl.example/b.deb?", "https://dl.example/b.deb?******"},
      {"https://u:pw@dl.example:8443/b.deb?t=1", "https://******@dl.example:8443/b.deb?******"},
      {"https://dl.example?t=a@b/c", "https://dl.example?******"},
      {"https://dl.example/p@th/b.deb", "https://dl.example/p@th/b.deb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace protocol
