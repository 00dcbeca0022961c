// libcurl loaded with dlopen, and the target file as a descriptor.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <type_traits>

#include "auto_update/download_internal.h"
#include "core/os.h"

namespace auto_update {

// Binds libcurl at run time and gives the download its target file as a POSIX descriptor. A mutex
// covers the whole of the loading, so concurrent first calls bind a library once, and later calls
// for the same name get the cached table. The file is opened before it is written or measured for
// free space. A failed open, write or space check is kept in failure_ for the caller to fetch,
// while closing and removing return their errors directly.
core::Result<const Curl*> loadCurl(const std::string& library) {
  static std::mutex mu;
  static std::map<std::string, Curl> loaded;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(library); it != loaded.end()) return &it->second;
  void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return core::Fail(core::Errorf("libcurl could not be loaded ({})", why ? why : library));
  }
  Curl c{};
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (!sym && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(c.globalInit, "curl_global_init");
  bind(c.easyInit, "curl_easy_init");
  bind(c.easyCleanup, "curl_easy_cleanup");
  bind(c.easySetopt, "curl_easy_setopt");
  bind(c.easyGetinfo, "curl_easy_getinfo");
  bind(c.easyStrerror, "curl_easy_strerror");
  bind(c.multiInit, "curl_multi_init");
  bind(c.multiCleanup, "curl_multi_cleanup");
  bind(c.multiAddHandle, "curl_multi_add_handle");
  bind(c.multiRemoveHandle, "curl_multi_remove_handle");
  bind(c.multiPerform, "curl_multi_perform");
  bind(c.multiInfoRead, "curl_multi_info_read");
  bind(c.multiPoll, "curl_multi_poll");
  bind(c.multiWakeup, "curl_multi_wakeup");
  bind(c.multiStrerror, "curl_multi_strerror");
  // The order matters: with a symbol missing, globalInit itself may be null, and the short circuit
  // keeps it from being called.
  if (!missing.empty() || c.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(lib);
    if (!missing.empty()) return core::Fail(core::Errorf("libcurl could not be loaded ({} lacks {})", library, missing));
    return core::Fail(core::Error("libcurl could not be initialised"));
  }
  // Map nodes don't move on later inserts and none is erased, so the pointer stays valid after the
  // lock is released. The library stays loaded for the same reason.
  return &loaded.emplace(library, c).first->second;
}

// OpenSSL's default paths are the system's roots here.
void useSystemRoots(const Curl&, CURL*) {}

TargetFile::~TargetFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool TargetFile::Open(const std::string& path) {
  path_ = path;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // An older file of that name may have been wider.
  if (fd_ < 0 || ::fchmod(fd_, 0600) != 0) {
    failure_ = core::SysError("open", path, errno);
    return false;
  }
  return true;
}

bool TargetFile::IsOpen() const { return fd_ >= 0; }

bool TargetFile::Write(const char* data, size_t len) {
  auto st = core::WriteAll(fd_, std::string_view(data, len), path_);
  if (!st) failure_ = st.error();
  return st.has_value();
}

int64_t TargetFile::FreeBytes() {
  struct statvfs v {};
  if (::fstatvfs(fd_, &v) != 0) {
    failure_ = core::SysError("write", path_, errno);
    return -1;
  }
  // f_bavail leaves out blocks reserved for root and counts in f_frsize units: 1000 blocks of 4096
  // give 4096000 bytes.
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

core::Status TargetFile::Close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  // Cleared even when close failed, so neither a second Close nor the destructor can close a
  // reused descriptor number.
  fd_ = -1;
  if (rc != 0) return core::Fail(core::SysError("close", path_, errno));
  return {};
}

core::Status removeTarget(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail(core::SysError("unlink", path, errno));
  return {};
}

}  // namespace auto_update
