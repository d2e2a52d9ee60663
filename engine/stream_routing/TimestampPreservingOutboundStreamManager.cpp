#include "stream_routing/TimestampPreservingOutboundStreamManager.h"

#include "common/ConfigurationGeneration.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include "config/StreamValidation.h"
#include "stream_routing/TimestampPreservingChannelBuffer.h"

#include "logging/Log.h"
#include "net/DescriptorRoom.h"

TimestampPreservingOutboundStreamManager::TimestampPreservingOutboundStreamManager(
    const orvex::EngineConfigs& configs, std::shared_ptr<AutomationManager> automation)
    : settings_(configs.system), automation_(std::move(automation)) {}

TimestampPreservingOutboundStreamManager::~TimestampPreservingOutboundStreamManager() { TeardownAllOutgoingStreams(); }

std::string TimestampPreservingOutboundStreamManager::DefinitionProblem(
    const std::vector<RemoteAddressConfig>& destination_addresses, std::int64_t number_of_channels,
    std::uint32_t sample_rate, std::uint64_t audio_format, std::uint64_t packet_time,
    std::uint32_t packet_time_custom_microseconds) {
  // The format every stream of the engine keeps to, whichever path the record
  // came by: a rate read as 4294967295 Hz sized packets of megabytes that no
  // destination takes, and a packet over its transport's limit never leaves.
  const auto packet_code = static_cast<std::int32_t>(std::min<std::uint64_t>(packet_time, INT32_MAX));
  std::string problem =
      TimestampPreservingChannelBuffer::Carries(audio_format)
          ? StreamFormatError(sample_rate, number_of_channels, packet_code, packet_time_custom_microseconds)
          : "audio format " + std::to_string(audio_format) + " is not L16 (2) or L24 (4), the formats stream routing carries";
  // Each destination as an outbound stream's is judged: its security, AVB
  // settings and port (the socket layer keeps 16 bits of a port, and would
  // send to 70000 as to 4464), an IPv6 address while IPv6 is switched off and
  // an interface given as an address this host lacks, then its transport and
  // packet size.
  for (const RemoteAddressConfig& d : destination_addresses) {
    if (!problem.empty()) break;
    problem = d.destination_error(false);
    if (problem.empty()) problem = MulticastTransportError(d, false);
    if (problem.empty())
      problem = d.media_transport == 1
                    ? AvbStreamError(d, audio_format, sample_rate, number_of_channels, packet_code,
                                     packet_time_custom_microseconds, false, false)
                    : PacketSizeError(d, audio_format, number_of_channels, sample_rate, packet_code,
                                      packet_time_custom_microseconds, SealingOverhead(d, 0), false);
    if (!problem.empty()) problem = "destination " + d.ip_address + ":" + std::to_string(d.port) + ": " + problem;
  }
  // And the list as an outbound stream's: one endpoint named twice would get
  // every packet twice, and both entries would show the first one's status.
  if (problem.empty()) problem = RepeatedEndpointError(destination_addresses);
  return problem;
}

bool TimestampPreservingOutboundStreamManager::AddOutgoingStream(
    std::uint32_t stream_id, const std::vector<RemoteAddressConfig>& destination_addresses,
    std::uint8_t number_of_channels, std::uint32_t sample_rate, std::uint64_t audio_format, std::uint64_t packet_time,
    std::uint32_t packet_time_custom_microseconds, std::uint32_t session_version, const std::string& stream_name,
    const std::vector<std::string>& channel_labels) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  const std::string problem = DefinitionProblem(destination_addresses, number_of_channels, sample_rate, audio_format,
                                                packet_time, packet_time_custom_microseconds);
  if (!problem.empty()) {
    LOG(ERROR) << "Stream routing output " << stream_id << " not added: " << problem;
    return false;
  }
  std::lock_guard hold(lock_);
  if (streams_.contains(stream_id)) {
    LOG(WARNING) << "Outgoing stream ID " << stream_id << " already exists";
    return false;
  }
  // Each destination sends from a socket of its own, opened under this lock:
  // judged as an outbound stream's are.
  if (const std::string room = orvex::DescriptorRoom::Problem(destination_addresses.size()); !room.empty()) {
    LOG(ERROR) << "Stream routing output " << stream_id << " not added, its " << destination_addresses.size()
               << " destination(s) send from a socket each: " << room;
    return false;
  }
  OutgoingStreamConfig config;
  config.stream_id = stream_id;
  config.destination_addresses = destination_addresses;
  config.number_of_channels = number_of_channels;
  config.sample_rate = sample_rate;
  config.audio_format = audio_format;
  config.packet_time = packet_time;
  config.packet_time_custom_microseconds = packet_time_custom_microseconds;
  config.session_version = session_version;
  config.stream_name = stream_name;
  config.channel_labels = channel_labels;
  try {
    streams_[stream_id] = std::make_shared<TimestampPreservingOutboundStream>(config, settings_, nullptr);
  } catch (const std::system_error& error) {
    // The host's limit on threads (a service's task limit): the output is
    // refused, rather than the call ended by the exception with the outputs
    // before it added and none after.
    LOG(ERROR) << "Stream routing output " << stream_id << " not added: the host refused it a sending thread ("
               << error.what() << ")";
    return false;
  }
  LOG(INFO) << "Added timestamp-preserving outgoing stream: " << stream_name << " (ID: " << stream_id << ")";
  return true;
}

bool TimestampPreservingOutboundStreamManager::RemoveOutgoingStream(std::uint32_t stream_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(lock_);
  if (streams_.erase(stream_id) == 0) return false;
  LOG(INFO) << "Removed timestamp-preserving outgoing stream: " << stream_id;
  return true;
}

std::size_t TimestampPreservingOutboundStreamManager::RemoveMappingsFromIncomingStream(std::uint32_t incoming_stream_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::size_t removed = 0;
  for (const auto& [id, stream] : GetOutgoingStreams()) removed += stream->RemoveMappingsFromIncomingStream(incoming_stream_id);
  return removed;
}

std::shared_ptr<TimestampPreservingOutboundStream> TimestampPreservingOutboundStreamManager::GetOutgoingStream(
    std::uint32_t stream_id) {
  std::lock_guard hold(lock_);
  const auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second;
}

std::map<std::uint32_t, std::shared_ptr<TimestampPreservingOutboundStream>>
TimestampPreservingOutboundStreamManager::GetOutgoingStreams() {
  std::lock_guard hold(lock_);
  return streams_;
}

bool TimestampPreservingOutboundStreamManager::TeardownAllOutgoingStreams() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(lock_);
  streams_.clear();
  return true;
}
