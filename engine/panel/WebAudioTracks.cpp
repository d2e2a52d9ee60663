// A browser connection's audio track: the answer chosen from the user's
// media profile, the microphone channel with its decoding state, the packet
// handler that decodes the browser's RTP onto the media clock, and the
// browser's own listen stream sent back on the track.

#include <opus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "OutputTransport/WebRTCOutputTransport.h"
#include "panel/BrowserAudioSection.h"
#include "web_users/BrowserSocket.h"
#include "panel/DecoderContext.h"
#include "panel/ListenPacing.h"
#include "panel/PanelMediaFrame.h"
#include "panel/video/PanelVideo.h"
#include "video/core/CodecRegistry.h"
#include "panel/crypto/PanelFrameCrypto.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "audio/RtpPayload.h"
#include "config/WebPanelConfig.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"
#include "webrtc/RtcContext.h"
#include "webrtc/Track.h"

namespace {

namespace media = orvex::panel_media;

// A track's listen pacing: packets sent more than 10 ms after their time are left out.
std::shared_ptr<orvex::ListenPacing> NewListenPacing(std::uint32_t clockRate) {
  return std::make_shared<orvex::ListenPacing>(clockRate / 100);
}
constexpr std::uint32_t kMicRate = 48000;
constexpr unsigned long kMicFormat = 256;      // decoded Opus
constexpr unsigned long kMicPacketTime = 5;   // 10 ms, 480 frames

struct PendingWrite {
  std::uint32_t slotStart = 0;
  std::size_t offset = 0;
  std::uint32_t frames = 0;
};

// The receiving thread's reusable buffers: cleared, never freed.
struct ReceiveScratch {
  ReceiveScratch() {
    samples.reserve(24576);
    writes.reserve(64);
  }
  std::vector<float> samples;
  std::vector<PendingWrite> writes;
};

// This process's run of the engine, as "orvex.connection_ready" names it: a
// page that reconnects to another run knows that the key states kept in this
// process's memory began empty.
const std::string& CoreRun() {
  static const std::string run = [] {
    std::random_device device;
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return std::string(text);
  }();
  return run;
}

ReceiveScratch& Scratch() {
  thread_local ReceiveScratch scratch;
  return scratch;
}

}  // namespace

DecoderContext::~DecoderContext() {
  if (opusHandle) opus_decoder_destroy(opusHandle);
  opusHandle = nullptr;
}

media::Resolved WebAudioService::mediaProfileFor(std::uint32_t connectionId) const {
  const orvex::WebPanelConfigData web = settings_.webPanel.read()->data;
  std::string user;
  std::uint32_t roleId = 0;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found != connections_.end() && !found->second.isMonitor) {
      user = found->second.userName;
      roleId = found->second.roleId;
    }
  }
  if (!user.empty() && webUsers_) return webUsers_->panelMedia(user, roleId, web.audio_profile, web.video_profile);
  media::Resolved resolved;
  resolved.audio = web.audio_profile;
  resolved.video = web.video_profile;
  return resolved;
}

media::VideoCodec WebAudioService::videoCodecFor(std::uint32_t connectionId, const media::Resolved& resolved) const {
  if (resolved.video.codec == media::VideoCodec::vp8) return media::VideoCodec::vp8;
  // Encrypted frames are VP8 only: the panels' frame format leaves VP8's header clear.
  std::string user;
  std::uint32_t roleId = 0;
  bool encrypted = false;
  {
    std::shared_lock hold(connectionsLock_);
    if (const auto found = connections_.find(connectionId); found != connections_.end()) {
      user = found->second.userName;
      roleId = found->second.roleId;
      encrypted = found->second.mediaCrypto && found->second.mediaCrypto->Active();
    }
  }
  if (!encrypted && !user.empty() && webUsers_)
    if (const auto role = webUsers_->getPanelRole(user, roleId))
      encrypted = role->panelEncryption != audio_worker::PANEL_ENCRYPTION_OFF;
  const bool encodable =
      orvex::video::CodecRegistry::Instance().Capability(orvex::PanelVideoEngineCodec(resolved.video.codec)).can_encode;
  return media::EffectiveVideoCodec(resolved.video.codec, encrypted, encodable);
}

void WebAudioService::onTrackCallback(std::uint32_t id, const std::shared_ptr<orvex::rtc::Track>& track) {
  LOG(INFO) << "[Track] onTrack fired for user " << id;
  const orvex::rtc::MediaSection offered = track->offered();
  orvex::rtc::MediaSection answer = track->description();
  if (orvex::PanelVideo::IsVideo(offered)) {
    std::shared_ptr<orvex::PanelVideo> video;
    {
      std::shared_lock hold(connectionsLock_);
      if (const auto found = connections_.find(id); found != connections_.end()) video = found->second.video;
    }
    if (video) {
      // The right and the adding are one step for the enforcement, which
      // stops the camera at its next run should the right end meanwhile.
      std::lock_guard access(videoAccessMutex_);
      const bool mayShare = mayShareCamera(id);
      if (cameraShareCheckedForTests_) cameraShareCheckedForTests_(id);
      video->AddTrack(track, mayShare, videoCodecFor(id, mediaProfileFor(id)));
    } else {
      answer.direction = "inactive";
      track->setDescription(std::move(answer));
    }
    return;
  }
  if (offered.kind != "audio") {
    answer.direction = "inactive";
    track->setDescription(std::move(answer));
    return;
  }
  const media::Resolved profile = mediaProfileFor(id);
  bool exists = false, monitor = false;
  AudioChannel* held = nullptr;
  std::shared_ptr<DecoderContext> heldDecoding;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    exists = found != connections_.end();
    monitor = exists && found->second.isMonitor;
    if (exists) held = found->second.micChannel;
    if (exists) heldDecoding = found->second.decoder;
  }
  const orvex::BrowserAudioChoice choice = orvex::ChooseBrowserAudio(id, offered, answer, profile, monitor);
  // What the engine sends a browser is known by its connection: SSRC = id × 1000, wrapping at 32 bits.
  track->setSsrc(static_cast<std::uint32_t>(id * 1000u));
  track->setDescription(std::move(answer));
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) {
      found->second.sendPtimeMs = profile.audio.packet_time_ms;
      found->second.sendCodec = static_cast<std::uint8_t>(choice.codec);
      found->second.sendClockRate = choice.clockRate;
    }
  }

  if (monitor) {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) {
      found->second.audioTrack = track;
      found->second.listenPacing = NewListenPacing(found->second.sendClockRate);
      LOG(INFO) << "[Track] Stored send-only track for monitor " << id;
    }
  } else if (exists) {
    const EntityKey key = MakeEntityKey(id, kEntityTypeWebRtcChannel);
    // A connection holds one microphone channel: a further audio track (a
    // second audio section, or one a renegotiation adds) takes over the
    // channel already held, so no channel is claimed under the same key twice.
    const bool claimed = held == nullptr;
    AudioChannel* channel =
        held ? held : channels_ ? channels_->ClaimChannel(key, 0, kMicRate, kMicFormat, kMicPacketTime, 0) : nullptr;
    if (!channel) {
      LOG(ERROR) << "[Track] ERROR: No available AudioChannels for user " << id << ", all " << 256 << " in use.";
      std::unique_lock hold(connectionsLock_);
      const auto found = connections_.find(id);
      if (found != connections_.end()) {
        found->second.audioTrack = track;
        found->second.listenPacing = NewListenPacing(found->second.sendClockRate);
      }
    } else {
      auto context = std::make_shared<DecoderContext>();
      int error = OPUS_OK;
      context->opusHandle = opus_decoder_create(kMicRate, 1, &error);
      if (!context->opusHandle || error != OPUS_OK) {
        LOG(ERROR) << "[Track] Failed to create Opus decoder: " << opus_strerror(error);
        if (claimed) channel->disable();
        return;
      }
      LOG(INFO) << "[Track] Created mono Opus decoder (48kHz)";
      context->opusDecoder = std::make_unique<OpusReceiveDecoder>(context->opusHandle);
      context->opusPayloadType = choice.opusPayloadType;
      context->l16PayloadType = choice.l16PayloadType;
      if (choice.codec != media::AudioCodec::opus) {
        context->g711Decoder = std::make_unique<orvex::G711Decoder>(
            choice.codec == media::AudioCodec::pcmu ? orvex::G711Decoder::Law::ulaw : orvex::G711Decoder::Law::alaw);
        context->g711PayloadType = choice.g711PayloadType();
      }
      orvex::WebRtcAudioReceiver::Options options;
      options.sampleRate = kMicRate;
      options.slotFrames = channel->frames_per_block() ? channel->frames_per_block() : 480;
      options.minMarginFrames = 96;
      options.maxMarginFrames = 2880;
      options.startMarginFrames = 960;
      options.maxGapFrames = 5760;
      // The channel the connection's earlier track wrote keeps its grid of
      // blocks, which may lie past a wrap of the media clock since then: the
      // slots go on from the earlier track's.
      if (!claimed && heldDecoding) {
        std::lock_guard decoding(heldDecoding->lock);
        if (heldDecoding->receiver) options.gridReference = heldDecoding->receiver->assembler().reference();
      }
      context->receiver = std::make_unique<orvex::WebRtcAudioReceiver>(options);
      bool stored = false, raced = false;
      {
        std::unique_lock hold(connectionsLock_);
        const auto found = connections_.find(id);
        if (found != connections_.end() && found->second.micChannel != channel &&
            (found->second.micChannel != nullptr || !claimed)) {
          // Another track of the connection stored its channel meanwhile, or
          // the held one was released: keep what the connection holds now.
          raced = true;
        } else if (found != connections_.end()) {
          found->second.micEntity = key;
          found->second.micChannel = channel;
          found->second.decoder = context;
          found->second.audioTrack = track;
          found->second.listenPacing = NewListenPacing(found->second.sendClockRate);
          stored = true;
        }
      }
      if (stored) {
        LOG(INFO) << "[Track] Stored track for user " << id << (claimed ? "" : " on its microphone channel");
      } else if (raced) {
        if (claimed) channel->disable();
        LOG(WARNING) << "[Track] Connection " << id << " changed its microphone channel during setup; track left unused";
      } else {
        if (claimed) channel->disable();
        LOG(WARNING) << "[Track] Connection " << id << " closed during setup; discarding channel";
      }
    }
  }
  LOG(INFO) << "[Track] Track configuration complete";

  const std::weak_ptr<WebAudioService> weakSelf = weak_from_this();
  // The layer opens tracks on its packet thread; starting the listen stream
  // (threads, an encoder) runs on a thread of its own so that no packet waits.
  track->onOpen([id, weakSelf] {
    // Nothing thrown leaves the thread that starts the stream: it would end the engine.
    const auto open = [id, weakSelf] {
      try {
        if (const auto self = weakSelf.lock()) self->onTrackOpen(id);
      } catch (const std::exception& error) {
        LOG(ERROR) << "[Track] ERROR: Starting the listen stream of user " << id << " failed: " << error.what();
      }
    };
    try {
      std::thread(open).detach();
    } catch (const std::system_error& error) {
      // The host refused a thread (a service's limit on tasks): thrown here,
      // it would end the engine from the packet thread. The signalling
      // thread starts the stream instead, which reports its own failure.
      LOG(WARNING) << "[Track] The host refused a thread to start the listen stream of user " << id << " ("
                   << error.what() << "); starting it on the signalling thread";
      orvex::rtc::RtcContext::Instance().post(open);
    }
  });
  track->onClosed([id] {
    LOG(INFO) << "[Track] Track closed for user " << id
              << " (ICE may recover, deferring cleanup to WebSocket close)";
  });
  // The connection's frame cipher rewrites the track's RTP payloads once its
  // media protection starts.
  std::shared_ptr<orvex::panel_crypto::MediaCryptoState> mediaCrypto;
  {
    std::shared_lock hold(connectionsLock_);
    if (const auto found = connections_.find(id); found != connections_.end()) mediaCrypto = found->second.mediaCrypto;
  }
  if (mediaCrypto) track->setMediaHandler(std::make_shared<orvex::panel_crypto::AudioCryptoHandler>(mediaCrypto));
  track->onMessage([id, weakSelf](std::span<const std::uint8_t> packet) {
    if (const auto self = weakSelf.lock()) self->onInboundRtpPacket(id, packet.data(), packet.size());
  });
}

void WebAudioService::onTrackOpen(std::uint32_t id) {
  LOG(INFO) << "[Track] Track OPENED for user " << id;
  std::uint8_t codec = 0;
  std::uint32_t ptimeMs = 10;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second.listenStreamId != 0 || found->second.listenStreamStarting) return;
    if (!outboundStreams_) return;
    found->second.listenStreamStarting = true;
    codec = found->second.sendCodec;
    ptimeMs = found->second.sendPtimeMs;
  }
  // The next track's open may make the stream when this one could not.
  const auto giveUp = [this, id] {
    std::unique_lock hold(connectionsLock_);
    if (const auto found = connections_.find(id); found != connections_.end())
      found->second.listenStreamStarting = false;
  };
  const std::uint32_t sessionId = GenerateUniqueSessionId();
  const std::weak_ptr<WebAudioService> weakSelf = weak_from_this();
  auto transport = std::make_shared<WebRTCOutputTransport>(
      sessionId, [id, weakSelf](const std::uint8_t* payload, std::size_t length, std::uint32_t timestamp) {
        if (const auto self = weakSelf.lock()) self->sendAudioToUser(id, {payload, length}, timestamp);
      });
  OutboundAudioStreamConfig config;
  config.session_id = sessionId;
  config.session_version = 0;
  config.number_of_channels = 1;
  const bool g711 = codec != 0;
  config.sample_rate = g711 ? 8000 : 48000;
  config.packet_time = ptimeMs == 10 ? kPacketTime10ms : ptimeMs == 20 ? kPacketTime20ms : kPacketTimeCustom;
  config.packet_time_custom_microseconds = config.packet_time == kPacketTimeCustom ? ptimeMs * 1000 : 0;
  config.audio_format = codec == 1 ? 258 : codec == 2 ? 259 : 256;
  config.stream_name = "WebRTC-User-" + std::to_string(id);
  if (!g711) config.opus_settings = media::EncoderSettings(mediaProfileFor(id).audio);
  // The track carries RTP packets of at most kMaxPacket bytes, and media
  // encryption, which may start while the stream runs, adds its trailer to
  // each payload: a longer Opus packet (40 or 60 ms at a high bitrate) would
  // be refused, and the browser would hear nothing.
  config.opus_packet_limit = orvex::rtc::Track::kMaxPacket - orvex::rtp::kRtpHeaderBytes - orvex::panel_crypto::kFrameOverhead;
  const auto& tuning = settings_.audioTuning;
  const unsigned drift = tuning ? tuning->audioDriftPackets.load() : 0;
  const unsigned playout = tuning ? static_cast<unsigned>(tuning->playoutDelay.load().count()) : 0;
  const unsigned resync = tuning ? static_cast<unsigned>(tuning->resyncThreshold.load().count()) : 0;
  // Marked as it is registered: marked afterwards, a configuration snapshot
  // or a listing taken meanwhile stored or showed it as a client's stream.
  OutboundStreamMarks marks;
  marks.infrastructure = true;
  marks.browser_listen = true;
  // A host that refuses the stream a thread (a service's limit on tasks)
  // throws, from the stream or from what it starts first.
  bool started = false;
  std::string why;
  try {
    started = outboundStreams_->StartOutboundStream(config, drift, playout, resync, transport, marks);
  } catch (const std::exception& error) {
    why = error.what();
  }
  if (!started) {
    LOG(ERROR) << "[Track] ERROR: OutboundStream creation failed, cannot override jitter";
    LOG(ERROR) << "[Track] ERROR: Failed to create OutboundStream for user " << id << (why.empty() ? "" : ": ") << why;
    giveUp();
    return;
  }
  LOG(INFO) << "[Track] Created OutboundStream " << sessionId << " for user " << id;
  std::weak_ptr<BrowserSocket> weakSocket;
  bool stored = false;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) {
      found->second.listenStreamId = sessionId;
      found->second.listenStreamStarting = false;
      weakSocket = found->second.socket;
      stored = true;
    }
  }
  rebindMemberIdentities();
  if (!stored) {
    LOG(WARNING) << "[Track] Connection gone before outboundStreamSessionId was stored; stopping zombie stream "
                 << sessionId;
    outboundStreams_->StopOutboundStream(sessionId);
    return;
  }
  if (!applyPanelEncryption(id, true)) return;
  if (const auto socket = weakSocket.lock()) {
    try {
      socket->send(nlohmann::json{{"type", "orvex.connection_ready"},
                                  {"status", "success"},
                                  {"keyRestore", true},
                                  {"coreRun", CoreRun()}}
                       .dump());
      LOG(INFO) << "[Track] Sent connection_ready to user " << id;
    } catch (const std::exception& error) {
      LOG(WARNING) << "[Track] Could not send connection_ready to user " << id << ": " << error.what();
    }
  }
  markAudioReady(id);
}

void WebAudioService::onInboundRtpPacket(std::uint32_t id, const std::uint8_t* data, std::size_t length) {
  const auto header = orvex::rtp::ParseHeader(data, length);
  if (!header || header->payload.length == 0) {
    LOG_EVERY_N_SEC(ERROR, 5) << "[Receive] Dropped a malformed RTP packet from user " << id;
    malformedPackets_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int payloadType = header->payload_type;
  std::uint32_t timestamp = header->timestamp;
  AudioChannel* channel = nullptr;
  std::weak_ptr<DecoderContext> weakContext;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    channel = found->second.micChannel;
    weakContext = found->second.decoder;
  }
  const auto context = weakContext.lock();
  if (!channel || !context) return;

  ReceiveScratch& scratch = Scratch();
  scratch.samples.clear();
  scratch.writes.clear();
  {
    std::lock_guard decoding(context->lock);
    orvex::ReceiveDecoder* decoder = nullptr;
    if (payloadType == context->opusPayloadType && context->opusDecoder) {
      decoder = context->opusDecoder.get();
    } else if (payloadType == context->g711PayloadType && context->g711Decoder) {
      decoder = context->g711Decoder.get();
      timestamp *= 6;
    } else if (payloadType == context->l16PayloadType) {
      decoder = &context->l16Decoder;
    }
    if (!decoder || !context->receiver) {
      unknownPayloadPackets_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    orvex::WebRtcAudioReceiver& receiver = *context->receiver;
    const std::uint64_t late = receiver.latePackets.load(std::memory_order_relaxed);
    const std::uint64_t early = receiver.earlyPackets.load(std::memory_order_relaxed);
    const std::int64_t arrival =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const PtpTime now = PtpWorker::GetPtpTime();
    const auto delayMs = settings_.audioTuning ? settings_.audioTuning->playoutDelay.load().count() : 0;
    const auto delayFrames = static_cast<std::uint32_t>(std::max<std::int64_t>(0, delayMs) * 48);
    auto emit = [&scratch](std::uint32_t slotStart, const float* samples, std::uint32_t frames) {
      scratch.writes.push_back({slotStart, scratch.samples.size(), frames});
      scratch.samples.insert(scratch.samples.end(), samples, samples + frames);
    };
    receiver.Receive(now, arrival, delayFrames, timestamp, data + header->payload.offset, header->payload.length,
                     *decoder, emit);
    const std::uint64_t lateNow = receiver.latePackets.load(std::memory_order_relaxed);
    const std::uint64_t earlyNow = receiver.earlyPackets.load(std::memory_order_relaxed);
    if ((lateNow != late && lateNow % 100 == 1) || (earlyNow != early && earlyNow % 100 == 1))
      LOG(WARNING) << "[Receive] user " << id << " dropped a packet "
                   << (lateNow != late ? "behind readers" : "too far ahead of readers") << " (lead "
                   << receiver.leadFrames.load() << " frames, margin " << receiver.marginFrames.load()
                   << ", late=" << lateNow << " early=" << earlyNow << " concealed=" << receiver.filledFrames.load()
                   << ")";
  }
  if (scratch.writes.empty()) return;
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second.micChannel != channel) return;
  for (const PendingWrite& write : scratch.writes)
    channel->set_buffer(write.slotStart, scratch.samples.data() + write.offset, write.frames);
}

void WebAudioService::sendAudioToUser(std::uint32_t id, std::span<const std::uint8_t> packet,
                                      std::uint32_t streamTimestamp) {
  if (shuttingDown_.load()) return;
  std::shared_ptr<orvex::rtc::Track> track;
  std::shared_ptr<orvex::ListenPacing> pacing;
  std::uint32_t clockRate = 48000;
  {
    std::shared_lock hold(connectionsLock_);
    if (shuttingDown_.load()) return;
    const auto found = connections_.find(id);
    if (found == connections_.end() || !found->second.audioTrack) return;
    if (!found->second.audioTrack->isOpen()) {
      LOG_EVERY_N_SEC(WARNING, 5) << "[sendAudioToUser] Track NOT open for session " << id;
      return;
    }
    track = found->second.audioTrack;
    pacing = found->second.listenPacing;
    clockRate = found->second.sendClockRate;
  }
  if (!pacing) return;
  // The stream's timestamps are media-clock indexes at the track's clock rate.
  const auto verdict = pacing->Judge(streamTimestamp, orvex::MediaClockIndex(PtpWorker::GetPtpTime(), clockRate));
  if (!verdict.send) {
    const std::uint64_t late = pacing->latePackets.load(std::memory_order_relaxed);
    if (late % 100 == 1)
      LOG(WARNING) << "[sendAudioToUser] Left out a listen packet of session " << id << " sent over "
                   << pacing->lateLimitFrames() * 1000 / clockRate << " ms after its time (" << late
                   << " so far): the browser conceals it instead of keeping a raised delay";
    return;
  }
  if (!track->send(packet, verdict.timestamp)) {
    LOG_EVERY_N_SEC(WARNING, 5) << "[sendAudioToUser] sendFrame exception for session " << id
                                << ": the track refused the frame";
  }
}
