#pragma once
// What the file functions of utils need from the operating system; the
// loops, the temporary names and the order of a safe rewrite are shared.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/error.h"
#include "utils/utils.h"

namespace utils::os {

// Opens with the OpenFlags of utils.h, never inherited by children (and
// byte for byte where the platform translates text); -1 and errno.
int Open(const std::string& path, OpenFlags flag, mode_t perm);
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

// The data folder's lock (instance.cpp; instance_<os>.cpp).
// Creates `folder` and those above it when missing; errors are left to the open.
void CreateFolders(const std::string& folder);
// Opens the lock file to read, or also to write (created when missing),
// never through a link where the platform has them; -1 and errno.
int OpenLockFile(const std::string& path, bool write);
// Takes the exclusive lock at once: true, or false while another holder has it.
core::Result<bool> TryLockExclusive(int fd, const std::string& path);
// Whether some holder has the exclusive lock now (the probe keeps nothing).
bool LockedElsewhere(int fd);
// Up to `n` bytes from the file's start; -1 and errno.
long ReadStart(int fd, char* p, size_t n);
// Replaces the whole content; false and errno.
bool Rewrite(int fd, const std::string& bytes);
long ProcessId();

}  // namespace utils::os
