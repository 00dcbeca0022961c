// The installer download over libcurl's multi interface, so that this thread
// can watch the transfer's rate and the stop token between socket events.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "auto_update/auto_update_internal.h"
#include "utils/utils.h"

namespace auto_update {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The target file, created owner-only on the first body bytes (or at the
// end for an empty body), so a request that fails early leaves nothing.
// A body over `maxBytes`, or one that would leave less than `freeFloor`
// free on the file system, is refused as it arrives.
struct Sink {
  std::string path;
  int64_t maxBytes = 0;
  int64_t freeFloor = 0;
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
    if (s->bytes == 0 && curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &promised) == CURLE_OK &&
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

bool curlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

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
  if (!curlReady()) return fail("libcurl could not be initialised");
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return fail("libcurl could not be initialised");

  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* e = easy.get();
  sink.easy = e;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // The address comes from the cloud: https only, also after a redirect
  // (never plain http, file:// or another scheme).
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, settings.protocols.c_str());
  // A promised length over the cap is refused before any body arrives.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.maxBytes));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  // Trust settings as OpenSSL's own defaults take them (and as the cloud
  // link does); libcurl would otherwise use only its built-in bundle.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);
  // The administrator's trust setting, as the cloud link uses it.
  if (auto ca = utils::GetConfig("cafile"); ca && !ca->empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca->c_str());
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail("libcurl could not start");

  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
  const auto window = settings.stallWindow;
  const curl_off_t windowMinimum =
      static_cast<curl_off_t>(settings.minBytesPerSecond * window.count() / 1000);
  const auto started = Clock::now();
  auto windowStart = started;
  curl_off_t windowBytes = 0;
  core::Status outcome;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      outcome = fail(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLcode rc = CURLE_OK;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      if (rc == CURLE_WRITE_ERROR && !sink.refused.empty())
        outcome = fail(sink.refused);
      else if (rc == CURLE_FILESIZE_EXCEEDED)
        outcome = fail(fmt::format("body larger than {} bytes", sink.maxBytes));
      else if (rc == CURLE_WRITE_ERROR && sink.error != 0)
        outcome = core::Fail(core::SysError("write", filepath, sink.error));
      else if (rc != CURLE_OK)
        outcome = fail(*errbuf ? errbuf : curl_easy_strerror(rc));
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
    curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);
  if (!outcome) return outcome;
  if (!sink.open()) return core::Fail(core::SysError("open", filepath, sink.error));
  return {};
}

}  // namespace

}  // namespace auto_update
