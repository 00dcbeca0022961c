#pragma once
// What the log files need from the operating system; the rest of the file
// work (formats, rotation, the standard-error file) is shared.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace logger::internal::os {

// Opens `path` for appending, created when missing (readable by others only
// when `othersRead`), not inherited by child processes; -1 and errno.
int OpenAppend(const std::string& path, bool othersRead);
int Close(int fd);
// The size of the open file; false and errno.
bool Size(int fd, int64_t* size);
// Best effort, as a rotation wants: a missing file is no failure.
void Remove(const std::string& path);
void Rename(const std::string& from, const std::string& to);
// A second name (a hard link) for an existing file; best effort.
void Link(const std::string& existing, const std::string& name);
// Standard output, written byte for byte.
int StdoutFd();
// Standard error, as the console shows it.
int StderrFd();
// Points descriptor 2 (and whatever else the platform writes errors to) at
// `fd`; -1 and errno.
int RedirectStderr(int fd);

}  // namespace logger::internal::os
