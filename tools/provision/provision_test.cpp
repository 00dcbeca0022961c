// Runs the real tool against a temporary PROGRAMDATA and a fixture host.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "test_support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// What one run left behind: its exit code, or -1 when it did not exit normally, and both output
// streams in full.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The tool runs against a fixture host; in-process reads (GetPrivateKey)
// look at the same folders. The data folder is left for the tool to make.
class ProvisionTest : public ::testing::Test {
 protected:
  // The members are set up before this body runs, so both environment variables already point into
  // the temporary folder.
  ProvisionTest() {
    ResetProcessState();
    HostTree(root_ / "host").MakeMachine();
  }
  // The body runs before the members are destroyed, so the state is reset while the folders and
  // variables are still in place.
  ~ProvisionTest() override { ResetProcessState(); }

  // Declared first because the members below build their paths from it; it is also destroyed after
  // them.
  TempDir root_{"provision-test"};
  ScopedEnv programData_{"PROGRAMDATA", (root_ / "pd").string()};
  ScopedEnv hostRoot_{"PLENX_HOST_ROOT", (root_ / "host").string()};
  const fs::path data_ = root_ / "pd/Quorith/PlenxIdentityAgent";

  // Forks and executes the tool with plain files as its three standard streams. With files instead
  // of pipes the parent can simply wait, however much the tool prints. An empty host stands for
  // the fixture's own host tree.
  ToolRun Provision(std::vector<std::string> args, const fs::path& host = {},
                    const std::string& input = "") {
    const fs::path in = root_ / "stdin";
    Put(in, input);
    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
    const std::string hostRoot = host.empty() ? (root_ / "host").string() : host.string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int i = ::open(in.c_str(), O_RDONLY);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("PLENX_HOST_ROOT", hostRoot.c_str(), 1);
      // execv takes pointers to non-const char but does not change the strings. The pointers below
      // refer to args, which stays alive until the exec.
      std::vector<char*> argv{const_cast<char*>(PLENX_PROVISION_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(PLENX_PROVISION_BIN, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code of 127 means the tool could not be executed; -1 means a signal ended it.
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }
};

// A first run with valid options: checks the files and their modes, then that the signature, the
// record and the sealed key all describe the same device.
TEST_F(ProvisionTest, CreatesTheDataFolderAndPrintsTheRegistration) {
  auto r = Provision({"--tenant", "tenant-42", "--domain", "cloud.example.test:8443", "--sync-period", "600"});
  ASSERT_EQ(r.code, 0) << r.err;

  struct Expect {
    const char* name;
    const char* content;  // nullptr: not checked
    mode_t mode;
  } files[] = {
      {"tenant", "tenant-42", 0644},        {"domain", "cloud.example.test:8443", 0644},
      {"2way_sync_period", "600", 0644},    {"config_version", "3", 0600},
      {"device_status", "newly_installed", 0600}, {"k2", nullptr, 0600},
      {"private.key", nullptr, 0600},       {"device_signature", nullptr, 0600},
  };
  // The configuration values given as options are readable by all; state, keys and signature are
  // for the owner only.
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(fs::is_regular_file(data_ / f.name));
    EXPECT_EQ(ModeOf(data_ / f.name), f.mode);
    if (f.content) {
      EXPECT_EQ(Slurp(data_ / f.name), f.content);
    }
  }
  // No --report-status-period was given, and an option left out writes no file.
  EXPECT_FALSE(fs::exists(data_ / "report_status_period"));
  EXPECT_EQ(ModeOf(data_ / "log"), 0755u);
  EXPECT_TRUE(fs::is_directory(data_ / "data"));

  const std::string k2 = Slurp(data_ / "k2");
  // The key is stored as 16 raw bytes; in the record it is Base64.
  EXPECT_EQ(k2.size(), 16u);

  auto sig = nlohmann::json::parse(Slurp(data_ / "device_signature"));
  EXPECT_EQ(sig["bios_uuid"], "4c4c4544-0042-3510-8052-b4c04f4b4e31");
  EXPECT_EQ(sig["disk_uuids"], nlohmann::json::array({"DISK-SERIAL-7"}));
  EXPECT_EQ(sig["mac_addrs"], nlohmann::json::array({"52:54:00:ab:cd:ef"}));

  // The record: exactly these keys in this order, naming this device and its keys.
  auto rec = nlohmann::ordered_json::parse(r.out);
  // ordered_json keeps the order of the text, where plain json would sort the keys and hide a
  // wrong order.
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant", "uuid", "public_key", "key2"}));
  EXPECT_EQ(rec["tenant"], "tenant-42");
  EXPECT_EQ(rec["uuid"], sig["bios_uuid"]);
  auto key2 = core::Base64Decode(rec["key2"].get<std::string>());
  ASSERT_TRUE(key2);
  EXPECT_EQ(core::AsText(*key2), k2);

  // The sealed key opens with k2 and is the private half of the printed public key.
  auto priv = crypto::GetPrivateKey();
  ASSERT_TRUE(priv) << priv.error().Message();
  auto der = core::Base64Decode(*priv);
  ASSERT_TRUE(der);
  // d2i_PrivateKey moves the pointer it is given past the parsed bytes, so it gets a copy and not
  // the buffer's own.
  const unsigned char* p = der->data();
  EVP_PKEY* privKey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(privKey, nullptr) << "not a PKCS#1 RSA key";
  EXPECT_EQ(EVP_PKEY_get_bits(privKey), 2048);
  const std::string pem = rec["public_key"].get<std::string>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(pub, nullptr);
  // Only 1 means equal: 0 is a different key, and negative values mean the two cannot be compared.
  EXPECT_EQ(EVP_PKEY_eq(privKey, pub), 1);
  EVP_PKEY_free(pub);
  BIO_free(bio);
  EVP_PKEY_free(privKey);
}

TEST_F(ProvisionTest, LeavesAnExistingFolderAloneUnlessForced) {
  ASSERT_EQ(Provision({"--tenant", "t", "--domain", "h"}).code, 0);
  const std::string k2 = Slurp(data_ / "k2");
  // Stands for a file put there by someone other than the tool; it has to outlive the forced run
  // below.
  Put(data_ / "verifierdb_version", "2");

  auto again = Provision({"--tenant", "other", "--domain", "h"});
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  // The refused run asked for another tenant, so the old value and the unchanged k2 show it
  // stopped before writing.
  EXPECT_EQ(Slurp(data_ / "tenant"), "t");
  EXPECT_EQ(Slurp(data_ / "k2"), k2);

  // Forced: fresh keys, the given status and periods, the record in a private file.
  ::chmod((data_ / "k2").c_str(), 0644);
  const fs::path reg = root_ / "registration.json";
  auto forced = Provision({"--tenant", "other", "--domain", "h:443", "--status", "approved",
                           "--report-status-period", "60", "--registration", reg.string(), "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  // With --registration the record goes to the file alone.
  EXPECT_TRUE(forced.out.empty()) << forced.out;
  EXPECT_EQ(Slurp(data_ / "tenant"), "other");
  EXPECT_EQ(Slurp(data_ / "device_status"), "approved");
  EXPECT_EQ(Slurp(data_ / "report_status_period"), "60");
  EXPECT_NE(Slurp(data_ / "k2"), k2);
  // The mode was loosened to 0644 above, so 0600 shows that a forced run renews the protection as
  // well as the content.
  EXPECT_EQ(ModeOf(data_ / "k2"), 0600u);
  EXPECT_EQ(Slurp(data_ / "verifierdb_version"), "2") << "files the tool does not own stay";
  EXPECT_EQ(ModeOf(reg), 0600u);
  auto rec = nlohmann::json::parse(Slurp(reg));
  EXPECT_EQ(rec["tenant"], "other");
  // Opens only if the sealed private key was renewed together with k2.
  EXPECT_TRUE(crypto::GetPrivateKey());
}

TEST_F(ProvisionTest, SeedsTheRandomKeyWithAMasterKeyFromAFileOrStandardInput) {
  core::Bytes master(32);
  // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so the 32 bytes all differ and none wraps.
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string b64 = core::Base64Encode(master);
  Put(root_ / "master.key", b64 + "\n");
  struct Case {
    const char* name;
    std::string from;
    std::string input;
    bool ok;
  };
  // The accepted inputs carry line ends or blanks that have to be trimmed. In the third case the
  // key text is taken as a file name, which does not exist.
  const Case cases[] = {
      {"file", (root_ / "master.key").string(), "", true},
      {"standard input", "-", "  " + b64 + "\r\n", true},
      {"the key itself is not a file", b64, "", false},
      {"empty standard input", "-", "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case needs a missing data folder, since an existing one is refused without --force.
    fs::remove_all(root_ / "pd", ec);
    auto r = Provision({"--tenant", "t", "--domain", "h", "--seed-random-key", c.from}, {}, c.input);
    ASSERT_EQ(r.code == 0, c.ok) << r.err;
    if (!c.ok) continue;
    // The accepted cases each open a new random.db in this one process, so the database state is
    // reset before and after.
    db::ResetForTest();
    ASSERT_TRUE(db::RandomDb().Init());
    auto sealed = db::RandomDb().RandomKeyByMaster();
    ASSERT_TRUE(sealed) << sealed.error().Message();
    // Decrypting with the raw bytes proves that the tool trimmed and decoded the text to the same
    // master key.
    EXPECT_TRUE(crypto::Decrypt(*sealed, master));
    db::ResetForTest();
  }
}

// The optional custom prefix file: its absence is the agent's info line, never
// the console's (an installation shows both streams); a file that cannot be
// read is an error there.
TEST_F(ProvisionTest, TheCustomPrefixFileIsQuietUnlessItCannotBeRead) {
  // The path is inside the fixture host, which the tool sees through PLENX_HOST_ROOT.
  const fs::path conf = root_ / "host/etc/quorith/PlenxIdentityAgentCustom.conf";
  const struct {
    const char* name;
    std::function<void()> make;
    const char* onStderr;  // nullptr: nothing
  } cases[] = {
      {"no file", [] {}, nullptr},
      {"no CustomUUIDPrefix line", [&] { Put(conf, "Other=1\n"); }, nullptr},
      {"a folder in its place", [&] { fs::create_directories(conf); }, "reg.GetStringValue failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ / "pd", ec);
    // Clears what the case before made at this path, be it a file or a folder.
    fs::remove_all(conf.parent_path(), ec);
    c.make();
    auto r = Provision({"--tenant", "t", "--domain", "h"});
    // Success is expected in the folder case too: an unreadable prefix file is reported but does
    // not stop provisioning.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["tenant"], "t") << r.out;
    EXPECT_EQ(r.out.find("does not exists"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("does not exists"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("level=info"), std::string::npos) << r.err;
    if (c.onStderr) {
      EXPECT_NE(r.err.find(c.onStderr), std::string::npos) << r.err;
    } else {
      // Stricter than the searches above: a single stray line on standard error fails the case.
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(ProvisionTest, RefusesBadInputAndUnidentifiableMachinesWithoutWriting) {
  // An empty host tree, with nothing in it to identify a device.
  const fs::path bare = root_ / "bare-host";
  fs::create_directories(bare);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Left empty, the fixture's complete machine is used, so those cases can fail only through
    // their arguments. 70000, for one, is above the highest port, 65535.
    fs::path host;
  } cases[] = {
      {"no tenant", {"--domain", "h"}, {}},
      {"domain with a path", {"--tenant", "t", "--domain", "h/x"}, {}},
      {"port out of range", {"--tenant", "t", "--domain", "h:70000"}, {}},
      {"unknown status", {"--tenant", "t", "--domain", "h", "--status", "bogus"}, {}},
      {"period too short", {"--tenant", "t", "--domain", "h", "--sync-period", "3"}, {}},
      {"no device identity", {"--tenant", "t", "--domain", "h"}, bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Provision(c.args, c.host);
    EXPECT_NE(r.code, 0);
    // The folder itself must be missing, not just empty: a refused run may not even create it.
    // That also lets the next case start without a cleanup.
    EXPECT_FALSE(fs::exists(data_)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
