#pragma once
// Helpers for tests that run the real binaries: child processes with their
// own environment, waiting on files, the simulator's control port. Files and
// folders come from the shared test support.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace testsupport {

// A child process with its output (stdout and stderr) sent to a file and
// its input read from `inputFile` (nothing when empty).
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& extraEnv, const std::string& outputFile,
          const std::string& inputFile = "");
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

// Runs a command to completion; returns its exit status and fills `output`.
// `input`, when given, is its standard input.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::map<std::string, std::string>& extraEnv = {},
               const std::optional<std::string>& input = std::nullopt);

// Parses the first line of `text` that starts with "{" as a JSON object and
// returns the value of the integer `key`, or -1.
long JsonInt(const std::string& text, const std::string& key);

// One HTTP/1.1 request to 127.0.0.1:`port`; returns the response body
// ("" on failure).
std::string Http(int port, const std::string& method, const std::string& path,
                 const std::string& body = "");

}  // namespace testsupport
