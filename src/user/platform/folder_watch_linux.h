#pragma once
// Whether some files of one folder may have changed since the last look: an
// inotify watch on the folder, read without blocking. One system call per
// look, where comparing the files' stamps costs a stat per file.
#include <string>
#include <vector>

namespace user::platform {

class FolderWatch {
 public:
  enum class Seen {
    Unchanged,  // no event for the names since the previous look
    Changed,    // an event for one of them, or the watch (re)started
    Unwatched,  // no watch could be set (folder missing, inotify limits)
  };

  // Looks at the files `names` (plain names, no folder).
  explicit FolderWatch(std::vector<std::string> names);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // What happened to the names in `folder` since the previous look at the
  // same folder. A change completed before this call is always reported,
  // here or earlier; one made during a later read of the files shows at the
  // next look. A folder removed or moved, or a lost event, reads as Changed
  // and the next look watches the folder that then stands at the path.
  // Not thread-safe: the caller serialises looks.
  Seen Look(const std::string& folder);

 private:
  void stop();
  std::vector<std::string> names_;
  std::string folder_;  // the watched folder, when fd_ >= 0
  int fd_ = -1;
};

}  // namespace user::platform
