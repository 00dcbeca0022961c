#pragma once
// What the tool needs from the operating system: fresh files and folders
// with their protection (modes on Linux, access lists on Windows) and the
// descriptors the registration record goes through.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace provision::files {

// A fresh file with exactly `mode` on Linux: an earlier file of that name
// goes first, so neither its protection nor its content survive. On Windows
// an owner-only mode (nothing for group and others) gives the file the
// protected list of ProtectSecret; other files take the folder's.
core::Status WriteFresh(const std::string& path, std::string_view content, mode_t mode);
// Creates the folder (and its parents) and gives it `mode` on Linux; on
// Windows the protected list, inherited by what is made in it.
core::Status MakeDir(const std::string& path, mode_t mode);
// Removes a file if it is there.
void Remove(const std::string& path);
// Makes a secret file written by another module owner-only: mode 0600 on
// Linux; on Windows a protected list of full control for the system and
// the Administrators, nothing inherited.
core::Status ProtectSecret(const std::string& path);

// Keeps standard output for the record and sends descriptor 1 to standard
// error from here on; the kept descriptor, or -1 and errno.
int KeepStdoutForRecord();
// Creates or truncates the registration file, owner-only before anything
// is written to it.
core::Result<int> OpenRecordFile(const std::string& path);
// One read of standard input; -1 and errno.
long ReadStdin(char* p, size_t n);
void Close(int fd);

}  // namespace provision::files
