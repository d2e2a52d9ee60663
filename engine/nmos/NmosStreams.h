#pragma once

// The engine's running audio streams as the NMOS node sees them: plain copies
// taken from the outbound and inbound stream managers (each under its own
// lock, released before the copy is used), so that the node model and the
// event sources read one consistent list without holding any engine lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class OutboundStreamManager;
class InboundStreamManager;

namespace nmos {

struct OutboundStreamView {
  std::uint32_t session_id = 0;
  std::string name;
  // Up to 256: the most channels one stream carries.
  std::uint16_t channels = 0;
  std::uint64_t payload_format = 0;
  std::uint32_t sample_rate = 0;
  // The destination addresses as configured, in order.
  std::vector<std::string> destinations;
  bool has_avb_destination = false;
  bool infrastructure = false;
  // Sending is switched on: off while an IS-05 activation has parked it.
  bool sending = true;
};

struct InboundStreamView {
  std::uint32_t session_id = 0;
  // Empty for a stream without a name, also one added with none ("Not Set").
  std::string name;
  std::uint64_t payload_format = 0;
  // The configured remote address text (an address or a host name).
  std::string remote_address;
  bool avb = false;
  // Receiving is switched off: the stream drops every packet.
  bool receive_off = false;
  // Up to 256: the most channels one stream carries.
  std::uint16_t channels = 0;
};

struct StreamViews {
  // Whether each manager exists; a missing one contributes nothing.
  bool has_outbound = false;
  bool has_inbound = false;
  std::vector<OutboundStreamView> outbound;  // ascending session id
  std::vector<InboundStreamView> inbound;    // in the manager's key order
};

using StreamCatalog = std::function<StreamViews()>;

// The session ids of the two managers' streams, in their orders: a cheap look
// at whether streams came or went since the node last looked at them.
struct StreamSessions {
  std::vector<std::uint32_t> outbound;
  std::vector<std::uint32_t> inbound;
  bool operator==(const StreamSessions&) const = default;
};

StreamSessions SessionsOf(const std::shared_ptr<OutboundStreamManager>& outbound,
                          const std::shared_ptr<InboundStreamManager>& inbound);

// The catalog of the two managers (either may be null).
StreamCatalog CatalogOf(std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound);

// 16-, 24- and 32-bit linear PCM: the formats the node publishes.
bool IsLinearPcm(std::uint64_t payload_format);

}  // namespace nmos
