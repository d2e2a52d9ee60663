#pragma once

// A named meeting point between one video source and its consumers. A
// subscriber whose wish the published pictures already meet gets them
// untouched, on the publisher's thread and without a copy; for the others
// the channel decodes each picture once on its own thread and encodes it
// once per distinct target (a variant), whose encoder all subscribers of
// that target share. Keyframe requests go to a variant's encoder or to the
// source. A channel thread that falls behind drops the oldest waiting
// pictures; after an inter-coded one it decodes nothing until a keyframe and
// asks the source for one. Made only by VideoChannelRegistry. Nothing here throws or logs:
// failures end in the statistics.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/CallGate.h"
#include "video/core/EncodedPicture.h"
#include "video/core/IVideoDecoder.h"
#include "video/core/IVideoEncoder.h"
#include "video/core/VideoChannelStats.h"
#include "video/core/VideoFrame.h"

namespace orvex::video {

class VideoChannel {
 public:
  using PictureCallback = std::function<void(const EncodedPicture&)>;

  explicit VideoChannel(std::string name);
  ~VideoChannel();
  VideoChannel(const VideoChannel&) = delete;
  VideoChannel& operator=(const VideoChannel&) = delete;

  const std::string& name() const { return name_; }

  // Served from the next published picture or frame on. passthrough_codecs
  // are further codecs taken untouched whatever their format.
  std::uint64_t Subscribe(Codec codec, const Format& format, PictureCallback callback,
                          std::vector<Codec> passthrough_codecs = {});
  // Once this returns the callback is not running and is never called again,
  // so whatever it refers to may be destroyed. From within the callback
  // itself it returns at once and only the calls after it are stopped.
  void Unsubscribe(std::uint64_t id);
  bool IsPassthrough(std::uint64_t id) const;
  // Backend() of the encoder serving the subscription; empty when none does.
  std::string EncoderFor(std::uint64_t id) const;
  void RequestKeyframe(std::uint64_t id);
  // The source's way of asking its origin for a keyframe; empty removes it.
  void SetKeyframeRequester(std::function<void()> requester);
  std::size_t subscribers() const;
  // The encoder targets kept: one for each the subscribers are served by.
  std::size_t variants() const;
  VideoChannelStats stats() const;
  // The source stopped publishing (removed, or reloaded anew): no subscriber
  // is passed pictures through or served by an encoder any more, so their
  // status no longer shows it; the pictures still waiting to be transcoded
  // are dropped and the encoders end. The next picture decides afresh.
  void EndSource();

  // Any thread; a channel normally has one publisher.
  void PublishEncoded(const EncodedPicture& picture);
  // fps_num / fps_den: the rate of the source, when it knows one (a camera's
  // mode), which the encoders are set up for and thin from; with 0 the rate
  // last recorded stays.
  void PublishFrame(std::shared_ptr<Frame> frame, std::uint32_t fps_num = 0, std::uint32_t fps_den = 1);

  // Whether a picture meets a wish of codec and format untouched.
  static bool Compatible(Codec codec, const Format& format, const EncodedPicture& picture);
  // "codec/WxH/sampling/depth/fps_num/fps_den/bitrate/gop".
  static std::string VariantKey(Codec codec, const Format& format);

  // What waits for the channel thread: a picture to decode or a frame.
  using Item = std::variant<EncodedPicture, std::shared_ptr<Frame>>;

 private:
  // A subscriber's callback, run outside the channel lock through a gate
  // that Unsubscribe closes.
  struct Delivery {
    explicit Delivery(PictureCallback f) : callback(std::move(f)) {}
    void Deliver(const EncodedPicture& picture) {
      gate.Run([&] { callback(picture); });
    }
    const PictureCallback callback;
    CallGate gate;
  };
  struct Subscription {
    std::uint64_t id = 0;
    Codec codec = Codec::kUnknown;
    std::vector<Codec> passthrough_codecs;
    Format format;
    std::shared_ptr<Delivery> delivery;
    bool passthrough = false;
    std::string variant_key;
  };
  struct Variant {
    Codec codec = Codec::kUnknown;
    Format format;
    std::shared_ptr<IVideoEncoder> encoder;
    bool failed = false;
    std::string error;
    // The thinning's time line: the frames' 32-bit timestamps, which wrap,
    // carried on in 64 bits from frame to frame (a step of less than half
    // the 32-bit range is taken as the shorter way, forward across a wrap).
    bool timed = false;            // a frame was placed on the line
    std::uint32_t last_stamp = 0;  // that frame's timestamp
    std::int64_t last_time = 0;    // and its place on the line
    bool due = false;              // next_due holds a time
    std::int64_t next_due = 0;     // on the line
    std::uint64_t last_frame = 0;
    bool emit = true;
  };
  void Enqueue(Item item);
  void Run();
  void Decode(const EncodedPicture& picture);
  void Transcode(const std::shared_ptr<Frame>& frame);

  const std::string name_;

  mutable std::mutex mutex_;  // the channel lock
  std::map<std::uint64_t, Subscription> subscriptions_;
  std::map<std::string, Variant> variants_;
  std::map<Codec, std::unique_ptr<IVideoDecoder>> decoders_;
  std::function<void()> keyframe_requester_;
  std::uint64_t next_id_ = 1;
  VideoChannelStats stats_;

  std::mutex queue_mutex_;  // taken before the channel lock, never after it
  std::condition_variable queue_changed_;
  std::deque<Item> queue_;
  // An inter-coded picture was dropped unread: the ones after it are not
  // decoded until a keyframe (under the queue lock).
  bool awaiting_keyframe_ = false;
  std::atomic<bool> stop_{false};
  // Counts the sources ended (EndSource, under both locks): an item the
  // channel thread took before its source ended is not transcoded.
  std::uint64_t source_epoch_ = 0;
  std::uint64_t working_epoch_ = 0;  // the channel thread's item's, on that thread only
  std::thread thread_;
};

}  // namespace orvex::video
