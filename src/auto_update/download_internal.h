#pragma once
// What the download needs of its platform: the bound libcurl, the system's
// trusted roots and the target file.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace auto_update {

// The libcurl functions the download uses.
struct Curl {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  const char* (*easyStrerror)(CURLcode);
  CURLM* (*multiInit)();
  CURLMcode (*multiCleanup)(CURLM*);
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  const char* (*multiStrerror)(CURLMcode);
};

// libcurl bound and initialised once. On Linux `library` is loaded with the
// first download (the agent spends most of its life without one, and the
// library with what it pulls in cost about half of its start-up and a third
// of its idle memory); one that is missing or fails is tried again by the
// next download. Windows links it in.
core::Result<const Curl*> loadCurl(const std::string& library);

// Adds the system's trusted roots where libcurl would not find them itself.
void useSystemRoots(const Curl& curl, CURL* easy);

// The download's target: created or truncated owner-only, never through a
// link. After a failure, Failure() tells what failed.
class TargetFile {
 public:
  TargetFile() = default;
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool Open(const std::string& path);
  bool IsOpen() const;
  bool Write(const char* data, size_t len);
  // Bytes free to the agent on the file's file system, or -1.
  int64_t FreeBytes();
  core::Status Close();
  const std::optional<core::Error>& Failure() const { return failure_; }

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::optional<core::Error> failure_;
};

// Removes a partly written target; one already gone is no error.
core::Status removeTarget(const std::string& path);

}  // namespace auto_update
