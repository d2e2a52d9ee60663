#include "video/streams/VideoStreams.h"

#include "common/ConfigurationGeneration.h"

#include <set>
#include <utility>

#include "config/RemoteAddressConfig.h"
#include "config/ServiceUtils.h"
#include "config/StreamValidation.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"
#include "net/DescriptorRoom.h"
#include "net/ports/PortProbe.h"
#include "net/TrafficClass.h"
#include "packet_forwarding.pb.h"
#include "video/core/CodecRegistry.h"
#include "video/core/Pgroups.h"
#include "video/core/SvtAv1Encoder.h"
#include "video/core/VideoChannelRegistry.h"
#include "video_stream.pb.h"
#include "video/streams/VideoInboundStream.h"
#include "video/streams/VideoOutboundStream.h"
#include "video/streams/VideoProto.h"

namespace orvex::video {

namespace {

constexpr int kSuccess = 1;
constexpr int kFail = 2;
constexpr int kInvalid = 3;
constexpr int kPortInUse = 5;
constexpr std::int32_t kTcpRoleListen = 2;
constexpr std::int32_t kMediaTransportAvb = 1;
constexpr std::uint32_t kMaxPayloadType = 127;
constexpr int kVideoForwarding = 2;  // PACKET_FORWARDING_KIND_VIDEO
constexpr char kNotReady[] = "video streams are not ready yet";
// Each inbound stream publishes into a channel with a thread of its own, and
// each outbound stream paces its pictures in a thread of its own and queues
// them: one request may not make the engine hold more.
constexpr std::size_t kMaxInboundStreams = 256;
constexpr std::size_t kMaxOutboundStreams = 256;
// An uncompressed picture is held whole by the stream that receives it (twice:
// the one being filled and the one handed on) and by the stream that sends it
// (as packets, while it waits); an 8192 x 8192 one takes 192 MiB. The sizes
// the streams name are held to this much together, so that the streams one
// configuration asks for fit in the engine's memory.
constexpr std::uint64_t kMaxRawPictureBytes = std::uint64_t{1} << 30;
constexpr char kOwner[] = "VideoInboundStream";

bool KnownCodec(int codec) { return codec >= 1 && codec <= 7; }

std::string PgroupRefusal(const Format& format) {
  return "ST 2110-20 does not support " + std::string(SamplingName(format.sampling)) + " at " +
         std::to_string(format.bit_depth) + " bit";
}

// Why a codec cannot be decoded (or encoded) here; empty when it can.
std::string CodecProblem(Codec codec, bool encode) {
  if (codec == Codec::kUnknown) return "no video codec set";
  const CodecCapability capability = CodecRegistry::Instance().Capability(codec);
  if (encode ? capability.can_encode : capability.can_decode) return {};
  return std::string(CodecName(codec)) + " is not available on this core: " + capability.unavailable_reason;
}

bool Unresolved(const std::string& resolved) { return resolved == "ERROR" || resolved == "NOT FOUND"; }

// A definition as it is kept: without the live status of the stream or of its
// addresses, and without what a newer client sent that this engine does not
// know, at any depth. Neither runs, and the stored file keeps neither, so a
// stream compared with either would be made again after every restart.
audio_worker::VideoInboundStream Definition(const audio_worker::VideoInboundStream& stream) {
  audio_worker::VideoInboundStream copy = stream;
  copy.DiscardUnknownFields();
  copy.clear_live_status();
  copy.mutable_source_address()->clear_live_status();
  if (!stream.has_source_address()) copy.clear_source_address();
  return copy;
}

audio_worker::VideoOutboundStream Definition(const audio_worker::VideoOutboundStream& stream) {
  audio_worker::VideoOutboundStream copy = stream;
  copy.DiscardUnknownFields();
  copy.clear_live_status();
  for (auto& destination : *copy.mutable_destination_addresses()) destination.clear_live_status();
  return copy;
}

}  // namespace

VideoStreams& VideoStreams::Instance() {
  static VideoStreams instance;
  return instance;
}

// The registries this one calls from its destructor are made first, so that
// they are destroyed after it at process exit.
VideoStreams::VideoStreams() {
  orvex::SocketManager::Instance();
  VideoChannelRegistry::Instance();
  CodecRegistry::Instance();
}

VideoStreams::~VideoStreams() {
  forwarding_.clear();
  outbound_.clear();
  for (auto& [id, running] : inbound_) CloseInbound(running);
  inbound_.clear();
}

void VideoStreams::UseConfig(orvex::ArcRwLock<orvex::SystemConfig> settings, int multicast_ttl) {
  std::lock_guard hold(mutex_);
  settings_ = std::move(settings);
  multicast_ttl_ = multicast_ttl;
  ready_ = true;
}

std::string VideoStreams::SourceChannel(const audio_worker::VideoSource& source) {
  switch (source.kind()) {
    case audio_worker::VIDEO_SOURCE_INBOUND_STREAM: return InboundChannelName(source.session_id());
    case audio_worker::VIDEO_SOURCE_FILE: return FileChannelName(source.session_id());
    case audio_worker::VIDEO_SOURCE_WEBCAM: return WebcamChannelName(source.session_id());
    case audio_worker::VIDEO_SOURCE_WEBRTC: return WebRtcChannelName(source.session_id());
    default: return {};
  }
}

std::string VideoStreams::ValidationError(const audio_worker::VideoInboundStream& stream) {
  if (stream.session_id() == 0) return "a video stream needs a session id";
  const RemoteAddressConfig source(stream.source_address());
  if (source.media_transport == kMediaTransportAvb) return "video over AVB is not supported";
  // A listening or any-address receiver names no destination of its own: its
  // address is not judged as one, but its port and transport are.
  const bool receives_anywhere =
      source.tcp_role == kTcpRoleListen || source.ip_address.empty() || source.ip_address == "0.0.0.0";
  // One connecting out (TCP connect, an SRT caller) reaches a link-local
  // sender by its zone alone, whatever interface it names; judged after what
  // holds for any endpoint and the IPv6 switch.
  if (!receives_anywhere) {
    std::string problem = source.transport_error();
    if (problem.empty()) problem = source.ipv6_policy_error();
    if (problem.empty()) problem = source.connect_link_local_error();  // may look a name up
    if (!problem.empty()) return problem;
  }
  if (std::string problem = receives_anywhere ? source.transport_error() : source.destination_error();
      !problem.empty())
    return problem;
  // The one sender a group is taken from, judged as an audio stream's is.
  if (std::string problem =
          source.multicast_sender_error(RemoteAddressConfig::IsIpv6Text(ServiceUtils::getIpAddress(source.ip_address)));
      !problem.empty())
    return problem;
  const Format format = FromProto(stream.format());
  const bool raw = stream.codec() == audio_worker::VIDEO_CODEC_ST2110_20_RAW;
  if (std::string problem = format.validation_error(raw); !problem.empty()) return problem;
  if (raw) {
    if (!PgroupSupported(format.sampling, format.bit_depth)) return PgroupRefusal(format);
  } else if (!KnownCodec(stream.codec())) {
    return "no video codec set";
  }
  // Texts and lists within what a listing carries, judged as a stored stream is.
  return RequestCheck::StoredProblem(stream);
}

std::string VideoStreams::SendFormatError(audio_worker::VideoCodec codec, const audio_worker::VideoFormat& sent) {
  const Format format = FromProto(sent);
  if (std::string problem = format.validation_error(false); !problem.empty()) return problem;
  if (codec == audio_worker::VIDEO_CODEC_ST2110_20_RAW) {
    // What the format leaves 0 the source's pictures give, so only what it
    // names rules the packing out: without a size, a named sampling that no
    // depth packs, or a named sampling and depth that do not pack together,
    // would fail every picture of a stream that was added.
    const bool sized = format.width != 0 && format.height != 0;
    const bool named = format.sampling != Sampling::kUnknown;
    if (!sized && named && format.bit_depth == 0 && !PgroupSupported(format.sampling, 8) &&
        !PgroupSupported(format.sampling, 10) && !PgroupSupported(format.sampling, 12))
      return "ST 2110-20 does not support " + std::string(SamplingName(format.sampling)) + " at any bit depth";
    if ((sized || (named && format.bit_depth != 0)) && !PgroupSupported(format.sampling, format.bit_depth))
      return PgroupRefusal(format);
  }
  // A size the stream gives is the size the encoder is set up for.
  if (codec == audio_worker::VIDEO_CODEC_AV1 && format.width != 0 && format.height != 0)
    return Av1PictureSizeError(format.width, format.height);
  return {};
}

std::string VideoStreams::DestinationsError(const audio_worker::VideoOutboundStream& stream) {
  if (stream.destination_addresses().empty()) return "a video outbound stream needs a destination";
  std::vector<RemoteAddressConfig> destinations;
  destinations.reserve(static_cast<std::size_t>(stream.destination_addresses_size()));
  for (const auto& address : stream.destination_addresses()) {
    const RemoteAddressConfig& destination = destinations.emplace_back(address);
    if (destination.media_transport == kMediaTransportAvb) return "video over AVB is not supported";
    if (std::string problem = destination.destination_error(); !problem.empty()) return problem;
  }
  // The list is judged as an audio stream's is: each multicast destination
  // is announced, and one endpoint named twice would get every picture
  // twice and show the first entry's status for both.
  if (std::string problem = MulticastGroupsError(destinations); !problem.empty()) return problem;
  return RepeatedEndpointError(destinations);
}

std::string VideoStreams::SocketRoomProblem(const audio_worker::VideoOutboundStream& stream) {
  const auto count = static_cast<std::size_t>(stream.destination_addresses_size());
  const std::string problem = orvex::DescriptorRoom::Problem(count);
  if (problem.empty()) return {};
  return "its " + std::to_string(count) + " destination(s) send from a socket each: " + problem;
}

std::string VideoStreams::ValidationError(const audio_worker::VideoOutboundStream& stream) {
  if (stream.session_id() == 0) return "a video stream needs a session id";
  // A stream with nowhere to send is told so first, whatever else it lacks.
  if (stream.destination_addresses().empty()) return "a video outbound stream needs a destination";
  if (!KnownCodec(stream.codec())) return "no video codec set";
  // The RTP header holds 7 bits of payload type, and the announced session
  // description names the same number the packets carry.
  if (stream.payload_type() > kMaxPayloadType) return "an RTP payload type is at most 127";
  if (std::string problem = DestinationsError(stream); !problem.empty()) return problem;
  if (std::string problem = SendFormatError(stream.codec(), stream.format()); !problem.empty()) return problem;
  if (SourceChannel(stream.source()).empty()) return "a video outbound stream needs a source";
  // Texts and lists within what a listing carries, judged as a stored stream is.
  return RequestCheck::StoredProblem(stream);
}

std::string VideoStreams::CountError(
    const google::protobuf::RepeatedPtrField<audio_worker::VideoInboundStream>& inbound,
    const google::protobuf::RepeatedPtrField<audio_worker::VideoOutboundStream>& outbound,
    std::uint64_t raw_bytes_elsewhere) {
  const auto ids = [](const auto& streams) {
    std::set<std::uint32_t> distinct;
    for (const auto& stream : streams) distinct.insert(stream.session_id());
    return distinct.size();
  };
  if (ids(inbound) > kMaxInboundStreams)
    return "this core runs at most " + std::to_string(kMaxInboundStreams) + " video inbound streams";
  if (ids(outbound) > kMaxOutboundStreams)
    return "this core runs at most " + std::to_string(kMaxOutboundStreams) + " video outbound streams";
  // The later record of an id is the one that runs.
  const auto raw = [](const auto& streams) {
    std::map<std::uint32_t, std::uint64_t> bytes;
    for (const auto& stream : streams) bytes[stream.session_id()] = RawPictureBytes(stream.codec(), stream.format());
    std::uint64_t sum = 0;
    for (const auto& [id, picture] : bytes) sum += picture;
    return sum;
  };
  if (raw(inbound) + raw(outbound) + raw_bytes_elsewhere > kMaxRawPictureBytes) return RawPictureRefusal();
  return {};
}

std::string VideoStreams::RawPictureRefusal() {
  return "this core holds at most " + std::to_string(kMaxRawPictureBytes >> 20) +
         " MiB of uncompressed video pictures for its streams";
}

std::uint64_t VideoStreams::RawPictureBytes(const Format& format) {
  if (format.width == 0 || format.height == 0 || !PgroupSupported(format.sampling, format.bit_depth)) return 0;
  return PackedLineBytes(format.width, format.sampling, format.bit_depth) * format.height;
}

std::uint64_t VideoStreams::RawPictureBytes(audio_worker::VideoCodec codec, const audio_worker::VideoFormat& message) {
  return codec == audio_worker::VIDEO_CODEC_ST2110_20_RAW ? RawPictureBytes(FromProto(message)) : 0;
}

bool VideoStreams::TakeRawPictures(const std::string& holder, std::uint64_t bytes) {
  std::lock_guard hold(mutex_);
  held_elsewhere_.erase(holder);
  if (!RawPicturesFit(bytes)) return false;
  if (bytes != 0) held_elsewhere_[holder] = bytes;
  return true;
}

void VideoStreams::GiveRawPictures(const std::string& holder) {
  std::lock_guard hold(mutex_);
  held_elsewhere_.erase(holder);
}

std::uint64_t VideoStreams::RawPictureBytesRunning() const {
  std::uint64_t sum = 0;
  for (const auto& [holder, bytes] : held_elsewhere_) sum += bytes;
  for (const auto& [id, running] : inbound_)
    sum += RawPictureBytes(running.stream->config().codec(), running.stream->config().format());
  for (const auto& [id, stream] : outbound_)
    sum += RawPictureBytes(stream->config().codec(), stream->config().format());
  for (const auto& [id, running] : forwarding_) {
    sum += RawPictureBytes(running.config->receive_video_codec(), running.config->receive_video_format());
    sum += RawPictureBytes(running.config->send_video_codec(), running.config->send_video_format());
  }
  return sum;
}

// Whether a stream holding pictures of that many bytes would take the running
// streams past their share; the mutex is held.
bool VideoStreams::RawPicturesFit(std::uint64_t bytes) const {
  return bytes == 0 || RawPictureBytesRunning() + bytes <= kMaxRawPictureBytes;
}

// Whether a destination that listens for its receiver would find its port
// taken by another program; the mutex is held.
std::string VideoStreams::ListenPortsTaken(const audio_worker::VideoOutboundStream& stream) {
  std::vector<RemoteAddressConfig> destinations;
  for (const auto& address : stream.destination_addresses()) destinations.emplace_back(address);
  return orvex::OutboundListenPortsInUse(destinations);
}

int VideoStreams::OpenInbound(const audio_worker::VideoInboundStream& config, const std::string& channel_name,
                              RunningInbound& out, std::string& error) {
  const RemoteAddressConfig address(config.source_address());
  if (std::string taken = orvex::InboundPortInUse(address); !taken.empty()) {
    error = std::move(taken);
    return kPortInUse;
  }
  const std::string resolved = ServiceUtils::getIpAddress(address.ip_address);
  if (Unresolved(resolved)) {
    error = "could not resolve " + address.ip_address;
    return kInvalid;
  }
  const StreamKey key = StreamKey::FromAddressText(resolved, address.port);
  const bool multicast = key.IsMulticast();
  // Judged as an audio stream's source is: a group on an interface this host
  // lacks would be joined on the system's choice, or never.
  std::string interface_ipv4;
  if (std::string problem = address.receive_interface_error(
          multicast, key.is_ipv6, orvex::interfaceIpv4Text(settings_->read()->data.base.audio_interface_address),
          &interface_ipv4);
      !problem.empty()) {
    error = std::move(problem);
    return kInvalid;
  }

  const std::shared_ptr<VideoChannel> channel = VideoChannelRegistry::Instance().Acquire(channel_name);
  out.stream = std::make_shared<VideoInboundStream>(config, channel);
  out.subscription = orvex::SocketManager::Instance().Subscribe(
      address, key, out.stream, multicast ? resolved : std::string(), interface_ipv4, multicast_ttl_, *settings_,
      kOwner, orvex::TrafficClass::Video);
  if (!out.subscription) {
    out.stream.reset();
    error = "could not receive on " + address.ip_address + ":" + std::to_string(address.port);
    return kFail;
  }
  return kSuccess;
}

// A removed inbound stream's channel leaves the registry, whether a client or
// a configuration removed it: panel viewers see the video stop. Outbound
// streams and recordings of its id keep the channel and receive again once a
// stream under that id is back.
void VideoStreams::RetireInboundChannel(std::uint32_t id) {
  VideoChannelRegistry::Instance().Retire(InboundChannelName(id));
}

void VideoStreams::CloseInbound(RunningInbound& running) {
  if (running.subscription) orvex::SocketManager::Instance().Unsubscribe(*running.subscription);
  running.subscription.reset();
  running.stream.reset();
}

// The refusals every start shares once its definition is valid; the mutex is held.
int VideoStreams::Refusal(bool ready, bool running, const char* direction, std::uint32_t id, std::string& error) {
  if (!ready) {
    error = kNotReady;
    return kFail;
  }
  if (running) {
    error = "video " + std::string(direction) + " session " + std::to_string(id) + " is already running";
    return kInvalid;
  }
  return kSuccess;
}

int VideoStreams::StartInbound(const audio_worker::VideoInboundStream& stream, std::string& error) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (error = ValidationError(stream); !error.empty()) return kInvalid;
  const std::uint32_t id = stream.session_id();
  std::lock_guard hold(mutex_);
  if (const int refused = Refusal(ready_, inbound_.contains(id), "inbound", id, error); refused != kSuccess)
    return refused;
  if (inbound_.size() >= kMaxInboundStreams) {
    error = "this core runs at most " + std::to_string(kMaxInboundStreams) + " video inbound streams";
    return kInvalid;
  }
  if (!RawPicturesFit(RawPictureBytes(stream.codec(), stream.format()))) {
    error = RawPictureRefusal();
    return kInvalid;
  }
  RunningInbound running;
  const int status = OpenInbound(Definition(stream), InboundChannelName(id), running, error);
  if (status != kSuccess) return status;
  inbound_.emplace(id, std::move(running));
  LOG(INFO) << "VideoStreams: receiving " << CodecName(FromProto(stream.codec())) << " video " << id << " on "
            << stream.source_address().ip_address() << ":" << stream.source_address().port();
  return kSuccess;
}

int VideoStreams::StartOutbound(const audio_worker::VideoOutboundStream& stream, std::string& error) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (error = ValidationError(stream); !error.empty()) return kInvalid;
  const std::uint32_t id = stream.session_id();
  std::lock_guard hold(mutex_);
  if (const int refused = Refusal(ready_, outbound_.contains(id), "outbound", id, error); refused != kSuccess)
    return refused;
  if (outbound_.size() >= kMaxOutboundStreams) {
    error = "this core runs at most " + std::to_string(kMaxOutboundStreams) + " video outbound streams";
    return kInvalid;
  }
  if (!RawPicturesFit(RawPictureBytes(stream.codec(), stream.format()))) {
    error = RawPictureRefusal();
    return kInvalid;
  }
  if (error = ListenPortsTaken(stream); !error.empty()) return kPortInUse;
  if (error = SocketRoomProblem(stream); !error.empty()) return kFail;
  const std::string channel_name = SourceChannel(stream.source());
  // Watched, not acquired: a source that is not running stays so to the
  // panels, and its channel goes with the last stream or recording on it.
  auto channel = VideoChannelRegistry::Instance().Watch(channel_name);
  outbound_.emplace(id, std::make_unique<VideoOutboundStream>(Definition(stream), std::move(channel), *settings_));
  LOG(INFO) << "VideoStreams: sending " << CodecName(FromProto(stream.codec())) << " video " << id << " from "
            << channel_name;
  return kSuccess;
}

bool VideoStreams::StopInbound(std::uint32_t id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  const auto it = inbound_.find(id);
  if (it == inbound_.end()) return false;
  CloseInbound(it->second);
  inbound_.erase(it);
  RetireInboundChannel(id);
  return true;
}

bool VideoStreams::StopOutbound(std::uint32_t id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::unique_ptr<VideoOutboundStream> stopped;  // its pacing thread is joined after the lock
  {
    std::lock_guard hold(mutex_);
    const auto it = outbound_.find(id);
    if (it == outbound_.end()) return false;
    stopped = std::move(it->second);
    outbound_.erase(it);
  }
  const std::string source = SourceChannel(stopped->config().source());
  stopped.reset();
  // The channel of a source unloaded while this stream watched it goes when
  // nothing else holds it.
  VideoChannelRegistry::Instance().ReleaseIfUnused(source);
  return true;
}

void VideoStreams::StopAll() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, std::unique_ptr<VideoOutboundStream>> outbound;
  std::map<std::uint32_t, RunningForwarding> forwarding;
  {
    std::lock_guard hold(mutex_);
    outbound.swap(outbound_);
    forwarding.swap(forwarding_);
    for (auto& [id, running] : inbound_) {
      CloseInbound(running);
      RetireInboundChannel(id);
    }
    inbound_.clear();
    for (auto& [id, running] : forwarding) CloseInbound(running.receiving);
  }
  forwarding.clear();
  while (!outbound.empty()) {
    const std::string source = SourceChannel(outbound.begin()->second->config().source());
    outbound.erase(outbound.begin());
    VideoChannelRegistry::Instance().ReleaseIfUnused(source);
  }
}

bool VideoStreams::Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::VideoInboundStream>& inbound,
                             const google::protobuf::RepeatedPtrField<audio_worker::VideoOutboundStream>& outbound) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, std::string> wanted_inbound;
  std::map<std::uint32_t, std::string> wanted_outbound;
  for (const auto& stream : inbound) wanted_inbound[stream.session_id()] = Definition(stream).SerializeAsString();
  for (const auto& stream : outbound) wanted_outbound[stream.session_id()] = Definition(stream).SerializeAsString();

  const auto unwanted = [](const std::map<std::uint32_t, std::string>& wanted, std::uint32_t id,
                           const std::string& bytes) {
    const auto it = wanted.find(id);
    return it == wanted.end() || it->second != bytes;
  };
  for (const auto& running : Outbound(false))
    if (unwanted(wanted_outbound, running.session_id(), running.SerializeAsString())) StopOutbound(running.session_id());
  for (const auto& running : Inbound(false))
    if (unwanted(wanted_inbound, running.session_id(), running.SerializeAsString())) StopInbound(running.session_id());

  bool all_started = true;
  // Starts what is desired and does not run, in list order.
  const auto start = [&](const auto& desired, const auto& running, const char* direction, auto start_one) {
    for (const auto& stream : desired) {
      bool runs = false;
      {
        std::lock_guard hold(mutex_);
        runs = running.contains(stream.session_id());
      }
      if (runs) continue;
      std::string error;
      if ((this->*start_one)(stream, error) != kSuccess) {
        LOG(ERROR) << "VideoStreams: " << direction << " " << stream.session_id() << " did not start: " << error;
        all_started = false;
      }
    }
  };
  start(inbound, inbound_, "inbound", &VideoStreams::StartInbound);
  start(outbound, outbound_, "outbound", &VideoStreams::StartOutbound);
  return all_started;
}

std::vector<audio_worker::VideoInboundStream> VideoStreams::Inbound(bool with_status) const {
  std::vector<audio_worker::VideoInboundStream> list;
  std::lock_guard hold(mutex_);
  list.reserve(inbound_.size());
  for (const auto& [id, running] : inbound_) {
    audio_worker::VideoInboundStream& entry = list.emplace_back(running.stream->config());
    entry.clear_live_status();
    if (with_status) running.stream->FillStatus(entry.mutable_live_status());
  }
  return list;
}

std::vector<audio_worker::VideoOutboundStream> VideoStreams::Outbound(bool with_status) const {
  std::vector<audio_worker::VideoOutboundStream> list;
  std::lock_guard hold(mutex_);
  list.reserve(outbound_.size());
  for (const auto& [id, stream] : outbound_) {
    audio_worker::VideoOutboundStream& entry = list.emplace_back(stream->config());
    entry.clear_live_status();
    if (!with_status) continue;
    stream->FillStatus(entry.mutable_live_status());
    for (int i = 0; i < entry.destination_addresses_size(); ++i) {
      orvex::ConnectionLiveStatus live;
      if (!stream->DestinationStatus(static_cast<std::size_t>(i), live)) break;
      const RemoteAddressConfig& destination = stream->destinations()[static_cast<std::size_t>(i)];
      ServiceUtils::liveStatusToProto(live, destination.destination_interface_address,
                                      entry.mutable_destination_addresses(i)->mutable_live_status(), destination.ip_address);
    }
  }
  return list;
}

std::vector<audio_worker::PacketForwardingStream> VideoStreams::Forwarding(bool with_status) const {
  std::vector<audio_worker::PacketForwardingStream> list;
  std::lock_guard hold(mutex_);
  list.reserve(forwarding_.size());
  for (const auto& [id, running] : forwarding_) {
    audio_worker::PacketForwardingStream& entry = list.emplace_back(*running.config);
    entry.clear_video_status();
    if (!with_status) continue;
    audio_worker::VideoStreamLiveStatus* status = entry.mutable_video_status();
    if (running.receiving.stream) running.receiving.stream->FillStatus(status);
    if (running.sending) {
      audio_worker::VideoStreamLiveStatus sent;
      running.sending->FillStatus(&sent);
      status->set_encoder(sent.encoder());
      status->set_passthrough(sent.passthrough());
      status->set_pictures_transcoded(sent.pictures_transcoded());
    }
    const RemoteAddressConfig source(entry.source_address());
    const auto& subscription = running.receiving.subscription;
    ServiceUtils::liveStatusToProto(subscription ? orvex::SocketManager::Instance().GetLiveStatus(*subscription)
                                                 : orvex::SocketManager::Instance().GetLiveStatus(source.port, StreamKey{}),
                                    source.destination_interface_address,
                                    entry.mutable_source_address()->mutable_live_status(), source.ip_address);
  }
  return list;
}

bool VideoStreams::NeedsTranscode(const audio_worker::PacketForwardingStream& stream) {
  if (stream.kind() != kVideoForwarding || stream.receive_video_codec() == 0 || stream.send_video_codec() == 0)
    return false;
  if (stream.receive_video_codec() != stream.send_video_codec()) return true;
  const Format in = FromProto(stream.receive_video_format());
  const Format out = FromProto(stream.send_video_format());
  const bool sizes_known = in.width != 0 && in.height != 0 && out.width != 0 && out.height != 0;
  return sizes_known && (in.width != out.width || in.height != out.height);
}

bool VideoStreams::StartForwarding(const audio_worker::PacketForwardingStream& stream, std::string& error) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  error = CodecProblem(FromProto(stream.receive_video_codec()), false);
  if (error.empty()) error = CodecProblem(FromProto(stream.send_video_codec()), true);
  if (!error.empty()) return false;
  const std::uint32_t id = stream.session_id();

  audio_worker::VideoInboundStream receive;
  receive.set_session_id(id);
  receive.set_stream_name(stream.stream_name());
  *receive.mutable_source_address() = stream.source_address();
  receive.mutable_source_address()->clear_live_status();
  receive.set_codec(stream.receive_video_codec());
  *receive.mutable_format() = stream.receive_video_format();
  if (error = ValidationError(receive); !error.empty()) return false;

  audio_worker::VideoOutboundStream send;
  send.set_session_id(id);
  send.set_stream_name(stream.stream_name());
  for (const auto& destination : stream.destination_addresses()) {
    auto* copy = send.add_destination_addresses();
    *copy = destination;
    copy->clear_live_status();
  }
  send.set_codec(stream.send_video_codec());
  *send.mutable_format() = stream.send_video_format();
  if (send.format().fps_num() == 0 && receive.format().fps_num() != 0) {
    send.mutable_format()->set_fps_num(receive.format().fps_num());
    send.mutable_format()->set_fps_den(receive.format().fps_den());
  }
  // The sending half is judged as an outbound stream is: the transcoder
  // makes pictures of the sent format's size, and one sender sends them to
  // the destinations.
  if (error = DestinationsError(send); !error.empty()) return false;
  if (error = SendFormatError(send.codec(), send.format()); !error.empty()) return false;

  std::lock_guard hold(mutex_);
  if (!ready_) {
    error = kNotReady;
    return false;
  }
  if (forwarding_.contains(id)) {
    error = "packet forwarding session " + std::to_string(id) + " is already transcoding";
    return false;
  }
  if (!RawPicturesFit(RawPictureBytes(receive.codec(), receive.format()) +
                      RawPictureBytes(send.codec(), send.format()))) {
    error = RawPictureRefusal();
    return false;
  }
  if (error = ListenPortsTaken(send); !error.empty()) return false;
  if (error = SocketRoomProblem(send); !error.empty()) return false;
  RunningForwarding running;
  if (OpenInbound(receive, ForwardingChannelName(id), running.receiving, error) != kSuccess) return false;
  running.sending =
      std::make_unique<VideoOutboundStream>(send, running.receiving.stream->channel(), *settings_);
  // Kept as defined: what the listing fills in from the running legs (their
  // status, a dead source, overflows) is no part of it, whatever a client or
  // a stored file wrote there, or the list would show it and the health
  // monitor raise a dead source that is not.
  auto config = std::make_shared<audio_worker::PacketForwardingStream>(stream);
  config->clear_video_status();
  config->clear_is_dead();
  config->clear_buffer_overflows();
  if (config->has_source_address()) config->mutable_source_address()->clear_live_status();
  for (auto& destination : *config->mutable_destination_addresses()) destination.clear_live_status();
  running.config = std::move(config);
  forwarding_.emplace(id, std::move(running));
  LOG(INFO) << "VideoStreams: packet forwarding " << id << " transcodes "
            << CodecName(FromProto(stream.receive_video_codec())) << " to "
            << CodecName(FromProto(stream.send_video_codec()));
  return true;
}

bool VideoStreams::StopForwarding(std::uint32_t id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  {
    std::lock_guard hold(mutex_);
    const auto it = forwarding_.find(id);
    if (it == forwarding_.end()) return false;
    RunningForwarding running = std::move(it->second);
    forwarding_.erase(it);
    running.sending.reset();
    CloseInbound(running.receiving);
  }
  VideoChannelRegistry::Instance().Release(ForwardingChannelName(id));
  return true;
}

bool VideoStreams::IsForwarding(std::uint32_t id) const {
  std::lock_guard hold(mutex_);
  return forwarding_.contains(id);
}

}  // namespace orvex::video
