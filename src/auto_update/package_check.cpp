// What a downloaded package must be before it is run: this agent's package
// for this machine, and signed by the publisher's key when one is installed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>

#include "auto_update/auto_update_internal.h"

namespace auto_update {
namespace {

using namespace std::chrono_literals;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The file read-only in memory: Ed25519 signs the whole message at once.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      error_ = errno;
      return;
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
      error_ = errno;
      return;
    }
    data_ = static_cast<const unsigned char*>(p);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  int Error() const { return error_; }
  const unsigned char* Data() const { return data_ ? data_ : reinterpret_cast<const unsigned char*>(""); }
  size_t Size() const { return size_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// The value of `field` in dpkg-deb's "Field: value" lines.
std::string fieldOf(const std::string& fields, std::string_view field) {
  std::istringstream in(fields);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r") + 1);
      return v;
    }
  }
  return "";
}

}  // namespace

std::string signatureUrl(const std::string& url) {
  const size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + ".sig";
  return url.substr(0, end) + ".sig" + url.substr(end);
}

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

core::Status checkSignature(const std::string& path, const std::string& signature,
                            const std::string& keyPath) {
  std::unique_ptr<FILE, FileClose> kf(std::fopen(keyPath.c_str(), "re"));
  if (!kf) return core::Fail(core::SysError("open", keyPath, errno));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PUBKEY(kf.get(), nullptr, nullptr, nullptr));
  if (!key) return core::Fail(core::Errorf("'{}' holds no PEM public key", keyPath));
  const EVP_MD* md = nullptr;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_ED25519:
      break;  // hashes internally
    case EVP_PKEY_RSA:
      md = EVP_sha256();
      break;
    default:
      return core::Fail(core::Errorf("'{}' is neither an Ed25519 nor an RSA key", keyPath));
  }
  Mapped file(path);
  if (file.Error() != 0) return core::Fail(core::SysError("read", path, file.Error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1)
    return core::Fail("signature check is not available");
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), file.Data(), file.Size());
  if (ok != 1) return core::Fail(core::Errorf("bad signature for '{}', refused", path));
  return {};
}

}  // namespace auto_update
