// A Debian package is this agent's for this machine when dpkg-deb reads
// its control fields so.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "auto_update/auto_update_internal.h"
#include "auto_update/mapped_file.h"

namespace auto_update {
namespace {

using namespace std::chrono_literals;

// The value of `field` in dpkg-deb's "Field: value" lines.
std::string fieldOf(const std::string& fields, std::string_view field) {
  std::istringstream in(fields);
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the name directly, so "Package" does not match a "Package-Type: x"
    // line.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      std::string v = line.substr(field.size() + 1);
      // A blank value ends up empty: the first erase removes everything, then npos + 1 wraps to 0
      // and the second has nothing left to cut.
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r") + 1);
      return v;
    }
  }
  return "";
}

}  // namespace

// Never throws for a file it can't read: the reason goes to error_, and the object is still
// complete, so the destructor runs and releases whatever was acquired.
MappedFile::MappedFile(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    error_ = core::SysError("read", path, errno).Message();
    return;
  }
  size_ = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0. An empty file therefore counts as mapped, with data_ null and
  // Data() pointing at an empty literal.
  if (size_ == 0) return;
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  // Failure is MAP_FAILED, not null; returning before data_ is set keeps the destructor from
  // unmapping it.
  if (p == MAP_FAILED) {
    error_ = core::SysError("read", path, errno).Message();
    return;
  }
  data_ = static_cast<const unsigned char*>(p);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

// One dpkg-deb run fetches both fields, which fieldOf then picks out by name. Both comparisons are
// exact, and a field that is absent is compared as an empty string.
core::Status checkControl(const std::string& path, const std::string& arch) {
  auto fields = runCapture({"dpkg-deb", "--field", path, "Package", "Architecture"}, 60s);
  if (!fields) return core::Fail(core::Wrapf("'{}' is not a readable package: {}", path, fields.error()));
  const std::string package = fieldOf(*fields, "Package");
  const std::string architecture = fieldOf(*fields, "Architecture");
  if (package != kPackageName)
    return core::Fail(core::Errorf("package '{}' is not {}, refused", package, kPackageName));
  if (architecture != arch)
    return core::Fail(core::Errorf("package architecture '{}' is not this machine's '{}', refused", architecture, arch));
  return {};
}

}  // namespace auto_update
