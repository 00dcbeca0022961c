// Changing accounts: shadow-utils run with an argument vector (and
// --prefix for a private accounts root), one account-file change at a time.
#include <crypt.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "user/platform/account_files_linux.h"
#include "user/platform/accounts_linux.h"
#include "user/platform/command_linux.h"
#include "user/platform/internal.h"
#include "user/user.h"

namespace user::platform {
namespace {

constexpr const char* kCreateComment = "Quorith Plenx Identity Agent service account";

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

// A run's failure in the operation's wording: "<what> <why>".
core::Status toolStatus(std::string_view what, const core::Result<CommandResult>& r) {
  if (!r) return core::Fail(core::Wrapf("{} {}", what, r.error()));
  if (r->status != 0) return core::Fail(core::Errorf("{} {}", what, describe(*r)));
  return core::Ok();
}

// The first GECOS field cannot hold its own separators or line breaks, and a
// name past kMaxFullNameBytes would only make usermod fail ("Argument list
// too long") and stop the rest of the record.
std::string gecosField(std::string_view fullname) {
  size_t keep = std::min(fullname.size(), kMaxFullNameBytes);
  while (keep > 0 && keep < fullname.size() && isUtf8Continuation(fullname[keep])) --keep;
  std::string out(fullname.substr(0, keep));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ':' || c == ',') c = ' ';
  }
  return out;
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

core::Status removeAccount(const std::string& username) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(core::Wrapf("Unable to process. {}", info.error()));
  return toolStatus("Unable to process.", runAccountTool("userdel", toolArgs({"--", info->Name})));
}

core::Status renameAccount(const std::string& from, const std::string& to) {
  if (auto st = validateName(to); !st) {
    return core::Fail(core::Wrapf("Rename procNetUserSetInfo.Call failed, {}", st.error()));
  }
  auto info = userGetInfo(from);
  if (!info) return core::Fail(core::Wrapf("Rename procNetUserSetInfo.Call failed, {}", info.error()));
  // Account names compare without letter case, which the tools do not know.
  auto taken = nameTaken(to, info->Name);
  if (!taken) return core::Fail(core::Wrapf("Rename procNetUserSetInfo.Call failed, {}", taken.error()));
  if (*taken) return core::Fail(ErrorRenameUserToExisting());
  if (info->Name == to) return core::Ok();
  auto r = runAccountTool("usermod", toolArgs({"-l", to, "--", info->Name}));
  constexpr int kNameInUse = 9;
  if (r && r->status == kNameInUse) return core::Fail(ErrorRenameUserToExisting());
  return toolStatus("Rename procNetUserSetInfo.Call failed,", r);
}

core::Status setFullName(const std::string& username, const std::string& fullname) {
  auto info = userGetInfo(username);
  if (!info) {
    return core::Fail(core::Wrapf("SetDisplayName procNetUserSetInfo.Call failed, {}", info.error()));
  }
  const std::string field = gecosField(fullname);
  if (info->FullName == field) return core::Ok();
  return toolStatus("SetDisplayName procNetUserSetInfo.Call failed,",
                    runAccountTool("usermod", toolArgs({"-c", field + info->GecosRest, "--", info->Name})));
}

core::Status setEnabled(const std::string& username, bool enabled) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(info.error());
  if (info->Disabled() == !enabled) return core::Ok();
  // Expiry day 1 (1970-01-02) is always past; "" removes the expiry.
  auto r = enabled ? runAccountTool("usermod", toolArgs({"-U", "-e", "", "--", info->Name}))
                   : runAccountTool("usermod", toolArgs({"-L", "-e", "1", "--", info->Name}));
  return toolStatus("Unable to process.", r);
}

core::Status adjustGroupMembership(const std::string&, const std::string& username,
                                   const std::string& groupname, const std::string& action) {
  if (action != "add" && action != "delete") return core::Fail(core::Errorf("unknown action {}", action));
  if (auto st = validateName(groupname); !st) return core::Fail(core::Wrapf("unable to process. {}", st.error()));
  auto found = accountAndGroups(username);
  if (!found) return core::Fail(core::Wrapf("unable to process. {}", found.error()));
  const PwEntry& account = found->account;
  const auto& groups = found->files->groups;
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
  return toolStatus("unable to process.", runAccountTool("usermod", args));
}

}  // namespace user::platform
