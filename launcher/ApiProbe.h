#pragma once

// Whether the engine's gRPC API answers on its local socket ("grpc.sock" in
// the data folder): one call of SystemService.GetServerInfo on a connection
// of its own, as any local client makes one, so that a listener that no
// longer accepts fails it. Any answer counts, a refusal too; a connection
// that cannot be made or no answer before the deadline does not. The call is
// made with gRPC's generic stub, so the launcher needs none of the engine's
// schema. Blocking: the supervisor runs it on a PanelProbe worker.

#include <chrono>
#include <filesystem>
#include <string>

namespace orvex::launcher {

class ApiProbe {
 public:
  static bool probe(const std::filesystem::path& socket, std::chrono::milliseconds deadline);
};

}  // namespace orvex::launcher
