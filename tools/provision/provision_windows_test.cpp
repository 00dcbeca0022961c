// The Windows side of the tool: its files and their access lists in
// process, then the real binary against a temporary PROGRAMDATA. The device
// signature comes from the system's own sources; Wine's system volume lies
// on no disk, so there the tool must refuse, and its full runs (the files
// it writes, the record, a second run, the seeded key) are skipped: they
// need a machine with a disk. Wine keeps the access lists set, so they are
// read back; that the system enforces them against another user is not
// shown (Wine runs everything as one user).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/os.h"
#include "core/win32.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "device_uuid/device_uuid.h"
#include "files.h"
#include "test_support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The protected lists the tool gives secrets and the data folder.
constexpr const char* kSecretList = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr const char* kFolderList = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The file's discretionary list in SDDL, "" when it cannot be read; the
// auto-inherited flag the system adds is left out.
std::string ListOf(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "";
  LPWSTR text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = core::Narrow(text);
    ::LocalFree(text);
    if (const size_t ai = out.find("AI"); ai != std::string::npos && ai < out.find('(')) out.erase(ai, 2);
  }
  ::LocalFree(sd);
  return out;
}

struct ToolRun {
  DWORD code = 1;
  std::string out;
  std::string err;
};

HANDLE inheritable(const fs::path& p, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(p.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

namespace files = provision::files;

// Wine keeps no access lists: it maps a list set onto the Unix mode and
// reports one made from the mode. The lists are compared on Windows only.
void ExpectList(const fs::path& p, const char* want) {
  if (core::UnderWine()) return;
  EXPECT_EQ(ListOf(p), want) << p;
}

// A list that lets everyone do everything, as a file left by someone else might have.
void OpenToEveryone(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = p.wstring();
  EXPECT_EQ(::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(sd);
}

TEST(ProvisionFilesWindows, SecretsAndTheFolderGetTheProtectedList) {
  TempDir root{"provision-files"};
  const fs::path folder = root / "pd/agent";
  ASSERT_TRUE(files::MakeDir(folder.string(), 0755));
  ASSERT_TRUE(files::MakeDir((folder / "log").string(), 0755));
  ExpectList(folder, kFolderList);
  // Made in the folder, the rest take its list.
  ASSERT_TRUE(files::WriteFresh((folder / "tenant").string(), "t", 0644));
  ExpectList(folder / "tenant", "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  ExpectList(folder / "log", "D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)");
  EXPECT_EQ(Slurp(folder / "tenant"), "t");

  // An earlier secret open to everyone is replaced, list and content.
  const fs::path k2 = folder / "k2";
  Put(k2, "an older and longer secret");
  OpenToEveryone(k2);
  ASSERT_TRUE(files::WriteFresh(k2.string(), "new", 0600));
  EXPECT_EQ(Slurp(k2), "new");
  ExpectList(k2, kSecretList);

  // A secret another module wrote.
  Put(root / "private.key", "sealed");
  OpenToEveryone(root / "private.key");
  ASSERT_TRUE(files::ProtectSecret((root / "private.key").string()));
  ExpectList(root / "private.key", kSecretList);
  EXPECT_FALSE(files::ProtectSecret((folder / "absent").string()));
}

TEST(ProvisionFilesWindows, TheRecordFileIsProtectedBeforeItIsWritten) {
  TempDir root{"provision-files"};
  const fs::path reg = root / "registration.json";
  Put(reg, std::string(2000, 'x'));  // an earlier, longer record open to everyone
  OpenToEveryone(reg);
  auto fd = files::OpenRecordFile(reg.string());
  ASSERT_TRUE(fd) << fd.error().Message();
  ExpectList(reg, kSecretList);
  EXPECT_EQ(Slurp(reg), "");
  ASSERT_TRUE(core::WriteAll(*fd, "{\"tenant\":\"t\"}\n", "record"));
  files::Close(*fd);
  EXPECT_EQ(Slurp(reg), "{\"tenant\":\"t\"}\n") << "byte for byte, no CR";

  auto missing = files::OpenRecordFile((root / "no-such-folder/registration.json").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("CreateFile"), std::string::npos) << missing.error().Message();
}

class ProvisionWindowsTest : public ::testing::Test {
 protected:
  ProvisionWindowsTest() { ResetProcessState(); }
  ~ProvisionWindowsTest() override { ResetProcessState(); }

  // Why a full run cannot happen here, "" when it can.
  static std::string NoDisk() {
    auto disk = device_uuid::GetSystemVolumeDiskUuid();
    return disk ? "" : disk.error().Message();
  }

  TempDir root_{"provision-test"};
  ScopedEnv programData_{"PROGRAMDATA", (root_ / "pd").string()};
  const fs::path data_ = root_ / "pd/Quorith/PlenxIdentityAgent";

  // Starts the tool with its standard streams on files and waits for it.
  ToolRun Provision(const std::vector<std::string>& args, const std::string& input = "") {
    Put(root_ / "stdin", input);
    HANDLE in = inheritable(root_ / "stdin", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable(root_ / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable(root_ / "stderr", GENERIC_WRITE, CREATE_ALWAYS);
    std::wstring cmd = L"\"" + core::Widen(PLENX_PROVISION_BIN) + L"\"";
    for (const auto& a : args) cmd += L" \"" + core::Widen(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    ToolRun run;
    const BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (!started) {
      ADD_FAILURE() << core::LastWinError("CreateProcess", PLENX_PROVISION_BIN).Message();
      return run;
    }
    ::WaitForSingleObject(pi.hProcess, 60000);
    ::GetExitCodeProcess(pi.hProcess, &run.code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    run.out = Slurp(root_ / "stdout");
    run.err = Slurp(root_ / "stderr");
    return run;
  }
};

TEST_F(ProvisionWindowsTest, CreatesTheDataFolderAndPrintsTheRegistration) {
  if (auto why = NoDisk(); !why.empty()) GTEST_SKIP() << "needs a system volume on a disk: " << why;
  auto r = Provision({"--tenant", "tenant-42", "--domain", "cloud.example.test:8443", "--sync-period", "600"});
  ASSERT_EQ(r.code, 0u) << r.err;

  struct Expect {
    const char* name;
    const char* content;  // nullptr: not checked
    bool secret;          // its own protected list, else the folder's inherited one
  } files[] = {
      {"tenant", "tenant-42", false},      {"domain", "cloud.example.test:8443", false},
      {"2way_sync_period", "600", false},  {"config_version", "3", true},
      {"device_status", "newly_installed", true}, {"k2", nullptr, true},
      {"private.key", nullptr, true},      {"device_signature", nullptr, true},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(fs::is_regular_file(data_ / f.name));
    if (f.content) {
      EXPECT_EQ(Slurp(data_ / f.name), f.content);
    }
    ExpectList(data_ / f.name, f.secret ? kSecretList : "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  }
  EXPECT_FALSE(fs::exists(data_ / "report_status_period"));
  for (const char* folder : {"", "log", "data"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(fs::is_directory(data_ / folder));
  }
  ExpectList(data_, kFolderList);

  const std::string k2 = Slurp(data_ / "k2");
  EXPECT_EQ(k2.size(), 16u);

  // The record on standard output, byte for byte: one line, no CR added.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  auto sig = nlohmann::json::parse(Slurp(data_ / "device_signature"));
  auto rec = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant", "uuid", "public_key", "key2"}));
  EXPECT_EQ(rec["tenant"], "tenant-42");
  EXPECT_FALSE(rec["uuid"].get<std::string>().empty());
  EXPECT_EQ(rec["uuid"], sig["bios_uuid"]);
  auto key2 = core::Base64Decode(rec["key2"].get<std::string>());
  ASSERT_TRUE(key2);
  EXPECT_EQ(core::AsText(*key2), k2);

  // The sealed key opens with this machine's key 2 and is the private half
  // of the printed public key.
  auto priv = crypto::GetPrivateKey();
  ASSERT_TRUE(priv) << priv.error().Message();
  auto der = core::Base64Decode(*priv);
  ASSERT_TRUE(der);
  const unsigned char* p = der->data();
  EVP_PKEY* privKey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(privKey, nullptr) << "not a PKCS#1 RSA key";
  const std::string pem = rec["public_key"].get<std::string>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(privKey, pub), 1);
  EVP_PKEY_free(pub);
  BIO_free(bio);
  EVP_PKEY_free(privKey);
}

TEST_F(ProvisionWindowsTest, LeavesAnExistingFolderAloneUnlessForced) {
  if (auto why = NoDisk(); !why.empty()) GTEST_SKIP() << "needs a system volume on a disk: " << why;
  ASSERT_EQ(Provision({"--tenant", "t", "--domain", "h"}).code, 0u);
  const std::string k2 = Slurp(data_ / "k2");
  Put(data_ / "verifierdb_version", "2");

  auto again = Provision({"--tenant", "other", "--domain", "h"});
  EXPECT_NE(again.code, 0u);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(Slurp(data_ / "tenant"), "t");
  EXPECT_EQ(Slurp(data_ / "k2"), k2);

  // Forced: fresh keys, the given status and periods, the record in a
  // protected file that replaces an open one.
  const fs::path reg = root_ / "registration.json";
  Put(reg, "an earlier record that is longer than the new one would be, by far: " + std::string(2000, 'x'));
  auto forced = Provision({"--tenant", "other", "--domain", "h:443", "--status", "approved",
                           "--report-status-period", "60", "--registration", reg.string(), "--force"});
  ASSERT_EQ(forced.code, 0u) << forced.err;
  EXPECT_TRUE(forced.out.empty()) << forced.out;
  EXPECT_EQ(Slurp(data_ / "tenant"), "other");
  EXPECT_EQ(Slurp(data_ / "device_status"), "approved");
  EXPECT_EQ(Slurp(data_ / "report_status_period"), "60");
  EXPECT_NE(Slurp(data_ / "k2"), k2);
  ExpectList(data_ / "k2", kSecretList);
  EXPECT_EQ(Slurp(data_ / "verifierdb_version"), "2") << "files the tool does not own stay";
  ExpectList(reg, kSecretList);
  auto rec = nlohmann::json::parse(Slurp(reg));
  EXPECT_EQ(rec["tenant"], "other");
  EXPECT_TRUE(crypto::GetPrivateKey());
}

TEST_F(ProvisionWindowsTest, SeedsTheRandomKeyWithAMasterKeyFromAFileOrStandardInput) {
  if (auto why = NoDisk(); !why.empty()) GTEST_SKIP() << "needs a system volume on a disk: " << why;
  core::Bytes master(32);
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string b64 = core::Base64Encode(master);
  Put(root_ / "master.key", b64 + "\r\n");
  struct Case {
    const char* name;
    std::string from;
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"file", (root_ / "master.key").string(), "", true},
      {"standard input", "-", "  " + b64 + "\r\n", true},
      {"empty standard input", "-", "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ / "pd", ec);
    auto r = Provision({"--tenant", "t", "--domain", "h", "--seed-random-key", c.from}, c.input);
    ASSERT_EQ(r.code == 0, c.ok) << r.err;
    if (!c.ok) continue;
    db::ResetForTest();
    ASSERT_TRUE(db::RandomDb().Init());
    auto sealed = db::RandomDb().RandomKeyByMaster();
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_TRUE(crypto::Decrypt(*sealed, master));
    db::ResetForTest();
  }
}

TEST_F(ProvisionWindowsTest, RefusesBadInputAndUnidentifiableMachinesWithoutWriting) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error = "";  // in the tool's message when not empty
  };
  std::vector<Case> cases = {
      {"no tenant", {"--domain", "h"}},
      {"domain with a path", {"--tenant", "t", "--domain", "h/x"}},
      {"port out of range", {"--tenant", "t", "--domain", "h:70000"}},
      {"unknown status", {"--tenant", "t", "--domain", "h", "--status", "bogus"}},
      {"period too short", {"--tenant", "t", "--domain", "h", "--sync-period", "3"}},
  };
  // Under Wine: the signature lacks the disk, so nothing may be written.
  const std::string noDisk = NoDisk();
  if (!noDisk.empty()) cases.push_back({"no device identity", {"--tenant", "t", "--domain", "h"}, noDisk});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Provision(c.args);
    EXPECT_NE(r.code, 0u);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(data_)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
