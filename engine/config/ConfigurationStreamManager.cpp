/*
 * Maps six named sections of a JSON document to vectors of typed configs and back. Each getter
 * hands its section key, element type and the caller's problem sink to config_section::Read, and
 * each saver logs a line and then hands its list to config_section::Write. The two halves of a
 * pair are tied together only by the key text, so both must spell it alike or a saved list would
 * not be found on the next read. No state is kept between calls.
 */
#include "config/ConfigurationStreamManager.h"

#include "inbound_stream.pb.h"
#include "logging/Log.h"
#include "outbound_stream.pb.h"
#include "packet_forwarding.pb.h"
#include "stream_routing.pb.h"

using config_section::Read;
using config_section::Write;

// The element type is named in the Read call because it appears only in the result, so it could
// not be deduced from the arguments.
std::vector<InboundAudioStreamConfig> ConfigurationStreamManager::GetInboundAudioStreams(const nlohmann::json& document,
                                                                                         Problems* problems) {
  return Read<InboundAudioStreamConfig>(document, "inboundAudioStreams", problems);
}

void ConfigurationStreamManager::SaveInboundAudioStreams(nlohmann::json& document,
                                                         const std::vector<InboundAudioStreamConfig>& list) {
  // Logged before the write, so this line tells that a save was begun, not that it succeeded.
  LOG(INFO) << "ConfigManager: Saving Inbound Audio Streams...";
  Write(document, "inboundAudioStreams", list);
}

std::vector<OutboundAudioStreamConfig> ConfigurationStreamManager::GetOutboundAudioStreams(
    const nlohmann::json& document, Problems* problems) {
  return Read<OutboundAudioStreamConfig>(document, "outboundAudioStreams", problems);
}

void ConfigurationStreamManager::SaveOutboundAudioStreams(nlohmann::json& document,
                                                          const std::vector<OutboundAudioStreamConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Outbound Audio Streams...";
  // Write gets the element type from the list itself, so only the key has to be kept in step with
  // the getter.
  Write(document, "outboundAudioStreams", list);
}

std::vector<PacketForwardingStreamConfig> ConfigurationStreamManager::GetPacketForwarders(
    const nlohmann::json& document, Problems* problems) {
  // The key does not follow the name of the config type. It belongs to the stored format: if it
  // were renamed here, documents already saved under the old key would no longer be matched.
  return Read<PacketForwardingStreamConfig>(document, "packetForwarders", problems);
}

void ConfigurationStreamManager::SavePacketForwarders(nlohmann::json& document,
                                                      const std::vector<PacketForwardingStreamConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Packet Forwarders...";
  Write(document, "packetForwarders", list);
}

std::vector<IncomingStreamConfig> ConfigurationStreamManager::GetStreamRoutingIncomingStreams(
    const nlohmann::json& document, Problems* problems) {
  // The stream router's data is spread over three keys, for incoming streams, outgoing streams and
  // mappings. Each has its own getter, and nothing here checks one list against another.
  return Read<IncomingStreamConfig>(document, "streamRoutingIncomingStreams", problems);
}

void ConfigurationStreamManager::SaveStreamRoutingIncomingStreams(nlohmann::json& document,
                                                                  const std::vector<IncomingStreamConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Stream Routing Incoming Streams...";
  Write(document, "streamRoutingIncomingStreams", list);
}

std::vector<OutgoingStreamConfig> ConfigurationStreamManager::GetStreamRoutingOutgoingStreams(
    const nlohmann::json& document, Problems* problems) {
  return Read<OutgoingStreamConfig>(document, "streamRoutingOutgoingStreams", problems);
}

void ConfigurationStreamManager::SaveStreamRoutingOutgoingStreams(nlohmann::json& document,
                                                                  const std::vector<OutgoingStreamConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Stream Routing Outgoing Streams...";
  Write(document, "streamRoutingOutgoingStreams", list);
}

std::vector<StreamChannelMappingConfig> ConfigurationStreamManager::GetStreamRoutingMappings(
    const nlohmann::json& document, Problems* problems) {
  return Read<StreamChannelMappingConfig>(document, "streamRoutingMappings", problems);
}

// Passes on the mappings alone. A caller that changes streams and mappings together has to call
// the saver of each list it changed.
void ConfigurationStreamManager::SaveStreamRoutingMappings(nlohmann::json& document,
                                                           const std::vector<StreamChannelMappingConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Stream Routing Mappings...";
  Write(document, "streamRoutingMappings", list);
}
