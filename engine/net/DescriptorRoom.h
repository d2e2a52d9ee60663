#pragma once

// Whether the process may open more descriptors (sockets, files) and still
// keep a reserve free for what it needs to go on working: its configuration
// and journal files, its log, the API's and the panels' connections. Every
// descriptor a stream opens comes out of the one per-process limit; a stream
// that took the last of them left the engine unable to save its
// configuration or accept a connection. Control paths only: it reads the
// process's descriptor table (/proc/self/fd).

#include <cstddef>
#include <optional>
#include <string>

namespace orvex {

class DescriptorRoom {
 public:
  // Kept free: twice the reserve the API's listener keeps for the local
  // socket, the health check, the log and the files (RpcConnectionTable), so
  // that the listener's own reserve is never what streams eat into.
  static constexpr std::size_t kReserve = 128;

  // Why `wanted` more descriptors can't be opened now without eating into
  // kReserve (naming the process's limit and what is left of it); empty when
  // they can, and when the limit is unlimited or cannot be read.
  static std::string Problem(std::size_t wanted);

  // The descriptors the process holds open now; nullopt when the table cannot be read.
  static std::optional<std::size_t> OpenCount();
};

}  // namespace orvex
