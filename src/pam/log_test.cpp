#include "pam/log.h"

#include <gtest/gtest.h>

namespace pam {
namespace {

TEST(Printable, ControlBytesCannotForgeALogLine) {
  EXPECT_EQ(Printable("alice"), "alice");
  EXPECT_EQ(Printable("al\nice authenticated"), "al\\x0aice authenticated");
  EXPECT_EQ(Printable("a\rb\x1b[2Jc\x7f"), "a\\x0db\\x1b[2Jc\\x7f");
  EXPECT_EQ(Printable("back\\x0a"), "back\\x5cx0a");  // an escape typed literally stays distinguishable
  EXPECT_EQ(Printable("Zoë"), "Zoë");                 // UTF-8 names are left alone
  EXPECT_EQ(Printable(std::string_view("a\0b", 3)), "a\\x00b");
}

}  // namespace
}  // namespace pam
