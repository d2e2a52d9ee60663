/*
 * Declares static getter and saver pairs that work on a JSON document passed in by the caller, so
 * no instance is needed and nothing is remembered between calls. A getter takes the document as
 * const and returns a vector, while a saver takes it by mutable reference and changes it in place.
 */
#pragma once

// The readers and writers of the stream sections of the stored configuration
// document: audio streams, packet forwarders and the stream router. The
// document's owner calls them under its lock. Readers skip (and count) the
// entries they cannot read.

#include <vector>

#include <nlohmann/json.hpp>

#include "config/ConfigSection.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/IncomingStreamConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/OutgoingStreamConfig.h"
#include "config/PacketForwardingStreamConfig.h"
#include "config/StreamChannelMappingConfig.h"

// A new kind of stream section needs a getter and a saver here, plus one key used by both in their
// definitions.
class ConfigurationStreamManager {
 public:
  using Problems = config_section::Problems;

  // The vector is returned by value, so adding or removing entries does not touch the document
  // until the list is given to the saver. The problem sink may be left out.
  static std::vector<InboundAudioStreamConfig> GetInboundAudioStreams(const nlohmann::json& document,
                                                                      Problems* problems = nullptr);
  // Takes the whole list, not a single entry: to change one stream, get the list, edit it and pass
  // all of it back. Entries the getter skipped are not in that list.
  static void SaveInboundAudioStreams(nlohmann::json& document, const std::vector<InboundAudioStreamConfig>& list);
  static std::vector<OutboundAudioStreamConfig> GetOutboundAudioStreams(const nlohmann::json& document,
                                                                        Problems* problems = nullptr);
  static void SaveOutboundAudioStreams(nlohmann::json& document, const std::vector<OutboundAudioStreamConfig>& list);
  static std::vector<PacketForwardingStreamConfig> GetPacketForwarders(const nlohmann::json& document,
                                                                       Problems* problems = nullptr);
  static void SavePacketForwarders(nlohmann::json& document, const std::vector<PacketForwardingStreamConfig>& list);
  static std::vector<IncomingStreamConfig> GetStreamRoutingIncomingStreams(const nlohmann::json& document,
                                                                           Problems* problems = nullptr);
  static void SaveStreamRoutingIncomingStreams(nlohmann::json& document, const std::vector<IncomingStreamConfig>& list);
  static std::vector<OutgoingStreamConfig> GetStreamRoutingOutgoingStreams(const nlohmann::json& document,
                                                                           Problems* problems = nullptr);
  static void SaveStreamRoutingOutgoingStreams(nlohmann::json& document, const std::vector<OutgoingStreamConfig>& list);
  // The mappings are a list of their own, apart from the incoming and outgoing streams.
  static std::vector<StreamChannelMappingConfig> GetStreamRoutingMappings(const nlohmann::json& document,
                                                                          Problems* problems = nullptr);
  static void SaveStreamRoutingMappings(nlohmann::json& document, const std::vector<StreamChannelMappingConfig>& list);
};
