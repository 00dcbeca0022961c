// plenx-cloud-sim: a loopback stand-in for the cloud service.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "certs.h"
#include "directory.h"
#include "server.h"

namespace {

constexpr const char* kFooter = R"HELP(Device side (TLS WebSocket, GET /ws/v1/websocket):
  An upgrade is accepted only when X-Plenx-User-Info decodes to a known device
  (tenant, role "device", uuid) and X-Plenx-Signature verifies with that
  device's public key over the request's sign string; otherwise 401.
  Answers deviceMetaKey (master key sealed with the device's key 2),
  deviceStatus and user queries; records every envelope it receives.
  GET /files/NAME on the same listener serves what POST /upgrade published.

Directory file (JSON):
  {"devices":[{"tenant":..,"uuid":..,"public_key":"PEM","key2":"base64",
               "status":"staged","master_key":"base64 (16/24/32 bytes)"}],
   "users":[{"id":..,"username":..,"password":..,...UserInfo fields}],
   "forbidden":["user name or id", ...]}
  A device without master_key gets a random one at start.
  A user's "password" becomes its SRP salt and verifier by the password
  scheme (hashType "sha256", hashMeta "", 16 random salt bytes as hex,
  x = SHA-256(salt || SHA-256(id ":" password)), v = g^x mod N in the
  2048-bit group); the password itself is never sent. "version" starts at 1
  and grows with every change.

Directory answers (channel "user", GetUsers by "ID" or "Username"):
  {"notFound":[..],"forbidden":[..],"users":[records],"idType":..}; names
  match without regard to letter case, IDs exactly.

Control endpoint (plain HTTP on the listen address, JSON bodies):
  GET  /connections                  connected device uuids, accepted/rejected counts
  GET  /received[?channel=C&uuid=U]  envelopes received from devices, oldest first
  POST /clear                        forget the received envelopes
  POST /push {"channel":..,"data":..[,"uuid":..]}   send an envelope (409: nobody connected)
  POST /push-raw[?uuid=..] <any text>   send the body unparsed as one text frame
  POST /devices {registration record[,"status":..][,"master_key":..]}
                                     register (or update) a device from the record plenx-provision
                                     or plenx-status join wrote, as the directory administrator does;
                                     "status" defaults to "staged"; the device may connect at once
  POST /device-status {"status":..[,"uuid":..][,"push":true]}   change (and push) a status;
                                     "approved" approves as the directory does: the status
                                     "updated", pushed, then notifyDevice "approve"
  POST /users {user} or [users]      add or replace directory users by "id"
  POST /users/change {"id":..[,"password"|"username"|"userStatus"|"privilege"|"displayName":..]}
                                     change a user (new salt with a password) and bump its version
  POST /users/forbid {"id":..[,"on":false]}   refuse (or accept again) an ID or user name
  POST /users/remove {"id":..}       drop a user: later queries list it in notFound
  POST /user-changed {"id":..[,"username":..][,"uuid":..]}  push userChangedEvent
  POST /group-changed [{"event":..}]  push groupChangedEvent
  POST /notify-device {"action":..}  push notifyDevice ("fullsync", "approve", "remove")
  POST /close [{"uuid":..}]          close device connections
  POST /silence {"on":true|false}    new connections are accepted, then never read
  POST /mute {"channel":..,"on":true|false}   leave queries on a channel unanswered
  POST /upgrade {"name":..,"path":FILE|"content":TEXT[,"build_number":..][,"major"/"minor"/"hotfix"]
                [,"checksum":..][,"query":..][,"serving":"whole"|"missing"|"stall"][,"uuid":..]}
                                     publish a file at https://localhost:PORT/files/NAME[?query] and
                                     push "deviceUpgrade" with its URL, build number and MD5
  GET  /files                        published files with their download counts
  POST /shutdown                     stop the simulator

On start one JSON line is printed on stdout:
  {"wss_port":N,"control_port":M,"ca_file":"..."}
)HELP";

}  // namespace

// Startup runs in a fixed order: load the directory, fill in keys, prepare certificates, bind the
// ports, announce them, serve. A directory or registration that cannot be loaded exits with 2, a
// failure with certificates or ports with 1, and a normal stop with 0.
int main(int argc, char** argv) {
  CLI::App app{"Simulated cloud service for the identity agent"};
  app.footer(kFooter);
  std::string directoryFile, stateDir = "cloud-sim-state", caOut;
  std::vector<std::string> registrations;
  // The options below write straight into this struct, and capture_default_str shows its initial
  // values in the help, so the defaults are set in ServerOptions and not here.
  cloudsim::ServerOptions opts;
  app.add_option("--directory", directoryFile, "directory file (devices, users)")->check(CLI::ExistingFile);
  app.add_option("--registration", registrations, "installer registration record (repeatable)")
      ->check(CLI::ExistingFile);
  app.add_option("--state-dir", stateDir, "where the CA and server certificate live")->capture_default_str();
  app.add_option("--ca-out", caOut, "also copy the CA certificate here (for SSL_CERT_FILE)");
  app.add_option("--listen", opts.listen, "address of the TLS WebSocket listener (the control endpoint stays on loopback)")->capture_default_str();
  app.add_option("--port", opts.wssPort, "TLS WebSocket port (0: any free port)")->capture_default_str();
  app.add_option("--control-port", opts.controlPort, "control HTTP port (0: any free port)")->capture_default_str();
  app.add_flag("-v,--verbose", opts.verbose, "log connections and rejections to stderr");
  // The macro returns from main itself, after printing the help text or the parse error, so
  // nothing below runs in those cases.
  CLI11_PARSE(app, argc, argv);

  cloudsim::Directory dir;
  // The directory file is optional; without it the devices and users come from registrations and
  // from later control requests.
  if (!directoryFile.empty())
    if (auto s = dir.LoadDirectory(directoryFile); !s) {
      std::cerr << "plenx-cloud-sim: " << s.error().Message() << "\n";
      return 2;
    }
  // The option may be repeated. The first record that fails to load stops the start.
  for (const auto& r : registrations)
    if (auto s = dir.AddRegistration(r); !s) {
      std::cerr << "plenx-cloud-sim: " << s.error().Message() << "\n";
      return 2;
    }
  // Has to follow both sources above, so that devices from the directory file and from
  // registrations are covered alike.
  dir.FillMissingMasterKeys();

  auto certs = cloudsim::LoadOrCreateCerts(stateDir);
  if (!certs) {
    std::cerr << "plenx-cloud-sim: " << certs.error().Message() << "\n";
    return 1;
  }
  // Made absolute because whoever reads the JSON line may run in another working directory.
  std::string caFile = std::filesystem::absolute(certs->caCert).string();
  if (!caOut.empty()) {
    std::error_code ec;
    // Overwriting lets the same --ca-out path be used on repeated starts. The error_code form
    // reports a failure through ec instead of throwing.
    std::filesystem::copy_file(certs->caCert, caOut, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::cerr << "plenx-cloud-sim: copy CA to " << caOut << ": " << ec.message() << "\n";
      return 1;
    }
    // Once copied, the announced path is the copy, which is the one the caller asked for.
    caFile = std::filesystem::absolute(caOut).string();
  }

  // The directory is moved into the server, so dir must not be used after this.
  cloudsim::Server server(std::move(dir), *certs, opts);
  // Binding comes before the announcement for two reasons: a port given as 0 has its real number
  // only now, and the sockets already listen, so a client may connect as soon as it has read the
  // line.
  auto ports = server.Bind();
  if (!ports) {
    std::cerr << "plenx-cloud-sim: " << ports.error().Message() << "\n";
    return 1;
  }
  cloudsim::Json line;
  line["wss_port"] = ports->wss;
  line["control_port"] = ports->control;
  line["ca_file"] = caFile;
  // The flush of std::endl matters: when stdout is a pipe the line would otherwise sit in the
  // buffer while Run blocks, and a waiting parent process would never see the ports.
  std::cout << line.dump() << std::endl;
  // Blocks until SIGINT, SIGTERM or POST /shutdown stops the event loop.
  server.Run();
  return 0;
}
