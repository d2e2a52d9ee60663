#pragma once

// The answer to a browser's audio section under the user's media profile:
// which payload types the engine can decode (Opus always, L16/48000 when
// offered, G.711 when chosen), the codec it sends (the profile's, or Opus
// when the browser offered no such G.711, or the G.711 it offered when it
// offered no Opus), one packet time, and the Opus format parameters the
// profile manages.

#include <cstdint>

#include "common/PanelMediaProfiles.h"
#include "webrtc/Description.h"

namespace orvex {

struct BrowserAudioChoice {
  int opusPayloadType = 111;
  int l16PayloadType = -1;
  int pcmuPayloadType = -1;
  int pcmaPayloadType = -1;
  panel_media::AudioCodec codec = panel_media::AudioCodec::opus;
  int sendPayloadType = 111;  // the chosen G.711 type, else the Opus type
  std::uint32_t clockRate = 48000;
  int g711PayloadType() const {
    return codec == panel_media::AudioCodec::pcmu ? pcmuPayloadType
           : codec == panel_media::AudioCodec::pcma ? pcmaPayloadType
                                                    : -1;
  }
};

// Scans the offered section and rewrites answer (the section the engine
// answers with) in place; logs the choice for this connection.
BrowserAudioChoice ChooseBrowserAudio(std::uint32_t connectionId, const rtc::MediaSection& offered,
                                      rtc::MediaSection& answer, const panel_media::Resolved& profile,
                                      bool monitor);

}  // namespace orvex
