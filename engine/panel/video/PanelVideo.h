#pragma once

// The video of one browser panel connection over its WebRTC peer connection.
// A video section the browser only receives is a window: subscribed to a
// named engine video channel, it packetizes the channel's pictures onto its
// track. A section the browser only sends is the camera: its RTP packets are
// depacketized and the pictures published on the channel named after the
// connection ("webrtc/" and its id). While the connection's panel media
// encryption is on, camera pictures are decrypted and window pictures
// encrypted with the connection's frame crypto, and only VP8 passes.
//
// Threads: the panel service's (message, periodic and peer threads), the
// tracks' callbacks (packets, PLI, open, close) and each channel's delivery
// thread. Lock order: the panel service's connection table, then
// cameraMutex_, then windowsMutex_ or depacketizerMutex_; windowsMutex_ is
// held while a subscription is cancelled but never while subscribing, asking
// for keyframes or publishing. cameraMutex_ makes taking, replacing and
// ending the camera one step each (the channel is shared by name between the
// camera that ends and the one that follows); packet threads never take it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/PanelMediaProfiles.h"
#include "video/core/VideoFormat.h"

namespace orvex::rtc {
class Description;
struct MediaSection;
class Track;
}  // namespace orvex::rtc

namespace orvex::video {
class VideoChannel;
class VideoDepacketizer;
class VideoPacketizer;
struct EncodedPicture;
}  // namespace orvex::video

namespace orvex::panel_crypto {
class MediaCryptoState;
}

namespace orvex {

// What a connection's role and media profile let its windows ask for.
struct PanelVideoLimits {
  std::uint32_t maxWindows = 0;  // windows viewing at once; 0: no limit
  std::uint32_t maxKbps = 0;     // bitrate asked of the channel per window
  std::uint32_t maxHeight = 0;   // 0: the source's height
  std::uint32_t maxFps = 0;      // 0: the source's frame rate
};

// "webrtc/" and the connection id: the connection's camera channel and its id in source lists.
std::string CameraSourceId(std::uint32_t connectionId);
// Whether a source id names a connection's camera.
bool IsCameraSourceId(const std::string& sourceId);
// The engine codec of a panel codec: H.264, VP9, AV1, else VP8.
video::Codec PanelVideoEngineCodec(panel_media::VideoCodec codec);
// The payload type of the section to use for the panel codec, or -1.
int VideoPayloadType(const rtc::MediaSection& media, panel_media::VideoCodec codec);
// The format a window asks of a channel whose last picture had this format.
video::Format ViewFormat(const video::Format& source, const PanelVideoLimits& limits);
// The odd, non-zero SSRC of the window at mid.
std::uint32_t WindowSsrc(const std::string& mid, std::uint32_t connectionId);

class PanelVideo : public std::enable_shared_from_this<PanelVideo> {
 public:
  static constexpr std::size_t kMaxPayload = 1180;

  // One subscription's way to the browser. Its mutex, the window's, serialises
  // encryption and packetizing: a subscription just ended may still be
  // delivering a picture while the next one delivers, both on one packetizer.
  struct PacketSink {
    std::shared_ptr<std::mutex> mutex;
    std::shared_ptr<video::VideoPacketizer> packetizer;
    std::shared_ptr<rtc::Track> track;
    std::uint32_t ssrc = 0;
    // Reused between pictures, under the mutex.
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> sealed;
  };

  struct Window {
    std::shared_ptr<rtc::Track> track;
    int payloadType = -1;
    std::uint32_t ssrc = 0;
    video::Codec codec = video::Codec::kVp8;
    std::shared_ptr<video::VideoPacketizer> packetizer;
    std::shared_ptr<std::mutex> packetizerMutex;
    std::shared_ptr<video::VideoChannel> channel;
    std::uint64_t subscription = 0;
    std::string sourceId;
    // What the subscription was asked with: the limits of the request and
    // the view format they gave for the source's size then.
    PanelVideoLimits limits;
    video::Format view;
  };

  PanelVideo(std::uint32_t connectionId, std::function<void()> onChanged);
  ~PanelVideo();
  PanelVideo(const PanelVideo&) = delete;
  PanelVideo& operator=(const PanelVideo&) = delete;

  // The connection's media crypto; set right after construction, may be empty.
  void setMediaCrypto(std::shared_ptr<panel_crypto::MediaCryptoState> crypto);

  static bool IsVideo(const rtc::MediaSection& media);
  void AddTrack(const std::shared_ptr<rtc::Track>& track, bool allowPublishing, panel_media::VideoCodec codec);
  // Empty on success, else the error text for the browser.
  std::string Subscribe(const std::string& mid, const std::string& sourceId, const PanelVideoLimits& limits);
  // A viewing window that takes its source's own size (unknown when the
  // window opened, or within its limits then) is subscribed again with the
  // format its limits give once the source is larger than they allow, so
  // that a source that starts sending, or grows, after the window opened is
  // held to them as well. The panel service's periodic thread calls it.
  void FollowSourceFormats();
  bool Unsubscribe(const std::string& mid);
  bool UnsubscribeIf(const std::string& mid, const std::string& sourceId);
  // (mid, source id) of every viewing window, in mid order.
  std::vector<std::pair<std::string, std::string>> Subscriptions() const;
  bool publishing() const;
  void RemoveStopped(const rtc::Description& description);
  void TrackClosed(const std::string& mid);
  void StopPublishing();
  void StopAll();

  // One RTP or RTCP packet of the current camera (its track's packet thread).
  void OnPublisherPacket(std::span<const std::uint8_t> packet);
  std::uint32_t connectionId() const { return connectionId_; }

  // Points inside the camera's end where a test makes another call arrive:
  // a closed section found to be the camera's, and the camera taken off
  // before its channel is given back. Set before any other thread uses the object.
  enum class CameraStep { kCloseMatched, kTakenOff };
  void SetCameraStepForTesting(std::function<void(CameraStep)> step) { cameraStep_ = std::move(step); }

 private:
  void AddWindow(const std::shared_ptr<rtc::Track>& track, int payloadType, video::Codec codec);
  void AddPublisher(const std::shared_ptr<rtc::Track>& track, video::Codec codec);
  // Asks the channel the window at mid views, if any, for a keyframe.
  void RequestWindowKeyframe(const std::string& mid);
  // Ends the current camera; under cameraMutex_. False when there was none.
  bool EndCameraLocked();
  // Ends the window's subscription; under windowsMutex_.
  static void EndSubscription(Window& window);
  // The new subscription of the window at mid, already set to view sourceId
  // on channel, in format (the end of Subscribe): empty on success, else the
  // error text for the browser.
  std::string Attach(const std::string& mid, const std::string& sourceId,
                     const std::shared_ptr<video::VideoChannel>& channel, const std::shared_ptr<PacketSink>& sink,
                     video::Codec codec, const video::Format& format);
  static bool Views(const Window& window);
  static std::shared_ptr<PacketSink> SinkOf(const Window& window);
  // The callback for a track: it acts only while this object lives and is alive.
  template <typename Callback>
  auto Guarded(Callback callback);
  void Publish(video::EncodedPicture& picture);
  // A packet of the camera of that generation; 0: of the current one.
  void OnCameraPacket(std::uint64_t generation, std::span<const std::uint8_t> packet);
  // Drops the depacketizer when it is still that camera's.
  void DropDepacketizer(std::uint64_t generation);

  const std::uint32_t connectionId_;
  const std::function<void()> onChanged_;
  // True from construction until the destructor begins; track callbacks hold it weakly.
  const std::shared_ptr<std::atomic<bool>> alive_;
  std::atomic<std::shared_ptr<panel_crypto::MediaCryptoState>> mediaCrypto_;

  std::mutex cameraMutex_;
  mutable std::mutex windowsMutex_;
  std::map<std::string, Window> windowsByMid_;
  std::shared_ptr<rtc::Track> publisherTrack_;
  std::string publisherMid_;
  std::shared_ptr<video::VideoChannel> publisherChannel_;
  std::uint64_t publisherGeneration_ = 0;  // of publisherTrack_, 0 when not publishing

  // Each camera taken gets the next generation; its track's packet callback
  // carries it, so that a replaced camera's packets, even one already under
  // way on its packet thread, never reach the camera that replaced it.
  std::atomic<std::uint64_t> generations_{0};
  std::mutex depacketizerMutex_;
  std::unique_ptr<video::VideoDepacketizer> depacketizer_;
  std::uint64_t depacketizerGeneration_ = 0;
  video::Codec publisherCodec_ = video::Codec::kVp8;
  std::function<void(CameraStep)> cameraStep_;
};

}  // namespace orvex
