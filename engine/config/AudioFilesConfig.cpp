/*
 * Reads the settings of audio file playback from JSON and writes them back under the same eight
 * keys.
 */
#include "config/AudioFilesConfig.h"

#include "config/Gain.h"
#include "config/JsonRead.h"
#include "config/delta/RequestCheck.h"
#include "audio_files.pb.h"

AudioFilesConfig::AudioFilesConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  // Anything but an object leaves the fields at their initial values and skips the path check.
  if (!value.is_object()) return;
  ReadNumber(value, "session_id", session_id);
  ReadText(value, "file_location", file_location);
  ReadBoolean(value, "repeat", repeat);
  ReadBoolean(value, "auto_play", auto_play);
  // A missing gain leaves the field alone; get_json_object later writes the clamped number, not
  // the one read.
  if (const auto it = value.find("gain"); it != value.end()) gain = orvex::gain::clampDbJson<int>(*it, "gain");
  ReadNumber(value, "duration", duration);
  ReadNumber(value, "start_time", start_time);
  ReadNumber(value, "channel_count", channel_count);
  // A path over the limit of texts, which the API refuses, is refused here as it would be sent.
  audio_worker::AudioFile as_sent;
  // Only the path is put into the message, so the check sees no other field. A problem throws out
  // of the constructor, and no object is made.
  as_sent.set_file_location(file_location);
  RequestCheck::ThrowOnStoredProblem(as_sent);
}

nlohmann::json AudioFilesConfig::get_json_object() const {
  return {{"auto_play", auto_play},     {"channel_count", channel_count}, {"duration", duration},
          {"file_location", file_location}, {"gain", gain},               {"repeat", repeat},
          {"session_id", session_id},   {"start_time", start_time}};
}
