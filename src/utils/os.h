#pragma once
// What the file functions of utils need from the operating system; the
// loops, the temporary names and the order of a safe rewrite are shared.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/error.h"

namespace utils::os {

// Opens with the kOpen* flags of utils.h, never inherited by children (and
// byte for byte where the platform translates text); -1 and errno.
int Open(const std::string& path, int flag, mode_t perm);
// Creates a new file that must not exist yet (nor be a link); -1 and errno.
int CreateNew(const std::string& path, mode_t perm);
// One read of up to `n` bytes; -1 and errno.
long Read(int fd, char* p, size_t n);
int Close(int fd);
int Sync(int fd);
// The size of the open file, 0 when unknown.
size_t SizeHint(int fd);
// `n` random bytes for a temporary name.
core::Status RandomBytes(unsigned char* p, size_t n, const std::string& forPath);
// The last separator of a path.
size_t LastSeparator(const std::string& path);
// Gives the open file `fd` what a truncating open would have kept of the
// file at `path`, if there is one (where the platform's replace does not).
core::Status KeepAttributes(int fd, const std::string& path);
// Puts the finished, closed temporary file `temp` in the place of `path`,
// durably.
core::Status Replace(const std::string& temp, const std::string& path);
void Remove(const std::string& path);

}  // namespace utils::os
