#pragma once
// One provisioned device, the cloud simulator and the real agent on
// loopback, with the durations shortened.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "core/base64.h"
#include "core/json.h"
#include "support.h"

namespace testsupport {

using namespace std::chrono_literals;

class AgentHarness : public ::testing::Test {
 protected:
  static constexpr char kMasterKey[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes

  std::string Data() const { return tmp_ / "pd/Quorith/PlenxIdentityAgent"; }
  std::string Status() const { return Slurp(Data() + "/device_status"); }
  // Each agent's sign-in socket is its own.
  std::string Socket() const { return tmp_ / "agent.sock"; }
  std::string ServiceLog() const { return Slurp(Data() + "/log/service.log"); }
  bool LogHas(const std::string& text) const { return ServiceLog().find(text) != std::string::npos; }
  size_t LogCount(const std::string& text) const {
    const std::string log = ServiceLog();
    size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"PROGRAMDATA", tmp_ / "pd"},
        {"PLENX_HOST_ROOT", tmp_ / "host"},
        {"PLENX_ACCOUNTS_ROOT", tmp_ / "accounts"},
        {"PLENX_UTMP", tmp_ / "utmp"},
        {"PLENX_PIPE_PATH", Socket()},
        {"SSL_CERT_FILE", tmp_ / "ca.pem"},
        {"PLENX_TICK_MS", "100"},
        {"PLENX_INIT_WAIT_MS", "1500"},
        {"PLENX_BACKOFF_UNIT_MS", "100"},
        {"PLENX_PERIOD_UNIT_MS", "100"},
        {"PLENX_DIAL_TIMEOUT_MS", "3000"}};
    for (const auto& [name, value] : envOverrides_) env[name] = value;
    return env;
  }

  // Provisions the device with `status`, registers it with the simulator
  // under `cloudStatus`, and stores the random key the sign-in side would.
  // A data folder as the installer leaves it, on the fixture host.
  void Provision(const std::string& status) {
    if (!std::filesystem::exists(tmp_ / "host")) {
      HostTree(tmp_ / "host").MakeMachine();
      MakeAccounts();
    }
    Put(tmp_ / "master.key", kMasterKey);
    std::string out;
    std::vector<std::string> argv{PLENX_PROVISION_BIN, "--tenant", "tenant-1", "--domain",
                                  "localhost:1", "--status", status, "--report-status-period", "5",
                                  "--registration", tmp_ / "reg.json", "--force"};
    // the sign-in side's random key, sealed with the master key
    if (seedRandomKey_) argv.insert(argv.end(), {"--seed-random-key", tmp_ / "master.key"});
    const int rc = RunCommand(argv, &out, Env());
    ASSERT_EQ(rc, 0) << out;
  }

  void SetUpDevice(const std::string& status, const std::string& cloudStatus) {
    Provision(status);
    StartSimulator(cloudStatus);
  }

  // The simulator with the provisioned device (its record in reg.json)
  // under `cloudStatus`; the data folder's domain then names its port.
  void StartSimulator(const std::string& cloudStatus) {
    const auto reg = core::json::Parse(Slurp(tmp_ / "reg.json")).value();
    uuid_ = reg["uuid"].get<std::string>();
    Put(tmp_ / "dir.json",
              core::json::Dump(core::json::Json{
                  {"devices", {{{"uuid", uuid_}, {"status", cloudStatus}, {"master_key", kMasterKey}}}}}));

    simOut_ = tmp_ / "sim.out";
    sim_ = std::make_unique<Process>(
        simBin_,
        std::vector<std::string>{"--state-dir", tmp_ / "sim-state", "--ca-out", tmp_ / "ca.pem",
                                 "--control-port", "0", "--port", "0", "--directory",
                                 tmp_ / "dir.json", "--registration", tmp_ / "reg.json"},
        std::map<std::string, std::string>{}, simOut_);
    ASSERT_TRUE(Eventually([&] { return JsonInt(Slurp(simOut_), "control_port") > 0; }, 20s))
        << Slurp(simOut_);
    control_ = static_cast<int>(JsonInt(Slurp(simOut_), "control_port"));
    wssPort_ = JsonInt(Slurp(simOut_), "wss_port");
    // The installer wrote a placeholder; the simulator's port is known only now.
    Put(Data() + "/domain", "localhost:" + std::to_string(wssPort_));
  }

  void StartAgent() {
    agent_ = std::make_unique<Process>(PLENX_AGENT_BIN, std::vector<std::string>{}, Env(),
                                       tmp_ / "agent.out");
  }
  // SIGTERM, then the exit status within the 6-second bound.
  int StopAgent() {
    agent_->Signal(SIGTERM);
    return agent_->Wait(6s);
  }

  // Envelopes the simulator received on `channel`.
  core::json::Json Received(const std::string& channel) {
    auto j = core::json::Parse(Http(control_, "GET", "/received?channel=" + channel));
    if (!j) return core::json::Json::array();
    return *j;
  }
  std::string Push(const std::string& channel, const std::string& data) {
    return Http(control_, "POST", "/push", R"({"channel":")" + channel + R"(","data":)" + data + "}");
  }

  testsupport::TempDir tmp_;
  // Set before StartAgent: replaces or adds variables of the agent's environment.
  std::map<std::string, std::string> envOverrides_;
  // Set before Provision: false leaves the device random key to the agent.
  bool seedRandomKey_ = true;
  // The simulator binary (another build's, for the Windows agent under Wine).
  std::string simBin_ = PLENX_SIM_BIN;
  std::unique_ptr<Process> sim_, agent_;
  std::string simOut_, uuid_;
  long wssPort_ = 0;
  int control_ = 0;

 private:
  void MakeAccounts() {
    PutAccountFiles(tmp_ / "accounts",
                    {.passwd = "root:x:0:0:root:/root:/bin/bash\n"
                               "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n"
                               "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n",
                     .shadow = "root:*:19000:0:99999:7:::\nzezazezuvodezo:!:19000::::::\nalice:!:19000::::::\n",
                     .group = "root:x:0:\nsudo:x:27:alice\nusers:x:100:\nzezazezuvodezo:x:1500:\nalice:x:1001:\n",
                     .gshadow = "root:*::\nsudo:*::alice\nusers:*::\nzezazezuvodezo:!::\nalice:!::\n",
                     .loginDefs = "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n"});
  }
};

}  // namespace testsupport
