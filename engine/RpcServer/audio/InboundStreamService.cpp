#include "RpcServer/audio/InboundStreamService.h"
#include "config/UnrestoredRemovals.h"
#include "duplex/DuplexStreams.h"

#include <grpcpp/alarm.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AES67Worker.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "inbound/InboundChannelSet.h"
#include "inbound/InboundStream.h"
#include "mesh/MeshShares.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/reactors/OpenServerStreams.h"
#include "RpcServer/audio/InboundStreamServiceFactory.h"
#include "config/delta/RequestCheck.h"
#include "statistics/StatisticsResets.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/RemoteAddressConfig.h"
#include "config/ServiceUtils.h"
#include "config/StreamCodes.h"
#include "common/TransportProtocol.h"
#include "logging/Log.h"
#include "config/HostResolver.h"
#include "config/IpAddr.h"
#include "net/ports/PortProbe.h"
#include "net/ports/SocketManager.h"
#include "scheduler/EventOwners.h"
#include "timing/MediaClockRetimer.h"

namespace {

constexpr auto kActivityInterval = std::chrono::seconds(5);

void ToReceiveStatistics(const orvex::RtpStreamStats::Counters& counters, std::uint32_t sample_rate,
                         audio_worker::ReceiveStatistics* out) {
  out->set_packets_received(static_cast<std::uint64_t>(counters.rx));
  out->set_packets_lost(static_cast<std::uint64_t>(counters.lost));
  out->set_packets_late(static_cast<std::uint64_t>(counters.late));
  out->set_packets_early(static_cast<std::uint64_t>(counters.early));
  out->set_packets_duplicated(static_cast<std::uint64_t>(counters.duplicated));
  out->set_packets_reordered(static_cast<std::uint64_t>(counters.reordered));
  out->set_resyncs(static_cast<std::uint64_t>(counters.resyncs));
  if (sample_rate >= 1) out->set_max_late_ms(static_cast<double>(counters.max_late_frames) * 1000.0 / sample_rate);
}

// Labels in channel order, applied only when there is one per channel.
bool ApplyLabels(AudioChannelManager& channels, std::uint32_t session_id, std::size_t channel_count,
                 const std::vector<std::string>& labels) {
  if (labels.size() != channel_count) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    AudioChannel* channel = nullptr;
    if (channels.FindRemoteChannel(MakeEntityKey(session_id, kEntityTypeInboundChannel), static_cast<int>(i),
                                   &channel))
      channel->set_label(labels[i]);
  }
  return true;
}

std::string PacketTimeText(const InboundAudioStreamConfig& r) {
  return " sample_rate: " + std::to_string(r.sample_rate) + " audio_format: " + std::to_string(r.audio_format) +
         " packet_time: " + std::to_string(r.packet_time);
}

// One open GetInboundAudioStreamsActivity call: a snapshot of every inbound
// stream's liveness, written one message at a time; the next snapshot is
// taken 5 s after the previous one has been written out.
class InboundStreamActivityReactor final
    : public grpc::ServerWriteReactor<audio_worker::GetInboundAudioStreamsActivityResponse> {
 public:
  InboundStreamActivityReactor(std::shared_ptr<AES67Worker> worker, std::int32_t user_data)
      : worker_(std::move(worker)), user_data_(user_data) {
    LOG(INFO) << "InboundStreamActivityReactor::InboundStreamActivityReactor";
    open_token_ = OpenServerStreams::Instance().Add([this](const grpc::Status& status) {
      std::lock_guard hold(mutex_);
      FinishLocked(status);
    });
    std::lock_guard hold(mutex_);
    SnapshotLocked();
    WriteNextLocked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard hold(mutex_);
    writing_ = false;
    if (!queue_.empty()) queue_.pop_front();
    if (!ok) {
      FinishLocked(grpc::Status::OK);
      return;
    }
    WriteNextLocked();
  }

  void OnCancel() override {
    bool finished = false;
    {
      std::lock_guard hold(mutex_);
      finished = finished_;
    }
    if (finished) return;
    alarm_.Cancel();
    std::lock_guard hold(mutex_);
    FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    OpenServerStreams::Instance().Remove(open_token_);
    bool armed = false;
    {
      std::lock_guard hold(mutex_);
      done_ = true;
      armed = armed_;
      // A pending alarm ends at once; its callback deletes the reactor.
      if (armed) alarm_.Cancel();
    }
    if (!armed) delete this;
  }

 private:
  void SnapshotLocked() {
    if (!worker_) return;
    for (const auto& [key, stream] : worker_->GetInboundStreams()) {
      // As in the listing, a duplex stream's receive half is shown only as the duplex stream.
      if (!stream || DuplexStreams::Instance().IsMember(stream->session_id())) continue;
      audio_worker::GetInboundAudioStreamsActivityResponse message;
      message.set_user_data(user_data_);
      auto* address = message.mutable_remote_address();
      address->set_ip_address(stream->source_address());
      address->set_port(static_cast<std::int32_t>(stream->port()));
      stream->remote_address().write_media_transport(address);
      InboundStreamService::FillLiveStatus(*worker_, *stream, address->mutable_live_status());
      message.set_status(stream->dead() ? audio_worker::INBOUND_AUDIO_STREAM_ACTIVITY_DEAD
                                        : audio_worker::INBOUND_AUDIO_STREAM_ACTIVITY_ALIVE);
      queue_.push_back(std::move(message));
    }
  }

  void WriteNextLocked() {
    if (finished_ || writing_) return;
    if (!queue_.empty()) {
      writing_ = true;
      StartWrite(&queue_.front());
      return;
    }
    if (armed_) return;
    armed_ = true;
    alarm_.Set(std::chrono::system_clock::now() + kActivityInterval, [this](bool fired) { OnAlarm(fired); });
  }

  void OnAlarm(bool fired) {
    bool remove = false;
    {
      std::lock_guard hold(mutex_);
      armed_ = false;
      if (done_) {
        remove = true;
      } else if (fired && !finished_) {
        SnapshotLocked();
        WriteNextLocked();
      }
    }
    if (remove) delete this;
  }

  void FinishLocked(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    Finish(std::move(status));
  }

  const std::shared_ptr<AES67Worker> worker_;
  const std::int32_t user_data_;
  grpc::Alarm alarm_;
  std::mutex mutex_;
  std::deque<audio_worker::GetInboundAudioStreamsActivityResponse> queue_;
  bool writing_ = false;
  bool armed_ = false;
  bool finished_ = false;
  bool done_ = false;
  std::uint64_t open_token_ = 0;
};

// The duplex stream whose receive side the address names, or 0: the stream
// at that source and port, as the address was given or as it resolves.
// Whether a leg of the session runs already.
bool SessionRuns(AES67Worker& worker, std::uint32_t session_id) {
  for (const auto& [key, stream] : worker.GetInboundStreams())
    if (stream && stream->session_id() == session_id) return true;
  return false;
}

// The inbound streams that the removal of an address names.
std::vector<std::shared_ptr<InboundStream>> StreamsAt(AES67Worker& worker, const audio_worker::RemoteAddress& address) {
  std::vector<std::shared_ptr<InboundStream>> streams;
  if (address.port() <= 0) return streams;
  const std::string& given = address.ip_address();
  // A name is waited for at most the connect bound: this runs on a request
  // thread, which a stalled lookup must not hold.
  static const std::atomic<bool> never{false};
  const auto found = orvex::ResolveConnectTarget(given, orvex::kConnectLookupLimit, never);
  const std::string resolved = found ? found->toString() : std::string("NOT FOUND");
  for (const auto& [key, stream] : worker.GetInboundStreams()) {
    if (!stream || static_cast<std::int64_t>(stream->port()) != address.port()) continue;
    const std::string& source = stream->source_address();
    if (source != given && source != resolved && stream->remote_address().ip_address != given) continue;
    streams.push_back(stream);
  }
  return streams;
}

// Why the removal of an address is refused: a stream there is the receive
// side of a duplex stream (see the outbound service's removal), a scheduled
// event's peer stream or another of the engine's own streams (a mesh
// receive, a panel's talk stream), each of which goes only with its owner;
// empty otherwise. The mesh router keeps a receive it opened until nothing
// routes it: taken down here, it would stay silent for as long as the mesh
// does not change.
std::string RemovalRefusal(AES67Worker& worker, const audio_worker::RemoteAddress& address) {
  for (const auto& stream : StreamsAt(worker, address)) {
    const std::uint32_t session = stream->session_id();
    if (DuplexStreams::Instance().IsMember(session))
      return "it is the receive side of duplex stream " + std::to_string(session) +
             ", which RemoveDuplexStreams removes";
    if (std::string refusal = orvex::EventOwners::Instance().RemovalRefusal(kEntityTypeInboundChannel, session);
        !refusal.empty())
      return "its stream " + std::to_string(session) + " is a peer stream: " + refusal;
    if (stream->infrastructure.load())
      return "its stream " + std::to_string(session) + " is one the engine opened itself (" + stream->stream_name() +
             "), which goes only with what opened it";
  }
  return {};
}

// The interface a client names for the receive, judged as the receiver
// judges it when it starts ("destination_interface_address '10.9.9.9' isn't
// an interface or IPv4 address here"), so that an address this host lacks is
// refused as bad input, as a sender naming it is. A source given by host
// name is looked up, and its interface judged, only where it starts, as is
// the audio interface a stream naming none is received on.
std::string NamedInterfaceProblem(const RemoteAddressConfig& source) {
  if (source.destination_interface_address.empty()) return {};
  const auto address = orvex::IpAddr::parse(source.ip_address);
  if (!address) return {};
  std::string ipv4;
  return source.receive_interface_error(address->isMulticast(), address->isV6(), "", &ipv4);
}

}  // namespace

InboundStreamService::InboundStreamService(std::shared_ptr<AES67Worker> worker,
                                           std::shared_ptr<AudioChannelManager> channels)
    : worker_(std::move(worker)), channels_(std::move(channels)) {}

std::string InboundStreamService::DefinitionProblem(const audio_worker::InboundAudioStream& stream) {
  const InboundAudioStreamConfig record(stream);
  if (!record.isValid()) return record.invalid_reason();
  // The format as sent (the record holds the request's whole channel count).
  std::string problem = StreamFormatError(record.sample_rate, stream.number_of_channels(), record.packet_time,
                                          record.packet_time_custom_microseconds);
  if (problem.empty()) problem = record.validation_error();
  if (problem.empty()) problem = NamedInterfaceProblem(record.source_address);
  // Labels are applied one per channel or not at all: a list of another
  // length would be answered as made and leave every channel unlabelled.
  if (problem.empty() && stream.channel_labels_size() != 0 &&
      stream.channel_labels_size() != stream.number_of_channels())
    problem = "channel_labels has " + std::to_string(stream.channel_labels_size()) + " labels for " +
              std::to_string(stream.number_of_channels()) + " channels: give one label per channel, or none";
  return problem;
}

std::vector<std::pair<int, std::string>> InboundStreamService::SharedPortProblems(
    const google::protobuf::RepeatedPtrField<audio_worker::InboundAudioStream>& streams,
    const std::vector<int>& receiving) {
  std::map<std::int32_t, RemoteAddressConfig> openers;
  std::vector<std::pair<int, std::string>> problems;
  for (const int i : receiving) {
    const InboundAudioStreamConfig record(streams.Get(i));
    const RemoteAddressConfig& address = record.source_address;
    if (address.transport_protocol != kTransportSrt && address.transport_protocol != kTransportTcp) continue;
    const auto [opener, first] = openers.try_emplace(address.port, address);
    if (first) continue;
    std::string warning;
    if (std::string refused = orvex::SocketManager::JoinRefusal(opener->second, address, warning); !refused.empty())
      problems.emplace_back(i, std::move(refused));
  }
  return problems;
}

audio_worker::AudioActionStatus InboundStreamService::SendInboundAudioStreamsToAes67Worker(
    const audio_worker::InboundAudioStream& stream, const std::shared_ptr<AudioChannelManager>& channels,
    const std::shared_ptr<AES67Worker>& worker) {
  LOG(INFO) << "InboundStreamService::SendInboundAudioStreamsToAes67Worker";
  const InboundAudioStreamConfig record(stream);
  // An incomplete definition (no sample rate, a packet time of no whole
  // sample, a port past 65535) fails a check as any other does: INVALID,
  // as a configuration apply answers it, with its reason logged.
  if (const std::string problem = DefinitionProblem(stream); !problem.empty()) {
    LOG(ERROR) << "AddInboundAudioStreams: refusing stream " << record.session_id << ", " << problem;
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  const auto claims = orvex::HoldPortClaims();  // the port probed stays free until the start binds it
  if (const std::string taken = orvex::InboundPortInUse(record.source_address); !taken.empty()) {
    LOG(ERROR) << "AddInboundAudioStreams: refusing stream " << record.session_id << ", " << taken;
    return audio_worker::AUDIO_ACTION_STATUS_PORT_IN_USE;
  }
  LOG(INFO) << "Starting inbound stream with remote_address: " << record.source_address.ip_address << ":"
            << record.source_address.port << ", number_of_channels:" << record.number_of_channels
            << PacketTimeText(record);
  const bool started = worker->StartInboundStream(record);
  // A refused stream labels nothing: the channels of its session id, if
  // any, are those of the session's running leg, which keeps its labels.
  if (started) LabelChannels(channels.get(), stream, "AddInboundAudioStreams");
  return started ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL;
}

grpc::ServerUnaryReactor* InboundStreamService::AddInboundAudioStreams(
    grpc::CallbackServerContext* context, const audio_worker::AddInboundAudioStreamsRequest* request,
    audio_worker::AddInboundAudioStreamsResponse* response) {
  LOG(INFO) << "InboundStreamService::AddInboundAudioStream";
  response->set_user_data(request->user_data());
  for (const audio_worker::InboundAudioStream& stream : request->inbound_streams()) {
    if (!RequestCheck::Passes(stream, "AddInboundAudioStreams", "stream " + std::to_string(stream.session_id()))) {
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
      continue;
    }
    // A further leg of a duplex stream's session was started, then taken for
    // its receive side: left out of this list and the saved configuration,
    // refused removal, and stopped with the duplex stream.
    if (DuplexStreams::Instance().Holds(stream.session_id())) {
      LOG(ERROR) << "AddInboundAudioStreams: refusing stream " << stream.session_id()
                 << ", its session id is that of duplex stream " << stream.session_id()
                 << ", whose receive side AddDuplexStreams sets";
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
      continue;
    }
    const bool further_leg = worker_ && SessionRuns(*worker_, stream.session_id());
    const audio_worker::AudioActionStatus status = SendInboundAudioStreamsToAes67Worker(stream, channels_, worker_);
    // A session is shared when one of its legs says so, as a whole
    // configuration takes it: a further leg can mark it, never unmark it.
    if (status == audio_worker::AUDIO_ACTION_STATUS_SUCCESS && (stream.intramesh_global() || !further_leg))
      MeshShares::Instance().Set(kEntityTypeInboundChannel, stream.session_id(), stream.intramesh_global());
    response->add_status(status);
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* InboundStreamService::RemoveInboundAudioStream(
    grpc::CallbackServerContext* context, const audio_worker::RemoveInboundAudioStreamsRequest* request,
    audio_worker::RemoveInboundAudioStreamsResponse* response) {
  LOG(INFO) << "InboundStreamService::RemoveInboundAudioStream";
  response->set_user_data(request->user_data());
  for (const audio_worker::RemoteAddress& given : request->remote_addresses()) {
    // An AVB source is named by its stream id, as it is listed (no address
    // or port): the stream stands under the address and port of that id.
    audio_worker::RemoteAddress address = given;
    if (given.media_transport() == audio_worker::MEDIA_TRANSPORT_AVB) {
      const RemoteAddressConfig avb(given);
      address.set_ip_address(avb.ip_address);
      address.set_port(avb.port);
    }
    if (const std::string refusal = RemovalRefusal(*worker_, address); !refusal.empty()) {
      LOG(ERROR) << "InboundStreamService::RemoveInboundAudioStream: refusing " << address.ip_address() << ":"
                 << address.port() << ", " << refusal;
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
      continue;
    }
    const bool stopped = UnrestoredRemovals::Instance().RemovedInbound(
        address.ip_address(), address.port(),
        address.port() > 0 && worker_->StopInboundStream(address.ip_address(), static_cast<unsigned>(address.port())));
    response->add_status(stopped ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* InboundStreamService::SetInboundAudioStreamReceiving(
    grpc::CallbackServerContext* context, const audio_worker::SetInboundAudioStreamReceivingRequest* request,
    audio_worker::SetInboundAudioStreamReceivingResponse* response) {
  LOG(INFO) << "InboundStreamService::SetInboundAudioStreamReceiving " << request->session_id() << " "
            << (request->receiving() ? "on" : "off");
  response->set_user_data(request->user_data());
  bool found = false;
  for (const auto& [key, stream] : worker_->GetInboundStreams()) {
    if (stream->session_id() != request->session_id()) continue;
    stream->set_receive_off(!request->receiving());
    found = true;
  }
  if (!found) {
    LOG(WARNING) << "InboundStreamService::SetInboundAudioStreamReceiving: refused, no inbound stream has session id "
                 << request->session_id();
  }
  response->set_status(found ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* InboundStreamService::GetInboundAudioStreams(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/,
    audio_worker::GetInboundAudioStreamsResponse* response) {
  LOG(INFO) << "InboundStreamService::GetInboundAudioStreams";
  BuildInboundStreams(response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::GetInboundAudioStreamsActivityResponse>*
InboundStreamService::GetInboundAudioStreamsActivity(grpc::CallbackServerContext* /*context*/,
                                                     const audio_worker::GetInboundAudioStreamActivityRequest* request) {
  LOG(INFO) << "InboundStreamService::GetInboundAudioStreamsActivity";
  return new InboundStreamActivityReactor(worker_, request->user_data());
}

void InboundStreamService::FillLiveStatus(AES67Worker& worker, InboundStream& stream,
                                          audio_worker::RemoteConnectionLiveStatus* out) {
  ServiceUtils::liveStatusToProto(worker.GetInboundStreamLiveStatus(stream.stream_key()),
                                  stream.remote_address().destination_interface_address, out,
                                  stream.remote_address().ip_address);
  out->set_receive_off(stream.receive_off());
  const std::uint8_t clock = stream.resolve_clock_reference();
  out->set_clock_reference(clock == 1 || clock == 2 ? static_cast<audio_worker::ClockReference>(clock)
                                                    : audio_worker::CLOCK_REFERENCE_AUTO);
  if (const auto timing = stream.get_media_timing()) {
    out->set_jitter_ms(timing->jitter_us / 1000.0);
    if (clock == 1) out->set_latency_ms(timing->latency_us / 1000.0);
  }
  if (const orvex::MediaClockRetimer* retimer = stream.retimer()) {
    // Each change of the offset is a jump in the stream's audio.
    if (const auto ticks = retimer->offsetTicks()) out->set_media_clock_offset_ticks(*ticks);
    out->set_media_clock_offset_updates(retimer->offsetChanges());
    out->set_held_for_calibration(retimer->heldPackets());
    if (retimer->spreadAlarm()) out->add_errors(audio_worker::REMOTE_CONNECTION_ERROR_LATENCY_SPREAD_EXCEEDS_BUFFER);
    if (retimer->waitingForSourceIdentity())
      out->add_errors(audio_worker::REMOTE_CONNECTION_ERROR_SOURCE_CLOCK_UNKNOWN);
  }
  if (const std::string mismatch = stream.format_mismatch(); !mismatch.empty()) {
    out->add_errors(audio_worker::REMOTE_CONNECTION_ERROR_FORMAT_MISMATCH);
    out->set_last_error(mismatch);
  }
  ToReceiveStatistics(stream.get_receive_statistics(), stream.sample_rate(), out->mutable_receive_statistics());
  unsigned legs = 0;
  if (const auto combined = stream.get_combined_receive_statistics(&legs)) {
    out->set_redundant_legs(legs);
    ToReceiveStatistics(*combined, stream.sample_rate(), out->mutable_combined_receive_statistics());
  }
  orvex::ApplyStatisticsBaseline(orvex::StreamKind::kInbound, stream.session_id(), "source",
                                 stream.statistics_baselines, out);
}

void InboundStreamService::BuildInboundStreams(audio_worker::GetInboundAudioStreamsResponse* response,
                                               bool with_duplex_halves) const {
  for (const auto& [key, stream] : worker_->GetInboundStreams()) {
    // The halves of a duplex stream are listed only as it.
    if (!with_duplex_halves && DuplexStreams::Instance().IsMember(stream->session_id())) continue;
    audio_worker::InboundAudioStream* message = response->add_inbound_streams();
    ExtractAes67WorkerInboundStream(stream, message);
    FillLiveStatus(*worker_, *stream, message->mutable_remote_address()->mutable_live_status());
  }
}

bool InboundStreamService::ExtractAes67WorkerInboundStream(const std::shared_ptr<InboundStream>& stream,
                                                           audio_worker::InboundAudioStream* out) {
  const RemoteAddressConfig& endpoint = stream->remote_address();
  auto* address = out->mutable_remote_address();
  address->set_ip_address(stream->source_address());
  address->set_port(static_cast<std::int32_t>(stream->port()));
  address->set_destination_interface_address(endpoint.destination_interface_address);
  address->set_transport_protocol(
      static_cast<audio_worker::TransportProtocol>(stream_codes::KnownTransportProtocol(endpoint.transport_protocol)));
  address->set_tcp_role(static_cast<audio_worker::TcpRole>(stream_codes::KnownTcpRole(endpoint.tcp_role)));
  address->set_multicast_sender_ip(endpoint.multicast_sender_ip);
  const int clock = endpoint.clock_reference;
  address->set_clock_reference(clock == 1 || clock == 2 ? static_cast<audio_worker::ClockReference>(clock)
                                                        : audio_worker::CLOCK_REFERENCE_AUTO);
  if (endpoint.transport_protocol == 6)
    ServiceUtils::srtSettingsConfigToProtoSrtSettings(endpoint.srt_settings, address->mutable_srt_settings());
  endpoint.write_media_transport(address);
  if (endpoint.security.method != 0) endpoint.security.ToProto(address->mutable_security());

  const std::uint32_t session = stream->session_id();
  out->set_session_id(session);
  out->set_stream_version(stream->session_version());
  out->set_provisioned_at(static_cast<std::int64_t>(stream->provisioned_at()));
  out->set_number_of_channels(stream->channel_count());
  out->set_sample_rate(static_cast<std::int32_t>(stream->sample_rate()));
  out->set_packet_time_custom_microseconds(stream->custom_packet_time_us());
  out->set_stream_name(stream->stream_name());
  out->set_redundant_leg(stream->redundant_leg());
  out->set_encryption(static_cast<audio_worker::EncryptionMethod>(stream->encryption_method()));
  out->set_codec(static_cast<audio_worker::Codec>(stream_codes::CodecFromAudioFormat(stream->audio_format())));
  out->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(
      static_cast<std::uint64_t>(stream->packet_time_code()))));
  orvex::EventOwners::Instance().AppendActivator(out->mutable_activators(), kEntityTypeInboundChannel, session);
  out->set_intramesh_global(MeshShares::Instance().IsShared(kEntityTypeInboundChannel, session));
  if (const auto set = stream->channel_set()) {
    for (AudioChannel* channel : set->channels()) {
      if (channel == nullptr) continue;
      // The channel keeps its label (given here or by SetChannelLabels):
      // both fields show that one.
      std::string label = channel->label();
      audio_worker::AudioChannel* shown = out->add_audio_channels();
      AudioChannelToProto(*channel, shown);
      shown->set_label(label);
      out->add_channel_labels(std::move(label));
    }
  }
  return true;
}

bool InboundStreamService::ApplyConfig(const std::vector<InboundAudioStreamConfig>& records) {
  LOG(INFO) << "InboundStreamService::ApplyConfig";
  bool all = true;
  for (const InboundAudioStreamConfig& record : records) all = ProcessSingleStreamConfig(record) && all;
  return all;
}

bool InboundStreamService::ProcessSingleStreamConfig(const InboundAudioStreamConfig& record) {
  // Said as the stream manager says its refusals: the restore's condition
  // sends the user to the log for why each stored entry did not start.
  if (!record.isValid()) {
    LOG(ERROR) << "refusing inbound stream " << record.session_id << ", " << record.invalid_reason();
    return false;
  }
  if (!StartInboundStreamWithLogging(record)) return false;
  ApplyChannelLabels(record);
  return true;
}

bool InboundStreamService::StartInboundStreamWithLogging(const InboundAudioStreamConfig& record) {
  LOG(INFO) << "ApplyConfig: Starting inbound stream with remote_address: " << record.source_address.ip_address
            << ":" << record.source_address.port << ", number_of_channels:" << record.number_of_channels
            << PacketTimeText(record);
  return worker_->StartInboundStream(record);
}

void InboundStreamService::LabelChannels(AudioChannelManager* channels, const audio_worker::InboundAudioStream& stream,
                                         const char* method) {
  if (stream.channel_labels().empty()) return;
  const std::vector<std::string> labels(stream.channel_labels().begin(), stream.channel_labels().end());
  if ((!channels || !ApplyLabels(*channels, stream.session_id(), stream.number_of_channels(), labels)) && method)
    LOG(WARNING) << method << ": stream " << stream.session_id() << " has " << labels.size()
                 << " channel labels for " << stream.number_of_channels()
                 << " channels: channel label size mismatch, not applying labels";
}

void InboundStreamService::LabelRunningLeg(AES67Worker& worker, AudioChannelManager* channels,
                                           const audio_worker::InboundAudioStream& stream) {
  if (stream.channel_labels().empty()) return;
  const audio_worker::RemoteAddress& source = stream.remote_address();
  for (const auto& [key, running] : worker.GetInboundStreams()) {
    if (!running || running->session_id() != stream.session_id() ||
        static_cast<std::int64_t>(running->port()) != source.port() ||
        running->remote_address().ip_address != source.ip_address())
      continue;
    LabelChannels(channels, stream, nullptr);
    return;
  }
}

void InboundStreamService::ApplyChannelLabels(const InboundAudioStreamConfig& record) {
  if (!record.labels.empty() &&
      (!channels_ || !ApplyLabels(*channels_, record.session_id, record.number_of_channels, record.labels)))
    LOG(WARNING) << "ApplyConfig: channel label size mismatch, not applying labels";
}

std::unique_ptr<grpc::Service> MakeInboundStreamService(std::shared_ptr<AES67Worker> worker,
                                                        std::shared_ptr<AudioChannelManager> channels) {
  return std::make_unique<InboundStreamService>(std::move(worker), std::move(channels));
}

bool ApplyInboundStreamConfig(const std::shared_ptr<AES67Worker>& worker,
                              const std::shared_ptr<AudioChannelManager>& channels,
                              const std::vector<InboundAudioStreamConfig>& records) {
  if (!worker) return records.empty();
  return InboundStreamService(worker, channels).ApplyConfig(records);
}

std::function<void(audio_worker::GetInboundAudioStreamsResponse*)> InboundStreamListerOf(grpc::Service& service,
                                                                                         bool with_duplex_halves) {
  auto* inbound = dynamic_cast<InboundStreamService*>(&service);
  if (inbound == nullptr) return {};
  return [inbound, with_duplex_halves](audio_worker::GetInboundAudioStreamsResponse* response) {
    inbound->BuildInboundStreams(response, with_duplex_halves);
  };
}
