// The configuration files the agent reads from the host: the custom-prefix
// file (with %NAME% expansion and the machine-id form), /etc/machine-id and
// the data-folder path built from the environment. Input: the custom file,
// then optionally a NUL and the machine id.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "utils/utils.h"
#include "utils/utils_internal.h"

namespace {

std::filesystem::path& Root() {
  static std::filesystem::path root;
  return root;
}

void Put(const std::string& absolute, std::string_view content) {
  std::ofstream(utils::HostPath(absolute), std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLogs();
  // Memory-backed when possible: a disk file system flushes each rewrite.
  char shm[] = "/dev/shm/plenx-config-fuzz-XXXXXX";
  char tmp[] = "/tmp/plenx-config-fuzz-XXXXXX";
  char* dir = ::mkdtemp(shm);
  if (dir == nullptr) dir = ::mkdtemp(tmp);
  if (dir == nullptr) std::abort();
  Root() = dir;
  std::filesystem::create_directories(Root() / "etc/quorith");
  ::setenv("PLENX_HOST_ROOT", dir, 1);
  ::setenv("PLENX_FUZZ_NAME", "value", 1);
  std::atexit([] { std::filesystem::remove_all(Root()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::Text(data, size);
  const size_t nul = input.find('\0');
  const auto text = input.substr(0, nul);
  Put("/etc/quorith/PlenxIdentityAgentCustom.conf", text);
  Put("/etc/machine-id", nul == std::string_view::npos ? text : input.substr(nul + 1));
  (void)utils::GetCustomBiosUUIDPrefix();
  if (auto guid = utils::GetMachineGuid()) FUZZ_CHECK(guid->size() == 36);

  if (auto line = utils::internal::FindConfLine(text, "CustomUUIDPrefix"))
    FUZZ_CHECK(line->find('\n') == std::string::npos);
  // Without a reference there is nothing to expand.
  const std::string expanded = utils::internal::ExpandEnv(text);
  if (text.find('%') == std::string_view::npos) FUZZ_CHECK(expanded == text);
  // A cleaned path is clean.
  const std::string clean = utils::internal::CleanPath(text);
  FUZZ_CHECK(utils::internal::CleanPath(clean) == clean);
  return 0;
}
