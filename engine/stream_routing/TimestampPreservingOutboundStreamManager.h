#pragma once

// The outgoing streams of the timestamp-preserving routing matrix by id.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream_routing/TimestampPreservingOutboundStream.h"
#include "config/EngineConfigs.h"

class AutomationManager;

class TimestampPreservingOutboundStreamManager {
 public:
  TimestampPreservingOutboundStreamManager(const orvex::EngineConfigs& configs,
                                           std::shared_ptr<AutomationManager> automation);
  ~TimestampPreservingOutboundStreamManager();

  bool AddOutgoingStream(std::uint32_t stream_id, const std::vector<RemoteAddressConfig>& destination_addresses,
                         std::uint8_t number_of_channels, std::uint32_t sample_rate, std::uint64_t audio_format,
                         std::uint64_t packet_time, std::uint32_t packet_time_custom_microseconds,
                         std::uint32_t session_version, const std::string& stream_name,
                         const std::vector<std::string>& channel_labels);
  // Why AddOutgoingStream refuses the stream (its format, rate and packet
  // time, and each destination's security, transport, AVB settings and
  // packet size), or empty.
  static std::string DefinitionProblem(const std::vector<RemoteAddressConfig>& destination_addresses,
                                       std::int64_t number_of_channels, std::uint32_t sample_rate,
                                       std::uint64_t audio_format, std::uint64_t packet_time,
                                       std::uint32_t packet_time_custom_microseconds);
  bool RemoveOutgoingStream(std::uint32_t stream_id);
  std::size_t RemoveMappingsFromIncomingStream(std::uint32_t incoming_stream_id);
  std::shared_ptr<TimestampPreservingOutboundStream> GetOutgoingStream(std::uint32_t stream_id);
  std::map<std::uint32_t, std::shared_ptr<TimestampPreservingOutboundStream>> GetOutgoingStreams();
  bool TeardownAllOutgoingStreams();

 private:
  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  std::shared_ptr<AutomationManager> automation_;
  std::mutex lock_;
  std::map<std::uint32_t, std::shared_ptr<TimestampPreservingOutboundStream>> streams_;
};
