// The installer download over libcurl's multi interface, so that this thread
// can watch the transfer's rate and the stop token between socket events.
// How libcurl is bound and how the file is written are each platform's
// (download_linux.cpp, download_windows.cpp).
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "auto_update/auto_update_internal.h"
#include "auto_update/download_internal.h"
#include "core/env.h"
#include "utils/utils.h"

namespace auto_update {
namespace {

using Clock = std::chrono::steady_clock;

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
  TargetFile file;
  std::string refused;  // why the body was refused, when it was
  curl_off_t bytes = 0;

  bool open() { return file.IsOpen() || file.Open(path); }
  // Whether `more` bytes fit under the size cap and above the free-space floor.
  bool room(curl_off_t more) {
    if (bytes + more > maxBytes) {
      refused = fmt::format("body larger than {} bytes", maxBytes);
      return false;
    }
    const int64_t avail = file.FreeBytes();
    if (avail < 0) return false;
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
    if (!s->file.Write(data, len)) return CURL_WRITEFUNC_ERROR;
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
  if (s) s = sink.file.Close();
  if (!s) {
    // Nothing half-written stays behind to fill the folder.
    (void)sink.file.Close();
    if (auto r = removeTarget(filepath); !r) LOG_WARN(Log(), "Failed to remove '{}': {}", filepath, r.error());
  }
  return s;
}

namespace {

core::Status transfer(Sink& sink, const std::string& url, const Settings& settings,
                      std::stop_token stop) {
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
  if (auto f = core::EnvOr("SSL_CERT_FILE", ""); !f.empty()) curl.easySetopt(e, CURLOPT_CAINFO, f.c_str());
  if (auto d = core::EnvOr("SSL_CERT_DIR", ""); !d.empty()) curl.easySetopt(e, CURLOPT_CAPATH, d.c_str());
  useSystemRoots(curl, e);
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
      else if (rc == CURLE_WRITE_ERROR && sink.file.Failure())
        outcome = core::Fail(*sink.file.Failure());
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
  if (!sink.open()) return core::Fail(*sink.file.Failure());
  return {};
}

}  // namespace

}  // namespace auto_update
