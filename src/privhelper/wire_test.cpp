// The encoding at its bounds, and error identities across the hop.
#include "privhelper/wire.h"

#include <gtest/gtest.h>

#include "user/user.h"

namespace privhelper {
namespace {

Bytes withKind(uint8_t kind, std::initializer_list<uint8_t> rest) {
  Bytes b;
  b.reserve(rest.size() + 1);
  b.push_back(kind);
  for (uint8_t v : rest) b.push_back(v);
  return b;
}

TEST(WireTest, EveryRequestComesBackAsWritten) {
  const Request requests[] = {
      Rename{"alice", "alice2"},
      Modify{"bob", "Bob B", "administrator", false},
      Modify{"bob", std::nullopt, std::nullopt, true},
      Modify{"bob", "", std::nullopt, std::nullopt},
      ReadState{"carol"},
      ListAccounts{},
      SignOut{"dave", false},
      ReadHardware{"nvme0n1"},
      StartInstaller{"/var/lib/x/installers/installer-0a1b2c3d.deb", std::string("\0sig\xff", 5)},
  };
  for (const auto& r : requests) {
    auto back = DecodeRequest(EncodeRequest(r));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, r) << r.index();
  }
}

TEST(WireTest, MalformedRequestsAreRefusedWhole) {
  Bytes longName = withKind(3, {kMaxName + 1, 0});
  longName.resize(longName.size() + kMaxName + 1, 'a');
  Bytes huge(kMaxRequest + 1, 0);
  huge[0] = 4;
  const struct {
    const char* what;
    Bytes body;
  } rows[] = {
      {"empty", {}},
      {"unknown kind", {0}},
      {"kind past the last", {8}},
      {"string longer than the body", withKind(3, {5, 0, 'a', 'b'})},
      {"string over its bound", longName},
      {"flag neither 0 nor 1", withKind(5, {1, 0, 'a', 2})},
      {"optional flag neither 0 nor 1", withKind(2, {1, 0, 'a', 3, 0, 0})},
      {"missing field", withKind(1, {1, 0, 'a'})},
      {"trailing byte", withKind(4, {0})},
      {"over the request bound", huge},
  };
  for (const auto& row : rows) {
    auto r = DecodeRequest(row.body);
    ASSERT_FALSE(r) << row.what;
    EXPECT_TRUE(core::Is(r.error(), ErrorMalformed())) << row.what;
  }
}

TEST(WireTest, ErrorIdentitiesSurviveTheHop) {
  const struct {
    core::Error sent;
    const core::Error* identity;
  } rows[] = {
      {user::ErrorRenameUserToExisting(), &user::ErrorRenameUserToExisting()},
      {core::Wrapf("Logout failed: {}", user::ErrorAlreadyLogout()), &user::ErrorAlreadyLogout()},
      {core::Wrapf("a: {}", core::Wrapf("b: {}", ErrorRefused())), &ErrorRefused()},
      {core::Error("usermod exited 6"), nullptr},
  };
  for (const auto& row : rows) {
    auto back = DecodeDone(EncodeError(row.sent));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().Message(), row.sent.Message());
    if (row.identity) {
      EXPECT_TRUE(core::Is(back.error(), *row.identity)) << row.sent.Message();
    } else {
      for (const auto* other : {&user::ErrorRenameUserToExisting(), &user::ErrorAlreadyLogout(), &ErrorRefused()})
        EXPECT_FALSE(core::Is(back.error(), *other));
    }
  }
  // The bare value comes back as the value itself.
  EXPECT_TRUE(DecodeDone(EncodeError(user::ErrorAlreadyLogout())).error().SameAs(user::ErrorAlreadyLogout()));
}

TEST(WireTest, AnswersComeBackAndBrokenOnesFail) {
  const AccountState st{true, true, false, "Alice A", "administrator"};
  EXPECT_EQ(DecodeState(EncodeState(st)), st);
  const std::vector<std::string> names = {"alice", "bob"};
  EXPECT_EQ(DecodeNames(EncodeNames(names)), names);
  const std::vector<HardwareFact> facts = {{"/sys/class/dmi/id/product_uuid", "4c4c\n"}, {"/x", std::nullopt}};
  EXPECT_EQ(DecodeFacts(EncodeFacts(facts)), facts);
  EXPECT_TRUE(DecodeDone(EncodeDone()));

  Bytes cut = EncodeState(st);
  cut.pop_back();
  EXPECT_TRUE(core::Is(DecodeState(cut).error(), ErrorMalformed()));
  Bytes extra = EncodeNames(names);
  extra.push_back(0);
  EXPECT_TRUE(core::Is(DecodeNames(extra).error(), ErrorMalformed()));
  // A count the body cannot hold (100000 names in no bytes).
  EXPECT_TRUE(core::Is(DecodeNames(Bytes{0, 0xa0, 0x86, 0x01, 0x00}).error(), ErrorMalformed()));
  // An identity this build does not know is a broken answer, not a plain error.
  EXPECT_TRUE(core::Is(DecodeDone(Bytes{1, 200, 0, 0}).error(), ErrorMalformed()));
  EXPECT_TRUE(core::Is(DecodeDone(Bytes{2}).error(), ErrorMalformed()));
}

}  // namespace
}  // namespace privhelper
