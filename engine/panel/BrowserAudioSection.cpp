/*
 * Settles which codec and payload types one browser audio section uses and edits the answer in
 * place to match. The offer is scanned once, the profile's codec is then checked against what was
 * found, with fallbacks, and the answer's codec list is cut to one G.711 entry or reordered with
 * Opus in front. Opus is looked up in the answer, not added to it, so the caller passes the list
 * already filled.
 */
#include "panel/BrowserAudioSection.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "panel/PanelMediaFrame.h"
#include "web_users/PanelMediaProto.h"
#include "logging/Log.h"

namespace orvex {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

BrowserAudioChoice ChooseBrowserAudio(std::uint32_t id, const rtc::MediaSection& offered, rtc::MediaSection& answer,
                                      const panel_media::Resolved& profile, bool monitor) {
  namespace media = panel_media;
  BrowserAudioChoice choice;
  bool opusFound = false;
  // The first acceptable entry of each codec wins and later duplicates are ignored. Opus has a
  // flag of its own because its payload type may be a default that was never offered, so the
  // number alone does not tell.
  for (const rtc::Codec& codec : offered.codecs) {
    if (codec.name.empty()) continue;
    const std::string name = Lower(codec.name);
    if (name == "l16" && codec.clockRate == 48000 && codec.channels == 1 && choice.l16PayloadType < 0) {
      choice.l16PayloadType = codec.payloadType;
      LOG(INFO) << "[Track] Found L16/48000 with payload type: " << codec.payloadType;
    } else if (name == "opus" && !opusFound) {
      opusFound = true;
      choice.opusPayloadType = codec.payloadType;
      LOG(INFO) << "[Track] Found Opus with payload type: " << codec.payloadType;
    } else if (name == "pcmu" && codec.clockRate == 8000 && choice.pcmuPayloadType < 0) {
      choice.pcmuPayloadType = codec.payloadType;
    } else if (name == "pcma" && codec.clockRate == 8000 && choice.pcmaPayloadType < 0) {
      choice.pcmaPayloadType = codec.payloadType;
    }
  }

  const media::AudioProfile& audio = profile.audio;
  choice.codec = audio.codec;
  // The two fallbacks run in this order and can chain: a profile asking for PCMA with an offer of
  // PCMU alone goes to Opus here, then to PCMU below. If the offer also has Opus, it stays with
  // Opus.
  if (choice.codec != media::AudioCodec::opus && choice.g711PayloadType() < 0) {
    LOG(WARNING) << "[Track] User " << id << " offered no " << media::AudioCodecName(choice.codec)
                 << " audio, so it uses Opus";
    choice.codec = media::AudioCodec::opus;
  }
  // Without Opus in the offer the core sends and decodes the G.711 it offers
  // at 8 kHz; with none of them nothing the core sends is agreed, and the
  // section is answered inactive (the answer named a codec the core did not
  // send, and the browser's own was not decoded: no audio either way).
  if (choice.codec == media::AudioCodec::opus && !opusFound) {
    if (choice.pcmuPayloadType >= 0 || choice.pcmaPayloadType >= 0) {
      choice.codec = choice.pcmuPayloadType >= 0 ? media::AudioCodec::pcmu : media::AudioCodec::pcma;
      LOG(WARNING) << "[Track] User " << id << " offered no Opus audio, so it uses "
                   << media::AudioCodecName(choice.codec);
    } else {
      // The emptied list is the mark that nothing was agreed. The codec stays Opus, so the Opus
      // branches below still run and find no entry to set.
      answer.codecs.clear();
    }
  }
  if (choice.codec != media::AudioCodec::opus) {
    const int kept = choice.g711PayloadType();
    // The search cannot come back empty, since the payload type kept was read from this same
    // offer. Copying the offered entry keeps the browser's own numbering.
    const auto found = std::find_if(offered.codecs.begin(), offered.codecs.end(),
                                    [kept](const rtc::Codec& codec) { return codec.payloadType == kept; });
    answer.codecs.assign(1, *found);
    answer.codecs.front().feedback.clear();
    choice.sendPayloadType = kept;
    choice.clockRate = 8000;
  } else {
    choice.sendPayloadType = choice.opusPayloadType;
  }

  answer.ptime = audio.packet_time_ms;

  const char* source = media::SourceName(profile.audioSource);
  if (choice.codec != media::AudioCodec::opus) {
    LOG(INFO) << "[Track] Audio for user " << id << ": " << media::AudioCodecName(choice.codec) << ", "
              << audio.packet_time_ms << " ms packets, from the " << source << " settings";
  } else {
    // Number and name must both match, as a default payload type could belong to another codec in
    // the list.
    const auto opus = std::find_if(answer.codecs.begin(), answer.codecs.end(), [&](const rtc::Codec& codec) {
      return codec.payloadType == choice.opusPayloadType && Lower(codec.name) == "opus";
    });
    if (opus != answer.codecs.end()) {
      // The format is written before the rotation, because afterwards this iterator points at a
      // different codec: L16, PCMU, Opus becomes Opus, L16, PCMU.
      opus->fmtp = media::OpusFmtp(audio, opus->fmtp);
      // The engine sends with the answer's first codec.
      std::rotate(answer.codecs.begin(), opus, opus + 1);
    } else {
      LOG(WARNING) << "[Track] User " << id << " offered no Opus format to set the media settings on";
    }
    std::string rate = audio.bitrate_kbps == 0 ? std::string("automatic bitrate")
                                                : std::to_string(audio.bitrate_kbps) + " kbps";
    LOG(INFO) << "[Track] Audio for user " << id << ": Opus " << media::ApplicationName(audio.application)
              << ", " << rate << ", " << audio.packet_time_ms << " ms packets, from the " << source << " settings";
  }
  if (offered.codecs.empty())
    LOG(WARNING) << "[Track] Warning: No payload types found, using default PT=" << choice.opusPayloadType;

  // Directions are seen from the core, so a monitor is sent audio but none is taken from it.
  answer.direction = monitor ? "sendonly" : "sendrecv";
  answer.cname = "server-audio-" + std::to_string(id);
  return choice;
}

}  // namespace orvex
