#pragma once

// One sent video RTP stream: it subscribes to a video channel for its codec
// and format, cuts every picture it gets into RTP packets and hands them, one
// picture (a burst) at a time, to its pacing thread, which spreads each
// picture's packets over 0.8 of a frame interval to every destination of a
// multi-destination sender; pictures waiting behind it share that time, and
// with four waiting it is sent without pauses, so a late or bursty source is
// caught up with. Four pictures may always wait, and more, up to a second of
// the stream, while they take little memory; a full queue drops the oldest
// rather than ever holding up the channel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OutputTransport/IOutputTransport.h"
#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "video/core/EncodedPicture.h"
#include "video/core/VideoChannel.h"
#include "video/core/VideoPacketizer.h"

namespace audio_worker {
class VideoOutboundStream;
class VideoStreamLiveStatus;
}  // namespace audio_worker

namespace orvex::video {

class VideoOutboundStream {
 public:
  // The packets of one picture, each a complete RTP packet.
  struct Burst {
    std::vector<std::vector<std::uint8_t>> packets;
    std::uint32_t rtp_timestamp = 0;
    std::size_t bytes = 0;  // of all its packets
  };
  // Where the stream reads its times; tests give their own.
  struct Clocks {
    std::function<std::uint32_t()> media_now_90k;  // PtpNow90k
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    // Waits until the deadline (or the stop); empty waits on the stream's own
    // condition, which a stop wakes.
    std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  };

  // Payload bytes a packet carries at most.
  static constexpr std::size_t kMaxPayload = 1400;
  // Bursts that may wait for the pacing thread while their packets take at
  // most kMaxHeldBytes. More may wait, up to a
  // second of the stream, while the waiting bursts' packets take at most
  // kMaxQueuedBytes: a compressed stream then rides out a pacing thread held
  // off for most of a second (each picture dropped costs its receiver every
  // picture up to the next keyframe), while raw pictures of megabytes keep to
  // four, and pictures of tens of megabytes (a sender's may be up to a
  // quarter of a GiB) to fewer, at least one. A full queue drops the oldest.
  static constexpr std::size_t kQueuedBursts = 4;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxHeldBytes = std::size_t{64} << 20;
  // The share of a frame interval over which one picture's packets are
  // spread, divided among it and the pictures waiting behind it.
  static constexpr double kPacingShare = 0.8;
  // Sleeps per picture at most, about: large pictures sleep every n/200 packets.
  static constexpr std::size_t kSleepsPerPicture = 200;
  // The rate paced at when the format gives none.
  static constexpr double kDefaultFps = 30.0;
  // The slowest rate paced at: a picture's packets are spread over at most
  // 0.8 s. A passed-through source sends at its own rate whatever the format
  // says, and one picture of a stream given one frame in years (1/4294967295)
  // would otherwise hold the stream in a pause of years.
  static constexpr double kSlowestPacedFps = 1.0;

  // The payload type a stream of the codec sends when it is given none.
  static std::uint8_t DefaultPayloadType(Codec codec);

  // The caller has validated the configuration. Starts the pacing thread,
  // then subscribes to the channel.
  VideoOutboundStream(const audio_worker::VideoOutboundStream& config, std::shared_ptr<VideoChannel> channel,
                      const orvex::ArcRwLock<orvex::SystemConfig>& settings);
  // Tests: another sender and other clocks.
  VideoOutboundStream(const audio_worker::VideoOutboundStream& config, std::shared_ptr<VideoChannel> channel,
                      std::shared_ptr<IOutputTransport> transport, Clocks clocks);
  // Unsubscribes, stops and joins the pacing thread.
  ~VideoOutboundStream();
  VideoOutboundStream(const VideoOutboundStream&) = delete;
  VideoOutboundStream& operator=(const VideoOutboundStream&) = delete;

  void FillStatus(audio_worker::VideoStreamLiveStatus* status) const;
  // The sender's live status of destination i; false when there is no such destination.
  bool DestinationStatus(std::size_t i, orvex::ConnectionLiveStatus& status) const;

  const audio_worker::VideoOutboundStream& config() const { return *config_; }
  const std::vector<RemoteAddressConfig>& destinations() const { return destinations_; }
  std::uint64_t subscription() const { return subscription_; }
  std::uint8_t payload_type() const { return payload_type_; }

 private:
  // What the channel's callback holds: a channel may still be delivering a
  // picture when Unsubscribe returns, so the destructor closes the gate, which
  // waits for such a delivery to end, before anything is freed.
  struct Gate {
    std::mutex mutex;
    VideoOutboundStream* stream = nullptr;
  };

  void Start();
  // Drops the oldest bursts until the queue has room for one of this many bytes.
  void MakeRoomFor(std::size_t bytes);
  // The queue, a ring of max_queued_bursts_ slots (under mutex_).
  void Push(Burst&& burst);
  Burst PopOldest();
  // Keeps a sent or dropped burst for the next picture's packets (under mutex_).
  void Keep(Burst&& burst);
  void OnPicture(const EncodedPicture& picture);
  void PacingLoop();
  void SleepUntil(std::chrono::steady_clock::time_point deadline);

  const std::unique_ptr<const audio_worker::VideoOutboundStream> config_;
  const Codec codec_;
  const Format format_;
  // The frames a second paced at, and the bursts that may wait at most.
  const double fps_;
  const std::size_t max_queued_bursts_;
  std::shared_ptr<VideoChannel> channel_;
  std::vector<RemoteAddressConfig> destinations_;
  std::shared_ptr<IOutputTransport> transport_;
  Clocks clocks_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::uint64_t subscription_ = 0;
  std::uint8_t payload_type_ = 0;
  // Pictures of one subscription may come on the publisher's thread or on the
  // channel's (when it switches between passing through and transcoding).
  std::mutex packetizer_mutex_;
  VideoPacketizer packetizer_;

  mutable std::mutex mutex_;  // the burst queue and the last error
  std::condition_variable changed_;
  // The bursts waiting, oldest at head_: a ring, so that queueing allocates
  // nothing.
  std::vector<Burst> queue_;
  std::size_t head_ = 0;
  std::size_t waiting_ = 0;
  // Bursts sent or dropped, whose packet buffers the next pictures take over
  // (at most kSpentBursts, of at most kMaxQueuedBytes each, so that one huge
  // picture leaves no buffers of its size behind): a stream whose pictures
  // keep their size then cuts and queues them without allocating on the
  // channel's delivering thread.
  std::vector<Burst> spent_;
  static constexpr std::size_t kSpentBursts = 2;
  std::size_t queued_bytes_ = 0;  // the packets' bytes of the queue's bursts
  // The queue's length, for the pacing thread between its sleeps.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stop_{false};
  std::thread pacing_;

  std::atomic<std::uint64_t> pictures_packetized_{0};
  std::atomic<std::uint64_t> packets_sent_{0};
  std::atomic<std::uint64_t> pictures_dropped_{0};
  std::string last_error_;
};

}  // namespace orvex::video
