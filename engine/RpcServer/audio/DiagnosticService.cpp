#include "RpcServer/audio/DiagnosticService.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/AudioPayloadFormat.h"
#include "common/EntityKey.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "mesh/MeshChannels.h"
#include "outbound/OutboundStream.h"
#include "devices/OutputDeviceManager.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/reactors/OpenServerStreams.h"
#include "RpcServer/audio/RemoteChannelRefusal.h"
#include "statistics/StatisticsResets.h"
#include "inbound_stream.pb.h"
#include "input_device_audio.pb.h"
#include "logging/GrpcLogger.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"
#include "outbound_stream.pb.h"
#include "packet_forwarding.pb.h"
#include "stream_routing.pb.h"
#include "timing/MediaClockRetimer.h"

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(100);

grpc::ServerUnaryReactor* FinishUnary(grpc::CallbackServerContext* context, grpc::Status status = grpc::Status::OK) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

template <typename T>
void RemoveFrom(std::vector<T*>& list, T* item) {
  std::erase(list, item);
}

// Channels that belong to the engine itself, not to a client's streams.
bool InternalChannel(const AudioChannel& channel) {
  if (!channel.is_enabled()) return false;
  const std::uint32_t type = EntityKeyType(channel.key());
  const std::uint32_t session = EntityKeySession(channel.key());
  if (type == kEntityTypeWebRtcChannel) return false;
  if (channel.browser_source() != 0) return true;
  if (session >= 0xF0000000u) return true;
  if (type == kEntityTypeOutboundChannel && (session >> 24) == 0x70) return true;
  if (type == kEntityTypeInboundChannel && (session >> 24) == 0x71) return true;
  return false;
}

void AppendLevels(const std::vector<Orvex::StreamLevels>& entries, audio_worker::EntityType type,
                  audio_worker::StreamAudioDbLevelsResponse* out) {
  for (const Orvex::StreamLevels& entry : entries) {
    for (std::uint32_t j = 0; j < entry.channel_count; ++j) {
      auto* channel = out->add_channel();
      channel->set_entity_type(type);
      channel->set_session_id(entry.session_id);
      channel->set_channel_index(static_cast<std::int32_t>(j));
      channel->set_current_volume(j < entry.levels.size() ? entry.levels[j] : -72.0f);
      if (entry.activity) {
        channel->set_activity(*entry.activity <= 2 ? static_cast<audio_worker::ChannelActivity>(*entry.activity + 1)
                                                   : audio_worker::CHANNEL_ACTIVITY_UNKNOWN);
      }
    }
  }
}

}  // namespace

// ------------------------------------------------------------ level streams

// The engine's levels at one tick, built once for every open level stream of
// the same sources and shared, never changed, while any write still sends it.
using LevelMessage = std::shared_ptr<const audio_worker::StreamAudioDbLevelsResponse>;

struct LevelSources {
  std::shared_ptr<AudioChannelManager> channels;
  std::shared_ptr<OutboundStreamManager> outbound;
  std::shared_ptr<OutputDeviceManager> output_devices;

  bool operator==(const LevelSources&) const = default;

  LevelMessage Build() const {
    auto levels = std::make_shared<audio_worker::StreamAudioDbLevelsResponse>();
    const auto labels = DiagnosticService::SessionLabels();
    if (channels) {
      for (std::size_t i = 0; i < AudioChannelManager::kChannelCount; ++i) {
        const AudioChannel& slot = channels->channel(i);
        if (!slot.is_enabled()) continue;
        auto* channel = levels->add_channel();
        AudioChannelToProto(slot, channel);
        if (EntityKeyType(slot.key()) == kEntityTypeWebRtcChannel) {
          const auto it = labels.find(EntityKeySession(slot.key()));
          if (it != labels.end()) channel->set_label(it->second);
        }
      }
    }
    if (outbound) AppendLevels(outbound->GetOutboundLevels(), audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL, levels.get());
    if (output_devices)
      AppendLevels(output_devices->GetOutputLevels(), audio_worker::ENTITYTYPE_OUTPUT_DEVICE, levels.get());
    AppendLevels(DiagnosticService::PacketForwardingLevels(), audio_worker::ENTITYTYPE_PACKET_FORWARDING_CHANNEL,
                 levels.get());
    return levels;
  }
};

// One open StreamAudioDbLevels call. Its flags are guarded by the service's
// level registry lock, under which every level write is started.
class StreamAudioDbLevelsReactor final : public grpc::ServerWriteReactor<audio_worker::StreamAudioDbLevelsResponse> {
 public:
  explicit StreamAudioDbLevelsReactor(LevelSources sources) : sources_(std::move(sources)) {
    // Made before the service takes the registry lock, which the ender takes.
    open_token_ = OpenServerStreams::Instance().Add([this](const grpc::Status& status) {
      std::lock_guard hold(DiagnosticService::db_levels_writer_locker_);
      RemoveFrom(DiagnosticService::db_levels_writers_, this);
      if (!finished_) {
        finished_ = true;
        Finish(status);
      }
    });
  }

  const LevelSources& sources() const { return sources_; }

  // With the registry lock held: the tick's levels are written now, or once
  // the write in flight is done (the newest tick's then).
  void TickLocked(LevelMessage levels) {
    if (finished_) return;
    if (writing_) {
      owed_ = std::move(levels);
      return;
    }
    WriteLocked(std::move(levels));
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard hold(DiagnosticService::db_levels_writer_locker_);
    writing_.reset();
    if (ok) {
      if (owed_ && !finished_) WriteLocked(std::move(owed_));
      return;
    }
    owed_.reset();
    RemoveFrom(DiagnosticService::db_levels_writers_, this);
    if (!finished_) {
      finished_ = true;
      Finish(grpc::Status::OK);
    }
  }

  void OnCancel() override {
    std::lock_guard hold(DiagnosticService::db_levels_writer_locker_);
    RemoveFrom(DiagnosticService::db_levels_writers_, this);
    if (!finished_) {
      finished_ = true;
      Finish(grpc::Status::CANCELLED);
    }
  }

  void OnDone() override {
    OpenServerStreams::Instance().Remove(open_token_);
    {
      std::lock_guard hold(DiagnosticService::db_levels_writer_locker_);
      RemoveFrom(DiagnosticService::db_levels_writers_, this);
    }
    delete this;
  }

 private:
  // The message stays held until its write is done.
  void WriteLocked(LevelMessage levels) {
    owed_.reset();
    writing_ = std::move(levels);
    StartWrite(writing_.get());
  }

  const LevelSources sources_;
  LevelMessage writing_;
  LevelMessage owed_;
  bool finished_ = false;
  std::uint64_t open_token_ = 0;
};

// -------------------------------------------------------------- log streams

StreamLogsReactor::StreamLogsReactor(std::shared_ptr<GrpcLogger> logger, orvex::log::LogSeverity min_severity)
    : logger_(std::move(logger)), min_severity_(min_severity) {
  open_token_ = OpenServerStreams::Instance().Add([this](const grpc::Status& status) {
    accepting_.store(false);
    std::lock_guard hold(mutex_);
    FinishOnceLocked(status);
  });
}

StreamLogsReactor::~StreamLogsReactor() {
  OpenServerStreams::Instance().Remove(open_token_);
  accepting_.store(false);
  {
    std::lock_guard hold(DiagnosticService::log_writers_locker_);
    RemoveFrom(DiagnosticService::log_writers_, this);
  }
  // The sink calls writers under its shared lock only: once this returns no
  // line reaches this object.
  if (logger_) logger_->UnregisterWriter(this);
}

void StreamLogsReactor::EnqueueLogEntry(orvex::log::LogSeverity severity, int64_t seconds, int32_t nanos,
                                        std::string text) {
  if (!accepting_.load(std::memory_order_acquire)) return;
  audio_worker::StreamLogsResponse entry;
  entry.set_timestamp_seconds(seconds);
  entry.set_timestamp_nanos(nanos);
  entry.set_severity(DiagnosticService::AbslToProtoSeverity(severity));
  entry.set_message(std::move(text));
  const std::size_t entry_bytes = entry.message().size();
  std::lock_guard hold(mutex_);
  // Room for the entry and for a notice before it, by count and by bytes.
  constexpr std::size_t kNoticeBytes = 96;
  while (!queue_.empty() &&
         (queue_.size() >= kQueueLimit || queued_bytes_ + entry_bytes + kNoticeBytes > kQueueByteLimit)) {
    queued_bytes_ -= queue_.front().message().size();
    queue_.pop_front();
    ++dropped_;
  }
  if (dropped_ > 0) {
    audio_worker::StreamLogsResponse notice;
    notice.set_timestamp_seconds(seconds);
    notice.set_timestamp_nanos(nanos);
    notice.set_severity(audio_worker::LOG_SEVERITY_WARNING);
    notice.set_message("StreamLogs: dropped " + std::to_string(dropped_) +
                       " log entries, the client could not keep up");
    queued_bytes_ += notice.message().size();
    queue_.push_back(std::move(notice));
    dropped_ = 0;
  }
  queued_bytes_ += entry_bytes;
  queue_.push_back(std::move(entry));
}

void StreamLogsReactor::StartNextWrite() {
  std::lock_guard hold(mutex_);
  StartNextWriteLocked();
}

// The write starts with the mutex held, so that it never follows the call's
// finish; gRPC reports its completion on another pass, never from inside StartWrite.
void StreamLogsReactor::StartNextWriteLocked() {
  if (finished_ || write_in_flight_ || queue_.empty()) return;
  queued_bytes_ -= queue_.front().message().size();
  writing_ = std::move(queue_.front());
  queue_.pop_front();
  write_in_flight_ = true;
  StartWrite(&writing_);
}

void StreamLogsReactor::FinishOnceLocked(grpc::Status status) {
  if (finished_) return;
  finished_ = true;
  Finish(std::move(status));
}

void StreamLogsReactor::OnWriteDone(bool ok) {
  if (!ok) accepting_.store(false);
  std::lock_guard hold(mutex_);
  write_in_flight_ = false;
  writing_.Clear();
  if (ok) {
    StartNextWriteLocked();
  } else {
    FinishOnceLocked(grpc::Status::OK);
  }
}

void StreamLogsReactor::OnCancel() {
  accepting_.store(false);
  {
    std::lock_guard hold(DiagnosticService::log_writers_locker_);
    RemoveFrom(DiagnosticService::log_writers_, this);
  }
  std::lock_guard hold(mutex_);
  FinishOnceLocked(grpc::Status::CANCELLED);
}

void StreamLogsReactor::OnDone() { delete this; }

std::vector<audio_worker::StreamLogsResponse> StreamLogsReactor::QueuedForTesting() const {
  std::lock_guard hold(mutex_);
  return {queue_.begin(), queue_.end()};
}

// ------------------------------------------------------------------ service

std::mutex DiagnosticService::db_levels_writer_locker_;
std::vector<StreamAudioDbLevelsReactor*> DiagnosticService::db_levels_writers_;
std::mutex DiagnosticService::log_writers_locker_;
std::vector<StreamLogsReactor*> DiagnosticService::log_writers_;
std::mutex DiagnosticService::session_label_source_mutex_;
DiagnosticService::SessionLabelSource DiagnosticService::session_label_source_;
std::mutex DiagnosticService::packet_forwarding_levels_mutex_;
DiagnosticService::PacketForwardingLevelsSource DiagnosticService::packet_forwarding_levels_source_;

DiagnosticService::DiagnosticService(std::shared_ptr<AudioChannelManager> channels,
                                     std::shared_ptr<InboundStreamManager> inbound,
                                     std::shared_ptr<OutboundStreamManager> outbound,
                                     std::shared_ptr<OutputDeviceManager> output_devices,
                                     std::shared_ptr<GrpcLogger> logger)
    : channels_(std::move(channels)),
      inbound_(std::move(inbound)),
      outbound_(std::move(outbound)),
      output_devices_(std::move(output_devices)),
      logger_(std::move(logger)) {
  ticker_ = std::thread([this] { TickerThreadFunc(); });
}

DiagnosticService::~DiagnosticService() {
  {
    std::lock_guard hold(ticker_mutex_);
    stop_.store(true);
  }
  ticker_wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

// The ticks keep their pace of ten a second whatever a pass takes (with
// hundreds of streams a pass writes for some milliseconds, which a rest of
// 100 ms after each added to every stream's period); a pass that overran a
// whole tick is followed by a full rest, so an overloaded engine is not
// ticked without pause.
void DiagnosticService::TickerThreadFunc() {
  auto next = std::chrono::steady_clock::now() + kTickInterval;
  while (!stop_.load()) {
    {
      std::unique_lock hold(ticker_mutex_);
      if (ticker_wake_.wait_until(hold, next, [this] { return stop_.load(); })) return;
    }
    SendDbLevelsUpdate();
    PumpLogWriters();
    next += kTickInterval;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + kTickInterval;
  }
}

bool DiagnosticService::SendDbLevelsUpdate() {
  // The levels are built once a tick for each set of sources the open
  // streams read (one, but for tests with several services), without the
  // registry lock, so that the write completions it guards do not wait on
  // the building.
  std::vector<LevelSources> wanted;
  {
    std::lock_guard hold(db_levels_writer_locker_);
    if (db_levels_writers_.empty()) return false;
    for (const StreamAudioDbLevelsReactor* reactor : db_levels_writers_)
      if (std::find(wanted.begin(), wanted.end(), reactor->sources()) == wanted.end())
        wanted.push_back(reactor->sources());
  }
  std::vector<LevelMessage> built;
  built.reserve(wanted.size());
  for (const LevelSources& sources : wanted) built.push_back(sources.Build());
  std::lock_guard hold(db_levels_writer_locker_);
  for (StreamAudioDbLevelsReactor* reactor : db_levels_writers_) {
    // A stream opened since the building gets the next tick's.
    const auto found = std::find(wanted.begin(), wanted.end(), reactor->sources());
    if (found != wanted.end()) reactor->TickLocked(built[static_cast<std::size_t>(found - wanted.begin())]);
  }
  return true;
}

void DiagnosticService::PumpLogWriters() {
  std::lock_guard hold(log_writers_locker_);
  for (StreamLogsReactor* reactor : log_writers_) reactor->StartNextWrite();
}

audio_worker::LogSeverity DiagnosticService::AbslToProtoSeverity(orvex::log::LogSeverity severity) {
  switch (severity) {
    case orvex::log::LogSeverity::kWarning: return audio_worker::LOG_SEVERITY_WARNING;
    case orvex::log::LogSeverity::kError: return audio_worker::LOG_SEVERITY_ERROR;
    case orvex::log::LogSeverity::kFatal: return audio_worker::LOG_SEVERITY_FATAL;
    default: return audio_worker::LOG_SEVERITY_INFO;
  }
}

void DiagnosticService::SetStatisticsSources(StatisticsSources sources) {
  std::lock_guard hold(sources_mutex_);
  sources_ = std::move(sources);
}

void DiagnosticService::SetSessionLabelSource(SessionLabelSource source) {
  std::lock_guard hold(session_label_source_mutex_);
  session_label_source_ = std::move(source);
}

std::unordered_map<std::uint32_t, std::string> DiagnosticService::SessionLabels() {
  SessionLabelSource source;
  {
    std::lock_guard hold(session_label_source_mutex_);
    source = session_label_source_;
  }
  return source ? source() : std::unordered_map<std::uint32_t, std::string>{};
}

void DiagnosticService::SetPacketForwardingLevelsSource(PacketForwardingLevelsSource source) {
  std::lock_guard hold(packet_forwarding_levels_mutex_);
  packet_forwarding_levels_source_ = std::move(source);
}

std::vector<Orvex::StreamLevels> DiagnosticService::PacketForwardingLevels() {
  PacketForwardingLevelsSource source;
  {
    std::lock_guard hold(packet_forwarding_levels_mutex_);
    source = packet_forwarding_levels_source_;
  }
  return source ? source() : std::vector<Orvex::StreamLevels>{};
}

grpc::ServerUnaryReactor* DiagnosticService::GetCurrentMediaClocks(
    grpc::CallbackServerContext* context, const audio_worker::GetCurrentMediaClocksRequest* request,
    audio_worker::GetCurrentMediaClocksResponse* response) {
  LOG(INFO) << "DiagnosticService::GetCurrentMediaClocksReactor";
  response->set_user_data(request->user_data());
  if (outbound_) {
    std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams;
    {
      std::lock_guard hold(outbound_->mutex());
      streams = outbound_->streams();
    }
    for (const auto& [id, stream] : streams) {
      if (stream->infrastructure.load()) continue;
      auto* clock = response->add_media_clocks();
      clock->set_session_id(id);
      clock->set_current_clock(stream->send_state().next_timestamp);
      clock->set_audio_direction(audio_worker::AUDIODIRECTION_OUTBOUND);
    }
  }
  if (inbound_) {
    for (const auto& [key, stream] : inbound_->GetInboundStreams()) {
      auto* clock = response->add_media_clocks();
      clock->set_session_id(stream->session_id());
      clock->set_current_clock(stream->last_rtp_timestamp());
      std::uint64_t offset = 0;
      if (const orvex::MediaClockRetimer* retimer = stream->retimer()) {
        if (const auto ticks = retimer->offsetTicks()) offset = static_cast<std::uint64_t>(*ticks);
      }
      clock->set_offset(offset);
      clock->set_audio_direction(audio_worker::AUDIODIRECTION_INBOUND);
    }
  }
  return FinishUnary(context);
}

grpc::ServerUnaryReactor* DiagnosticService::GetAudioChannelBuffer(
    grpc::CallbackServerContext* context, const audio_worker::GetAudioChannelBufferRequest* request,
    audio_worker::GetAudioChannelBufferResponse* response) {
  if (MeshChannels::Instance().ContainsRemote(*request)) return FinishUnary(context, RemoteChannelRefusal("GetAudioChannelBuffer", *request));
  LOG(INFO) << "DiagnosticService::GetAudioChannelBufferReactor";
  response->set_user_data(request->user_data());
  const audio_worker::AudioChannel& wanted = request->audio_channel();
  AudioChannel* channel = nullptr;
  if (!channels_ ||
      !channels_->FindRemoteChannel(MakeEntityKey(wanted.session_id(), EngineEntityTypeOf(wanted.entity_type())),
                                    wanted.channel_index(), &channel) ||
      channel == nullptr) {
    LOG(ERROR) << "audio channel does not exist";
    return FinishUnary(context, {grpc::StatusCode::INVALID_ARGUMENT, "audio channel does not exist"});
  }
  const unsigned count = channel->audio_format_code() == kPayloadL16 ? 16 : 10;
  std::vector<float> samples(count, 0.0f);
  channel->get_buffer(channel->sample_rate(), 0, samples.data(), count, false);
  std::string bytes(count * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  response->set_audio_buffer(std::move(bytes));
  return FinishUnary(context);
}

grpc::ServerUnaryReactor* DiagnosticService::GetAudioChannels(grpc::CallbackServerContext* context,
                                                              const audio_worker::GetAudioChannelsRequest* request,
                                                              audio_worker::GetAudioChannelsResponse* response) {
  LOG(INFO) << "DiagnosticService::GetAudioChannelsReactor";
  response->set_user_data(request->user_data());
  if (!channels_) return FinishUnary(context);
  for (std::size_t i = 0; i < AudioChannelManager::kChannelCount; ++i) {
    const AudioChannel& slot = channels_->channel(i);
    auto* params = response->add_audio_channel_params();
    params->set_channel_array_index(static_cast<std::int32_t>(i));
    params->set_is_enabled(slot.is_enabled());
    AudioChannelToProto(slot, params->mutable_audio_channel());
    params->mutable_audio_channel()->set_internal(InternalChannel(slot));
    params->set_last_start_read(slot.last_read_start());
    params->set_last_end_read(slot.last_read_end());
    params->set_last_start_write(slot.last_write_start());
    params->set_last_end_write(slot.last_write_end());
  }
  return FinishUnary(context);
}

grpc::ServerWriteReactor<audio_worker::StreamAudioDbLevelsResponse>* DiagnosticService::StreamAudioDbLevels(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  auto* reactor = new StreamAudioDbLevelsReactor({channels_, outbound_, output_devices_});
  LOG(INFO) << "DiagnosticService::StreamAudioDbLevelsReactor";
  std::lock_guard hold(db_levels_writer_locker_);
  db_levels_writers_.push_back(reactor);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::StreamLogsResponse>* DiagnosticService::StreamLogs(
    grpc::CallbackServerContext* /*context*/, const audio_worker::StreamLogsRequest* request) {
  orvex::log::LogSeverity min = orvex::log::LogSeverity::kInfo;
  switch (request->min_severity()) {
    case audio_worker::LOG_SEVERITY_WARNING: min = orvex::log::LogSeverity::kWarning; break;
    case audio_worker::LOG_SEVERITY_ERROR: min = orvex::log::LogSeverity::kError; break;
    case audio_worker::LOG_SEVERITY_FATAL: min = orvex::log::LogSeverity::kFatal; break;
    default: break;
  }
  auto* reactor = new StreamLogsReactor(logger_, min);
  LOG(INFO) << "DiagnosticService::StreamLogsReactor min_severity=" << static_cast<int>(min);
  {
    std::lock_guard hold(log_writers_locker_);
    log_writers_.push_back(reactor);
  }
  if (logger_) logger_->RegisterWriter(reactor);
  return reactor;
}

grpc::ServerUnaryReactor* DiagnosticService::ResetStreamStatistics(
    grpc::CallbackServerContext* context, const audio_worker::ResetStreamStatisticsRequest* request,
    audio_worker::ResetStreamStatisticsResponse* response) {
  LOG(INFO) << "DiagnosticService::ResetStreamStatistics";
  response->set_user_data(request->user_data());
  std::set<orvex::StatisticsResets::Target> pairs;
  for (const auto& target : request->targets())
    pairs.insert({static_cast<orvex::StreamKind>(target.kind()), target.session_id()});
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::set<orvex::StatisticsResets::Target> existing;
  {
    std::lock_guard hold(reset_mutex_);
    StatisticsSources sources;
    {
      std::lock_guard hold_sources(sources_mutex_);
      sources = sources_;
    }
    orvex::StatisticsResets::Instance().Request(pairs, request->all_streams(), now);
    if (sources.inbound) {
      audio_worker::GetInboundAudioStreamsResponse listing;
      sources.inbound(&listing);
      for (const auto& s : listing.inbound_streams()) existing.insert({orvex::StreamKind::kInbound, s.session_id()});
    }
    if (sources.outbound) {
      audio_worker::GetOutboundAudioStreamsResponse listing;
      sources.outbound(&listing);
      for (const auto& s : listing.streams()) existing.insert({orvex::StreamKind::kOutbound, s.session_id()});
    }
    if (sources.packet_forwarding) {
      audio_worker::GetPacketForwardingStreamsResponse listing;
      sources.packet_forwarding(&listing);
      for (const auto& s : listing.packet_forwarding_streams())
        existing.insert({orvex::StreamKind::kPacketForwarding, s.session_id()});
    }
    if (sources.stream_routing) {
      audio_worker::GetOutgoingStreamsResponse listing;
      sources.stream_routing(&listing);
      for (const auto& s : listing.streams()) existing.insert({orvex::StreamKind::kStreamRouting, s.stream_id()});
    }
    if (sources.input_devices) {
      audio_worker::GetInputDeviceAudioStreamsResponse listing;
      sources.input_devices(&listing);
      for (const auto& s : listing.streams())
        if (s.direct_out().enabled()) existing.insert({orvex::StreamKind::kOutbound, s.direct_out().session_id()});
    }
    orvex::StatisticsResets::Instance().Clear();
  }
  for (const auto& target : request->targets()) {
    const bool found =
        request->all_streams() ||
        existing.contains({static_cast<orvex::StreamKind>(target.kind()), target.session_id()});
    response->add_status(found ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  response->set_reset_unix_ms(now);
  return FinishUnary(context);
}

std::unique_ptr<grpc::Service> MakeDiagnosticService(std::shared_ptr<AudioChannelManager> channels,
                                                     std::shared_ptr<InboundStreamManager> inbound,
                                                     std::shared_ptr<OutboundStreamManager> outbound,
                                                     std::shared_ptr<OutputDeviceManager> output_devices,
                                                     std::shared_ptr<GrpcLogger> logger) {
  return std::make_unique<DiagnosticService>(std::move(channels), std::move(inbound), std::move(outbound),
                                             std::move(output_devices), std::move(logger));
}

std::vector<std::string> DiagnosticStatisticsSources::Unset() const {
  return orvex::WiringReport::Unset({{"inbound", bool(inbound)},
                                     {"outbound", bool(outbound)},
                                     {"packet_forwarding", bool(packet_forwarding)},
                                     {"stream_routing", bool(stream_routing)},
                                     {"input_devices", bool(input_devices)}});
}

void SetDiagnosticStatisticsSources(grpc::Service& service, DiagnosticStatisticsSources sources) {
  if (auto* diagnostic = dynamic_cast<DiagnosticService*>(&service)) diagnostic->SetStatisticsSources(std::move(sources));
}

void SetDiagnosticPacketForwardingLevels(std::function<std::vector<Orvex::StreamLevels>()> source) {
  DiagnosticService::SetPacketForwardingLevelsSource(std::move(source));
}

void SetDiagnosticSessionLabels(std::function<std::unordered_map<std::uint32_t, std::string>()> source) {
  DiagnosticService::SetSessionLabelSource(std::move(source));
}
