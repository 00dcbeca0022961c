// "add_activity" while the activity cache refuses writes: the answer tells
// whether the event is kept, events held in memory reach the cache once it
// takes writes again, and what the hold cannot take is refused with a cause.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "activity/activity.h"
#include "db/db.h"
#include "ipc/handler/handler.h"
#include "test_support/test_support.h"

namespace ipc::handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json Event(const std::string& name) {
  return Json{{"level", 0}, {"log_time", 0}, {"actor", "signin"}, {"event", "user_login_succeeded"},
              {"display_args", {name, "host"}}};
}

// A child process that holds the store's write lock until Release.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);  // else the release would never read as the end
      char c = 0;
      try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("BEGIN IMMEDIATE");
        (void)!::write(ready[1], "l", 1);
        (void)!::read(release[0], &c, 1);
        db.exec("ROLLBACK");
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    locked_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  bool Locked() const { return locked_; }
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// The data folder's store on a small tmpfs of its own, so that the disk can
// fill up and the file system can turn read-only.
class AddActivityFaultTest : public testsupport::DataFolderTest {
 public:  // the fault table's steps use these
  void SetUp() override {
    CaptureLog();
    fs::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): needs root";
    mounted_ = true;
  }
  void TearDown() override {
    testsupport::ResetProcessState();
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }

  void Restart() {
    testsupport::ResetProcessState();
    CaptureLog();
  }
  bool Remount(unsigned long flags) {
    return ::mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT | flags, "size=2m,mode=0700") == 0;
  }
  // Fills the file system to the last byte.
  void Fill() {
    std::ofstream f(mnt_ / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (f.write(chunk.data(), chunk.size())) f.flush();
  }
  // Leaves activity.db with its side files, as a killed agent does: the
  // sqlite3 shell writes and is killed before it closes.
  void LeaveSideFiles() {
    const std::string cmd = "sqlite3 '" + Path() +
                            "' \"PRAGMA journal_mode=WAL; DELETE FROM activity_cache;\" '.shell kill -9 $PPID'";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(fs::exists(Path() + "-wal")) << "needs the sqlite3 shell (scripts/bootstrap.sh)";
  }

  std::string Path() const { return (mnt_ / "activity.db").string(); }
  std::vector<std::string> Stored() {
    SQLite::Database db(Path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT json_extract(display_args, '$[0]') FROM activity_cache ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
  std::string IntegrityCheck() {
    SQLite::Database db(Path(), SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA integrity_check").getString();
  }

  const fs::path mnt_ = root_ / "fs";
  bool mounted_ = false;
};

TEST_F(AddActivityFaultTest, HeldWhileTheCacheRefusesWrittenOnceItTakesThemAgain) {
  struct Fault {
    const char* name;
    const char* cause;
    // Opens the store and breaks it; the returned function mends it.
    std::function<std::function<void()>(AddActivityFaultTest&)> breakIt;
  };
  const Fault faults[] = {
      {"full disk", "disk full",
       [](AddActivityFaultTest& t) -> std::function<void()> {
         EXPECT_TRUE(db::ActivityDb().InitWithPath(t.Path()));
         t.Fill();
         return [&t] { fs::remove(t.mnt_ / "filler"); };
       }},
      {"store locked by another process past the busy limit", "store locked by another process",
       [](AddActivityFaultTest& t) -> std::function<void()> {
         EXPECT_TRUE(db::ActivityDb().InitWithPath(t.Path()));
         auto holder = std::make_shared<LockHolder>(t.Path());
         EXPECT_TRUE(holder->Locked());
         return [holder] { holder->Release(); };
       }},
      {"read-only data folder", "store read-only",
       [](AddActivityFaultTest& t) -> std::function<void()> {
         // The agent started again on a folder that had turned read-only.
         EXPECT_TRUE(db::ActivityDb().InitWithPath(t.Path()));
         t.Restart();
         t.LeaveSideFiles();
         EXPECT_TRUE(t.Remount(MS_RDONLY)) << std::strerror(errno);
         auto st = db::ActivityDb().InitWithPath(t.Path());
         EXPECT_TRUE(st) << st.error().Message();
         return [&t] { EXPECT_TRUE(t.Remount(0)) << std::strerror(errno); };
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Restart();
    fs::remove_all(mnt_ / "filler");
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(Path() + side);
    const auto mend = f.breakIt(*this);
    AddActivityHandler h;

    // Up to the bound every event is kept, and the answer says so.
    for (size_t i = 0; i < activity::kHeldLimit; ++i) {
      Response r = h.Handle(Event("e" + std::to_string(i)).dump());
      ASSERT_TRUE(r.Success) << i << ": " << r.Data.dump();
      if (i == 0) {
        EXPECT_EQ(activity::HeldCount(), 1u);
      }
    }
    EXPECT_EQ(activity::HeldCount(), activity::kHeldLimit);
    // Beyond it the event is not kept, and the client hears why.
    const auto t0 = std::chrono::steady_clock::now();
    Response refused = h.Handle(Event("refused").dump());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "a full hold waits for nothing";
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.Data, (Json{{"code", 1}, {"reason", std::string("activity not stored: ") + f.cause + " (memory hold full)"}}));
    EXPECT_TRUE(Stored().empty());

    mend();
    (void)testsupport::Eventually([&] { return activity::HeldCount() == 0; }, 20s, 50ms);
    ASSERT_EQ(activity::HeldCount(), 0u) << LogText();
    // Written once each, in the order they came; the refused one is not there.
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), activity::kHeldLimit);
    EXPECT_EQ(stored.front(), "e0");
    EXPECT_EQ(stored.back(), "e" + std::to_string(activity::kHeldLimit - 1));
    EXPECT_EQ(IntegrityCheck(), "ok");
    EXPECT_NE(LogText().find("held events written"), std::string::npos);

    // The store works normally again: the next event goes straight in.
    Response next = h.Handle(Event("after").dump());
    EXPECT_TRUE(next.Success);
    EXPECT_EQ(activity::HeldCount(), 0u);
    EXPECT_EQ(Stored().back(), "after");
  }
}

}  // namespace
}  // namespace ipc::handler
