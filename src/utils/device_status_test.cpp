#include "utils/device_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using ::testing::HasSubstr;

class DeviceStatusTest : public DataFolderTest {
 protected:
  DeviceStatusTest() { CaptureLog(); }
};

TEST_F(DeviceStatusTest, InitUntilLoaded) {
  Put(data_ / "device_status", "newly_installed");
  // The file already exists, yet the getter does not look at it.
  EXPECT_EQ(GetDeviceStatus(), "init");
  ASSERT_TRUE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "newly_installed");
  EXPECT_THAT(LogText(), HasSubstr("level=info msg=ReloadDeviceStatus "));
  EXPECT_THAT(LogText(),
              HasSubstr("msg=\"ReloadDeviceStatus success, deviceStatus = newly_installed\""));
}

TEST_F(DeviceStatusTest, MissingFileKeepsTheWord) {
  ASSERT_TRUE(SetDeviceStatus("staged"));
  fs::remove(data_ / "device_status");
  EXPECT_FALSE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "staged");
}

TEST_F(DeviceStatusTest, PersistsExactBytesOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps access in lists, not in file modes (and Wine stores none)";
#endif
  ::umask(022);
  ASSERT_TRUE(SetDeviceStatus("approved"));
  EXPECT_EQ(Slurp(data_ / "device_status"), "approved");
  EXPECT_EQ(ModeOf(data_ / "device_status"), 0600u);
  EXPECT_THAT(LogText(), HasSubstr("msg=\"SetDeviceStatus approved\""));

  ResetDeviceStatusForTest();  // a restart
  EXPECT_EQ(GetDeviceStatus(), "init");
  ASSERT_TRUE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "approved");

  // A shorter word replaces the whole file.
  ASSERT_TRUE(SetDeviceStatus("init"));
  EXPECT_EQ(Slurp(data_ / "device_status"), "init");
}

TEST_F(DeviceStatusTest, TrailingLineEndIsAnotherWord) {
  // Nothing trims the content, so a line end added by hand makes a word that equals none of the
  // constants.
  Put(data_ / "device_status", "approved\n");
  ASSERT_TRUE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "approved\n");
  EXPECT_NE(GetDeviceStatus(), kStatusApproved);
  EXPECT_NE(GetDeviceStatus(), kStatusStaged);
}

TEST_F(DeviceStatusTest, FailedWriteKeepsTheWord) {
  ASSERT_TRUE(SetDeviceStatus("approved"));
  // With the folder gone, the write fails before the word in memory is touched.
  fs::remove_all(data_);
  auto st = SetDeviceStatus("removed");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Failed to open file '"));
  EXPECT_EQ(GetDeviceStatus(), "approved");
}

TEST(DeviceStatusWords, Terminal) {
  struct Case {
    const char* word;
    bool terminal;
  } cases[] = {
      {"removed", true},          {"device_signature_changed", true},
      {"device_uuid_duplicated", true}, {"console-removed", false},
      {"approved", false},        {"removed\n", false},
      {"init", false},
  };
  // Matching is exact: "console-removed" and "removed\n" contain a terminal word but are not
  // terminal.
  for (const auto& c : cases) EXPECT_EQ(IsTerminalStatus(c.word), c.terminal) << c.word;
}

}  // namespace
}  // namespace utils
