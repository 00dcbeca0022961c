/*
 * Tells from queued inotify events whether given files of a folder may have changed. Look starts a
 * watch when none stands for the folder, and later calls drain the queue and match event names
 * against names_. A lost watch or lost events close the descriptor through stop, so the next Look
 * starts anew.
 */
#include "user/platform/folder_watch_linux.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace user::platform {

namespace {

constexpr uint32_t kWatched = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                              IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The watch no longer stands for the folder at the path, or events were lost.
constexpr uint32_t kWatchLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

FolderWatch::FolderWatch(std::vector<std::string> names) : names_(std::move(names)) {}

FolderWatch::~FolderWatch() { stop(); }

void FolderWatch::stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  folder_.clear();
}

FolderWatch::Seen FolderWatch::Look(const std::string& folder) {
  if (fd_ < 0 || folder != folder_) {
    stop();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Seen::Unwatched;
    if (::inotify_add_watch(fd, folder.c_str(), kWatched) < 0) {
      ::close(fd);
      return Seen::Unwatched;
    }
    fd_ = fd;
    folder_ = folder;
    return Seen::Changed;  // nothing known of the files before the watch
  }
  bool changed = false, lost = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The queue is empty, which is the normal way out of the loop.
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      lost = true;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->mask & kWatchLost) {
        lost = true;
      } else if (ev->len > 0) {
        const std::string_view name(ev->name, ::strnlen(ev->name, ev->len));
        changed = changed || std::find(names_.begin(), names_.end(), name) != names_.end();
      }
      // Records vary in length: a 16-byte header with len 16 makes a step of 32. len counts the
      // padding zeros, hence strnlen above.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (lost) {
    stop();
    return Seen::Changed;
  }
  return changed ? Seen::Changed : Seen::Unchanged;
}

}  // namespace user::platform
