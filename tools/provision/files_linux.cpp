/*
 * Puts files, folders and standard descriptors in place with plain POSIX calls. Modes are set by
 * an explicit chmod or fchmod after creation, so the umask has no say in the final protection.
 * Failures that are reported as a status carry the errno text and the path, while Remove and Close
 * drop theirs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "files.h"
#include "utils/utils.h"

namespace provision::files {

core::Status WriteFresh(const std::string& path, std::string_view content, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail(core::SysError("unlink", path, errno));
  if (auto st = utils::WriteFile(path, content, utils::kWriteFlags, mode); !st) return st;
  // The umask cuts a mode given at creation: under 027 a requested 0644 would end up as 0640.
  if (::chmod(path.c_str(), mode) != 0) return core::Fail(core::SysError("chmod", path, errno));
  return core::Ok();
}

core::Status MakeDir(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return core::Fail(core::SysError("mkdir", path, ec.value()));
  if (::chmod(path.c_str(), mode) != 0) return core::Fail(core::SysError("chmod", path, errno));
  return core::Ok();
}

void Remove(const std::string& path) { (void)::unlink(path.c_str()); }

core::Status ProtectSecret(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return core::Fail(core::SysError("chmod", path, errno));
  return core::Ok();
}

int KeepStdoutForRecord() {
  // The copy has to come first, because dup2 closes the old descriptor 1.
  const int fd = ::dup(STDOUT_FILENO);
  if (fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
  return fd;
}

core::Result<int> OpenRecordFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  if (::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, so the fchmod error is kept first.
    const int err = errno;
    ::close(fd);
    return core::Fail(core::SysError("fchmod", path, err));
  }
  return fd;
}

long ReadStdin(char* p, size_t n) { return ::read(STDIN_FILENO, p, n); }

void Close(int fd) { ::close(fd); }

}  // namespace provision::files
