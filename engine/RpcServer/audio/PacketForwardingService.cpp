#include "RpcServer/audio/PacketForwardingService.h"
#include "config/UnrestoredRemovals.h"

#include <string>

#include "forwarding/PacketForwardingStream.h"
#include "forwarding/PacketForwardingStreamManager.h"
#include "RpcServer/audio/PacketForwardingServiceFactory.h"
#include "config/delta/RequestCheck.h"
#include "statistics/StatisticsResets.h"
#include "config/PacketForwardingStreamConfig.h"
#include "config/ServiceUtils.h"
#include "config/StreamCodes.h"
#include "logging/Log.h"
#include "net/ports/PortProbe.h"
#include "timing/MediaClockRetimer.h"
#include "video/streams/VideoStreams.h"

namespace {

constexpr std::int32_t kTransportSrt = 6;

bool KnownKind(std::int32_t kind) { return kind >= 1 && kind <= 3; }

audio_worker::ClockReference ClockReferenceOf(std::uint8_t reference) {
  return reference == 1 || reference == 2 ? static_cast<audio_worker::ClockReference>(reference)
                                          : audio_worker::CLOCK_REFERENCE_AUTO;
}

// The endpoint fields a source and a destination share.
void WriteEndpoint(const RemoteAddressConfig& endpoint, audio_worker::RemoteAddress* out) {
  out->set_ip_address(endpoint.ip_address);
  out->set_port(endpoint.port);
  out->set_destination_interface_address(endpoint.destination_interface_address);
  out->set_transport_protocol(
      static_cast<audio_worker::TransportProtocol>(stream_codes::KnownTransportProtocol(endpoint.transport_protocol)));
  out->set_tcp_role(static_cast<audio_worker::TcpRole>(stream_codes::KnownTcpRole(endpoint.tcp_role)));
  if (endpoint.transport_protocol == kTransportSrt)
    ServiceUtils::srtSettingsConfigToProtoSrtSettings(endpoint.srt_settings, out->mutable_srt_settings());
  endpoint.write_media_transport(out);
  if (endpoint.security.method != 0) endpoint.security.ToProto(out->mutable_security());
}

bool DefaultConcealment(const PacketForwardingStreamConfig::Concealment& c) {
  const PacketForwardingStreamConfig::Concealment defaults;
  return c.enabled == defaults.enabled && c.codec == defaults.codec &&
         c.number_of_channels == defaults.number_of_channels &&
         c.fade_after_lost_packets == defaults.fade_after_lost_packets &&
         c.restore_after_packets == defaults.restore_after_packets &&
         c.fade_milliseconds == defaults.fade_milliseconds && c.ltc_enabled == defaults.ltc_enabled &&
         c.ltc_channel == defaults.ltc_channel;
}

void FillSourceLiveStatus(PacketForwardingStream& stream, const PacketForwardingStreamManager& manager,
                          audio_worker::RemoteConnectionLiveStatus* out) {
  const auto& source = stream.config().source_address;
  ServiceUtils::liveStatusToProto(manager.GetSourceLiveStatus(stream.session_id()),
                                  source.destination_interface_address, out, source.ip_address);
  const std::uint8_t reference = stream.effective_clock_reference();
  out->set_clock_reference(ClockReferenceOf(reference));
  if (const auto timing = stream.GetMediaTiming()) {
    out->set_jitter_ms(static_cast<double>(timing->spread_us) / 1000.0);
    if (reference == 1) out->set_latency_ms(static_cast<double>(timing->min_latency_us) / 1000.0);
  }
  if (const orvex::MediaClockRetimer* retimer = stream.retimer()) {
    if (retimer->spreadAlarm()) out->add_errors(audio_worker::REMOTE_CONNECTION_ERROR_LATENCY_SPREAD_EXCEEDS_BUFFER);
    if (retimer->waitingForSourceIdentity())
      out->add_errors(audio_worker::REMOTE_CONNECTION_ERROR_SOURCE_CLOCK_UNKNOWN);
  }
  const PacketForwardingStream::Stats stats = stream.GetStats();
  const auto& c = stats.counters;
  auto* received = out->mutable_receive_statistics();
  received->set_packets_received(static_cast<std::uint64_t>(c.rx));
  received->set_packets_lost(static_cast<std::uint64_t>(c.lost));
  received->set_packets_late(static_cast<std::uint64_t>(c.late));
  received->set_packets_early(static_cast<std::uint64_t>(c.early));
  received->set_packets_duplicated(static_cast<std::uint64_t>(c.duplicated));
  received->set_packets_reordered(static_cast<std::uint64_t>(c.reordered));
  received->set_resyncs(static_cast<std::uint64_t>(c.resyncs));
  const std::int32_t rate = stream.config().sample_rate;
  if (rate >= 1) received->set_max_late_ms(static_cast<double>(c.max_late_frames) * 1000.0 / rate);
  if (stats.media_clock_offset_ticks) out->set_media_clock_offset_ticks(*stats.media_clock_offset_ticks);
  out->set_media_clock_offset_updates(stats.media_clock_offset_updates);
  out->set_held_for_calibration(stats.held_for_calibration);
  if (stream.has_concealer()) {
    out->set_packets_concealed(stats.packets_concealed);
    out->set_concealed_then_arrived(stats.concealed_then_arrived);
    out->set_concealment_fades(stats.concealment_fades);
    out->set_concealment_muted(stats.concealment_muted);
    out->set_ltc_locked(stats.ltc_locked);
  }
  orvex::ApplyStatisticsBaseline(orvex::StreamKind::kPacketForwarding, stream.session_id(), "source",
                                 stream.statistics_baselines, out);
}

}  // namespace

PacketForwardingService::PacketForwardingService(std::shared_ptr<PacketForwardingStreamManager> manager)
    : manager_(std::move(manager)) {}

std::string PacketForwardingService::StreamProblem(const PacketForwardingStreamConfig& record, std::int32_t kind) {
  if (!KnownKind(kind)) return "its kind is not set (audio, video or data)";
  std::string problem = PacketForwardingStream::BufferProblem(record);
  if (problem.empty()) problem = PacketForwardingStream::EndpointProblem(record);
  if (problem.empty()) problem = PacketForwardingStream::PacketLossConcealmentProblem(record);
  if (problem.empty()) problem = PacketForwardingStream::RelayProblem(record);
  return problem;
}

audio_worker::AudioActionStatus PacketForwardingService::AddStream(PacketForwardingStreamManager& manager,
                                                                   const audio_worker::PacketForwardingStream& stream,
                                                                   const char* method) {
  const std::string item = "stream " + std::to_string(stream.session_id());
  if (!RequestCheck::Passes(stream, method, item)) return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  const PacketForwardingStreamConfig record(stream);
  if (const std::string problem = StreamProblem(record, stream.kind()); !problem.empty()) {
    LOG(ERROR) << method << ": refusing stream " << stream.session_id() << ", " << problem;
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  // The source's port, and the ports of destinations that listen for their
  // peers, told to the caller as in use (the manager judges the latter again
  // on every path).
  const auto claims = orvex::HoldPortClaims();  // the ports probed stay free until the start binds them
  std::string taken = orvex::InboundPortInUse(record.source_address);
  if (taken.empty()) taken = orvex::OutboundListenPortsInUse(record.destination_addresses);
  if (!taken.empty()) {
    LOG(ERROR) << method << ": refusing stream " << stream.session_id() << ", " << taken;
    return audio_worker::AUDIO_ACTION_STATUS_PORT_IN_USE;
  }
  return manager.AddPacketForwardingStream(record) ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                                   : audio_worker::AUDIO_ACTION_STATUS_FAIL;
}

grpc::Status PacketForwardingService::AddPacketForwardingStreams(
    grpc::ServerContext* /*context*/, const audio_worker::AddPacketForwardingStreamsRequest* request,
    audio_worker::AddPacketForwardingStreamsResponse* response) {
  LOG(INFO) << "PacketForwardingService::AddPacketForwardingStreams";
  response->set_user_data(request->user_data());
  for (const auto& stream : request->packet_forwarding_streams())
    response->add_status(AddStream(*manager_, stream, "AddPacketForwardingStreams"));
  return grpc::Status::OK;
}

grpc::Status PacketForwardingService::RemovePacketForwardingStream(
    grpc::ServerContext* /*context*/, const audio_worker::RemovePacketForwardingStreamsRequest* request,
    audio_worker::RemovePacketForwardingStreamsResponse* response) {
  LOG(INFO) << "PacketForwardingService::RemovePacketForwardingStream";
  response->set_user_data(request->user_data());
  for (const std::uint32_t id : request->session_ids())
    response->add_status(UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kPacketForwarder, id, manager_->RemovePacketForwardingStream(id))
                             ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                             : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  return grpc::Status::OK;
}

grpc::Status PacketForwardingService::GetPacketForwardingStreams(
    grpc::ServerContext* /*context*/, const google::protobuf::Empty* /*request*/,
    audio_worker::GetPacketForwardingStreamsResponse* response) {
  LOG(INFO) << "PacketForwardingService::GetPacketForwardingStreams";
  BuildPacketForwardingStreams(response);
  return grpc::Status::OK;
}

void PacketForwardingService::BuildPacketForwardingStreams(
    audio_worker::GetPacketForwardingStreamsResponse* response) const {
  for (const auto& [id, stream] : manager_->GetPacketForwardingStreams())
    ExtractPacketForwardingStream(stream, response->add_packet_forwarding_streams(), manager_.get());
  for (auto& transcode : orvex::video::VideoStreams::Instance().Forwarding(true))
    *response->add_packet_forwarding_streams() = std::move(transcode);
}

void PacketForwardingService::ExtractPacketForwardingStream(const std::shared_ptr<PacketForwardingStream>& stream,
                                                            audio_worker::PacketForwardingStream* out,
                                                            const PacketForwardingStreamManager* manager) {
  const PacketForwardingStreamConfig& record = stream->config();
  out->set_session_id(stream->session_id());
  // The saved form keeps the name as given, none included (a stream given no
  // name is stored and applied again without one); the listing shows the
  // name the stream runs under.
  out->set_stream_name(manager == nullptr ? record.stream_name : stream->name());
  out->set_buffer_milliseconds(stream->buffer_milliseconds());
  out->set_jitter_milliseconds(stream->buffer_milliseconds());
  out->set_update_media_clock_on_send(record.update_media_clock_on_send);
  out->set_sample_rate(record.sample_rate);
  out->set_packet_time_custom_microseconds(record.packet_time_custom_microseconds);
  out->set_relay_destination_responses(record.relay_destination_responses);
  out->set_provisioned_at(record.provisioned_at);
  out->set_kind(static_cast<audio_worker::PacketForwardingKind>(record.kind));
  out->set_number_of_channels(record.number_of_channels);
  out->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(record.packet_time)));
  out->set_is_dead(stream->dead());
  out->set_buffer_overflows(stream->GetStats().buffer_overflows);
  record.WriteVideoFields(out);
  if (const auto& c = stream->concealment_settings(); !DefaultConcealment(c)) {
    auto* plc = out->mutable_packet_loss_concealment();
    plc->set_enabled(c.enabled);
    plc->set_codec(static_cast<audio_worker::Codec>(c.codec));
    plc->set_number_of_channels(c.number_of_channels);
    plc->set_fade_after_lost_packets(c.fade_after_lost_packets);
    plc->set_restore_after_packets(c.restore_after_packets);
    plc->set_fade_milliseconds(c.fade_milliseconds);
    plc->set_ltc_enabled(c.ltc_enabled);
    plc->set_ltc_channel(c.ltc_channel);
  }
  // The listing shows the source as it was resolved; the saved form keeps
  // the texts the client gave, so a host or interface name outlives a save.
  const RemoteAddressConfig& source = manager ? record.source_address : stream->configured_source();
  auto* source_out = out->mutable_source_address();
  WriteEndpoint(source, source_out);
  source_out->set_multicast_sender_ip(source.multicast_sender_ip);
  source_out->set_clock_reference(ClockReferenceOf(source.clock_reference));
  for (const auto& destination : record.destination_addresses) WriteEndpoint(destination, out->add_destination_addresses());
  for (const std::uint32_t offset : record.id_bytes) out->add_id_bytes(offset);
  if (!manager) return;

  FillSourceLiveStatus(*stream, *manager, source_out->mutable_live_status());
  for (int i = 0; i < out->destination_addresses_size(); ++i) {
    const RemoteAddressConfig& destination = record.destination_addresses[static_cast<std::size_t>(i)];
    auto* live = out->mutable_destination_addresses(i)->mutable_live_status();
    ServiceUtils::liveStatusToProto(stream->GetDestinationLiveStatus(destination),
                                    destination.destination_interface_address, live, destination.ip_address);
    orvex::ApplyStatisticsBaseline(orvex::StreamKind::kPacketForwarding, stream->session_id(),
                                   destination.StatisticsKey(),
                                   stream->statistics_baselines, live);
  }
}

std::vector<SystemHealthMonitor::MediaClockBuffer> PacketForwardingService::CollectMediaClockBuffers() const {
  std::vector<SystemHealthMonitor::MediaClockBuffer> buffers;
  for (const auto& [id, stream] : manager_->GetPacketForwardingStreams()) {
    const auto domain = stream->GetMediaClockDomain();
    if (!domain) continue;
    buffers.push_back({id, stream->name(), "source=" + domain->source.toString() + " local=" + domain->local.toString(),
                       stream->buffer_milliseconds()});
  }
  return buffers;
}

bool PacketForwardingService::ApplyConfig(const std::shared_ptr<PacketForwardingStreamManager>& manager,
                                          const std::vector<PacketForwardingStreamConfig>& records) {
  for (const auto& record : records) {
    // Judged as the API judges a stream: one restored with settings it
    // refuses would run without them (no concealment, no relayed answers), or
    // with a code no schema value names (a disabled concealment's codec, an
    // audio stream's video codec), while listed with them, and the
    // configuration fetched would be refused when applied again.
    std::string problem = StreamProblem(record, record.kind);
    if (problem.empty()) {
      audio_worker::PacketForwardingStream message;
      record.ToProto(&message);
      problem = RequestCheck::CodeProblem(message);
    }
    if (!problem.empty()) {
      LOG(WARNING) << "PacketForwardingService::ApplyConfig: skipping saved stream " << record.session_id << ", "
                   << problem;
      continue;
    }
    if (manager) manager->AddPacketForwardingStream(record);
  }
  return true;
}

std::unique_ptr<grpc::Service> MakePacketForwardingService(std::shared_ptr<PacketForwardingStreamManager> manager) {
  return std::make_unique<PacketForwardingService>(std::move(manager));
}

bool ApplyPacketForwardingConfig(const std::shared_ptr<PacketForwardingStreamManager>& manager,
                                 const std::vector<PacketForwardingStreamConfig>& records) {
  return PacketForwardingService::ApplyConfig(manager, records);
}

std::function<void(audio_worker::GetPacketForwardingStreamsResponse*)> PacketForwardingListerOf(grpc::Service& service) {
  auto* forwarding = dynamic_cast<PacketForwardingService*>(&service);
  if (forwarding == nullptr) return {};
  return [forwarding](audio_worker::GetPacketForwardingStreamsResponse* response) {
    forwarding->BuildPacketForwardingStreams(response);
  };
}

std::function<std::vector<SystemHealthMonitor::MediaClockBuffer>()> MediaClockBuffersOf(grpc::Service& service) {
  auto* forwarding = dynamic_cast<PacketForwardingService*>(&service);
  if (forwarding == nullptr) return {};
  return [forwarding] { return forwarding->CollectMediaClockBuffers(); };
}
