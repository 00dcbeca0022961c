#pragma once
// A file read-only in memory: Ed25519 signs the whole message at once.
#include <cstddef>
#include <string>

namespace auto_update {

class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Empty when mapped; else why not, for the error text.
  const std::string& Error() const { return error_; }
  const unsigned char* Data() const { return data_ ? data_ : reinterpret_cast<const unsigned char*>(""); }
  size_t Size() const { return size_; }

 private:
  std::string error_;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
#ifdef _WIN32
  void* file_ = nullptr;
  void* mapping_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace auto_update
