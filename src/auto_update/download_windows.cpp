// libcurl linked in, the machine's ROOT store as trusted roots, and the
// target file as a Win32 handle.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "auto_update/download_internal.h"
#include "core/win32.h"

namespace auto_update {

core::Result<const Curl*> loadCurl(const std::string&) {
  static const Curl curl{curl_global_init,      curl_easy_init,        curl_easy_cleanup,     curl_easy_setopt,
                         curl_easy_getinfo,     curl_easy_strerror,    curl_multi_init,       curl_multi_cleanup,
                         curl_multi_add_handle, curl_multi_remove_handle, curl_multi_perform, curl_multi_info_read,
                         curl_multi_poll,       curl_multi_wakeup,     curl_multi_strerror};
  static std::mutex mu;
  static bool ready = false;
  std::lock_guard lock(mu);
  if (!ready) {
    if (curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return core::Fail("libcurl could not be initialised");
    ready = true;
  }
  return &curl;
}

// libcurl reads the ROOT store into OpenSSL's, as the cloud link does;
// a file named by SSL_CERT_FILE or the cafile setting adds to it.
void useSystemRoots(const Curl& curl, CURL* easy) {
  curl.easySetopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

TargetFile::~TargetFile() {
  if (handle_) CloseHandle(handle_);
}

bool TargetFile::Open(const std::string& path) {
  path_ = path;
  const std::wstring wide = core::Widen(path);
  // Whatever has the name, a link included, goes first: the new file is
  // created, never opened through something already there.
  if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    failure_ = core::LastWinError("DeleteFile", path);
    return false;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failure_ = core::LastWinError("CreateFile", path);
    return false;
  }
  handle_ = h;
  return true;
}

bool TargetFile::IsOpen() const { return handle_ != nullptr; }

bool TargetFile::Write(const char* data, size_t len) {
  for (size_t done = 0; done < len;) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(len - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(handle_, data + done, chunk, &wrote, nullptr)) {
      failure_ = core::LastWinError("WriteFile", path_);
      return false;
    }
    done += wrote;
  }
  return true;
}

int64_t TargetFile::FreeBytes() {
  const size_t slash = path_.find_last_of("\\/");
  const std::wstring folder = core::Widen(slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1));
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &avail, nullptr, nullptr)) {
    failure_ = core::LastWinError("GetDiskFreeSpaceEx", path_);
    return -1;
  }
  return static_cast<int64_t>(avail.QuadPart);
}

core::Status TargetFile::Close() {
  if (!handle_) return {};
  const BOOL ok = CloseHandle(handle_);
  handle_ = nullptr;
  if (!ok) return core::Fail(core::LastWinError("CloseHandle", path_));
  return {};
}

core::Status removeTarget(const std::string& path) {
  if (!DeleteFileW(core::Widen(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return core::Fail(core::LastWinError("DeleteFile", path));
  return {};
}

}  // namespace auto_update
