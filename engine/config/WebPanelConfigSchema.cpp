/*
 * Maps the browser panel's settings record to INI text and back. keyValues() lists each key with
 * its text, and parseDocument() reads the same keys with their ranges into a record, noting bad
 * values in a report. The local parsers and the text functions above them form pairs, so a new
 * codec or key has to be added on both sides. followHttpsPort() is a separate step that the
 * loading code runs after parsing.
 */
#include "config/WebPanelConfigSchema.h"

#include <string>

#include "config/RefusedBindAddress.h"

namespace orvex {
namespace {

using config::KeyId;
using config::KeyValue;
using namespace panel_media;

// Section names shared by the writer and the reader, so both address the same place in the file.
constexpr std::string_view kWebPanel = "web_panel";
constexpr std::string_view kCertificates = "certificates";
constexpr std::string_view kWebrtc = "webrtc";
constexpr std::string_view kSessions = "sessions";
constexpr std::string_view kPanelAudio = "panel_audio";
constexpr std::string_view kPanelVideo = "panel_video";
// Full ids, since parseDocument() uses them both to read the pair and to report the missing half.
constexpr KeyId kPanelCertificateFile{kCertificates, "certificate_file"};
constexpr KeyId kPanelPrivateKeyFile{kCertificates, "private_key_file"};

// Local parsers: exact, case-sensitive names.
Parsed<AudioCodec> parseAudioCodec(std::string_view text) {
  if (text == "opus") return AudioCodec::opus;
  // The g711 names are accepted on reading only: audioCodecText() writes pcmu or pcma, so a file
  // that says g711u holds pcmu once the value is written again.
  if (text == "pcmu" || text == "g711u") return AudioCodec::pcmu;
  if (text == "pcma" || text == "g711a") return AudioCodec::pcma;
  return std::unexpected(ConfigValueError::OutOfRange);
}

Parsed<OpusApplication> parseOpusApplication(std::string_view text) {
  if (text == "low_delay") return OpusApplication::low_delay;
  if (text == "voice") return OpusApplication::voice;
  if (text == "music") return OpusApplication::music;
  return std::unexpected(ConfigValueError::OutOfRange);
}

// Accepts 0 or 6 to 510. The range check lets 1 to 5 through, so they are refused separately: 5 is
// out of range, 6 is kept.
Parsed<std::uint32_t> parseAudioBitrate(std::string_view text) {
  auto v = parseInteger(text, 0, 510);
  if (!v) return std::unexpected(v.error());
  if (*v >= 1 && *v <= 5) return std::unexpected(ConfigValueError::OutOfRange);
  return static_cast<std::uint32_t>(*v);
}

Parsed<std::uint32_t> parsePacketTime(std::string_view text) {
  auto v = parseInteger(text, 0, 60);
  if (!v) return std::unexpected(v.error());
  // The range above only bounds the number; the accepted values are these four. So 0 and 30 pass
  // the first check and are refused here.
  if (*v != 10 && *v != 20 && *v != 40 && *v != 60)
    return std::unexpected(ConfigValueError::OutOfRange);
  return static_cast<std::uint32_t>(*v);
}

Parsed<VideoCodec> parseVideoCodec(std::string_view text) {
  if (text == "vp8") return VideoCodec::vp8;
  if (text == "h264") return VideoCodec::h264;
  if (text == "vp9") return VideoCodec::vp9;
  if (text == "av1") return VideoCodec::av1;
  return std::unexpected(ConfigValueError::OutOfRange);
}

// Accepts 0 or 144 to 2160: 143 is refused, 144 is kept.
Parsed<std::uint32_t> parseVideoHeight(std::string_view text) {
  auto v = parseInteger(text, 0, 2160);
  if (!v) return std::unexpected(v.error());
  if (*v >= 1 && *v <= 143) return std::unexpected(ConfigValueError::OutOfRange);
  return static_cast<std::uint32_t>(*v);
}

// Each name returned must be one parseAudioCodec() accepts, or a saved file would fail to read
// back. The default branch covers opus, and a codec added without its own case would be written as
// opus.
std::string audioCodecText(AudioCodec c) {
  switch (c) {
    case AudioCodec::pcmu: return "pcmu";
    case AudioCodec::pcma: return "pcma";
    default: return "opus";
  }
}
std::string applicationText(OpusApplication a) {
  switch (a) {
    case OpusApplication::voice: return "voice";
    case OpusApplication::music: return "music";
    default: return "low_delay";
  }
}
// As with the audio names, a codec without its own case is written as the default, here vp8.
std::string videoCodecText(VideoCodec c) {
  switch (c) {
    case VideoCodec::h264: return "h264";
    case VideoCodec::vp9: return "vp9";
    case VideoCodec::av1: return "av1";
    default: return "vp8";
  }
}
template <typename T>
std::string n(T v) {
  return std::to_string(v);
}

}  // namespace

// Gives every setting as text, also those still at their default. Optional values get a text of
// their own: no redirect port is written as 0, no certificate pair as two empty paths, and an
// empty STUN list as the word none. The loading code uses the same list for its log output, not
// just for the file.
std::vector<KeyValue> WebPanelConfigSchema::keyValues(const Record& r) {
  const auto& a = r.audio_profile;
  const auto& v = r.video_profile;
  return {
      config::plainValue(kWebPanel, "enabled", config::flagText(r.enabled)),
      config::plainValue(kWebPanel, "web_port", n(r.web_port)),
      config::plainValue(kWebPanel, "webrtc_udp_port", n(r.webrtc_udp_port)),
      config::plainValue(kWebPanel, "http_redirect_port", r.http_redirect_port ? n(*r.http_redirect_port) : "0"),
      config::plainValue(kWebPanel, "bind_address", r.bind_address.toSettingText()),
      config::plainValue(kWebPanel, "call_signaling_enabled", config::flagText(r.call_signaling_enabled)),
      config::plainValue(kWebPanel, "allow_dedavovev_connections", config::flagText(r.allow_dedavovev_connections)),
      config::plainValue(kWebPanel, "allow_browser_connections", config::flagText(r.allow_browser_connections)),
      config::plainValue(kWebPanel, "max_connections_per_address", n(r.max_connections_per_address)),
      config::plainValue(kWebPanel, "max_connections", n(r.max_connections)),
      config::plainValue(kWebPanel, "request_head_timeout_ms", n(r.request_head_timeout_ms.count())),
      // The certificate store's files are named relative to the data folder.
      config::dataFolderPathValue(kCertificates, "certificate_file",
         r.certificates ? dataFolderPathText(r.certificates->certificate_file) : ""),
      config::dataFolderPathValue(kCertificates, "private_key_file",
         r.certificates ? dataFolderPathText(r.certificates->private_key_file) : ""),
      config::plainValue(kWebrtc, "advertised_addresses", r.advertised_addresses),
      config::plainValue(kWebrtc, "advertise_local_addresses", config::flagText(r.advertise_local_addresses)),
      config::plainValue(kWebrtc, "advertise_connected_address", config::flagText(r.advertise_connected_address)),
      config::plainValue(kWebrtc, "stun_servers",
                         r.stun_servers.empty() ? Record::kNoStunServers : r.stun_servers),
      config::plainValue(kWebrtc, "max_unbound_connections", n(r.max_unbound_connections)),
      config::plainValue(kWebrtc, "max_unbound_per_address", n(r.max_unbound_per_address)),
      config::plainValue(kSessions, "idle_timeout_s", n(r.idle_timeout_s.count())),
      config::plainValue(kSessions, "hard_timeout_s", n(r.hard_timeout_s.count())),
      config::plainValue(kPanelAudio, "codec", audioCodecText(a.codec)),
      config::plainValue(kPanelAudio, "application", applicationText(a.application)),
      config::plainValue(kPanelAudio, "bitrate_kbps", n(a.bitrate_kbps)),
      config::plainValue(kPanelAudio, "complexity", n(a.complexity)),
      config::plainValue(kPanelAudio, "packet_time_ms", n(a.packet_time_ms)),
      config::plainValue(kPanelAudio, "fec", config::flagText(a.fec)),
      config::plainValue(kPanelAudio, "dtx", config::flagText(a.dtx)),
      config::plainValue(kPanelAudio, "packet_loss_percent", n(a.packet_loss_percent)),
      config::plainValue(kPanelVideo, "codec", videoCodecText(v.codec)),
      config::plainValue(kPanelVideo, "max_kbps", n(v.max_kbps)),
      config::plainValue(kPanelVideo, "max_height", n(v.max_height)),
      config::plainValue(kPanelVideo, "max_fps", n(v.max_fps)),
  };
}

// Looks at the text in the document, not at the parsed number, so a port given explicitly stays
// even when it equals the default. With web_port 9443 and no webrtc_udp_port line, the record gets
// 9443 instead of the built-in 8443. Needs web_port already parsed, so it runs after
// parseDocument(). An empty document counts as having no line.
void WebPanelConfigSchema::followHttpsPort(const ini::IniDocument& document, Record& record) {
  const auto udp = document.value(kWebPanel, "webrtc_udp_port");
  if (!udp || udp->empty()) record.webrtc_udp_port = record.web_port;
}

// The record comes in by value with the starting values, so the caller's own copy does not change.
// The WebRTC port is not made to follow the HTTPS port here; a caller that wants that calls
// followHttpsPort() on the result.
WebPanelConfigData WebPanelConfigSchema::parseDocument(const ini::IniDocument& document, Record r,
                                                       config::ParseReport& report) {
  config::DocumentReader in(document, report);
  // The largest signed 32-bit value, the upper limit for both session timeouts.
  constexpr std::int64_t kI32 = 2147483647;
  in.readBool(KeyId{kWebPanel, "enabled"}, r.enabled);
  in.readInteger(KeyId{kWebPanel, "web_port"}, 1, 65535, r.web_port);
  in.readInteger(KeyId{kWebPanel, "webrtc_udp_port"}, 1, 65535, r.webrtc_udp_port);
  in.readOptionalPort(KeyId{kWebPanel, "http_redirect_port"}, r.http_redirect_port);
  in.readParsed(KeyId{kWebPanel, "bind_address"}, &parseBindAddress, r.bind_address);
  // Has to come after the read of the same key, since it takes the address and the report that
  // read has filled.
  config::NarrowRefusedBindAddress(report, KeyId{kWebPanel, "bind_address"}, r.bind_address);
  in.readBool(KeyId{kWebPanel, "call_signaling_enabled"}, r.call_signaling_enabled);
  in.readBool(KeyId{kWebPanel, "allow_dedavovev_connections"}, r.allow_dedavovev_connections);
  in.readBool(KeyId{kWebPanel, "allow_browser_connections"}, r.allow_browser_connections);
  in.readInteger(KeyId{kWebPanel, "max_connections_per_address"}, 1, 100000, r.max_connections_per_address);
  in.readInteger(KeyId{kWebPanel, "max_connections"}, 1, 100000, r.max_connections);
  in.readInteger(KeyId{kWebPanel, "request_head_timeout_ms"}, 100, 60000, r.request_head_timeout_ms);

  // The two paths are read into separate locals, starting from the incoming pair, because a
  // TlsIdentity holds both and is built only once both are known.
  std::optional<std::filesystem::path> certificate;
  std::optional<std::filesystem::path> key;
  if (r.certificates) {
    certificate = r.certificates->certificate_file;
    key = r.certificates->private_key_file;
  }
  in.readDataFolderPath(kPanelCertificateFile, certificate);
  in.readDataFolderPath(kPanelPrivateKeyFile, key);
  // Three outcomes: both paths give a new pair, neither clears it, and just one leaves the
  // incoming pair as it was and reports a problem.
  if (certificate && key) {
    r.certificates = TlsIdentity{*certificate, *key};
  } else if (certificate || key) {
    // The problem goes to the half that is absent: with only certificate_file given,
    // private_key_file is reported.
    const KeyId missing = certificate ? kPanelPrivateKeyFile : kPanelCertificateFile;
    // A problem already noted for that key stays, as it tells why the path is absent; the general
    // incomplete-pair error would hide it.
    if (!report.problems.contains(missing))
      report.problems[missing] = ConfigValueError::CertificatePairIncomplete;
  } else {
    r.certificates.reset();
  }

  in.readText(KeyId{kWebrtc, "advertised_addresses"}, r.advertised_addresses);
  in.readBool(KeyId{kWebrtc, "advertise_local_addresses"}, r.advertise_local_addresses);
  in.readBool(KeyId{kWebrtc, "advertise_connected_address"}, r.advertise_connected_address);
  // Judged as the API judges it: a list it would refuse, shown and sent back
  // unchanged, made every whole-settings change fail.
  in.readParsed(KeyId{kWebrtc, "stun_servers"}, &parseStunServerList, r.stun_servers);
  // Turns the word keyValues() writes for an empty list back into an empty list, so an emptied
  // list survives a restart. Must follow the read above, and the comparison is exact: only the
  // whole value in lower case counts.
  if (r.stun_servers == Record::kNoStunServers) r.stun_servers.clear();
  in.readInteger(KeyId{kWebrtc, "max_unbound_connections"}, 1, 100000, r.max_unbound_connections);
  in.readInteger(KeyId{kWebrtc, "max_unbound_per_address"}, 1, 100000, r.max_unbound_per_address);
  in.readInteger(KeyId{kSessions, "idle_timeout_s"}, 1, kI32, r.idle_timeout_s);
  in.readInteger(KeyId{kSessions, "hard_timeout_s"}, 1, kI32, r.hard_timeout_s);

  auto& a = r.audio_profile;
  in.readParsed(KeyId{kPanelAudio, "codec"}, &parseAudioCodec, a.codec);
  in.readParsed(KeyId{kPanelAudio, "application"}, &parseOpusApplication, a.application);
  // Bitrate, packet time and height have gaps in their accepted values, which a plain minimum and
  // maximum cannot express, so they go through the parsers above instead of readInteger().
  in.readParsed(KeyId{kPanelAudio, "bitrate_kbps"}, &parseAudioBitrate, a.bitrate_kbps);
  in.readInteger(KeyId{kPanelAudio, "complexity"}, 0, 10, a.complexity);
  in.readParsed(KeyId{kPanelAudio, "packet_time_ms"}, &parsePacketTime, a.packet_time_ms);
  in.readBool(KeyId{kPanelAudio, "fec"}, a.fec);
  in.readBool(KeyId{kPanelAudio, "dtx"}, a.dtx);
  in.readInteger(KeyId{kPanelAudio, "packet_loss_percent"}, 0, 100, a.packet_loss_percent);

  auto& v = r.video_profile;
  in.readParsed(KeyId{kPanelVideo, "codec"}, &parseVideoCodec, v.codec);
  in.readInteger(KeyId{kPanelVideo, "max_kbps"}, 100, 20000, v.max_kbps);
  in.readParsed(KeyId{kPanelVideo, "max_height"}, &parseVideoHeight, v.max_height);
  in.readInteger(KeyId{kPanelVideo, "max_fps"}, 0, 60, v.max_fps);
  return r;
}

}  // namespace orvex
