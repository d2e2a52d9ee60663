/*
 * Renders a resolved media profile in the three forms its users need: the JSON frame for the
 * browser, the settings for the Opus encoder, and the format parameters for the session
 * description. All three read the same AudioProfile, so a field added there may need adding in
 * each. The functions keep no state between calls, and the name helpers supply the words used in
 * the frame.
 */
#include "panel/PanelMediaFrame.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "web_users/PanelMediaProto.h"

namespace orvex::panel_media {

// The opus case leaves the switch, so a value outside the enum also reads as "opus" rather than
// running off the end. The application and video names work the same way, ending in "low_delay"
// and "vp8".
const char* AudioCodecName(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::pcmu: return "pcmu";
    case AudioCodec::pcma: return "pcma";
    case AudioCodec::opus: break;
  }
  return "opus";
}

const char* ApplicationName(OpusApplication application) {
  switch (application) {
    case OpusApplication::voice: return "voice";
    case OpusApplication::music: return "music";
    case OpusApplication::low_delay: break;
  }
  return "low_delay";
}

namespace {

const char* VideoCodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::h264: return "h264";
    case VideoCodec::vp9: return "vp9";
    case VideoCodec::av1: return "av1";
    case VideoCodec::vp8: break;
  }
  return "vp8";
}

}  // namespace

// The codec argument is the one in use and video.codec the one asked for. Both are sent, so the
// browser can tell when EffectiveVideoCodec fell back.
nlohmann::json Frame(const Resolved& resolved, VideoCodec codec) {
  const AudioProfile& audio = resolved.audio;
  const VideoProfile& video = resolved.video;
  return nlohmann::json{{"type", "orvex.media_profile"},
              {"audio",
               {{"codec", AudioCodecName(audio.codec)},
                {"application", ApplicationName(audio.application)},
                {"bitrateKbps", audio.bitrate_kbps},
                {"complexity", audio.complexity},
                {"packetTimeMs", audio.packet_time_ms},
                {"fec", audio.fec},
                {"dtx", audio.dtx},
                {"packetLossPercent", audio.packet_loss_percent},
                {"from", SourceName(resolved.audioSource)}}},
              {"video",
               {{"codec", VideoCodecName(codec)},
                {"requestedCodec", VideoCodecName(video.codec)},
                {"maxKbps", video.max_kbps},
                {"maxHeight", video.max_height},
                {"maxFps", video.max_fps},
                {"from", SourceName(resolved.videoSource)}}}};
}

OpusEncoderSettings EncoderSettings(const AudioProfile& audio) {
  OpusEncoderSettings settings;
  settings.application = audio.application == OpusApplication::voice   ? 1
                         : audio.application == OpusApplication::music ? 2
                                                                               : 0;
  // The profile counts in kilobits and the encoder in bits per second: 64 becomes 64000.
  settings.bitrate = static_cast<std::int32_t>(audio.bitrate_kbps * 1000);
  settings.complexity = static_cast<std::int32_t>(audio.complexity);
  settings.fec = audio.fec;
  settings.dtx = audio.dtx;
  settings.packet_loss_percent = static_cast<std::int32_t>(audio.packet_loss_percent);
  return settings;
}

// Keeps the parameters the profile does not manage, in their order, and appends its own. With 20
// ms, fec on, dtx off and 64 kbps, "minptime=10; Stereo=1;cbr=1" becomes
// "cbr=1;minptime=20;useinbandfec=1;usedtx=0;maxaveragebitrate=64000;stereo=0;sprop-stereo=0".
// Feeding the result back in gives the same text, so nothing is doubled.
std::string OpusFmtp(const AudioProfile& audio, const std::string& fmtp) {
  static const std::set<std::string, std::less<>> managed{"minptime", "useinbandfec", "usedtx",
                                                          "maxaveragebitrate", "stereo", "sprop-stereo"};
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  std::vector<std::string> pieces;
  std::string_view rest = fmtp;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = trim(rest.substr(0, semicolon));
    if (!piece.empty()) {
      // Without an equals sign the whole piece is the key, so a bare "stereo" is dropped too.
      // Lower case is for the lookup only; a kept piece retains its spelling.
      std::string key(trim(piece.substr(0, piece.find('='))));
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!managed.contains(key)) pieces.emplace_back(piece);
    }
    // This must come before the step past the semicolon: npos + 1 wraps to 0, and the loop would
    // read the same piece forever.
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  pieces.push_back("minptime=" + std::to_string(audio.packet_time_ms));
  pieces.push_back(std::string("useinbandfec=") + (audio.fec ? "1" : "0"));
  pieces.push_back(std::string("usedtx=") + (audio.dtx ? "1" : "0"));
  // A rate of 0 sends no limit at all, since "maxaveragebitrate=0" would state one.
  if (audio.bitrate_kbps != 0)
    pieces.push_back("maxaveragebitrate=" + std::to_string(static_cast<std::uint64_t>(audio.bitrate_kbps) * 1000));
  pieces.push_back("stereo=0");
  pieces.push_back("sprop-stereo=0");
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) joined += ';';
    joined += piece;
  }
  return joined;
}

VideoCodec EffectiveVideoCodec(VideoCodec requested, bool encrypted, bool encodable) {
  // Either condition alone forces vp8: an encrypted h264 request gives vp8 even when h264 can be
  // encoded.
  return encrypted || !encodable ? VideoCodec::vp8 : requested;
}

}  // namespace orvex::panel_media
