#include "utils/utils.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/processes.h"
#include "test_support/test_support.h"
#include "utils/device_status.h"
#include "utils/utils_internal.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using ::testing::HasSubstr;

// Both calls stand in the constructor so that they are in force before a test body runs. Tests
// that need files from /etc write them under root_ / "host".
class UtilsTest : public testsupport::DataFolderTest {
 protected:
  UtilsTest() {
    CaptureLog();
    UseHostRoot();
  }
};

// Only strings are compared, so none of these folders has to exist. An empty PROGRAMDATA must give
// the same default as an unset one. Cleaning covers the joined path: "data/../k2" loses "data" and
// ends as "k2" under the agent's folder.
TEST(DataFolder, JoinsAndCleans) {
  struct Case {
    const char* programData;  // nullptr: unset
    std::string_view sub;
    std::string want;
  } cases[] = {
      {"/srv/pd", "", "/srv/pd/Quorith/PlenxIdentityAgent"},
      {"/srv/pd/", "data/verifier.db", "/srv/pd/Quorith/PlenxIdentityAgent/data/verifier.db"},
      {"/srv//pd", "log//./service.log", "/srv/pd/Quorith/PlenxIdentityAgent/log/service.log"},
      {"/srv/pd", "data/../k2", "/srv/pd/Quorith/PlenxIdentityAgent/k2"},
      {"", "tenant", "/var/lib/Quorith/PlenxIdentityAgent/tenant"},
      {nullptr, "", "/var/lib/Quorith/PlenxIdentityAgent"},
  };
  for (const auto& c : cases) {
    // An empty value and an unset variable are separate cases, hence the optional. The object
    // lives for one round, so each case starts from its own environment.
    ScopedEnv env("PROGRAMDATA", c.programData ? std::optional<std::string>(c.programData) : std::nullopt);
    auto got = GetDataFolder(c.sub);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << (c.programData ? c.programData : "<unset>") << " + " << c.sub;
  }
}

// Cleaning works on the text alone. In "/a/b/../../.." the first two ".." use up b and a, and the
// third is dropped because nothing lies above the root. A relative path has no such floor, so
// "a/../../b" keeps the ".." that is left over.
TEST(DataFolder, CleanPath) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/a/b/../../..", "/"}, {"a/../../b", "../b"}, {"", "."}, {"/a/./b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::CleanPath(c.in), c.want) << c.in;
}

TEST_F(UtilsTest, ConfigIsCachedOnceRead) {
  EXPECT_FALSE(GetConfig("tenant"));
  EXPECT_FALSE(GetConfig("tenant"));  // a failure is not cached
  Put(data_ / "tenant", "acme\n");
  auto v = GetConfig("tenant");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "acme\n");  // exactly as stored
  // With the file gone a fresh read would fail as the first two did, so the value below can come
  // only from memory.
  fs::remove(data_ / "tenant");
  v = GetConfig("tenant");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "acme\n");
}

TEST_F(UtilsTest, SetConfigWritesAndReplacesTheCachedValue) {
  Put(data_ / "agent_version", "1.0.0-00100");
  // This read puts the old value into the cache first, so the final check shows that SetConfig
  // replaces an entry and does not merely fill an empty slot.
  ASSERT_TRUE(GetConfig("agent_version"));
  ::umask(022);
  ASSERT_TRUE(SetConfig("agent_version", "1.0.0-00164"));
  EXPECT_EQ(Slurp(data_ / "agent_version"), "1.0.0-00164");
  ASSERT_TRUE(SetConfig("fresh_key", "v"));  // created owner-only
  // With umask 022 a file requested as 0666 would end as 0644, so 0600 shows that the narrow mode
  // was asked for and not left over from the umask.
  EXPECT_EQ(ModeOf(data_ / "fresh_key"), 0600u);
  // Served from the cache, not the file.
  Put(data_ / "agent_version", "changed behind our back");
  EXPECT_EQ(GetConfig("agent_version").value_or(""), "1.0.0-00164");
}

TEST_F(UtilsTest, FailedSetConfigKeepsTheCache) {
  Put(data_ / "domain", "old.example");
  ASSERT_TRUE(GetConfig("domain"));
  // Without its folder the file cannot be opened for writing. The cached value must outlive that
  // failure, otherwise callers would see a domain that was never stored.
  fs::remove_all(data_);
  auto st = SetConfig("domain", "new.example");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Failed to open file '"));
  EXPECT_EQ(GetConfig("domain").value_or(""), "old.example");
}

TEST_F(UtilsTest, WriteFileFlagsAndModes) {
  const std::string p = (data_ / "f").string();
  // With a zero umask the modes below reach the disk unmasked, so 0644 is exactly what WriteFile
  // asked for. The umask belongs to the whole process and is put back once the mode checks are
  // done.
  mode_t old = ::umask(0);
  ASSERT_TRUE(WriteFile(p, "hello world", kWriteFlags, 0644));
  EXPECT_EQ(ModeOf(p), 0644u);
  ASSERT_TRUE(WriteFile(p, "bye", kWriteFlags, 0600));  // truncates; mode kept on an existing file
  EXPECT_EQ(Slurp(p), "bye");
  // No truncate flag here, so the old "bye" has to survive in front of the new bytes.
  ASSERT_TRUE(WriteFile(p, "+more", kOpenWriteOnly | kOpenAppend, 0600));
  EXPECT_EQ(Slurp(p), "bye+more");
  ::umask(old);

  // Without create a missing file is an open failure.
  const std::string missing = (data_ / "missing").string();
  auto st = WriteFile(missing, "x", kOpenWriteOnly, 0600);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsFileExist(missing));

  const std::string noDir = (data_ / "nodir" / "f").string();
  // A missing parent folder is not created on the way; the write fails instead.
  st = WriteFile(noDir, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Failed to open file '" + noDir + "' (open " + noDir + ": No such file or directory)");
  // The underlying open error must stay reachable as an object, not only as text inside the
  // message.
  ASSERT_NE(st.error().Cause(), nullptr);
}

// A rewrite must be all or nothing: whenever the writer is killed, a reader finds one complete
// version with its mode intact.
TEST_F(UtilsTest, RewriteKilledAtAnyPointLeavesTheOldOrTheNewFile) {
  // Large enough that a kill often lands inside the write.
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  // Each name doubles as the file name under data_, so it has to match the file that the writer
  // really touches.
  const Case cases[] = {
      {"domain", [](const std::string& v) { (void)SetConfig("domain", v); }},
      {"device_status", [](const std::string& v) { (void)SetDeviceStatus(v); }},
      {"private.key", [&](const std::string& v) { (void)WriteFile((data_ / "private.key").string(), v); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = data_ / c.name;
    // This is the old version for kills that land before the first rewrite is done. The mode is
    // set explicitly so that the check after a kill has a known value to compare with.
    Put(file, "first");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // Odd rounds write a and even rounds write b, so successive versions differ. Each is 262144
    // equal letters, which means that a shortened file or a mix of both equals none of the three
    // accepted contents.
    KillWriterAtRandomPoints(
        17, std::chrono::milliseconds(20),
        [&](int round) { c.write(round % 2 ? a : b); },
        [&] {
          const std::string now = Slurp(file);
          EXPECT_TRUE(now == "first" || now == a || now == b)
              << "broken content of " << now.size() << " bytes";
          EXPECT_EQ(ModeOf(file), 0600u);
        });
  }
  // A rewrite that completes leaves nothing beside the file.
  for (const auto& e : fs::directory_iterator(data_))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) fs::remove(e.path());
  // Killed writers may leave temporaries, and those have just been removed. Any extra name found
  // below would therefore come from this one completed rewrite.
  ASSERT_TRUE(SetConfig("domain", "done"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"device_status", "domain", "private.key"}));
}

// The mode, owner, group and access list are all moved away from what a newly created file would
// get, so losing one in the rewrite shows. Giving the file to other ids needs root, and setfacl
// must be installed.
TEST_F(UtilsTest, RewriteKeepsModeOwnerAndAccessListOfTheOldFile) {
  const std::string p = (data_ / "k").string();
  ASSERT_TRUE(WriteFile(p, "one", kWriteFlags, 0600));
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_EQ(::chown(p.c_str(), 4242, 4343), 0);
  // The named user gets r and the group already has r, so the access list's mask is r as well and
  // the mode still reads 0640 afterwards.
  ASSERT_EQ(::system(("setfacl -m u:4444:r " + p).c_str()), 0);
  ASSERT_TRUE(WriteFile(p, "two", kWriteFlags, 0600));
  EXPECT_EQ(Slurp(p), "two");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char acl[256];
  // Linux keeps this attribute only for lists that go beyond the plain mode bits, so a positive
  // size shows that the extra entry came along.
  EXPECT_GT(::getxattr(p.c_str(), "system.posix_acl_access", acl, sizeof acl), 0);
}

TEST_F(UtilsTest, ReadFileAndExistence) {
  // The length is given because the text holds a zero byte, where construction from a plain
  // literal would stop after "a".
  const std::string bytes("a\0b\r\n\xff", 6);
  Put(data_ / "bin", bytes, 0644);  // so the narrowing below shows
  EXPECT_EQ(ReadFileToBytes((data_ / "bin").string()).value_or(""), bytes);
  auto missing = ReadFileToBytes((data_ / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("No such file or directory"));

  EXPECT_TRUE(IsFileExist((data_ / "bin").string()));
  EXPECT_TRUE(IsDirExist(data_.string()));
  EXPECT_TRUE(IsDirExist((data_ / "bin").string()));  // does not check the kind
  EXPECT_FALSE(IsFileExist((data_ / "none").string()));

  ASSERT_TRUE(SetFilePermForCredProvider((data_ / "bin").string(), 0600));
  EXPECT_EQ(ModeOf(data_ / "bin"), 0600u);
  EXPECT_FALSE(SetFilePermForCredProvider((data_ / "none").string(), 0600));
}

// JsonFields ties each JSON key to a member; the decoder finds the fields of this record through
// it.
struct JsonRec {
  std::string name;
  int count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::json::F("name", &JsonRec::name),
                           core::json::F("count", &JsonRec::count));
  }
};

// A machine id of 32 hex digits becomes lower-case text grouped 8-4-4-4-12, with or without a
// final newline. The failing inputs are one of 16 digits, one with a "g" at the end, and no file.
TEST_F(UtilsTest, MachineGuid) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> want;  // nullopt: error
  } cases[] = {
      {"0123456789ABCDEF0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
      {"0123456789abcdef0123456789abcdef", "01234567-89ab-cdef-0123-456789abcdef"},
      {"0123456789abcdef\n", std::nullopt},
      {"0123456789abcdef0123456789abcdeg\n", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Removed first so that the case without a file does not find the one from the round before.
    fs::remove(root_ / "host/etc/machine-id");
    if (c.file) Put(root_ / "host/etc/machine-id", *c.file);
    auto got = GetMachineGuid();
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.file.value_or("<none>");
    // EXPECT_EQ lets the test go on after a mismatch, so both sides are checked before they are
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST_F(UtilsTest, CustomBiosUUIDPrefix) {
  ScopedEnv site("PLENX_TEST_SITE", "berlin");
  const fs::path conf = root_ / "host/etc/quorith/PlenxIdentityAgentCustom.conf";
  const fs::path machineId = root_ / "host/etc/machine-id";
  // The table covers each way to an empty prefix and the expansion of %name%. The machine GUID
  // name matches in any case, other names come from the environment, and an unknown name stays as
  // written, percent signs included. In "100%%PLENX_TEST_SITE%" the first percent sign is kept and
  // the second opens the name, which gives "100%berlin".
  struct Case {
    std::optional<std::string> conf;
    bool machineId;
    std::string want;
    std::string log;  // a line that must be logged
  } cases[] = {
      {std::nullopt, true, "", "level=info msg=\"Registry PlenxIdentityAgentCustom does not exists\""},
      {"Other=1\n", true, "", "level=info msg=\"Key CustomUUIDPrefix does not exists\""},
      {"# x\nCustomUUIDPrefix=ACME-\n", true, "ACME-", ""},
      {"CustomUUIDPrefix=%quorithMachineGuid%\r\n", true, "01234567-89ab-cdef-0123-456789abcdef", ""},
      {"CustomUUIDPrefix=%QUORITHMACHINEGUID%", false, "",
       "level=error msg=\"getMachineGuid failed, open "},
      {"CustomUUIDPrefix=pre-%PLENX_TEST_SITE%-%PLENX_NOT_SET%-%\n", true,
       "pre-berlin-%PLENX_NOT_SET%-%", ""},
      {"CustomUUIDPrefix=100%%PLENX_TEST_SITE%\n", true, "100%berlin", ""},
      {"CustomUUIDPrefix=\n", true, "", ""},
  };
  for (const auto& c : cases) {
    fs::remove(conf);
    fs::remove(machineId);
    if (c.conf) Put(conf, *c.conf);
    if (c.machineId) Put(machineId, "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(GetCustomBiosUUIDPrefix(), c.want) << c.conf.value_or("<none>");
    if (!c.log.empty()) {
      EXPECT_THAT(LogText(), HasSubstr(c.log)) << c.conf.value_or("<none>");
    }
  }
}

TEST_F(UtilsTest, UnreadableCustomConfIsAnOpenError) {
  const fs::path conf = root_ / "host/etc/quorith/PlenxIdentityAgentCustom.conf";
  // Linux lets a folder be opened for reading and refuses only the read itself, so the logged
  // error names read and not open.
  fs::create_directories(conf);  // a folder where the file should be
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
  EXPECT_THAT(LogText(), HasSubstr("level=error msg=\"reg.GetStringValue failed, read "));
}

TEST_F(UtilsTest, ReadFileToStruct) {
  // Keys match regardless of case, and a key without a field is skipped.
  Put(data_ / "rec.json", R"({"NAME":"x","count":3,"extra":true})");
  JsonRec r;
  ASSERT_TRUE(ReadFileToStruct((data_ / "rec.json").string(), r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.count, 3);
  // Text in a number field must fail the whole decode, not leave a default behind.
  Put(data_ / "bad.json", R"({"count":"three"})");
  EXPECT_FALSE(ReadFileToStruct((data_ / "bad.json").string(), r));
  EXPECT_FALSE(ReadFileToStruct((data_ / "none.json").string(), r));
}

}  // namespace
}  // namespace utils
