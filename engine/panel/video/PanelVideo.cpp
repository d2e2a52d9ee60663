/*
 * Carries video between one WebRTC peer and the video channels of the process: tracks the peer
 * receives become windows that show a source, and a track it sends becomes its camera. AddTrack
 * picks the payload type and the direction, then hands the track to AddWindow or AddPublisher.
 * Camera packets pass through the depacketizer, optional decryption and Publish into the channel
 * named by CameraSourceId. In the other direction Subscribe and Attach hook a window to a channel,
 * whose pictures are optionally encrypted, packetized and sent on the window's track. Where locks
 * nest, cameraMutex_ is taken before windowsMutex_ or depacketizerMutex_, and those two are not
 * held together.
 */
#include "panel/video/PanelVideo.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "panel/crypto/PanelFrameCrypto.h"
#include "logging/Log.h"
#include "video/core/EncodedPicture.h"
#include "video/core/VideoChannel.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/core/VideoDepacketizer.h"
#include "video/core/VideoPacketizer.h"
#include "webrtc/Description.h"
#include "webrtc/Track.h"

namespace orvex {

namespace {

// Bytes by which an encrypted picture is longer than its plain form. Attach adds them to the
// output buffer and OnCameraPacket takes them off, so both must follow the cipher's real overhead:
// 1000 plain bytes become 1030.
constexpr std::size_t kCryptoOverhead = 30;

std::string Upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Whether the payload's format parameters contain the text, ignoring case.
bool HasParameter(const rtc::Codec& codec, const std::string& parameter) {
  if (codec.fmtp.empty()) return false;
  std::string fmtp = codec.fmtp;
  std::string wanted = parameter;
  std::transform(fmtp.begin(), fmtp.end(), fmtp.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  // This is a plain substring search, so a prefix of a value is enough: "profile-level-id=42e0" is
  // found in "profile-level-id=42e01f".
  return fmtp.find(wanted) != std::string::npos;
}

// The parameter's value when present ("profile-id=2" gives "2"), else empty.
bool ParameterIs(const rtc::Codec& codec, const std::string& name, const std::string& value) {
  // Only the codec's text is lowered here, so name and value have to be passed in lower case, and
  // name has to include its "=".
  std::string fmtp = codec.fmtp;
  std::transform(fmtp.begin(), fmtp.end(), fmtp.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::size_t at = fmtp.find(name); at != std::string::npos; at = fmtp.find(name, at + 1)) {
    // A hit counts only at the start of the text or after ';' or a space, so that a longer
    // parameter name ending in the same letters is not taken for this one.
    if (at > 0 && fmtp[at - 1] != ';' && fmtp[at - 1] != ' ') continue;
    std::size_t end = fmtp.find(';', at);
    // The value runs from the end of the name to the next ';' or the end of the text. In
    // "profile-id=2;x=1" the name is 11 characters and ';' is at 12, which leaves one character,
    // "2".
    std::string found = fmtp.substr(at + name.size(), end == std::string::npos ? std::string::npos : end - at - name.size());
    while (!found.empty() && found.back() == ' ') found.pop_back();
    if (found == value) return true;
  }
  return false;
}

const char* PanelCodecName(panel_media::VideoCodec codec) { return video::CodecName(PanelVideoEngineCodec(codec)); }

// An offer states directions from the peer's side, so the answer swaps them. Other values such as
// "sendrecv" come back unchanged, and AddTrack then treats them as unsupported.
std::string MirrorDirection(const std::string& offered) {
  if (offered == "sendonly") return "recvonly";
  if (offered == "recvonly") return "sendonly";
  return offered;
}

// The answer section for the chosen payload type: only it, with NACK and PLI feedback.
rtc::MediaSection AnswerFor(const rtc::MediaSection& offered, const rtc::MediaSection& current, int payloadType) {
  rtc::MediaSection answer = current;
  answer.codecs.clear();
  if (const rtc::Codec* chosen = offered.codec(payloadType)) {
    rtc::Codec kept = *chosen;
    // Replaces the feedback the peer offered instead of adding to it, so other offered kinds are
    // not confirmed in the answer.
    kept.feedback = {"nack", "nack pli"};
    answer.codecs.push_back(std::move(kept));
  }
  answer.direction = MirrorDirection(offered.direction);
  return answer;
}

}  // namespace

std::string CameraSourceId(std::uint32_t connectionId) { return video::WebRtcChannelName(connectionId); }

// Judges by the prefix alone, so it recognizes CameraSourceId's results only as long as
// video::WebRtcChannelName yields names that begin with it.
bool IsCameraSourceId(const std::string& sourceId) { return sourceId.starts_with("webrtc/"); }

video::Codec PanelVideoEngineCodec(panel_media::VideoCodec codec) {
  switch (codec) {
    case panel_media::VideoCodec::h264: return video::Codec::kH264;
    case panel_media::VideoCodec::vp9: return video::Codec::kVp9;
    case panel_media::VideoCodec::av1: return video::Codec::kAv1;
    // Values without a case of their own map to VP8, in step with the default branch of
    // VideoPayloadType.
    default: return video::Codec::kVp8;
  }
}

// Returns the payload type of the first acceptable entry in the peer's order, or -1 when there is
// none. H264 is the exception: a later entry with a preferred profile wins over an earlier one.
int VideoPayloadType(const rtc::MediaSection& media, panel_media::VideoCodec codec) {
  int firstMode1 = -1;
  for (const rtc::Codec& entry : media.codecs) {
    if (entry.name.empty() || entry.clockRate != 90000) continue;
    const std::string name = Upper(entry.name);
    switch (codec) {
      case panel_media::VideoCodec::h264:
        // The break leaves the switch and not the loop, so the search goes on with the next entry.
        if (name != "H264" || !HasParameter(entry, "packetization-mode=1")) break;
        if (HasParameter(entry, "profile-level-id=42e0")) return entry.payloadType;
        // Remembers the first packetization-mode=1 entry of another profile as second choice. If
        // 102 has profile 42001f and 108 has 42e01f, the result is 108; with 102 alone it is 102.
        if (firstMode1 < 0) firstMode1 = entry.payloadType;
        break;
      case panel_media::VideoCodec::vp9:
        // A missing profile-id counts as profile 0, which is the default for VP9, so an entry is
        // turned down only when it names another profile.
        if (name == "VP9" && (!HasParameter(entry, "profile-id=") || ParameterIs(entry, "profile-id=", "0")))
          return entry.payloadType;
        break;
      case panel_media::VideoCodec::av1:
        if (name == "AV1" && (!HasParameter(entry, "profile=") || ParameterIs(entry, "profile=", "0")))
          return entry.payloadType;
        break;
      default:
        if (name == "VP8") return entry.payloadType;
        break;
    }
  }
  return codec == panel_media::VideoCodec::h264 ? firstMode1 : -1;
}

// Builds the format a window asks of its channel. Width and height stay 0 when the source already
// fits the limits or its size is not known yet, which stands for the source's own size;
// FollowSourceFormats relies on this to find windows to look at again.
video::Format ViewFormat(const video::Format& source, const PanelVideoLimits& limits) {
  video::Format format;
  format.width = 0;
  format.height = 0;
  format.fps_num = limits.maxFps;
  format.fps_den = 1;
  format.sampling = video::Sampling::kYCbCr420;
  format.bit_depth = 8;
  format.colorimetry = "BT709";
  format.bitrate_kbps = limits.maxKbps;
  // 64 bits keep the products below from overflowing for any 32-bit size.
  const std::uint64_t W = source.width, H = source.height;
  if (W == 0 || H == 0) return format;
  std::uint64_t w = W, h = H;
  // The width cap comes first and the height limit then works on the reduced height. A 1920x1080
  // source becomes 1280x720, and with maxHeight 360 it becomes 640x360.
  if (W > 1280) {
    w = 1280;
    h = H * 1280 / W;
  }
  if (limits.maxHeight != 0 && limits.maxHeight < h && h != 0) {
    w = w * limits.maxHeight / h;
    h = limits.maxHeight;
  }
  if (w != W || h != H) {
    // Clears the lowest bit because 4:2:0 sampling halves both dimensions. A 1366x768 source
    // scales to 1280x719 and is requested as 1280x718.
    format.width = static_cast<std::uint32_t>(w & ~std::uint64_t{1});
    format.height = static_cast<std::uint32_t>(h & ~std::uint64_t{1});
  }
  return format;
}

// Derives the SSRC from mid and connection alone, so the same window of the same connection gets
// the same number each time.
std::uint32_t WindowSsrc(const std::string& mid, std::uint32_t connectionId) {
  // FNV-1a, 64 bits.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : mid) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  const std::uint32_t low = static_cast<std::uint32_t>(hash);
  // The sum wraps at 32 bits, and setting the lowest bit keeps the result from being 0. With low =
  // 16, connection 1 gives 7935 and connection 2 gives 15854, made 15855.
  return (low + connectionId * 7919u) | 1u;
}

// The alive_ flag sits in its own shared allocation so that a guarded callback can still look at
// it through a weak pointer after the object is gone.
PanelVideo::PanelVideo(std::uint32_t connectionId, std::function<void()> onChanged)
    : connectionId_(connectionId), onChanged_(std::move(onChanged)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

PanelVideo::~PanelVideo() {
  // The flag falls before the teardown, so a guarded callback that starts during StopAll does
  // nothing. StopAll can still call onChanged_ from here when a camera was running.
  alive_->store(false);
  StopAll();
}

template <typename Callback>
auto PanelVideo::Guarded(Callback callback) {
  // Owned through a shared pointer (as the panel service owns it), the object
  // is held for the callback's run, so that it cannot end while one runs.
  const std::weak_ptr<PanelVideo> self = weak_from_this();
  // Remembers whether a shared owner existed when the callback was made. Without this, a failed
  // lock could mean either that the object has ended or that it was never shared, and only the
  // first may suppress the call by itself.
  const bool shared = !self.expired();
  const std::weak_ptr<std::atomic<bool>> alive = alive_;
  // The callback captures only weak references. The object holds its tracks and the tracks hold
  // these callbacks, so a strong one would make a cycle that keeps both alive.
  return [self, shared, alive, callback = std::move(callback)](auto&&... args) {
    std::shared_ptr<PanelVideo> held;
    if (shared && !(held = self.lock())) return;
    const auto flag = alive.lock();
    if (flag && flag->load()) callback(std::forward<decltype(args)>(args)...);
  };
}

void PanelVideo::setMediaCrypto(std::shared_ptr<panel_crypto::MediaCryptoState> crypto) {
  // OnCameraPacket loads this pointer for each packet, but Attach captures it when a subscription
  // is made. A running window therefore keeps the earlier state until it is attached again.
  mediaCrypto_.store(std::move(crypto));
}

bool PanelVideo::IsVideo(const rtc::MediaSection& media) { return media.kind == "video"; }

// Decides what an offered track becomes. The peer's "recvonly" turns into a window and its
// "sendonly" into a camera if publishing is allowed; whatever cannot be used is answered
// "inactive".
void PanelVideo::AddTrack(const std::shared_ptr<rtc::Track>& track, bool allowPublishing,
                          panel_media::VideoCodec codec) {
  if (!track) return;
  const rtc::MediaSection offered = track->offered();
  const std::string& mid = track->mid();
  int payloadType = VideoPayloadType(offered, codec);
  video::Codec engineCodec = PanelVideoEngineCodec(codec);
  // Falls back to VP8 when the wanted codec is not offered. engineCodec changes only if VP8 was
  // found, so it keeps matching the payload type.
  if (codec != panel_media::VideoCodec::vp8 && payloadType < 0) {
    LOG(INFO) << "[Video] Peer " << connectionId_ << " offered video " << mid << " without " << PanelCodecName(codec)
              << "; using VP8";
    payloadType = VideoPayloadType(offered, panel_media::VideoCodec::vp8);
    if (payloadType >= 0) engineCodec = video::Codec::kVp8;
  }
  rtc::MediaSection answer = track->description();
  if (payloadType < 0) {
    LOG(WARNING) << "[Video] Peer " << connectionId_ << " offered video " << mid << " without "
                 << (codec == panel_media::VideoCodec::vp8 ? std::string("VP8")
                                                           : std::string(PanelCodecName(codec)) + " or VP8")
                 << "; leaving it inactive";
    answer.direction = "inactive";
    track->setDescription(std::move(answer));
    return;
  }
  answer = AnswerFor(offered, answer, payloadType);
  if (answer.direction == "sendonly") {
    // Has to be stored before AddWindow, which reads the description back from the track to add
    // its SSRC and names.
    track->setDescription(std::move(answer));
    AddWindow(track, payloadType, engineCodec);
    return;
  }
  if (answer.direction == "recvonly" && allowPublishing) {
    track->setDescription(std::move(answer));
    AddPublisher(track, engineCodec);
    return;
  }
  const char* reason = answer.direction == "recvonly" ? "camera sharing is not allowed for its role"
                                                      : "unsupported direction";
  LOG(INFO) << "[Video] Peer " << connectionId_ << " video " << mid << " not used (" << reason << ")";
  answer.direction = "inactive";
  track->setDescription(std::move(answer));
}

// Prepares a window that shows nothing yet: the track, its SSRC and its packetizer are in place,
// and Subscribe later gives it a channel.
void PanelVideo::AddWindow(const std::shared_ptr<rtc::Track>& track, int payloadType, video::Codec codec) {
  const std::string mid = track->mid();
  const std::uint32_t ssrc = WindowSsrc(mid, connectionId_);
  track->setSsrc(ssrc);
  rtc::MediaSection answer = track->description();
  // The answer announces the same SSRC that the packetizer writes and that setSsrc gave the track,
  // so the three have to change together.
  answer.ssrcs = {ssrc};
  answer.cname = "orvex-video-" + std::to_string(connectionId_);
  answer.msid = "orvex-" + std::to_string(connectionId_) + " video-" + mid;
  track->setDescription(std::move(answer));

  // The NACK answers come from the track's own ring; a PLI asks the viewed channel for a keyframe.
  track->onPictureLoss(Guarded([this, mid] { RequestWindowKeyframe(mid); }));
  // A window subscribed before its track opened had the keyframe asked for
  // then dropped with every picture sent before the open: a peer that asks
  // for none of its own (it does not have to) would decode nothing until the
  // source's next keyframe, so the open asks again.
  track->onOpen(Guarded([this, mid] { RequestWindowKeyframe(mid); }));
  track->onClosed(Guarded([this, mid] { TrackClosed(mid); }));
  {
    std::lock_guard hold(windowsMutex_);
    Window window;
    window.track = track;
    window.payloadType = payloadType;
    window.ssrc = ssrc;
    window.codec = codec;
    // Packetizer and mutex are shared objects because a picture callback made in Attach holds them
    // too and can outlast this window's entry in the map.
    window.packetizer = std::make_shared<video::VideoPacketizer>(codec, static_cast<std::uint8_t>(payloadType), ssrc,
                                                                 kMaxPayload);
    window.packetizerMutex = std::make_shared<std::mutex>();
    // A mid that is added again replaces its window. Overwriting the entry without this would lose
    // the subscription id, and the channel would go on feeding the old track.
    if (const auto found = windowsByMid_.find(mid); found != windowsByMid_.end()) EndSubscription(found->second);
    windowsByMid_[mid] = std::move(window);
  }
  LOG(INFO) << "[Video] Peer " << connectionId_ << " opened a " << video::CodecName(codec) << " video window on "
            << mid;
}

void PanelVideo::RequestWindowKeyframe(const std::string& mid) {
  std::shared_ptr<video::VideoChannel> channel;
  std::uint64_t subscription = 0;
  {
    std::lock_guard hold(windowsMutex_);
    const auto found = windowsByMid_.find(mid);
    // While a subscription is still being made the channel is set but the id is 0, and nothing is
    // asked. Attach requests a keyframe itself once the id is stored.
    if (found == windowsByMid_.end() || !found->second.channel) return;
    channel = found->second.channel;
    subscription = found->second.subscription;
  }
  // Runs on copies after windowsMutex_ is released, so the channel is not entered with the window
  // map locked.
  if (subscription != 0) channel->RequestKeyframe(subscription);
}

// Makes this track the peer's one camera. cameraMutex_ is held across the whole exchange, so a
// close or stop sees either the old camera or the complete new one.
void PanelVideo::AddPublisher(const std::shared_ptr<rtc::Track>& track, video::Codec codec) {
  const std::string mid = track->mid();
  std::unique_lock camera(cameraMutex_);
  // Generations start at 1 because 0 has two other uses: no camera in the stored fields, and no
  // check in OnCameraPacket.
  const std::uint64_t generation = generations_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::weak_ptr<rtc::Track> weakTrack = track;
  // The track keeps this callback, so a strong pointer to itself would stop it from ever being
  // freed.
  track->onOpen([weakTrack] {
    if (const auto held = weakTrack.lock()) held->requestKeyframe();
  });
  track->onMessage(Guarded(
      [this, generation](std::span<const std::uint8_t> packet) { OnCameraPacket(generation, packet); }));
  track->onClosed(Guarded([this, mid] { TrackClosed(mid); }));
  auto channel = video::VideoChannelRegistry::Instance().Acquire(CameraSourceId(connectionId_));
  channel->SetKeyframeRequester([weakTrack] {
    if (const auto held = weakTrack.lock()) held->requestKeyframe();
  });
  {
    std::lock_guard hold(depacketizerMutex_);
    video::Format format;
    format.width = 0;
    format.height = 0;
    // A rate of 0 marks it as unknown. Publish puts 30/1 in its place for pictures that still
    // carry 0.
    format.fps_num = 0;
    format.fps_den = 1;
    format.sampling = video::Sampling::kYCbCr420;
    format.bit_depth = 8;
    format.colorimetry = "BT709";
    // The camera replaced, if any, loses its depacketizer here: from now on
    // its packets find another generation and are dropped.
    depacketizer_ = std::make_unique<video::VideoDepacketizer>(codec, format);
    depacketizerGeneration_ = generation;
    publisherCodec_ = codec;
  }
  std::shared_ptr<rtc::Track> replaced;
  std::string replacedMid;
  {
    std::lock_guard hold(windowsMutex_);
    replaced = std::exchange(publisherTrack_, track);
    replacedMid = std::exchange(publisherMid_, mid);
    publisherChannel_ = std::move(channel);
    publisherGeneration_ = generation;
  }
  // A second camera replaces the first: the first's track keeps only its
  // close callback, which then finds no camera of its mid.
  if (replaced && replaced != track) {
    replaced->onMessage(nullptr);
    replaced->onOpen(nullptr);
    LOG(INFO) << "[Video] Peer " << connectionId_ << " replaced its camera on " << replacedMid << " by " << mid;
  }
  // Released before onChanged_ runs, so that the owner may call back into StopPublishing or
  // similar without blocking on cameraMutex_.
  camera.unlock();
  LOG(INFO) << "[Video] Peer " << connectionId_ << " is sharing its camera on " << mid << " ("
            << video::CodecName(codec) << ")";
  if (onChanged_) onChanged_();
}

// Passes generation 0, which feeds whichever camera is current instead of tying the packet to one
// track.
void PanelVideo::OnPublisherPacket(std::span<const std::uint8_t> packet) { OnCameraPacket(0, packet); }

void PanelVideo::OnCameraPacket(std::uint64_t generation, std::span<const std::uint8_t> packet) {
  // Skips RTCP, whose second byte is a packet type in 192 to 223. RTP of payload type 96 has 0x60
  // there, or 0xE0 with the marker bit, and goes on.
  if (packet.size() >= 2 && packet[1] >= 0xC0 && packet[1] <= 0xDF) return;
  // A packet that came late can complete the pictures that waited for it.
  std::vector<video::EncodedPicture> pictures;
  video::Codec codec = video::Codec::kVp8;
  {
    std::lock_guard hold(depacketizerMutex_);
    // Drops packets when no camera is set up or when they belong to a replaced one; they must not
    // reach a depacketizer made for another stream.
    if (!depacketizer_ || (generation != 0 && generation != depacketizerGeneration_)) return;
    video::EncodedPicture picture;
    // Push takes in the packet and Next hands out further pictures it completed, so one packet can
    // yield several. They are collected under the lock and processed after it.
    for (bool done = depacketizer_->Push(packet.data(), packet.size(), picture); done;
         done = depacketizer_->Next(picture))
      pictures.push_back(std::move(picture));
    codec = publisherCodec_;
  }
  const auto crypto = mediaCrypto_.load();
  for (video::EncodedPicture& picture : pictures) {
    if (crypto) {
      if (const auto active = crypto->Active()) {
        // The bytes left in clear are worked out for VP8 only, so with encryption active the
        // pictures of another codec are dropped.
        if (codec != video::Codec::kVp8) return;
        const std::size_t clear = panel_crypto::Vp8ClearBytes(picture.data);
        bool opened = false;
        // Checks the length first so that the subtraction below cannot wrap. With 10 clear bytes a
        // picture needs at least 40, and one of 1000 bytes opens into 970.
        if (picture.data.size() >= clear + kCryptoOverhead) {
          // Decrypts into a separate buffer, so a failed attempt leaves the received data as it
          // was for the grace case below.
          std::vector<std::uint8_t> plain(picture.data.size() - kCryptoOverhead);
          if (active->Decrypt(picture.data.data(), picture.data.size(), clear, plain.data())) {
            picture.data = std::move(plain);
            opened = true;
          }
        }
        // A picture that could not be opened is skipped and the rest go on. During the grace
        // period it is passed on as received.
        if (!opened && !crypto->InGrace()) continue;
      }
    }
    Publish(picture);
  }
}

void PanelVideo::Publish(video::EncodedPicture& picture) {
  std::shared_ptr<video::VideoChannel> channel;
  {
    std::lock_guard hold(windowsMutex_);
    channel = publisherChannel_;
  }
  // The camera may have ended after the packet was taken in; EndCameraLocked has then removed the
  // channel and the picture is dropped.
  if (!channel) return;
  if (picture.format.fps_num == 0) {
    picture.format.fps_num = 30;
    picture.format.fps_den = 1;
  }
  channel->PublishEncoded(picture);
}

// Points a window at a source and returns an empty string on success, else a message for the
// client. The window is reserved under windowsMutex_ and the channel subscribed afterwards in
// Attach, which checks that the reservation still holds.
std::string PanelVideo::Subscribe(const std::string& mid, const std::string& sourceId,
                                  const PanelVideoLimits& limits) {
  std::shared_ptr<PacketSink> sink;
  std::shared_ptr<video::VideoChannel> channel;
  video::Codec codec = video::Codec::kVp8;
  {
    std::lock_guard hold(windowsMutex_);
    const auto found = windowsByMid_.find(mid);
    if (found == windowsByMid_.end() || !found->second.track)
      return "no video window " + mid + " on this connection; add a receive-only video transceiver first";
    std::uint32_t viewing = 0;
    // The window being changed is left out of the count, so a peer at its limit can still switch
    // sources. With maxWindows 2 and two others viewing, a third is refused; 0 means no limit.
    for (const auto& [otherMid, window] : windowsByMid_)
      if (otherMid != mid && Views(window)) ++viewing;
    if (limits.maxWindows != 0 && viewing >= limits.maxWindows)
      return "your role allows " + std::to_string(limits.maxWindows) + " video windows at a time";
    channel = video::VideoChannelRegistry::Instance().Find(sourceId);
    // Looked up before the current view is ended, so a wrong source id leaves the window showing
    // what it had.
    if (!channel) return "this video is not running on the core";
    Window& window = found->second;
    EndSubscription(window);
    sink = SinkOf(window);
    window.channel = channel;
    window.sourceId = sourceId;
    window.limits = limits;
    codec = window.codec;
  }
  const std::string error =
      Attach(mid, sourceId, channel, sink, codec, ViewFormat(channel->stats().received_format, limits));
  if (error.empty()) LOG(INFO) << "[Video] Peer " << connectionId_ << " is viewing " << sourceId << " in " << mid;
  return error;
}

// Subscribes windows again once their source turns out larger than the limits allow. A window
// opened before the camera's size was known has a 0x0 view; when the source reports 1920x1080 it
// is attached again at 1280x720.
void PanelVideo::FollowSourceFormats() {
  struct Viewing {
    std::string mid;
    std::string sourceId;
    std::shared_ptr<video::VideoChannel> channel;
    std::uint64_t subscription = 0;
    PanelVideoLimits limits;
    video::Format view;
  };
  std::vector<Viewing> viewing;
  {
    std::lock_guard hold(windowsMutex_);
    for (const auto& [mid, window] : windowsByMid_)
      if (window.subscription != 0 && window.channel)
        viewing.push_back({mid, window.sourceId, window.channel, window.subscription, window.limits, window.view});
  }
  for (const Viewing& window : viewing) {
    // Only a window that takes the source's own size is looked at: one
    // already given a size keeps it (a browser camera's size moves with its
    // bandwidth, and each change of subscription waits for a keyframe).
    if (window.view.width != 0 || window.view.height != 0) continue;
    const video::Format source = window.channel->stats().received_format;
    const video::Format format = ViewFormat(source, window.limits);
    // Still 0x0 means that the size is unknown or already fits, so the present subscription can
    // stay.
    if (format.width == 0 && format.height == 0) continue;
    std::shared_ptr<PacketSink> sink;
    video::Codec codec = video::Codec::kVp8;
    {
      // Only the subscription looked at is replaced: a window that a client
      // subscribed, unsubscribed or closed meanwhile is the client's.
      std::lock_guard hold(windowsMutex_);
      const auto found = windowsByMid_.find(window.mid);
      if (found == windowsByMid_.end() || found->second.subscription != window.subscription) continue;
      found->second.channel->Unsubscribe(found->second.subscription);
      // Only the id is cleared. The channel stays set, so the window still counts as viewing, and
      // Attach accepts it because it expects this channel with id 0.
      found->second.subscription = 0;
      sink = SinkOf(found->second);
      codec = found->second.codec;
    }
    if (Attach(window.mid, window.sourceId, window.channel, sink, codec, format).empty())
      LOG(INFO) << "[Video] Peer " << connectionId_ << " views " << window.sourceId << " in " << window.mid << " as "
                << format.width << "x" << format.height << " now that it is " << source.width << "x"
                << source.height;
  }
}

// Bundles what the picture callback needs so that it never touches the window map. The packetizer
// is the window's own, so its state carries over from one subscription to the next.
std::shared_ptr<PanelVideo::PacketSink> PanelVideo::SinkOf(const Window& window) {
  auto sink = std::make_shared<PacketSink>();
  sink->mutex = window.packetizerMutex;
  sink->packetizer = window.packetizer;
  sink->track = window.track;
  sink->ssrc = window.ssrc;
  return sink;
}

// Subscribes to the channel without windowsMutex_, then stores the id if the window is still as
// the caller left it. The caller must have set channel and source with the id at 0.
std::string PanelVideo::Attach(const std::string& mid, const std::string& sourceId,
                               const std::shared_ptr<video::VideoChannel>& channel,
                               const std::shared_ptr<PacketSink>& sink, video::Codec codec,
                               const video::Format& format) {
  const auto crypto = mediaCrypto_.load();
  const std::uint64_t subscription = channel->Subscribe(
      codec, format,
      [sink, codec, crypto](const video::EncodedPicture& picture) {
        const auto active = crypto ? crypto->Active() : nullptr;
        if (active && codec != video::Codec::kVp8) return;
        // Protection awaited: nothing in clear meanwhile.
        if (!active && crypto && crypto->Withheld()) return;
        std::vector<std::vector<std::uint8_t>> packets;
        {
          std::lock_guard hold(*sink->mutex);
          // Borrows the buffer of the previous picture to save allocations. The packets are then
          // local, so sending below needs no lock.
          packets.swap(sink->packets);
          packets.clear();
          if (active) {
            // The leading bytes that Vp8ClearBytes reports stay unencrypted. The receiving side
            // computes the same count from the encrypted picture, so those bytes have to pass
            // unchanged.
            const std::size_t clear = panel_crypto::Vp8ClearBytes(picture.data);
            sink->sealed.resize(picture.data.size() + kCryptoOverhead);
            if (!active->Encrypt(picture.data.data(), picture.data.size(), clear, sink->ssrc, sink->sealed.data()))
              return;
            video::EncodedPicture sealed;
            sealed.codec = picture.codec;
            sealed.keyframe = picture.keyframe;
            sealed.timestamp = picture.timestamp;
            sealed.format = picture.format;
            sealed.data.swap(sink->sealed);
            const bool made = sink->packetizer->Packetize(sealed, picture.timestamp, packets);
            // Gives the buffer back before the result is checked, so that a failed packetization
            // does not lose it.
            sink->sealed.swap(sealed.data);
            if (!made) return;
          } else if (!sink->packetizer->Packetize(picture, picture.timestamp, packets)) {
            return;
          }
        }
        if (sink->track->isOpen())
          for (const auto& packet : packets)
            if (!sink->track->sendPacket(packet)) break;
        std::lock_guard hold(*sink->mutex);
        // Returns the buffer for reuse unless another run of the callback has already put one
        // back.
        if (sink->packets.empty()) sink->packets.swap(packets);
      },
      {});
  {
    std::unique_lock hold(windowsMutex_);
    const auto found = windowsByMid_.find(mid);
    // The window may have been closed, or given to another source or subscription, while the lock
    // was free. The subscription just made then has no owner and is ended here, or it would go on
    // sending.
    if (found == windowsByMid_.end() || found->second.channel != channel || found->second.sourceId != sourceId ||
        found->second.subscription != 0) {
      hold.unlock();
      channel->Unsubscribe(subscription);
      return "the video window closed";
    }
    found->second.subscription = subscription;
    found->second.view = format;
  }
  // A new viewer can start decoding only at a keyframe, so one is requested instead of waiting for
  // the source's next.
  channel->RequestKeyframe(subscription);
  return {};
}

// A window views from the moment its source is set until it is ended, also
// while its subscription is being made or made again for another size: the
// window limit counts it and the access checks see it then.
bool PanelVideo::Views(const Window& window) { return window.channel != nullptr; }

// Ends the view but keeps the track and packetizer, so the window can be subscribed again. It may
// be repeated without effect. The caller holds windowsMutex_ or, as in StopAll, has already taken
// the window out of the map.
void PanelVideo::EndSubscription(Window& window) {
  if (window.channel && window.subscription != 0) window.channel->Unsubscribe(window.subscription);
  window.channel.reset();
  window.subscription = 0;
  window.sourceId.clear();
}

bool PanelVideo::Unsubscribe(const std::string& mid) {
  std::lock_guard hold(windowsMutex_);
  const auto found = windowsByMid_.find(mid);
  if (found == windowsByMid_.end()) return false;
  const bool had = Views(found->second);
  EndSubscription(found->second);
  if (had) LOG(INFO) << "[Video] Peer " << connectionId_ << " closed the video in " << mid;
  return had;
}

// Compares the source under the same lock that ends the view, so a window the client has meanwhile
// moved to another source is left alone.
bool PanelVideo::UnsubscribeIf(const std::string& mid, const std::string& sourceId) {
  std::lock_guard hold(windowsMutex_);
  const auto found = windowsByMid_.find(mid);
  if (found == windowsByMid_.end() || found->second.sourceId != sourceId) return false;
  const bool had = Views(found->second);
  EndSubscription(found->second);
  if (had)
    LOG(INFO) << "[Video] Peer " << connectionId_ << " may no longer view " << sourceId << "; closed it in " << mid;
  return had;
}

std::vector<std::pair<std::string, std::string>> PanelVideo::Subscriptions() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard hold(windowsMutex_);
  for (const auto& [mid, window] : windowsByMid_)
    if (Views(window)) out.emplace_back(mid, window.sourceId);
  return out;
}

bool PanelVideo::publishing() const {
  std::lock_guard hold(windowsMutex_);
  return publisherTrack_ != nullptr;
}

// Answers sections the peer has stopped and ends their camera or window. A mid with neither is
// skipped, so a description that repeats a stopped section does no further work.
void PanelVideo::RemoveStopped(const rtc::Description& description) {
  for (const rtc::MediaSection& section : description.media()) {
    if (!section.stopped()) continue;
    const std::string& mid = section.mid;
    std::shared_ptr<rtc::Track> track;
    {
      std::lock_guard hold(windowsMutex_);
      if (publisherTrack_ && mid == publisherMid_) {
        track = publisherTrack_;
      } else if (const auto found = windowsByMid_.find(mid); found != windowsByMid_.end()) {
        track = found->second.track;
      }
    }
    if (!track) continue;
    rtc::MediaSection answer = track->description();
    // Port 0 is how SDP marks a section as rejected. An answer that already has it is left as it
    // is.
    if (answer.port != 0) {
      answer.port = 0;
      answer.direction = "inactive";
      track->setDescription(std::move(answer));
    }
    LOG(INFO) << "[Video] Peer " << connectionId_ << " stopped the video in " << mid;
    // Called with windowsMutex_ released, since TrackClosed locks cameraMutex_ first and then
    // windowsMutex_ itself.
    TrackClosed(mid);
  }
}

void PanelVideo::TrackClosed(const std::string& mid) {
  // The camera found here is the one ended: a camera taken meanwhile waits
  // for the end, so a close of the one it replaced never ends it.
  std::unique_lock camera(cameraMutex_);
  {
    std::lock_guard hold(windowsMutex_);
    if (!publisherTrack_ || mid != publisherMid_) {
      if (const auto found = windowsByMid_.find(mid); found != windowsByMid_.end()) {
        EndSubscription(found->second);
        windowsByMid_.erase(found);
      }
      return;
    }
  }
  // The step hook runs with cameraMutex_ held, so it must not itself call something that takes
  // that mutex, such as StopPublishing.
  if (cameraStep_) cameraStep_(CameraStep::kCloseMatched);
  const bool ended = EndCameraLocked();
  camera.unlock();
  if (ended && onChanged_) onChanged_();
}

void PanelVideo::StopPublishing() {
  std::unique_lock camera(cameraMutex_);
  const bool ended = EndCameraLocked();
  camera.unlock();
  if (ended && onChanged_) onChanged_();
}

// The caller holds cameraMutex_. Returns false when there was no camera, which keeps the callers
// from reporting a change that did not happen.
bool PanelVideo::EndCameraLocked() {
  std::shared_ptr<rtc::Track> track;
  std::shared_ptr<video::VideoChannel> channel;
  std::uint64_t generation = 0;
  {
    std::lock_guard hold(windowsMutex_);
    // The fields are emptied first, so from here on Publish finds no channel and publishing() is
    // false while the rest is taken down.
    track = std::move(publisherTrack_);
    channel = std::move(publisherChannel_);
    publisherTrack_.reset();
    publisherChannel_.reset();
    publisherMid_.clear();
    generation = std::exchange(publisherGeneration_, 0);
  }
  if (!track && !channel) return false;
  if (cameraStep_) cameraStep_(CameraStep::kTakenOff);
  if (track) {
    track->onMessage(nullptr);
    track->onOpen(nullptr);
  }
  DropDepacketizer(generation);
  if (channel) {
    // The requester goes before the source is ended and the channel released, so that a later
    // keyframe request no longer reaches this camera's track.
    channel->SetKeyframeRequester(nullptr);
    channel->EndSource();
    video::VideoChannelRegistry::Instance().Release(CameraSourceId(connectionId_));
  }
  LOG(INFO) << "[Video] Peer " << connectionId_ << " stopped sharing its camera";
  return true;
}

void PanelVideo::DropDepacketizer(std::uint64_t generation) {
  // A camera taken meanwhile keeps the depacketizer it made.
  std::lock_guard hold(depacketizerMutex_);
  if (depacketizerGeneration_ != generation) return;
  depacketizer_.reset();
  depacketizerGeneration_ = 0;
}

void PanelVideo::StopAll() {
  std::map<std::string, Window> windows;
  {
    std::lock_guard hold(windowsMutex_);
    // Swapping the map out makes the windows unreachable at once. An Attach in progress then finds
    // no window and ends its own subscription.
    windows.swap(windowsByMid_);
  }
  for (auto& [mid, window] : windows) {
    EndSubscription(window);
    if (window.track) {
      // The callbacks are cleared because a track may live on elsewhere and would otherwise keep
      // calling for a window that is gone.
      window.track->onClosed(nullptr);
      window.track->onPictureLoss(nullptr);
      window.track->onOpen(nullptr);
    }
  }
  StopPublishing();
}

}  // namespace orvex
