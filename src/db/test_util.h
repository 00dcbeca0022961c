#pragma once
// Temporary folders and raw connections for the store tests.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace db::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plenx-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A second connection to a store file, as the component sharing it would open it.
inline SQLite::Database OtherWriter(const std::string& path) {
  SQLite::Database conn(path, SQLite::OPEN_READWRITE, 5000);
  return conn;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace db::testing
