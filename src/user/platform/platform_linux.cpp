// Accounts from the files under $PLENX_ACCOUNTS_ROOT, changes through
// shadow-utils (sign-outs are in session_linux.cpp).
#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <sstream>

#include "user/platform/command_linux.h"
#include "user/platform/folder_watch_linux.h"
#include "user/platform/internal.h"
#include "user/platform/uid_range.h"
#include "user/user.h"
#include "utils/utils.h"

namespace user::platform {

namespace {

constexpr const char* kCreateComment = "Quorith Plenx Identity Agent service account";

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string accountsRoot() { return envOr("PLENX_ACCOUNTS_ROOT", "/"); }

std::string rootPath(std::string_view rel) {
  std::string root = accountsRoot();
  if (root.back() != '/') root += '/';
  return root + std::string(rel);
}

// shadow-utils arguments that point the tools at the accounts root.
std::vector<std::string> toolArgs(std::initializer_list<std::string> args) {
  std::vector<std::string> out;
  const std::string root = accountsRoot();
  if (root != "/") {
    out.push_back("--prefix");
    out.push_back(root);
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

core::Result<File> openFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return core::Fail(core::SysError("open", path, errno));
  return File(f);
}

struct PwEntry {
  std::string name, passwd, gecos, dir;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct GrEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// Reads every entry with `next` (an fgetXXent_r), growing the buffer when
// an entry does not fit. The file is parsed from memory: the parser seeks
// back and forth on every line, which costs two system calls per line on a
// real file, and a directory answer looks accounts up once per user.
template <typename Rec, typename Next, typename Take>
core::Status readEntries(const std::string& path, Next next, Take take) {
  std::string text;
  {
    auto file = openFile(path);
    if (!file) return core::Fail(file.error());
    char chunk[8192];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, file->get())) text.append(chunk, n);
    if (std::ferror(file->get())) return core::Fail(core::SysError("read", path, errno));
  }
  if (text.empty()) return core::Ok();
  File mem(::fmemopen(text.data(), text.size(), "r"));
  if (!mem) return core::Fail(core::SysError("fmemopen", path, errno));
  std::vector<char> buf(4096);
  for (;;) {
    Rec rec{};
    Rec* res = nullptr;
    const int rc = next(mem.get(), &rec, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || (rc == 0 && !res)) return core::Ok();
    if (rc != 0) return core::Fail(core::SysError("read", path, rc));
    take(*res);
  }
}

core::Result<std::vector<PwEntry>> readPasswd() {
  std::vector<PwEntry> out;
  auto st = readEntries<passwd>(rootPath("etc/passwd"), ::fgetpwent_r, [&](const passwd& p) {
    out.push_back({p.pw_name, p.pw_passwd ? p.pw_passwd : "", p.pw_gecos ? p.pw_gecos : "",
                   p.pw_dir ? p.pw_dir : "", p.pw_uid, p.pw_gid});
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<GrEntry>> readGroups() {
  std::vector<GrEntry> out;
  auto st = readEntries<group>(rootPath("etc/group"), ::fgetgrent_r, [&](const group& g) {
    GrEntry e{g.gr_name, g.gr_gid, {}};
    for (char** m = g.gr_mem; m && *m; ++m) e.members.emplace_back(*m);
    out.push_back(std::move(e));
  });
  if (!st) return core::Fail(st.error());
  return out;
}


struct ShadowEntry {
  std::string password;
  long expire = -1;
};

// The account files as one snapshot: every passwd entry, the ordinary ones
// indexed by name and by folded name, shadow by name, and the groups.
struct AccountFiles {
  std::vector<PwEntry> all;
  std::vector<const PwEntry*> ordinary;  // file order
  std::unordered_map<std::string, const PwEntry*> exact;
  std::unordered_map<std::string, const PwEntry*> folded;  // the first of each FoldKey
  std::unordered_map<std::string, std::vector<const PwEntry*>> allFolded;
  std::unordered_map<std::string, ShadowEntry> shadow;
  std::vector<GrEntry> groups;
  // Why shadow or group could not be read; only the look-ups that need
  // them fail.
  std::optional<core::Error> shadowError, groupError;
};

core::Result<std::shared_ptr<const AccountFiles>> readAccountFiles() {
  auto files = std::make_shared<AccountFiles>();
  auto all = readPasswd();
  if (!all) return core::Fail(all.error());
  files->all = std::move(*all);
  const UidRange range = ReadUidRange(rootPath("etc/login.defs"));
  for (const auto& p : files->all) {
    files->allFolded[FoldKey(p.name)].push_back(&p);
    if (p.uid < range.min || p.uid > range.max) continue;
    files->ordinary.push_back(&p);
    files->exact.try_emplace(p.name, &p);
    files->folded.try_emplace(FoldKey(p.name), &p);
  }
  auto st = readEntries<spwd>(rootPath("etc/shadow"), ::fgetspent_r, [&](const spwd& sp) {
    files->shadow.try_emplace(sp.sp_namp, ShadowEntry{sp.sp_pwdp ? sp.sp_pwdp : "", sp.sp_expire});
  });
  if (!st) files->shadowError = st.error();
  auto groups = readGroups();
  if (groups) {
    files->groups = std::move(*groups);
  } else {
    files->groupError = groups.error();
  }
  return std::shared_ptr<const AccountFiles>(std::move(files));
}

// The account files, read again only after one of them changed: a directory
// answer looks accounts up several times per user. A snapshot read while a
// change is reported by another look is returned but not kept, since it may
// predate that change. Without a watch every look-up reads the files.
core::Result<std::shared_ptr<const AccountFiles>> accountFiles() {
  static std::mutex mu;
  static FolderWatch watch({"passwd", "login.defs", "shadow", "group"});  // guarded by mu
  static uint64_t changes = 0;                                           // guarded by mu
  static std::shared_ptr<const AccountFiles> cached;  // guarded by mu; none after a change
  const std::string etc = rootPath("etc");
  uint64_t readAt = 0;
  bool keep = false;
  {
    std::lock_guard l(mu);
    const FolderWatch::Seen seen = watch.Look(etc);
    if (seen == FolderWatch::Seen::Unchanged) {
      if (cached) return cached;
    } else {
      ++changes;
      cached.reset();
    }
    keep = seen != FolderWatch::Seen::Unwatched;
    readAt = changes;
  }
  auto files = readAccountFiles();
  if (!files) return core::Fail(files.error());
  std::lock_guard l(mu);
  if (keep && changes == readAt) cached = *files;
  return *files;
}

// The account `username` names: the exact spelling first, else the first
// that matches without letter case.
core::Result<std::optional<PwEntry>> findOrdinary(const std::string& username) {
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  if (auto it = (*files)->exact.find(username); it != (*files)->exact.end())
    return std::optional<PwEntry>(*it->second);
  if (auto it = (*files)->folded.find(FoldKey(username)); it != (*files)->folded.end())
    return std::optional<PwEntry>(*it->second);
  return std::optional<PwEntry>();
}

int64_t today() { return static_cast<int64_t>(std::time(nullptr)) / 86400; }

}  // namespace

const core::Error& ErrorNoSuchAccount() {
  static const core::Error err("unable to get data structure");
  return err;
}

core::Result<std::optional<uid_t>> ExactOrdinaryUid(const std::string& name) {
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  const auto it = (*files)->exact.find(name);
  if (it == (*files)->exact.end() || it->second->uid == 0) return std::optional<uid_t>();
  return std::optional<uid_t>(it->second->uid);
}

core::Result<std::optional<uid_t>> ordinaryUid(const std::string& username) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(found.error());
  if (!*found || (*found)->uid == 0) return std::optional<uid_t>();
  return std::optional<uid_t>((*found)->uid);
}

core::Result<std::optional<std::string>> resolveAccount(const std::string& username) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->name);
}

core::Result<LocalUserInfo> userGetInfo(const std::string& username) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrorNoSuchAccount());
  const PwEntry& p = **found;
  LocalUserInfo info;
  info.Name = p.name;
  const auto comma = p.gecos.find(',');
  info.FullName = p.gecos.substr(0, comma);
  info.GecosRest = comma == std::string::npos ? "" : p.gecos.substr(comma);
  info.HomeDir = p.dir;
  info.UID = p.uid;
  info.GID = p.gid;
  std::string password = p.passwd;
  long expire = -1;
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  if ((*files)->shadowError) return core::Fail(*(*files)->shadowError);
  if (auto it = (*files)->shadow.find(p.name); it != (*files)->shadow.end()) {
    password = it->second.password;
    expire = it->second.expire;
  }
  info.Locked = password.starts_with('!');
  info.Expired = expire >= 0 && expire <= today();
  return info;
}

core::Result<std::vector<std::string>> listAccounts() {
  auto files = accountFiles();
  if (!files) return core::Fail(core::Error("error fetching user entry", files.error()));
  std::vector<std::string> names;
  names.reserve((*files)->ordinary.size());
  for (const PwEntry* p : (*files)->ordinary) names.push_back(p->name);
  return names;
}

core::Result<bool> nameTaken(const std::string& name, const std::string& except) {
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  auto it = (*files)->allFolded.find(FoldKey(name));
  if (it == (*files)->allFolded.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const PwEntry* p) { return p->name != except; });
}

core::Result<std::vector<std::string>> getUserBelongGroupnames(const std::string& username) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(core::Error("error fetching user entry", found.error()));
  if (!*found) return core::Fail(core::Error("error fetching user entry", ErrorNoSuchAccount()));
  auto files = accountFiles();
  if (!files) return core::Fail(core::Error("error fetching user entry", files.error()));
  if ((*files)->groupError) return core::Fail(core::Error("error fetching user entry", *(*files)->groupError));
  std::vector<std::string> names;
  for (const auto& g : (*files)->groups) {
    if (g.gid == (*found)->gid ||
        std::find(g.members.begin(), g.members.end(), (*found)->name) != g.members.end()) {
      names.push_back(g.name);
    }
  }
  return names;
}

core::Result<bool> isPrimaryGroup(const std::string& username, const std::string& groupname) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(core::Wrapf("unable to process. {}", found.error()));
  if (!*found) return core::Fail(core::Wrapf("unable to process. {}", ErrorNoSuchAccount()));
  auto files = accountFiles();
  if (!files) return core::Fail(core::Wrapf("unable to process. {}", files.error()));
  if ((*files)->groupError) return core::Fail(core::Wrapf("unable to process. {}", *(*files)->groupError));
  for (const auto& g : (*files)->groups) {
    if (g.name == groupname) return g.gid == (*found)->gid;
  }
  return false;
}

core::Status adjustGroupMembership(const std::string&, const std::string& username,
                                   const std::string& groupname, const std::string& action) {
  if (action != "add" && action != "delete") return core::Fail(core::Errorf("unknown action {}", action));
  if (auto st = validateName(groupname); !st) return core::Fail(core::Wrapf("unable to process. {}", st.error()));
  auto found = findOrdinary(username);
  if (!found) return core::Fail(core::Wrapf("unable to process. {}", found.error()));
  if (!*found) return core::Fail(core::Wrapf("unable to process. {}", ErrorNoSuchAccount()));
  const PwEntry& account = **found;
  auto files = accountFiles();
  if (!files) return core::Fail(core::Wrapf("unable to process. {}", files.error()));
  if ((*files)->groupError) return core::Fail(core::Wrapf("unable to process. {}", *(*files)->groupError));
  const auto& groups = (*files)->groups;
  auto g = std::find_if(groups.begin(), groups.end(), [&](const GrEntry& e) { return e.name == groupname; });
  if (g == groups.end()) return core::Fail(core::Errorf("unable to process. group '{}' does not exist", groupname));
  const bool primary = g->gid == account.gid;
  const bool listed = std::find(g->members.begin(), g->members.end(), account.name) != g->members.end();
  std::vector<std::string> args;
  if (action == "add") {
    if (primary || listed) return core::Ok();  // already a member
    args = toolArgs({"-a", "-G", groupname, "--", account.name});
  } else {
    if (listed) {
      args = toolArgs({"-r", "-G", groupname, "--", account.name});
    } else if (primary) {
      return core::Fail(core::Errorf("unable to process. '{}' is the primary group of '{}'", groupname, account.name));
    } else {
      return core::Ok();  // not a member
    }
  }
  auto r = runAccountTool("usermod", args);
  if (!r) return core::Fail(core::Wrapf("unable to process. {}", r.error()));
  if (r->status != 0) return core::Fail(core::Errorf("unable to process. {}", describe(*r)));
  return core::Ok();
}

std::string adminGroupName() { return envOr("PLENX_ADMIN_GROUP", "sudo"); }

std::vector<std::string> adminEquivalentGroups() {
  std::vector<std::string> out{adminGroupName()};
  auto add = [&](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  auto folder = utils::GetDataFolder();
  std::ifstream in(folder ? *folder + "/admin_groups.conf" : std::string());
  if (!in) {
    for (const char* g : {"sudo", "admin", "wheel", "adm", "docker", "lxd", "libvirt"}) add(g);
    return out;
  }
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string w; words >> w;) add(std::move(w));
  }
  return out;
}
std::string usersGroupName() { return "users"; }

core::Result<std::string> hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return core::Fail(core::SysError("gethostname", "", errno));
  return std::string(buf);
}

namespace {

// A salted hash in the system's default scheme.
core::Result<std::string> hashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!::crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt)) {
    return core::Fail(core::SysError("crypt_gensalt", "", errno));
  }
  auto data = std::make_unique<crypt_data>();
  const char* hashed = ::crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
  std::string out = hashed && hashed[0] != '*' ? std::string(hashed) : std::string();
  explicit_bzero(data.get(), sizeof(crypt_data));
  if (out.empty()) return core::Fail(core::SysError("crypt", "", errno ? errno : EINVAL));
  return out;
}

core::Status createFailed(const core::Result<CommandResult>& r) {
  if (!r) return core::Fail(core::Wrapf("Unable to process: {}", r.error()));
  std::string output = r->output;
  std::replace(output.begin(), output.end(), '\n', ' ');
  return core::Fail(core::Errorf("Unable to process: status={} error={}", r->status, output));
}

}  // namespace

core::Status addAccount(const std::string& username, const std::string& password) {
  if (auto st = validateName(username); !st) return st;
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return core::Fail(core::Error("Unable to process: the password holds a line break or zero byte"));
  }
  auto created = runAccountTool("useradd", toolArgs({"-m", "-c", std::string(",,,,") + kCreateComment, "--", username}));
  if (!created || created->status != 0) return createFailed(created);
  auto hashed = hashPassword(password);
  if (!hashed) return core::Fail(core::Wrapf("Unable to process: {}", hashed.error()));
  core::Result<CommandResult> set;
  if (accountsRoot() == "/") {
    // The hash goes through standard input: a command line is readable by
    // every local user.
    set = runAccountTool("chpasswd", {"-e"}, username + ":" + *hashed + "\n");
  } else {
    // chpasswd cannot work under a prefix; a prefixed root is a private tree.
    set = runAccountTool("usermod", toolArgs({"-p", *hashed, "--", username}));
  }
  if (!set || set->status != 0) return createFailed(set);
  return core::Ok();
}

core::Status deleteAccount(const std::string& account) {
  auto r = runAccountTool("userdel", toolArgs({"--", account}));
  if (!r) return core::Fail(core::Wrapf("Unable to process. {}", r.error()));
  if (r->status != 0) return core::Fail(core::Errorf("Unable to process. {}", describe(*r)));
  return core::Ok();
}

core::Status renameAccount(const std::string& account, const std::string& to) {
  auto r = runAccountTool("usermod", toolArgs({"-l", to, "--", account}));
  if (!r) return core::Fail(core::Wrapf("Rename procNetUserSetInfo.Call failed, {}", r.error()));
  constexpr int kNameInUse = 9;
  if (r->status == kNameInUse) return core::Fail(ErrorRenameUserToExisting());
  if (r->status != 0) return core::Fail(core::Errorf("Rename procNetUserSetInfo.Call failed, {}", describe(*r)));
  return core::Ok();
}

core::Status setGecos(const std::string& account, const std::string& gecos) {
  auto r = runAccountTool("usermod", toolArgs({"-c", gecos, "--", account}));
  if (!r) return core::Fail(core::Wrapf("SetDisplayName procNetUserSetInfo.Call failed, {}", r.error()));
  if (r->status != 0) {
    return core::Fail(core::Errorf("SetDisplayName procNetUserSetInfo.Call failed, {}", describe(*r)));
  }
  return core::Ok();
}

core::Status setDisabled(const std::string& account, bool disabled) {
  // Expiry day 1 (1970-01-02) is always past; "" removes the expiry.
  auto r = disabled ? runAccountTool("usermod", toolArgs({"-L", "-e", "1", "--", account}))
                    : runAccountTool("usermod", toolArgs({"-U", "-e", "", "--", account}));
  if (!r) return core::Fail(core::Wrapf("Unable to process. {}", r.error()));
  if (r->status != 0) return core::Fail(core::Errorf("Unable to process. {}", describe(*r)));
  return core::Ok();
}

}  // namespace user::platform
