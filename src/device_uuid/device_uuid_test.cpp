// The comparison and identity rules, the same on every platform.
#include "device_uuid/device_uuid.h"

#include <gtest/gtest.h>

namespace device_uuid {
namespace {

using Strings = std::vector<std::string>;

// Every row but the last two keeps the BIOS id of base. With that id equal, one common disk or one
// common MAC is enough for unchanged: {"m9", "m2"} shares m2 and passes despite another disk. An
// equal BIOS id with nothing else in common counts as changed, and a different id does so whatever
// else matches.
TEST(DeviceUuidCompareSignature, ScoreTable) {
  const DeviceSignature base{"bios-a", {"disk-1"}, {"m1", "m2"}};
  struct Case {
    const char* name;
    DeviceSignature next;
    bool changed;
  } cases[] = {
      {"identical", base, false},
      {"same BIOS, one common MAC, other disk", {"bios-a", {"disk-2"}, {"m9", "m2"}}, false},
      {"same BIOS, same disk, no common MAC", {"bios-a", {"disk-1"}, {"m9"}}, false},
      {"same BIOS only", {"bios-a", {"disk-2"}, {"m9"}}, true},
      {"same BIOS, nothing else at all", {"bios-a", {}, {}}, true},
      {"different BIOS, all else equal", {"bios-b", {"disk-1"}, {"m1", "m2"}}, true},
      {"BIOS differs only in case", {"BIOS-A", {"disk-1"}, {"m1", "m2"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareSignature(base, c.next), c.changed) << c.name;
}

// The first list is filtered by membership in the second: {"a", "a", "b"} against {"a"} keeps both
// a's, while a repeat in the second list adds nothing.
TEST(DeviceUuidIntersection, KeepsOrderAndRepeatsOfFirst) {
  struct Case {
    Strings s1, s2, want;
  } cases[] = {
      {{"c", "a", "b"}, {"b", "c"}, {"c", "b"}},
      {{"a", "a", "b"}, {"a"}, {"a", "a"}},
      {{"a"}, {"a", "a"}, {"a"}},
      {{"a"}, {}, {}},
      {{}, {"a"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Intersection(c.s1, c.s2), c.want);
}

TEST(DeviceUuidDeriveIdentity, Fnv1Of128BitsAsUuid) {
  const std::string bios = "4c4c4544-0042-3010-8056-b4c04f4a4d32";
  // Reference values computed independently with arbitrary-precision integers.
  EXPECT_EQ(DeriveIdentity("acme", bios), "4854e1c0-6be0-391e-67b0-43a82792d838");
  // The same BIOS id under another first argument must give another identity.
  EXPECT_EQ(DeriveIdentity("globex", bios), "637454dc-e2cd-2e77-999c-e3de31d8febb");
  // Letter case in the BIOS id does not reach the identity, although CompareSignature treats the
  // same difference as a change.
  EXPECT_EQ(DeriveIdentity("acme", "4C4C4544-0042-3010-8056-B4C04F4A4D32"),
            DeriveIdentity("acme", bios));
}

}  // namespace
}  // namespace device_uuid
