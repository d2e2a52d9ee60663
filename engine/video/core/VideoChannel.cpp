#include "video/core/VideoChannel.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "video/core/CodecRegistry.h"

namespace orvex::video {

namespace {

// At most this many items wait for the channel thread; a slow thread loses
// the oldest, never the newest.
constexpr std::size_t kQueueLimit = 3;
constexpr std::uint64_t kTicksPerSecond = 90000;
// A source without a frame rate is taken to run at 25 frames a second.
constexpr std::uint32_t kDefaultFpsNum = 25;

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Rate(std::uint32_t num, std::uint32_t den) { return den == 0 ? 0.0 : static_cast<double>(num) / den; }

}  // namespace

VideoChannel::VideoChannel(std::string name) : name_(std::move(name)), thread_([this] { Run(); }) {}

VideoChannel::~VideoChannel() {
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    stop_ = true;
    queue_changed_.notify_all();
  }
  thread_.join();
}

bool VideoChannel::Compatible(Codec codec, const Format& format, const EncodedPicture& picture) {
  if (picture.codec != codec) return false;
  const Format& f = picture.format;
  if (format.width == 0 || format.height == 0 || f.width == 0 || f.height == 0) return true;
  if (format.width != f.width || format.height != f.height) return false;
  if (codec != Codec::kVc2 && codec != Codec::kSt2110Raw) return true;
  return (format.sampling == Sampling::kUnknown || format.sampling == f.sampling) &&
         (format.bit_depth == 0 || format.bit_depth == f.bit_depth);
}

std::string VideoChannel::VariantKey(Codec codec, const Format& f) {
  return std::to_string(static_cast<std::uint32_t>(codec)) + "/" + std::to_string(f.width) + "x" +
         std::to_string(f.height) + "/" + std::to_string(static_cast<std::uint32_t>(f.sampling)) + "/" +
         std::to_string(f.bit_depth) + "/" + std::to_string(f.fps_num) + "/" + std::to_string(f.fps_den) + "/" +
         std::to_string(f.bitrate_kbps) + "/" + std::to_string(f.gop);
}

std::uint64_t VideoChannel::Subscribe(Codec codec, const Format& format, PictureCallback callback,
                                      std::vector<Codec> passthrough_codecs) {
  std::lock_guard<std::mutex> hold(mutex_);
  Subscription s;
  s.id = next_id_++;
  s.codec = codec;
  s.passthrough_codecs = std::move(passthrough_codecs);
  s.format = format;
  s.delivery = std::make_shared<Delivery>(std::move(callback));
  const std::uint64_t id = s.id;
  subscriptions_.emplace(id, std::move(s));
  return id;
}

void VideoChannel::Unsubscribe(std::uint64_t id) {
  std::shared_ptr<IVideoEncoder> last_reference;  // destroyed after the lock is released
  std::shared_ptr<Delivery> delivery;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return;
    const std::string key = it->second.variant_key;
    delivery = std::move(it->second.delivery);
    subscriptions_.erase(it);
    const bool still_used =
        key.empty() || std::any_of(subscriptions_.begin(), subscriptions_.end(),
                                   [&](const auto& entry) { return entry.second.variant_key == key; });
    if (!still_used) {
      if (const auto variant = variants_.find(key); variant != variants_.end()) {
        last_reference = std::move(variant->second.encoder);
        variants_.erase(variant);
      }
    }
  }
  // A publisher or the channel thread may hold a copy taken before the
  // erase: wait until it has left the callback.
  delivery->gate.Close();
}

bool VideoChannel::IsPassthrough(std::uint64_t id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = subscriptions_.find(id);
  return it != subscriptions_.end() && it->second.passthrough;
}

std::string VideoChannel::EncoderFor(std::uint64_t id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = subscriptions_.find(id);
  if (it == subscriptions_.end() || it->second.variant_key.empty()) return {};
  const auto variant = variants_.find(it->second.variant_key);
  if (variant == variants_.end() || !variant->second.encoder) return {};
  return variant->second.encoder->Backend();
}

void VideoChannel::RequestKeyframe(std::uint64_t id) {
  std::shared_ptr<IVideoEncoder> encoder;
  std::function<void()> requester;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return;
    const auto variant = it->second.variant_key.empty() ? variants_.end() : variants_.find(it->second.variant_key);
    if (variant != variants_.end() && variant->second.encoder) {
      encoder = variant->second.encoder;
    } else {
      requester = keyframe_requester_;
    }
  }
  if (encoder) {
    encoder->RequestKeyframe();
  } else if (requester) {
    requester();
  }
}

void VideoChannel::SetKeyframeRequester(std::function<void()> requester) {
  std::lock_guard<std::mutex> hold(mutex_);
  keyframe_requester_ = std::move(requester);
}

std::size_t VideoChannel::subscribers() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return subscriptions_.size();
}

std::size_t VideoChannel::variants() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return variants_.size();
}

void VideoChannel::EndSource() {
  std::map<std::string, Variant> ended;  // their encoders end after the locks are released
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    queue_.clear();
    awaiting_keyframe_ = false;
    std::lock_guard<std::mutex> hold(mutex_);
    ++source_epoch_;
    for (auto& [id, s] : subscriptions_) {
      s.passthrough = false;
      s.variant_key.clear();
    }
    ended.swap(variants_);
  }
}

VideoChannelStats VideoChannel::stats() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return stats_;
}

void VideoChannel::PublishEncoded(const EncodedPicture& picture) {
  // The list of callbacks to run is kept on the publishing thread from one
  // picture to the next, one list for each depth of publishing from within a
  // callback (into another channel), so that passing pictures through
  // allocates nothing once the lists have held as many as there are
  // subscribers.
  static thread_local std::vector<std::vector<std::shared_ptr<Delivery>>> spares;
  static thread_local std::size_t depth = 0;
  const std::size_t level = depth;
  if (spares.size() <= level) spares.resize(level + 1);
  std::vector<std::shared_ptr<Delivery>> deliveries = std::move(spares[level]);
  deliveries.clear();
  struct Nesting {
    std::size_t& count;
    explicit Nesting(std::size_t& c) : count(c) { ++count; }
    ~Nesting() { --count; }
  } nesting(depth);
  bool needs_transcoding = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++stats_.pictures;
    stats_.last_codec = picture.codec;
    if (picture.format.width != 0 && picture.format.height != 0) stats_.received_format = picture.format;
    stats_.last_picture_unix_ms = NowUnixMs();
    deliveries.reserve(subscriptions_.size());
    for (auto& [id, s] : subscriptions_) {
      const bool listed = std::find(s.passthrough_codecs.begin(), s.passthrough_codecs.end(), picture.codec) !=
                          s.passthrough_codecs.end();
      if (listed || Compatible(s.codec, s.format, picture)) {
        s.passthrough = true;
        s.variant_key.clear();
        deliveries.push_back(s.delivery);
      } else {
        s.passthrough = false;
        needs_transcoding = true;
      }
    }
  }
  for (const auto& delivery : deliveries) delivery->Deliver(picture);
  // No callback stays referenced between pictures.
  deliveries.clear();
  spares[level] = std::move(deliveries);
  if (needs_transcoding) Enqueue(picture);
}

void VideoChannel::PublishFrame(std::shared_ptr<Frame> frame, std::uint32_t fps_num, std::uint32_t fps_den) {
  if (!frame) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++stats_.pictures;
    stats_.last_codec = Codec::kUnknown;
    stats_.received_format.width = frame->width;
    stats_.received_format.height = frame->height;
    stats_.received_format.sampling = frame->sampling;
    stats_.received_format.bit_depth = frame->depth;
    if (fps_num != 0 && fps_den != 0) {
      stats_.received_format.fps_num = fps_num;
      stats_.received_format.fps_den = fps_den;
    }
    stats_.last_picture_unix_ms = NowUnixMs();
    if (subscriptions_.empty()) return;
    for (auto& entry : subscriptions_) entry.second.passthrough = false;
  }
  Enqueue(std::move(frame));
}

namespace {

// A picture of a codec whose pictures refer to earlier ones.
bool InterCoded(const VideoChannel::Item& item) {
  const auto* picture = std::get_if<EncodedPicture>(&item);
  if (picture == nullptr) return false;
  switch (picture->codec) {
    case Codec::kH264:
    case Codec::kH265:
    case Codec::kVp8:
    case Codec::kVp9:
    case Codec::kAv1:
      return true;
    default:
      return false;
  }
}

}  // namespace

void VideoChannel::Enqueue(Item item) {
  bool chain_broken = false;
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    while (queue_.size() >= kQueueLimit) {
      // The pictures after a lost one refer to it: decoded, they would be
      // garbage or refused until the next keyframe, so none is decoded
      // before one comes, and the source is asked for one.
      if (InterCoded(queue_.front())) chain_broken = awaiting_keyframe_ = true;
      queue_.pop_front();
      std::lock_guard<std::mutex> channel(mutex_);
      ++stats_.pictures_dropped;
    }
    queue_.push_back(std::move(item));
  }
  queue_changed_.notify_one();
  if (chain_broken) {
    std::function<void()> requester;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requester = keyframe_requester_;
    }
    if (requester) requester();
  }
}

void VideoChannel::Run() {
  // Named for what top, ps and perf show.
  ::pthread_setname_np(::pthread_self(), "video-channel");
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> hold(queue_mutex_);
      queue_changed_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      working_epoch_ = source_epoch_;
      if (awaiting_keyframe_ && InterCoded(item)) {
        if (!std::get<EncodedPicture>(item).keyframe) {
          std::lock_guard<std::mutex> channel(mutex_);
          ++stats_.pictures_dropped;
          continue;
        }
        awaiting_keyframe_ = false;
      }
    }
    if (auto* frame = std::get_if<std::shared_ptr<Frame>>(&item)) {
      Transcode(*frame);
    } else {
      Decode(std::get<EncodedPicture>(item));
    }
  }
}

void VideoChannel::Decode(const EncodedPicture& picture) {
  IVideoDecoder* decoder = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto& slot = decoders_[picture.codec];
    if (!slot) {
      std::string error;
      slot = CodecRegistry::Instance().CreateDecoder(picture.codec, error);
      if (!slot) {
        decoders_.erase(picture.codec);
        ++stats_.decode_errors;
        stats_.last_error = error.empty() ? std::string("no decoder for ") + CodecName(picture.codec) : error;
        return;
      }
      stats_.decoder = slot->Backend();
    }
    // Decoders live as long as the channel and are used on this thread only.
    decoder = slot.get();
  }
  std::vector<std::shared_ptr<Frame>> frames;
  std::string error;
  const bool ok = decoder->Decode(picture, frames, error);
  if (!ok && frames.empty()) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++stats_.decode_errors;
    stats_.last_error = error;
    return;
  }
  for (auto& frame : frames) {
    if (frame->timestamp == 0) frame->timestamp = picture.timestamp;
    Transcode(frame);
  }
}

void VideoChannel::Transcode(const std::shared_ptr<Frame>& frame) {
  struct Work {
    std::shared_ptr<IVideoEncoder> encoder;
    std::vector<std::shared_ptr<Delivery>> deliveries;
  };
  std::map<std::string, Work> work;
  std::vector<std::shared_ptr<IVideoEncoder>> ended;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (working_epoch_ != source_epoch_) return;  // its source has ended since
    const Format& source = stats_.received_format;
    for (auto& [id, s] : subscriptions_) {
      if (s.passthrough) continue;
      Format f = s.format;
      const bool names_rate = f.fps_num != 0;
      const bool reduce = names_rate && source.fps_num != 0 &&
                          Rate(f.fps_num, f.fps_den) < Rate(source.fps_num, source.fps_den);
      if (names_rate && !reduce) {
        f.fps_num = source.fps_num;
        f.fps_den = source.fps_den;
      }
      if (f.fps_num == 0) {
        f.fps_num = source.fps_num != 0 ? source.fps_num : kDefaultFpsNum;
        f.fps_den = source.fps_num != 0 ? source.fps_den : 1;
      }
      if (f.width == 0 || f.height == 0) {
        f.width = frame->width;
        f.height = frame->height;
      }
      if (f.sampling == Sampling::kUnknown) f.sampling = frame->sampling;
      if (f.bit_depth == 0) f.bit_depth = frame->depth;

      const std::string key = VariantKey(s.codec, f);
      Variant& variant = variants_[key];
      if (key != s.variant_key) {
        s.variant_key = key;
        if (variant.encoder) variant.encoder->RequestKeyframe();
      }
      if (!variant.encoder) {
        if (variant.failed) continue;
        variant.codec = s.codec;
        variant.format = f;
        std::string error;
        variant.encoder = CodecRegistry::Instance().CreateEncoder(s.codec, f, error);
        if (!variant.encoder) {
          variant.failed = true;
          variant.error = error;
          ++stats_.encode_errors;
          stats_.last_error = variant.error;
          continue;
        }
      }
      if (reduce) {
        const std::uint64_t stamp = frame->timestamp;
        if (variant.last_frame != stamp + 1) {
          variant.last_frame = stamp + 1;
          // The timestamps wrap every 13 hours: the frame's time is the last
          // one's moved by the signed 32-bit step between their timestamps,
          // so a frame past the wrap comes after the one before it.
          const std::int64_t now =
              variant.timed ? variant.last_time + static_cast<std::int32_t>(frame->timestamp - variant.last_stamp)
                            : std::int64_t{frame->timestamp};
          variant.timed = true;
          variant.last_stamp = frame->timestamp;
          variant.last_time = now;
          // A rate of no frames (a zero denominator) waits as long as the line holds.
          const double ticks = static_cast<double>(kTicksPerSecond) / Rate(f.fps_num, f.fps_den);
          const std::int64_t interval = ticks < 1e18 ? static_cast<std::int64_t>(ticks) : std::int64_t{1000000000000000000};
          if (!variant.due || variant.next_due <= now + interval / 4) {
            variant.emit = true;
          } else {
            // The timestamps went back by more than a second from the last
            // frame emitted (next_due - interval): measured from next_due
            // alone, a rate below one frame a second would take every frame
            // of its first second for a step back.
            variant.emit = variant.next_due > now + interval + static_cast<std::int64_t>(kTicksPerSecond);
          }
          if (variant.emit) {
            variant.due = true;
            variant.next_due = now + interval;
          }
        }
        if (!variant.emit) continue;
      }
      Work& entry = work[key];
      entry.encoder = variant.encoder;
      entry.deliveries.push_back(s.delivery);
    }
    // A target no subscriber has any more (the source changed its size or
    // rate, or its subscribers are passed the pictures through now) goes
    // with its encoder: a source whose every picture has another size (a
    // VC-2 sender's headers say so picture by picture) would otherwise
    // leave an encoder behind for each size until the channel ends.
    for (auto it = variants_.begin(); it != variants_.end();) {
      const std::string& key = it->first;
      if (std::any_of(subscriptions_.begin(), subscriptions_.end(),
                      [&](const auto& entry) { return entry.second.variant_key == key; })) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->second.encoder));
      it = variants_.erase(it);
    }
  }
  for (auto& [key, entry] : work) {
    std::vector<EncodedPicture> pictures;
    std::string error;
    if (!entry.encoder->Encode(*frame, pictures, error)) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++stats_.encode_errors;
      stats_.last_error = error;
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stats_.pictures_transcoded += pictures.size();
    }
    for (const auto& picture : pictures) {
      for (const auto& delivery : entry.deliveries) delivery->Deliver(picture);
    }
  }
}

}  // namespace orvex::video
