/*
 * Checks the text conversions in both directions and the form of the error messages against the
 * running system's own calls.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "core/win32.h"

namespace core {
namespace {

TEST(Win32Test, TextRoundTripsThroughUtf16) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  // The last case gives its length, because a plain literal would end at the embedded NUL and not
  // show whether the conversion carries it through.
  const Case cases[] = {
      {"", L""},
      {"C:/ProgramData/x", L"C:/ProgramData/x"},
      {"J\xC3\xBCrgen \xE2\x82\xAC", L"J\u00FCrgen \u20AC"},
      {"\xF0\x9F\x94\x91", L"\U0001F511"},  // outside the basic plane: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Win32Test, ErrorsNameTheOperationObjectAndCode) {
  const Error e = WinError("CreateFile", "C:/nowhere/x", ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(e.Message().starts_with("CreateFile C:/nowhere/x: ")) << e.Message();
  // ERROR_PATH_NOT_FOUND is 3, and the code closes the message in parentheses.
  EXPECT_TRUE(e.Message().ends_with(" (3)")) << e.Message();
  // The system's own text, not a placeholder, without its trailing line break.
  EXPECT_GT(e.Message().size(), std::string("CreateFile C:/nowhere/x:  (3)").size() + 3) << e.Message();
  EXPECT_EQ(e.Message().find('\n'), std::string::npos);

  ::SetLastError(ERROR_ACCESS_DENIED);
  // Only the thread's last error, set just above, can supply the 5 here.
  EXPECT_TRUE(LastWinError("open", "f").Message().ends_with(" (5)"));
}

}  // namespace
}  // namespace core
