#pragma once
// Brings stored state written by an earlier agent version up to the layout
// this version expects, one single-step migration at a time along the
// shortest chain of steps.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace updater {

inline constexpr int ConfigVersion = 3;
inline constexpr int VerifierdbVersion = 3;

struct UpdaterEdge {
  int from = 0;
  int to = 0;
};

class IUpdater {
 public:
  using Step = std::function<core::Status()>;
  virtual ~IUpdater() = default;

  // "ConfigUpdater", "VerifierdbUpdater": the name the logs carry.
  virtual std::string TypeName() const = 0;
  virtual core::Status SetVersion(int version) = 0;
  virtual std::vector<UpdaterEdge> GetEdges() const = 0;
  virtual core::Result<int> GetFromVersion() const = 0;
  virtual int GetToVersion() const = 0;
  // The step named "Updater_<from>_<to>", or nullptr when not offered.
  virtual const Step* FindStep(const std::string& name) const = 0;
};

// Errors of Update.
const core::Error& ERROR_NO_PATH();             // "Updater find no path"
const core::Error& ERROR_NO_EDGE_FUNCTION();    // "No corresponding edge function"
const core::Error& ERROR_UPDATE_EDGE_FAILED();  // "Update edge failed"

// Runs the fewest steps from the stored version to the current one, then
// records the current version. A failed step leaves the version unchanged.
core::Status Update(IUpdater& updater);

// Version files: a decimal integer exactly as stored (no line end).
core::Result<int> GetVersionFromFile(const std::string& path);
core::Status SetVersionToFile(const std::string& path, int version);

// Base for updaters keeping a table of named steps.
class StepTable : public IUpdater {
 public:
  const Step* FindStep(const std::string& name) const override;

 protected:
  void AddStep(int from, int to, Step step);
  std::vector<UpdaterEdge> edges_;
  std::map<std::string, Step> steps_;
};

// Configuration and key files of the data folder (`config_version`).
class ConfigUpdater : public StepTable {
 public:
  ConfigUpdater();
  std::string TypeName() const override { return "ConfigUpdater"; }
  core::Status SetVersion(int version) override;
  std::vector<UpdaterEdge> GetEdges() const override { return edges_; }
  // A missing `config_version` is an error.
  core::Result<int> GetFromVersion() const override;
  int GetToVersion() const override { return ConfigVersion; }

  static core::Status Updater_1_2();
  // Moves `key2` to `k2` and seals the plain `private.key` with it.
  static core::Status Updater_2_3();
};

// The verifier store's layout (`verifierdb_version`). Step 1-2 changes no
// data; step 2-3 gives each stored row the time the directory last confirmed
// it, which for rows written before is the step's own time
// (core::SystemClock()).
class VerifierdbUpdater : public StepTable {
 public:
  VerifierdbUpdater();
  std::string TypeName() const override { return "VerifierdbUpdater"; }
  core::Status SetVersion(int version) override;
  std::vector<UpdaterEdge> GetEdges() const override { return edges_; }
  // A missing `verifierdb_version` counts as the current version, or as 2
  // when a store file is there.
  core::Result<int> GetFromVersion() const override;
  int GetToVersion() const override { return VerifierdbVersion; }

  static core::Status Updater_1_2();
  static core::Status Updater_2_3();
};

}  // namespace updater
