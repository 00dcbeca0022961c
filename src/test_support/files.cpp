#ifdef _WIN32
#define _CRT_RAND_S  // rand_s
#endif
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_support/test_support.h"

namespace testsupport {

#ifdef _WIN32
namespace {
// The C runtime has no mkdtemp: a random name, created exclusively.
char* mkdtemp(char* tmpl) {
  std::string_view t(tmpl);
  // The template must contain the six X's, which are overwritten in place; searching from the end
  // spares any in the prefix.
  const size_t x = t.rfind("XXXXXX");
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = 0; i < 6; ++i) {
      unsigned int r = 0;
      if (::rand_s(&r) != 0) return nullptr;
      tmpl[x + i] = kDigits[r % 36];
    }
    std::error_code ec;
    // False without an error means the name is taken, so another is tried; a real error ends the
    // search.
    if (fs::create_directory(tmpl, ec)) return tmpl;
    if (ec) return nullptr;
  }
  return nullptr;
}
int setenv(const char* name, const char* value, int) { return ::_putenv_s(name, value); }
// An empty value removes the variable.
int unsetenv(const char* name) { return ::_putenv_s(name, ""); }
}  // namespace
#endif

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, since setting the variable may invalidate the pointer getenv
  // returned.
  if (const char* old = ::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, std::string_view content, mode_t mode) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written before
  // the mode changes.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.string().c_str(), mode);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.string().c_str(), &st), 0) << p;
  // Masks off the file type and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

void PutAccountFiles(const fs::path& root, const AccountFiles& files) {
  Put(root / "etc/passwd", files.passwd, 0644);
  Put(root / "etc/shadow", files.shadow, 0600);
  Put(root / "etc/group", files.group, 0644);
  Put(root / "etc/gshadow", files.gshadow, 0600);
  Put(root / "etc/login.defs", files.loginDefs, 0644);
}

std::vector<std::string> AccountFields(const std::string& line) {
  std::vector<std::string> out;
  std::string f;
  std::istringstream in(line);
  while (std::getline(in, f, ':')) out.push_back(f);
  // getline yields no field after a final colon, so "a:b:" would give two fields instead of three.
  if (!line.empty() && line.back() == ':') out.push_back("");
  return out;
}

}  // namespace testsupport
