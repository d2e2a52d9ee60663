#pragma once

// What a browser connection's media profile turns into: the Opus encoder
// settings of its listen stream, the Opus format parameters of its answer,
// the video codec it is sent, and the "orvex.media_profile" frame that tells
// the browser what is in force. Pure functions.

#include <string>

#include <nlohmann/json.hpp>

#include "common/OpusEncoderSettings.h"
#include "common/PanelMediaProfiles.h"

namespace orvex::panel_media {

OpusEncoderSettings EncoderSettings(const AudioProfile& audio);
// The browser's Opus fmtp with the keys the profile manages replaced.
std::string OpusFmtp(const AudioProfile& audio, const std::string& fmtp);
VideoCodec EffectiveVideoCodec(VideoCodec requested, bool encrypted, bool encodable);
nlohmann::json Frame(const Resolved& resolved, VideoCodec codec);
const char* AudioCodecName(AudioCodec codec);
const char* ApplicationName(OpusApplication application);

}  // namespace orvex::panel_media
