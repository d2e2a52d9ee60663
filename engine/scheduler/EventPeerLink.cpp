/*
 * Builds a peer link from a request message or from stored JSON, checks it, and writes it back as
 * JSON. Neither constructor refuses anything: they fill gaps with defaults, so a bad address or
 * port is found only when validate runs. Stream session ids are not taken from a message, where
 * they stay 0; they come back only from JSON, under the same keys that toJson writes.
 */
#include "scheduler/EventPeerLink.h"

#include <arpa/inet.h>

#include "scheduler.pb.h"
#include "scheduler/EventJson.h"

namespace orvex {

namespace {

constexpr std::uint32_t kTransportUdp = 1;

// inet_pton with AF_INET takes four decimal parts only, so a host name, an IPv6 address, an empty
// string or a short form such as 10.1 gives false.
bool IsDottedQuad(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The upper bound also catches a negative port cast to unsigned: -1 becomes 4294967295.
bool IsPort(std::uint32_t port) { return port >= 1 && port <= 65535; }

}  // namespace

EventPeerLink::EventPeerLink(const audio_worker::EventPeerLink& message)
    : peerKey(message.peer_key()),
      peerLabel(message.peer_label()),
      sendToIpAddress(message.send_to_ip_address()),
      sendToPort(static_cast<std::uint32_t>(message.send_to_port())),
      listenPort(static_cast<std::uint32_t>(message.listen_port())),
      expectSourceIpAddress(message.expect_source_ip_address().empty() ? message.send_to_ip_address()
                                                                       : message.expect_source_ip_address()),
      transportProtocol(message.transport_protocol() >= audio_worker::TRANSPORT_PROTOCOL_TCP &&
                                message.transport_protocol() <= audio_worker::TRANSPORT_PROTOCOL_SRT
                            ? static_cast<std::uint32_t>(message.transport_protocol())
                            : kTransportUdp) {}

// The expected source has no fallback to the send-to address here, since toJson stored it already
// filled in; a stored link without one fails validate. The transport number is taken as stored,
// without the message constructor's range test.
EventPeerLink::EventPeerLink(const nlohmann::json& value)
    : peerKey(eventjson::readString(value, "peerKey")),
      peerLabel(eventjson::readString(value, "peerLabel")),
      sendToIpAddress(eventjson::readString(value, "sendToIpAddress")),
      sendToPort(eventjson::readInteger<std::uint32_t>(value, "sendToPort", 0)),
      listenPort(eventjson::readInteger<std::uint32_t>(value, "listenPort", 0)),
      expectSourceIpAddress(eventjson::readString(value, "expectSourceIpAddress")),
      transportProtocol(eventjson::readInteger<std::uint32_t>(value, "transportProtocol", kTransportUdp)),
      inboundStreamSessionId(eventjson::readInteger<std::uint32_t>(value, "inboundStreamSessionId", 0)),
      outboundStreamSessionId(eventjson::readInteger<std::uint32_t>(value, "outboundStreamSessionId", 0)) {}

// Returns the first problem only. The key is tested first because every later message names the
// peer by it.
std::expected<void, std::string> EventPeerLink::validate(const std::optional<SchedulerPortRange>& range) const {
  if (peerKey.empty()) return std::unexpected("peer link has no peer_key");
  const std::string peer = "peer '" + peerKey + "'";
  if (!IsPort(sendToPort)) return std::unexpected(peer + " has an out-of-range send_to_port");
  if (!IsPort(listenPort)) return std::unexpected(peer + " has an out-of-range listen_port");
  // Both ends belong to the range: with 40000-40010, port 40010 passes and 40011 is refused.
  // Without a range, any port from 1 to 65535 will do.
  if (range && (listenPort < range->first || listenPort > range->last))
    return std::unexpected(peer + " asks this core to listen on port " + std::to_string(listenPort) +
                           ", outside its scheduler port range " + std::to_string(range->first) + "-" +
                           std::to_string(range->last));
  if (!IsDottedQuad(sendToIpAddress)) return std::unexpected(peer + " has a malformed send_to_ip_address");
  if (!IsDottedQuad(expectSourceIpAddress)) return std::unexpected(peer + " has a malformed expect_source_ip_address");
  return {};
}

nlohmann::json EventPeerLink::toJson() const {
  return {{"peerKey", peerKey},
          {"peerLabel", peerLabel},
          {"sendToIpAddress", sendToIpAddress},
          {"sendToPort", sendToPort},
          {"listenPort", listenPort},
          {"expectSourceIpAddress", expectSourceIpAddress},
          {"transportProtocol", transportProtocol},
          {"inboundStreamSessionId", inboundStreamSessionId},
          {"outboundStreamSessionId", outboundStreamSessionId}};
}

}  // namespace orvex
