// The package's debconf script against a frontend of the test's own, which
// answers every question empty and notes what the script asks and at
// which priority.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace testsupport {
namespace {

constexpr const char* kConfmodule = "/usr/share/debconf/confmodule";

// The script's INPUT commands ("PRIORITY QUESTION"), in order.
std::vector<std::string> asked(const std::string& root, const std::vector<std::string>& args) {
  int toScript[2], fromScript[2];
  if (::pipe(toScript) != 0 || ::pipe(fromScript) != 0) return {"pipe failed"};
  const std::string script = std::string(PLENX_SOURCE_DIR) + "/debian/mervane-service.config";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toScript[0], 0);
    ::dup2(fromScript[1], 1);
    for (int fd : {toScript[0], toScript[1], fromScript[0], fromScript[1]}) ::close(fd);
    ::setenv("DEBIAN_HAS_FRONTEND", "1", 1);
    ::setenv("DPKG_ROOT", root.c_str(), 1);
    std::vector<const char*> argv{"sh", script.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv("/bin/sh", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(toScript[0]);
  ::close(fromScript[1]);
  FILE* in = ::fdopen(fromScript[0], "r");
  FILE* out = ::fdopen(toScript[1], "w");
  std::vector<std::string> inputs;
  char* line = nullptr;
  size_t cap = 0;
  while (::getline(&line, &cap, in) > 0) {
    std::string cmd(line);
    if (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    std::string reply = "0 ";
    if (cmd.starts_with("INPUT ")) {
      inputs.push_back(cmd.substr(6));
      reply = "0 question will be asked";
    } else if (cmd == "GET mervane-service/offline-days") {
      reply = "0 0";
    }
    std::fprintf(out, "%s\n", reply.c_str());
    std::fflush(out);
  }
  std::free(line);
  std::fclose(in);
  std::fclose(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) inputs.push_back("exit status " + std::to_string(status));
  return inputs;
}

TEST(DebconfTest, TheCaQuestionIsAskedWheneverTheTenantIs) {
  if (!std::filesystem::exists(kConfmodule)) GTEST_SKIP() << kConfmodule << " is missing (no debconf)";
  TempDir tmp;
  const std::vector<std::string> all = {"high mervane-service/tenant", "high mervane-service/domain",
                                        "high mervane-service/cafile", "medium mervane-service/offline-days"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool answersFile;
    std::vector<std::string> want;
  } cases[] = {
      {"first installation", {"configure", ""}, false, all},
      {"reconfigure", {"reconfigure", "1.0.0-00164"}, true, all},
      {"answers placed beforehand", {"configure", ""}, true, {}},
      {"upgrade", {"configure", "1.0.0-00163"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tmp / c.name;
    std::filesystem::create_directories(root + "/etc/quorith");
    if (c.answersFile) Put(root + "/etc/quorith/PlenxIdentityAgentInstall.conf", "Tenant=t\nDomain=h\n");
    EXPECT_EQ(asked(root, c.args), c.want);
  }
}

}  // namespace
}  // namespace testsupport
