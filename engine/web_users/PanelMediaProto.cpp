/*
 * Moves panel audio and video settings between protobuf messages and the engine's profiles, with
 * one set of range checks behind every path. Merge refuses a whole message at its first bad field,
 * DropInvalid strips the bad fields and reports them, and MergeValid skips them silently. Resolve
 * uses the lenient path to layer a role's and then a user's settings over the core's. Absent
 * fields are never judged or copied, so a partial message changes only what it names.
 */
#include "web_users/PanelMediaProto.h"

#include <algorithm>
#include <optional>

#include "web_user.pb.h"

namespace orvex::panel_media {

namespace {

// The checks of one field: its name and the refusal of a value, empty when valid.
struct Check {
  const char* name;
  std::string (*refusal)(std::uint32_t value);
};

// The value as the caller sent it: an enum field may carry a negative number.
std::string Refused(const char* name, std::int64_t value, const char* text) {
  return std::string(name) + " " + std::to_string(value) + " " + text;
}

// Returns the first refusal in field order, or nothing when every present field is valid. A
// message with several bad fields therefore reports just one of them.
std::optional<std::string> AudioRefusal(const audio_worker::PanelAudioProfile& m) {
  // The number is checked here because CopyValid casts it straight to the profile's enum.
  if (m.has_codec() && (m.codec() < 0 || m.codec() > 2))
    return Refused("codec", m.codec(), "isn't a codec panels can use");
  if (m.has_application() && (m.application() < 0 || m.application() > 2))
    return Refused("application", m.application(), "isn't an Opus mode");
  // Zero stands apart from the range: 0 passes as automatic, 5 is refused and 6 passes.
  if (m.has_bitrate_kbps() && m.bitrate_kbps() != 0 && (m.bitrate_kbps() < 6 || m.bitrate_kbps() > 510))
    return Refused("bitrate_kbps", m.bitrate_kbps(), "must be 0 (automatic) or 6-510");
  if (m.has_complexity() && m.complexity() > 10) return Refused("complexity", m.complexity(), "must be 0-10");
  if (m.has_packet_time_ms()) {
    const auto t = m.packet_time_ms();
    if (t != 10 && t != 20 && t != 40 && t != 60) return Refused("packet_time_ms", t, "must be 10, 20, 40 or 60");
  }
  if (m.has_packet_loss_percent() && m.packet_loss_percent() > 100)
    return Refused("packet_loss_percent", m.packet_loss_percent(), "must be 0-100");
  return std::nullopt;
}

// Works like AudioRefusal, with limits of its own. Unlike max_height and max_fps, max_kbps has no
// zero meaning "the source's", so a present 0 is refused.
std::optional<std::string> VideoRefusal(const audio_worker::PanelVideoProfile& m) {
  if (m.has_codec() && (m.codec() < 0 || m.codec() > 3))
    return Refused("codec", m.codec(), "isn't a video codec panels can use");
  if (m.has_max_kbps() && (m.max_kbps() < 100 || m.max_kbps() > 20000))
    return Refused("max_kbps", m.max_kbps(), "must be 100-20000");
  if (m.has_max_height() && m.max_height() != 0 && (m.max_height() < 144 || m.max_height() > 2160))
    return Refused("max_height", m.max_height(), "must be 0 (the source's) or 144-2160");
  if (m.has_max_fps() && m.max_fps() > 60) return Refused("max_fps", m.max_fps(), "must be 0 (the source's) or 1-60");
  return std::nullopt;
}

// Copies every present field whose own check passes.
void CopyValid(const audio_worker::PanelAudioProfile& m, AudioProfile& p) {
  // Puts a single field into an empty message and runs the full check on that. Other bad fields
  // can't affect the answer, and the limits stay written in one place.
  auto valid = [&](auto setter) {
    audio_worker::PanelAudioProfile one;
    setter(one);
    return !AudioRefusal(one);
  };
  if (m.has_codec() && valid([&](auto& o) { o.set_codec(m.codec()); })) p.codec = static_cast<AudioCodec>(m.codec());
  if (m.has_application() && valid([&](auto& o) { o.set_application(m.application()); }))
    p.application = static_cast<OpusApplication>(m.application());
  if (m.has_bitrate_kbps() && valid([&](auto& o) { o.set_bitrate_kbps(m.bitrate_kbps()); })) p.bitrate_kbps = m.bitrate_kbps();
  if (m.has_complexity() && valid([&](auto& o) { o.set_complexity(m.complexity()); })) p.complexity = m.complexity();
  if (m.has_packet_time_ms() && valid([&](auto& o) { o.set_packet_time_ms(m.packet_time_ms()); }))
    p.packet_time_ms = m.packet_time_ms();
  // Both flags are plain on or off, so there is no range to check.
  if (m.has_fec()) p.fec = m.fec();
  if (m.has_dtx()) p.dtx = m.dtx();
  if (m.has_packet_loss_percent() && valid([&](auto& o) { o.set_packet_loss_percent(m.packet_loss_percent()); }))
    p.packet_loss_percent = m.packet_loss_percent();
}

void CopyValid(const audio_worker::PanelVideoProfile& m, VideoProfile& p) {
  auto valid = [&](auto setter) {
    audio_worker::PanelVideoProfile one;
    setter(one);
    return !VideoRefusal(one);
  };
  if (m.has_codec() && valid([&](auto& o) { o.set_codec(m.codec()); })) p.codec = static_cast<VideoCodec>(m.codec());
  if (m.has_max_kbps() && valid([&](auto& o) { o.set_max_kbps(m.max_kbps()); })) p.max_kbps = m.max_kbps();
  if (m.has_max_height() && valid([&](auto& o) { o.set_max_height(m.max_height()); })) p.max_height = m.max_height();
  if (m.has_max_fps() && valid([&](auto& o) { o.set_max_fps(m.max_fps()); })) p.max_fps = m.max_fps();
}

}  // namespace

// The whole message is checked before anything is copied, so a refusal leaves the profile as it
// was. A message with complexity 5 and bitrate_kbps 5 changes neither, because the bitrate is
// refused.
std::string Merge(const audio_worker::PanelAudioProfile& message, AudioProfile& profile) {
  if (auto refusal = AudioRefusal(message)) return *refusal;
  CopyValid(message, profile);
  return {};
}

std::string Merge(const audio_worker::PanelVideoProfile& message, VideoProfile& profile) {
  if (auto refusal = VideoRefusal(message)) return *refusal;
  CopyValid(message, profile);
  return {};
}

std::string Refusal(const audio_worker::PanelAudioProfile& message) { return AudioRefusal(message).value_or(""); }
std::string Refusal(const audio_worker::PanelVideoProfile& message) { return VideoRefusal(message).value_or(""); }

// Clears each invalid field in place and returns one sentence for each, in the order of the calls
// below. What remains in the message passes AudioRefusal.
std::vector<std::string> DropInvalid(audio_worker::PanelAudioProfile& message) {
  std::vector<std::string> refused;
  // Takes the field's presence test and clear function as member pointers, and a setter that
  // copies its value into an otherwise empty message. An absent field returns early; without that,
  // its default would be judged as if the caller had sent it.
  const auto drop = [&](auto has, auto set, auto clear) {
    if (!(message.*has)()) return;
    audio_worker::PanelAudioProfile one;
    set(one);
    if (auto refusal = AudioRefusal(one)) {
      // The sentence already holds the refused value, so clearing the field afterwards loses
      // nothing from the report.
      refused.push_back(std::move(*refusal));
      (message.*clear)();
    }
  };
  using P = audio_worker::PanelAudioProfile;
  drop(&P::has_codec, [&](P& o) { o.set_codec(message.codec()); }, &P::clear_codec);
  drop(&P::has_application, [&](P& o) { o.set_application(message.application()); }, &P::clear_application);
  drop(&P::has_bitrate_kbps, [&](P& o) { o.set_bitrate_kbps(message.bitrate_kbps()); }, &P::clear_bitrate_kbps);
  drop(&P::has_complexity, [&](P& o) { o.set_complexity(message.complexity()); }, &P::clear_complexity);
  drop(&P::has_packet_time_ms, [&](P& o) { o.set_packet_time_ms(message.packet_time_ms()); }, &P::clear_packet_time_ms);
  drop(&P::has_packet_loss_percent, [&](P& o) { o.set_packet_loss_percent(message.packet_loss_percent()); },
       &P::clear_packet_loss_percent);
  return refused;
}

std::vector<std::string> DropInvalid(audio_worker::PanelVideoProfile& message) {
  std::vector<std::string> refused;
  const auto drop = [&](auto has, auto set, auto clear) {
    if (!(message.*has)()) return;
    audio_worker::PanelVideoProfile one;
    set(one);
    if (auto refusal = VideoRefusal(one)) {
      refused.push_back(std::move(*refusal));
      (message.*clear)();
    }
  };
  using P = audio_worker::PanelVideoProfile;
  // A new field with a limit needs a line here as well as in VideoRefusal and CopyValid; otherwise
  // its bad value stays in the message.
  drop(&P::has_codec, [&](P& o) { o.set_codec(message.codec()); }, &P::clear_codec);
  drop(&P::has_max_kbps, [&](P& o) { o.set_max_kbps(message.max_kbps()); }, &P::clear_max_kbps);
  drop(&P::has_max_height, [&](P& o) { o.set_max_height(message.max_height()); }, &P::clear_max_height);
  drop(&P::has_max_fps, [&](P& o) { o.set_max_fps(message.max_fps()); }, &P::clear_max_fps);
  return refused;
}

void MergeValid(const audio_worker::PanelAudioProfile& message, AudioProfile& profile) { CopyValid(message, profile); }
void MergeValid(const audio_worker::PanelVideoProfile& message, VideoProfile& profile) { CopyValid(message, profile); }

// Sets every field, including zeros, so the message describes the complete profile. The enum casts
// rely on the profile's enums and the protobuf ones using the same numbers, as do the casts in
// CopyValid.
void ToProto(const AudioProfile& p, audio_worker::PanelAudioProfile* m) {
  m->set_codec(static_cast<audio_worker::PanelAudioCodec>(p.codec));
  m->set_application(static_cast<audio_worker::PanelOpusApplication>(p.application));
  m->set_bitrate_kbps(p.bitrate_kbps);
  m->set_complexity(p.complexity);
  m->set_packet_time_ms(p.packet_time_ms);
  m->set_fec(p.fec);
  m->set_dtx(p.dtx);
  m->set_packet_loss_percent(p.packet_loss_percent);
}

void ToProto(const VideoProfile& p, audio_worker::PanelVideoProfile* m) {
  m->set_codec(static_cast<audio_worker::PanelVideoCodec>(p.codec));
  m->set_max_kbps(p.max_kbps);
  m->set_max_height(p.max_height);
  m->set_max_fps(p.max_fps);
}

// Layers settings field by field, with the user's last and strongest. If the role sets
// bitrate_kbps 64 and the user only complexity 5, the result has both, and the rest comes from the
// core. A null role or user adds no layer.
Resolved Resolve(const AudioProfile& coreAudio, const VideoProfile& coreVideo, const audio_worker::WebRole* role,
                 const audio_worker::WebUser* user) {
  Resolved resolved{coreAudio, coreVideo, Source::core, Source::core};
  if (role) {
    if (role->has_audio_profile()) {
      MergeValid(role->audio_profile(), resolved.audio);
      // The source names the last layer that carried a profile, not the origin of each field. It
      // becomes role even when that profile is empty or its fields were all skipped.
      resolved.audioSource = Source::role;
    }
    if (role->has_video_profile()) {
      MergeValid(role->video_profile(), resolved.video);
      // The role's separate video limit counts only when it has no video profile, and 0 means no
      // limit was given. Other values are clamped and not refused: 50 becomes 100 and 30000
      // becomes 20000.
      resolved.videoSource = Source::role;
    } else if (role->has_video() && role->video().max_kbps() != 0) {
      resolved.video.max_kbps = std::clamp<std::uint32_t>(role->video().max_kbps(), 100, 20000);
      resolved.videoSource = Source::role;
    }
  }
  if (user) {
    if (user->has_audio_profile()) {
      MergeValid(user->audio_profile(), resolved.audio);
      resolved.audioSource = Source::user;
    }
    // A user has no fallback like the role's video limit; without a video profile, the role's or
    // core's result stands.
    if (user->has_video_profile()) {
      MergeValid(user->video_profile(), resolved.video);
      resolved.videoSource = Source::user;
    }
  }
  return resolved;
}

const char* SourceName(Source source) {
  switch (source) {
    case Source::role: return "role";
    case Source::user: return "user";
    default: return "core";
  }
}

}  // namespace orvex::panel_media
