#include "user/platform/folder_watch_linux.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace user::platform {
namespace {

namespace fs = std::filesystem;
using Seen = FolderWatch::Seen;

// Each step changes the folder, then looks twice: the first look must tell
// the change, the second that nothing happened since.
TEST(FolderWatch, TellsEveryChangeOfTheNamedFilesOnce) {
  testsupport::TempDir root{"plenx-watch"};
  const fs::path etc = root / "etc";
  fs::create_directories(etc);
  testsupport::Put(etc / "passwd", "a\n");
  FolderWatch watch({"passwd", "login.defs"});
  ASSERT_EQ(watch.Look(etc.string()), Seen::Changed);  // nothing known before the watch

  struct Step {
    const char* what;
    std::function<void()> change;
    Seen first, second;
  };
  const Step steps[] = {
      {"nothing", [] {}, Seen::Unchanged, Seen::Unchanged},
      {"another file", [&] { testsupport::Put(etc / "group", "g\n"); }, Seen::Unchanged, Seen::Unchanged},
      {"a lock file", [&] { testsupport::Put(etc / "passwd.lock", ""); }, Seen::Unchanged, Seen::Unchanged},
      {"written in place", [&] { testsupport::Put(etc / "passwd", "b\n"); }, Seen::Changed, Seen::Unchanged},
      {"created", [&] { testsupport::Put(etc / "login.defs", "UID_MIN 1\n"); }, Seen::Changed, Seen::Unchanged},
      {"renamed into place",
       [&] {
         testsupport::Put(etc / "passwd+", "c\n");
         fs::rename(etc / "passwd+", etc / "passwd");
       },
       Seen::Changed, Seen::Unchanged},
      {"mode changed", [&] { fs::permissions(etc / "passwd", fs::perms(0644)); }, Seen::Changed, Seen::Unchanged},
      {"removed", [&] { fs::remove(etc / "login.defs"); }, Seen::Changed, Seen::Unchanged},
      // The folder at the path is a new one: the old watch is dropped and
      // the next look starts one on the new folder.
      {"folder made again",
       [&] {
         fs::remove_all(etc);
         fs::create_directories(etc);
         testsupport::Put(etc / "passwd", "d\n");
       },
       Seen::Changed, Seen::Changed},
      {"after the new watch", [] {}, Seen::Unchanged, Seen::Unchanged},
      {"folder moved away", [&] { fs::rename(etc, root / "old"); }, Seen::Changed, Seen::Unwatched},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(watch.Look(etc.string()), step.first) << step.what;
    EXPECT_EQ(watch.Look(etc.string()), step.second) << step.what;
  }
}

TEST(FolderWatch, AnotherFolderStartsAfresh) {
  testsupport::TempDir root{"plenx-watch"};
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  FolderWatch watch({"passwd"});
  ASSERT_EQ(watch.Look((root / "a").string()), Seen::Changed);
  ASSERT_EQ(watch.Look((root / "a").string()), Seen::Unchanged);
  EXPECT_EQ(watch.Look((root / "b").string()), Seen::Changed);
  testsupport::Put(root / "a" / "passwd", "x\n");  // no longer watched
  EXPECT_EQ(watch.Look((root / "b").string()), Seen::Unchanged);
  EXPECT_EQ(watch.Look((root / "missing").string()), Seen::Unwatched);
}

}  // namespace
}  // namespace user::platform
