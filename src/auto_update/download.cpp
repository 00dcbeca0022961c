// The installer download over libcurl's multi interface, so that this thread
// can watch the transfer's rate and the stop token between socket events.
// libcurl is loaded with the first download: the agent spends most of its
// life without one, and the library with what it pulls in cost about half
// of the agent's start-up and a third of its idle memory.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include <fmt/format.h>

#include "auto_update/auto_update_internal.h"
#include "utils/utils.h"

namespace auto_update {
namespace {

using Clock = std::chrono::steady_clock;

// The libcurl functions the download uses, from the loaded library.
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

// `library` loaded and initialised once; a library that is missing or
// fails is tried again by the next download (the administrator may have
// installed it meanwhile).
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
  if (!missing.empty() || c.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(lib);
    if (!missing.empty()) return core::Fail(core::Errorf("libcurl could not be loaded ({} lacks {})", library, missing));
    return core::Fail(core::Error("libcurl could not be initialised"));
  }
  return &loaded.emplace(library, c).first->second;
}

struct EasyFree {
  const Curl* curl;
  void operator()(CURL* c) const { curl->easyCleanup(c); }
};
struct MultiFree {
  const Curl* curl;
  void operator()(CURLM* m) const { curl->multiCleanup(m); }
};

// The target file, created owner-only on the first body bytes (or at the
// end for an empty body), so a request that fails early leaves nothing.
// A body over `maxBytes`, or one that would leave less than `freeFloor`
// free on the file system, is refused as it arrives.
struct Sink {
  std::string path;
  int64_t maxBytes = 0;
  int64_t freeFloor = 0;
  const Curl* curl = nullptr;
  CURL* easy = nullptr;
  int fd = -1;
  int error = 0;
  std::string refused;  // why the body was refused, when it was
  curl_off_t bytes = 0;

  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
  bool open() {
    if (fd >= 0) return true;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // An older file of that name may have been wider.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      error = errno;
      return false;
    }
    return true;
  }
  core::Status close() {
    if (fd < 0) return {};
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return core::Fail(core::SysError("close", path, errno));
    return {};
  }
  // Whether `more` bytes fit under the size cap and above the free-space floor.
  bool room(curl_off_t more) {
    if (bytes + more > maxBytes) {
      refused = fmt::format("body larger than {} bytes", maxBytes);
      return false;
    }
    struct statvfs v {};
    if (::fstatvfs(fd, &v) != 0) {
      error = errno;
      return false;
    }
    const int64_t avail = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
    if (avail - more < freeFloor) {
      refused = fmt::format("{} bytes more would leave less than {} bytes free in the data folder", more,
                            freeFloor);
      return false;
    }
    return true;
  }
  static size_t write(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const size_t len = size * n;
    if (!s->open()) return CURL_WRITEFUNC_ERROR;
    // A promised length that would not leave the floor free is refused
    // before anything is written.
    curl_off_t promised = -1;
    if (s->bytes == 0 && s->curl->easyGetinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &promised) == CURLE_OK &&
        promised > 0 && !s->room(promised))
      return CURL_WRITEFUNC_ERROR;
    if (!s->room(static_cast<curl_off_t>(len))) return CURL_WRITEFUNC_ERROR;
    for (size_t done = 0; done < len;) {
      const ssize_t w = ::write(s->fd, data + done, len - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        s->error = errno;
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<size_t>(w);
    }
    s->bytes += static_cast<curl_off_t>(len);
    return len;
  }
};

}  // namespace

core::Status downloadFile(const std::string& filepath, const std::string& url,
                          const Settings& settings, std::stop_token stop) {
  return downloadFile(filepath, url, settings, stop, settings.maxBytes);
}

namespace {

core::Status transfer(Sink& sink, const std::string& url, const Settings& settings,
                      std::stop_token stop);

}  // namespace

core::Status downloadFile(const std::string& filepath, const std::string& url,
                          const Settings& settings, std::stop_token stop, int64_t maxBytes) {
  Sink sink{filepath, maxBytes, settings.freeFloor};
  auto s = transfer(sink, url, settings, stop);
  if (s) s = sink.close();
  if (!s) {
    // Nothing half-written stays behind to fill the folder.
    (void)sink.close();
    if (::unlink(filepath.c_str()) != 0 && errno != ENOENT)
      LOG_WARN(Log(), "Failed to remove '{}': {}", filepath, core::SysError("unlink", filepath, errno));
  }
  return s;
}

namespace {

core::Status transfer(Sink& sink, const std::string& url, const Settings& settings,
                      std::stop_token stop) {
  const std::string& filepath = sink.path;
  // Error texts name the address as logs may show it.
  const std::string shown = protocol::MaskUrl(url);
  auto fail = [&shown](std::string_view why) {
    return core::Fail(core::Errorf("Get \"{}\": {}", shown, why));
  };
  auto loaded = loadCurl(settings.curlLibrary);
  if (!loaded) return fail(loaded.error().Message());
  const Curl& curl = **loaded;
  sink.curl = &curl;
  std::unique_ptr<CURL, EasyFree> easy(curl.easyInit(), EasyFree{&curl});
  std::unique_ptr<CURLM, MultiFree> multi(curl.multiInit(), MultiFree{&curl});
  if (!easy || !multi) return fail("libcurl could not be initialised");

  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* e = easy.get();
  sink.easy = e;
  curl.easySetopt(e, CURLOPT_URL, url.c_str());
  curl.easySetopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easySetopt(e, CURLOPT_MAXREDIRS, 10L);
  // The address comes from the cloud: https only, also after a redirect
  // (never plain http, file:// or another scheme).
  curl.easySetopt(e, CURLOPT_PROTOCOLS_STR, settings.protocols.c_str());
  curl.easySetopt(e, CURLOPT_REDIR_PROTOCOLS_STR, settings.protocols.c_str());
  // A promised length over the cap is refused before any body arrives.
  curl.easySetopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.maxBytes));
  curl.easySetopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl.easySetopt(e, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl.easySetopt(e, CURLOPT_WRITEDATA, &sink);
  // Trust settings as OpenSSL's own defaults take them (and as the cloud
  // link does); libcurl would otherwise use only its built-in bundle.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl.easySetopt(e, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl.easySetopt(e, CURLOPT_CAPATH, d);
  // The administrator's trust setting, as the cloud link uses it.
  if (auto ca = utils::GetConfig("cafile"); ca && !ca->empty()) curl.easySetopt(e, CURLOPT_CAINFO, ca->c_str());
  if (curl.multiAddHandle(multi.get(), e) != CURLM_OK) return fail("libcurl could not start");

  std::stop_callback wake(stop, [c = &curl, m = multi.get()] { c->multiWakeup(m); });
  const auto window = settings.stallWindow;
  const curl_off_t windowMinimum =
      static_cast<curl_off_t>(settings.minBytesPerSecond * window.count() / 1000);
  const auto started = Clock::now();
  auto windowStart = started;
  curl_off_t windowBytes = 0;
  core::Status outcome;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl.multiPerform(multi.get(), &running); mc != CURLM_OK) {
      outcome = fail(curl.multiStrerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLcode rc = CURLE_OK;
      while (CURLMsg* m = curl.multiInfoRead(multi.get(), &left))
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      if (rc == CURLE_WRITE_ERROR && !sink.refused.empty())
        outcome = fail(sink.refused);
      else if (rc == CURLE_FILESIZE_EXCEEDED)
        outcome = fail(fmt::format("body larger than {} bytes", sink.maxBytes));
      else if (rc == CURLE_WRITE_ERROR && sink.error != 0)
        outcome = core::Fail(core::SysError("write", filepath, sink.error));
      else if (rc != CURLE_OK)
        outcome = fail(*errbuf ? errbuf : curl.easyStrerror(rc));
      break;
    }
    if (stop.stop_requested()) {
      outcome = core::Fail(core::Wrapf("Get \"{}\": {}", shown, core::ErrCanceled()));
      break;
    }
    const auto now = Clock::now();
    if (now - started >= settings.deadline) {
      outcome = fail(fmt::format("download not done within its deadline of {} ms", settings.deadline.count()));
      break;
    }
    if (now - windowStart >= window) {
      if (sink.bytes - windowBytes < windowMinimum) {
        outcome = fail(fmt::format("transfer stalled: fewer than {} bytes/s for {} ms",
                                   settings.minBytesPerSecond, window.count()));
        break;
      }
      windowStart = now;
      windowBytes = sink.bytes;
    }
    const auto untilCheck = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(windowStart + window, started + settings.deadline) - now);
    const int waitMs = static_cast<int>(std::clamp<long long>(untilCheck.count(), 1, 1000));
    curl.multiPoll(multi.get(), nullptr, 0, waitMs, nullptr);
  }
  curl.multiRemoveHandle(multi.get(), e);
  if (!outcome) return outcome;
  if (!sink.open()) return core::Fail(core::SysError("open", filepath, sink.error));
  return {};
}

}  // namespace

}  // namespace auto_update
