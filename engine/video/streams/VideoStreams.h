#pragma once

// The process-wide owner of every running video RTP stream: the inbound
// streams (received and published into "inbound/<id>"), the outbound streams
// (sent from their source's channel) and the transcoding video forwardings
// that packet forwarding hands over (an inbound half publishing into
// "forwarding/<id>" and an outbound half subscribed there in another codec or
// size). It validates definitions, opens receive ports through the port
// registry, brings the running set in line with a desired list and lists
// what runs, in ascending session id.
//
// One mutex guards the settings and the three maps. Starts hold it while
// they open ports and create streams; outbound streams are destroyed (their
// pacing threads joined) after it is released, except by StopForwarding.
// Starting operations answer an AudioActionStatus number (1 SUCCESS, 2 FAIL,
// 3 INVALID, 5 PORT_IN_USE) with a sentence in `error`; nothing throws.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "net/ports/SocketManager.h"
#include "video/core/VideoFormat.h"

namespace audio_worker {
class PacketForwardingStream;
class VideoInboundStream;
class VideoOutboundStream;
class VideoSource;
}  // namespace audio_worker

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace orvex::video {

class VideoInboundStream;
class VideoOutboundStream;

class VideoStreams {
 public:
  // A receiving side: the stream and its place in the port registry, which
  // holds a second reference to the stream while subscribed.
  struct RunningInbound {
    std::shared_ptr<VideoInboundStream> stream;
    std::optional<orvex::SocketManager::Subscription> subscription;
  };
  // A transcoding forwarding: its definition (without status), the receiving
  // side and the sending side.
  struct RunningForwarding {
    std::shared_ptr<const audio_worker::PacketForwardingStream> config;
    RunningInbound receiving;
    std::unique_ptr<VideoOutboundStream> sending;
  };

  static VideoStreams& Instance();
  ~VideoStreams();
  VideoStreams(const VideoStreams&) = delete;
  VideoStreams& operator=(const VideoStreams&) = delete;

  // The engine settings and the TTL of receive subscriptions; from the first
  // call on the registry is ready.
  void UseConfig(orvex::ArcRwLock<orvex::SystemConfig> settings, int multicast_ttl);

  // The channel a source publishes on: "inbound/", "file/", "webcam/" or
  // "webrtc/" and its id; empty for any other kind.
  static std::string SourceChannel(const audio_worker::VideoSource& source);
  // The first problem of a definition; empty when it may be started.
  static std::string ValidationError(const audio_worker::VideoInboundStream& stream);
  static std::string ValidationError(const audio_worker::VideoOutboundStream& stream);
  // The format a stream of that codec sends, judged for outbound streams, the
  // sending half of a transcoding forwarding and a recording's coding alike;
  // empty when valid.
  static std::string SendFormatError(audio_worker::VideoCodec codec, const audio_worker::VideoFormat& format);
  // The destinations of an outbound stream or of the sending half of a
  // transcoding forwarding (both one sender); empty when valid.
  static std::string DestinationsError(const audio_worker::VideoOutboundStream& stream);
  // Why the engine has too few open files left for the destinations of a
  // sender (each sends from a socket of its own), as an audio stream is
  // judged; empty when they fit. Asked where the sender is started.
  static std::string SocketRoomProblem(const audio_worker::VideoOutboundStream& stream);
  // Whether a configuration names more inbound or outbound streams (an id
  // named twice counting once) than this core runs, or uncompressed streams
  // whose pictures, with those of its other uncompressed senders (its video
  // files'), take more than it holds for them; empty when it does not.
  static std::string CountError(const google::protobuf::RepeatedPtrField<audio_worker::VideoInboundStream>& inbound,
                                const google::protobuf::RepeatedPtrField<audio_worker::VideoOutboundStream>& outbound,
                                std::uint64_t raw_bytes_elsewhere = 0);

  // Bytes of one picture of an uncompressed stream that names its size; 0
  // for any other (a compressed one, or one taking its source's size).
  static std::uint64_t RawPictureBytes(const Format& format);
  static std::uint64_t RawPictureBytes(audio_worker::VideoCodec codec, const audio_worker::VideoFormat& format);
  // Why an uncompressed stream is refused when the pictures the running ones
  // name would take more than this core holds for them.
  static std::string RawPictureRefusal();
  // An uncompressed sender kept outside this registry (a video file's) holds
  // its pictures' bytes within the same bound: false, and nothing held, when
  // they do not fit beside what runs. Given back when the sender ends.
  bool TakeRawPictures(const std::string& holder, std::uint64_t bytes);
  void GiveRawPictures(const std::string& holder);

  int StartInbound(const audio_worker::VideoInboundStream& stream, std::string& error);
  int StartOutbound(const audio_worker::VideoOutboundStream& stream, std::string& error);
  // False when no such stream runs. Neither releases the stream's channel.
  bool StopInbound(std::uint32_t id);
  bool StopOutbound(std::uint32_t id);
  // Every inbound, outbound and forwarding stream.
  void StopAll();
  // Stops what is not desired or differs in any field, then starts what is
  // desired and not running, in list order; true when every start succeeded.
  // Forwardings are left alone.
  bool Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::VideoInboundStream>& inbound,
                 const google::protobuf::RepeatedPtrField<audio_worker::VideoOutboundStream>& outbound);

  std::vector<audio_worker::VideoInboundStream> Inbound(bool with_status) const;
  std::vector<audio_worker::VideoOutboundStream> Outbound(bool with_status) const;
  std::vector<audio_worker::PacketForwardingStream> Forwarding(bool with_status) const;

  // Whether a video forwarding must be decoded and encoded again (another
  // codec, or another size where both sizes are known).
  static bool NeedsTranscode(const audio_worker::PacketForwardingStream& stream);
  bool StartForwarding(const audio_worker::PacketForwardingStream& stream, std::string& error);
  bool StopForwarding(std::uint32_t id);
  bool IsForwarding(std::uint32_t id) const;

 private:
  VideoStreams();

  // Opens the receiving side of an inbound or forwarding stream on the named
  // channel; the mutex is held.
  int OpenInbound(const audio_worker::VideoInboundStream& config, const std::string& channel_name,
                  RunningInbound& out, std::string& error);
  static void CloseInbound(RunningInbound& running);
  static void RetireInboundChannel(std::uint32_t id);
  static std::string ListenPortsTaken(const audio_worker::VideoOutboundStream& stream);
  static int Refusal(bool ready, bool running, const char* direction, std::uint32_t id, std::string& error);
  // The running streams' and the other holders' together; the mutex is held.
  std::uint64_t RawPictureBytesRunning() const;
  bool RawPicturesFit(std::uint64_t bytes) const;

  mutable std::mutex mutex_;
  std::optional<orvex::ArcRwLock<orvex::SystemConfig>> settings_;  // none until UseConfig
  bool ready_ = false;
  int multicast_ttl_ = 8;
  std::map<std::uint32_t, RunningInbound> inbound_;
  std::map<std::uint32_t, std::unique_ptr<VideoOutboundStream>> outbound_;
  std::map<std::uint32_t, RunningForwarding> forwarding_;
  std::map<std::string, std::uint64_t> held_elsewhere_;  // uncompressed picture bytes by holder
};

}  // namespace orvex::video
