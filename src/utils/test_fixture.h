/*
 * Gives each test a fresh directory tree and points the environment variables for the data folder
 * and the host root into it. The constructor sets the environment, SetUp then clears process-wide
 * state and opens the log, and TearDown clears that state again and deletes the tree. The old
 * environment comes back last, when the members are destroyed.
 */
#pragma once
// Temporary data folder and host root for the utils tests; log lines of the
// module land in a file the test can read.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "utils/device_status.h"
#include "utils/utils.h"

namespace utils::testing {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied, because the pointer from getenv may go stale once setenv changes the variable. An
    // empty optional means the variable was unset, which differs from set but empty.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

class UtilsTest : public ::testing::Test {
 protected:
  UtilsTest()
      : root_(MakeRoot()),
        programData_("PROGRAMDATA", (root_ / "pd").string()),
        hostRoot_("PLENX_HOST_ROOT", (root_ / "host").string()),
        data_(root_ / "pd" / "Quorith" / "PlenxIdentityAgent") {}

  void SetUp() override {
    fs::create_directories(data_);
    logger::ResetForTest();
    // The configuration cache is keyed by name, not by path, so a value from the previous test's
    // folder would otherwise be returned here.
    ResetConfigCacheForTest();
    ResetDeviceStatusForTest();
    logger::ResetLogPathAndLogLevel((root_ / "service.log").string(), "");
  }
  void TearDown() override {
    logger::ResetForTest();
    ResetConfigCacheForTest();
    ResetDeviceStatusForTest();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing.
    fs::remove_all(root_, ec);
  }

  std::string LogText() const { return Slurp(root_ / "service.log"); }
  // Masks off the bits above the nine permission bits: 04755 reads as 0755.
  static fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

  static fs::path MakeRoot() {
    std::string tmpl = (fs::temp_directory_path() / "plenx-utils-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    return ::mkdtemp(tmpl.data());
  }

  // Must stay the first member: the initialisers of those below use it, and members are built in
  // the order of declaration.
  fs::path root_;
  ScopedEnv programData_;
  ScopedEnv hostRoot_;
  fs::path data_;
};

}  // namespace utils::testing
