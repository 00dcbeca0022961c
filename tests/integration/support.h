#pragma once
// Helpers for tests that run the real binaries: temporary folders, child
// processes with their own environment, waiting on files.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);  // "" when missing
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600);
void MakeDirs(const std::string& path, mode_t mode = 0755);

// A child process with its output (stdout and stderr) sent to a file.
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& extraEnv, const std::string& outputFile);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal), or -1 when still running after `limit`.
  int Wait(std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls `pred` every 20 ms until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// Runs a command to completion; returns its exit status and fills `output`.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::map<std::string, std::string>& extraEnv = {});

// A host tree for PLENX_HOST_ROOT: firmware identity, one disk holding "/",
// one network interface, processor, memory, OS release, boot time, routes.
void MakeFixtureHost(const std::string& root);

// Parses the first line of `text` that starts with "{" as a JSON object and
// returns the value of the integer `key`, or -1.
long JsonInt(const std::string& text, const std::string& key);

// One HTTP/1.1 request to 127.0.0.1:`port`; returns the response body
// ("" on failure).
std::string Http(int port, const std::string& method, const std::string& path,
                 const std::string& body = "");

}  // namespace testsupport
