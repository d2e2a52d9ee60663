/*
 * Carries one recording's settings between the stored JSON document, the API message and the plain
 * fields that the rest of the engine reads. One constructor takes JSON, the other takes the
 * message; get_json_object and ToProto lead back out. The format has its own numbering inside, so
 * it passes through a mapping on each way in and again on the way to the message. A new field has
 * to be added to both constructors and both writers, or it is lost on one of the paths.
 */
#include "config/AudioRecorderConfig.h"

#include <stdexcept>
#include <string>

#include "audio_recording.pb.h"
#include "config/JsonRead.h"
#include "config/delta/RequestCheck.h"

namespace {

// 0 (the API's unset) and 1 are WAV, 2 WavPack. Any other number is damage:
// read as no format it became WAV at the next save, whatever was recorded.
std::int32_t StoredRecordingFormat(std::int64_t stored) {
  // 0 and 1 are folded together, so a stored 0 is held as 1 and written as 1 at the next save.
  if (stored == 0 || stored == 1) return 1;
  if (stored == 2) return 2;
  throw std::runtime_error("\"format\" is " + std::to_string(stored) +
                           ", not a recording format (0 or 1 for WAV, 2 for WavPack)");
}

// Turns the message's enum into the number kept in the field: unknown and WAV give 1, WavPack
// gives 2. Another enum value gives 0 rather than an exception, unlike the reader for stored
// numbers above.
std::int32_t RecordingFormatFromApi(int format) {
  if (format == audio_worker::AUDIO_RECORDING_FORMAT_UNKNOWN || format == audio_worker::AUDIO_RECORDING_FORMAT_WAV)
    return 1;
  return format == audio_worker::AUDIO_RECORDING_FORMAT_WAVPACK ? 2 : 0;
}

}  // namespace

// Leaves by exception when a stored value is refused, so no half-read recorder reaches the caller.
AudioRecorderConfig::AudioRecorderConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  // Anything but an object gives the header's defaults: two channels, 48000 Hz, WAV, automatic
  // start. The check at the end is skipped too.
  if (!value.is_object()) return;
  ReadNumber(value, "recording_id", recording_id);
  ReadText(value, "file_path", file_path);
  ReadText(value, "recording_name", recording_name);
  ReadNumber(value, "number_of_channels", number_of_channels);
  ReadNumber(value, "sample_rate", sample_rate);
  // Read as 64 bits, so the mapping judges the number as stored, before it is narrowed to the
  // 32-bit field. Without the key the format stays 1.
  if (const auto it = value.find("format"); it != value.end())
    format = StoredRecordingFormat(Number<std::int64_t>(*it, "format"));
  ReadBoolean(value, "auto_start", auto_start);
  ReadBoolean(value, "split_files", split_files);
  ReadNumber(value, "split_duration_seconds", split_duration_seconds);
  ReadNumber(value, "max_duration_seconds", max_duration_seconds);
  ReadNumber(value, "max_file_size_bytes", max_file_size_bytes);
  ReadBoolean(value, "start_immediately", start_immediately);
  ReadBoolean(value, "write_time_reference", write_time_reference);
  // Gets the whole recorder object, not the value under a key as the fields above do.
  packet_loss_concealment = PacketLossConcealmentConfig::FromJson(value);
  // A negative number or a name the API refuses is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::AudioRecording>(*this);
}

AudioRecorderConfig::AudioRecorderConfig(const audio_worker::AudioRecording& message)
    : recording_id(message.recording_id()),
      file_path(message.file_path()),
      recording_name(message.recording_name()),
      number_of_channels(message.number_of_channels()),
      sample_rate(message.sample_rate()),
      format(RecordingFormatFromApi(message.format())),
      auto_start(message.auto_start()),
      split_files(message.split_files()),
      split_duration_seconds(message.split_duration_seconds()),
      max_duration_seconds(message.max_duration_seconds()),
      max_file_size_bytes(message.max_file_size_bytes()),
      start_immediately(message.start_immediately()),
      write_time_reference(message.write_time_reference()) {
  // A message without this part leaves the concealment at its own defaults.
  if (message.has_packet_loss_concealment())
    packet_loss_concealment = PacketLossConcealmentConfig::FromProto(message.packet_loss_concealment());
}

nlohmann::json AudioRecorderConfig::get_json_object() const {
  return {{"auto_start", auto_start},
          {"file_path", file_path},
          {"format", format},
          {"max_duration_seconds", max_duration_seconds},
          {"max_file_size_bytes", max_file_size_bytes},
          {"number_of_channels", number_of_channels},
          {"packet_loss_concealment", packet_loss_concealment.ToJson()},
          {"recording_id", recording_id},
          {"recording_name", recording_name},
          {"sample_rate", sample_rate},
          {"split_duration_seconds", split_duration_seconds},
          {"split_files", split_files},
          {"start_immediately", start_immediately},
          {"write_time_reference", write_time_reference}};
}

// Sets every field, defaults included, so values the message held before do not survive. The
// caller keeps ownership of the message, which must not be null.
void AudioRecorderConfig::ToProto(audio_worker::AudioRecording* message) const {
  message->set_recording_id(recording_id);
  message->set_file_path(file_path);
  message->set_recording_name(recording_name);
  message->set_number_of_channels(number_of_channels);
  message->set_sample_rate(sample_rate);
  message->set_format(format == 2   ? audio_worker::AUDIO_RECORDING_FORMAT_WAVPACK
                      : format == 1 ? audio_worker::AUDIO_RECORDING_FORMAT_WAV
                                    : audio_worker::AUDIO_RECORDING_FORMAT_UNKNOWN);
  message->set_auto_start(auto_start);
  message->set_split_files(split_files);
  message->set_split_duration_seconds(split_duration_seconds);
  message->set_max_duration_seconds(max_duration_seconds);
  message->set_max_file_size_bytes(max_file_size_bytes);
  message->set_start_immediately(start_immediately);
  message->set_write_time_reference(write_time_reference);
  // Asking for the mutable part creates it, so a message filled here reports
  // has_packet_loss_concealment and the constructor above reads it back.
  packet_loss_concealment.ToProto(message->mutable_packet_loss_concealment());
}
