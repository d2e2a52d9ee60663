#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "audio_devices/AudioBackend.h"
#include "cli/CommandLine.h"
#include "net/LocalInterfaces.h"

namespace grpc {
class ChannelCredentials;
}

namespace orvex {
struct SystemConfigData;
}

// The one-shot tools of the command line. Each runs on the main thread, writes
// its result as plain text to the output stream (problems of the tool itself to
// the error stream), never changes the data folder and returns the exit code.
namespace orvex::cli {

// Quiets the log for the tool, then runs the tool of the action; 2 for an
// action that is not a tool.
int RunTool(const Parsed& parsed, std::ostream& out, std::ostream& err);

// Sets the minimum log level and the standard-error threshold to the
// "--log-level" given, else to ERROR, so that a tool's output stays its own.
void QuietLogging(const Parsed& parsed);

// "--check-config": loads a private copy of the data folder's settings and lists
// the problems found; 0 without problems, 1 with problems or unreadable settings.
int CheckConfig(std::ostream& out, std::ostream& err);

// Where "--list-interfaces" takes the interfaces from (the host's list unless a
// test gives another).
using InterfaceSource = std::function<std::vector<orvex::LocalInterface>()>;

// "--list-interfaces": the interfaces that are up with their addresses, prefix
// lengths and gateways; 1 when no interface with an address is up.
int ListInterfaces(std::ostream& out);
int ListInterfaces(std::ostream& out, const InterfaceSource& interfaces);

// "--list-audio-devices": the devices of the configured audio provider; 1 when
// the back end cannot be opened. The factory opens the back end (the real
// audio library unless a test gives another).
int ListAudioDevices(std::ostream& out, std::ostream& err);
int ListAudioDevices(std::ostream& out, std::ostream& err,
                     const orvex::audio_devices::AudioBackendFactory& open_backend);

// One address the health check tries: a gRPC target and the credentials for
// it, then, when those reach no server there, the other kind (TLS or
// plaintext; none for the local socket).
struct Endpoint {
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::shared_ptr<grpc::ChannelCredentials> other_credentials;
};

// "--health-check": asks the engine of this machine for its server information,
// on the local socket, then 127.0.0.1 and [::1] at the configured port (the
// one address rpc_bind_address names instead, when it names one). 0 when
// an engine answers and is not in safe mode, else 1.
int HealthCheck(std::ostream& out, std::ostream& err);

// The endpoints to try for the data folder (ending with a separator) and its
// engine settings, in order.
std::vector<Endpoint> HealthCheckEndpoints(const std::string& folder,
                                           const orvex::SystemConfigData& settings);

// Tries the endpoints in order until one answers; prints the outcome.
int HealthCheck(std::ostream& out, std::ostream& err, const std::vector<Endpoint>& endpoints);

// The texts joined with ", ".
std::string Join(const std::vector<std::string>& texts);

// Every non-overlapping occurrence of what, scanned from the left and never inside
// text already replaced, becomes with; an empty what changes nothing.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with);

// An uptime as the health check prints it: "1 d 1 h", "1 h 0 min" or "0 min 59 s".
std::string FormatUptime(int64_t seconds);

}  // namespace orvex::cli
