#pragma once

// The panel media profiles and their API messages: the checked merge of a
// settings change, the lenient merge of stored profiles, the full message,
// and the profile in force for one user and role (core, then role, then user,
// field by field).

#include <cstdint>
#include <string>
#include <vector>

#include "common/PanelMediaProfiles.h"

namespace audio_worker {
class PanelAudioProfile;
class PanelVideoProfile;
class WebRole;
class WebUser;
}  // namespace audio_worker

namespace orvex::panel_media {

// All present fields or none; the refusal of the first invalid one, empty when accepted.
std::string Merge(const audio_worker::PanelAudioProfile& message, AudioProfile& profile);
std::string Merge(const audio_worker::PanelVideoProfile& message, VideoProfile& profile);
// The refusal of the first invalid present field, empty when every one is
// valid: what Merge refuses.
std::string Refusal(const audio_worker::PanelAudioProfile& message);
std::string Refusal(const audio_worker::PanelVideoProfile& message);
// Clears every present field that is not valid and gives each one's refusal,
// in field order: a stored profile keeps only what a change could set.
std::vector<std::string> DropInvalid(audio_worker::PanelAudioProfile& message);
std::vector<std::string> DropInvalid(audio_worker::PanelVideoProfile& message);
// Every present field that is valid.
void MergeValid(const audio_worker::PanelAudioProfile& message, AudioProfile& profile);
void MergeValid(const audio_worker::PanelVideoProfile& message, VideoProfile& profile);
void ToProto(const AudioProfile& profile, audio_worker::PanelAudioProfile* message);
void ToProto(const VideoProfile& profile, audio_worker::PanelVideoProfile* message);
Resolved Resolve(const AudioProfile& coreAudio, const VideoProfile& coreVideo, const audio_worker::WebRole* role,
                 const audio_worker::WebUser* user);
const char* SourceName(Source source);

}  // namespace orvex::panel_media
