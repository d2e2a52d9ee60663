/*
 * Converts a tone record between stored JSON, the protobuf message and the struct, and judges
 * whether the tone can be made. Both constructors clamp the gain; the JSON one also refuses a
 * record the API would refuse. The rate, shape and frequency checks return an empty string for no
 * objection, and problem() chains them into one answer.
 */
#include "config/ToneChannelConfig.h"

#include "config/Gain.h"
#include "config/JsonRead.h"
#include "config/delta/RequestCheck.h"
#include "tone_channel.pb.h"

ToneChannelConfig::ToneChannelConfig(nlohmann::json value) : frequency(0), sample_rate(0), shape(0) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadNumber(value, "session_id", session_id);
  ReadText(value, "stream_name", stream_name);
  ReadNumber(value, "frequency", frequency);
  if (const auto it = value.find("gain"); it != value.end()) gain = orvex::gain::clampDbJson<int>(*it, "gain");
  ReadNumber(value, "sample_rate", sample_rate);
  ReadNumber(value, "shape", shape);
  // A negative number or a name the API refuses is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::ToneChannel>(*this);
}

// Only the gain is adjusted. Rate, shape and frequency are taken as sent, and problem() is what
// judges them.
ToneChannelConfig::ToneChannelConfig(const audio_worker::ToneChannel& message)
    : session_id(message.session_id()),
      stream_name(message.stream_name()),
      frequency(message.frequency()),
      gain(orvex::gain::clampDb<int>(message.gain(), "gain")),
      sample_rate(message.sample_rate()),
      shape(static_cast<std::int32_t>(message.shape())) {}

// Writes the same six keys the JSON constructor reads, so a key renamed here must be renamed there
// too.
nlohmann::json ToneChannelConfig::get_json_object() const {
  return {{"frequency", frequency},     {"gain", gain},   {"sample_rate", sample_rate},
          {"session_id", session_id},   {"shape", shape}, {"stream_name", stream_name}};
}

void ToneChannelConfig::ToProto(audio_worker::ToneChannel* message) const {
  message->set_session_id(session_id);
  message->set_stream_name(stream_name);
  message->set_frequency(frequency);
  message->set_gain(gain);
  message->set_sample_rate(sample_rate);
  message->set_shape(static_cast<audio_worker::ToneShape>(shape));
}

std::string ToneChannelConfig::frequency_problem() const {
  if (frequency <= 0) return "frequency " + std::to_string(frequency) + " Hz is not above 0";
  // Rates below 8000 Hz are left to rate_problem(), so 5000 Hz at a rate of 0 gives no objection
  // here.
  if (sample_rate < 8000) return {};
  // Doubled in 64 bits, since a frequency above 1073741823 would overflow 32. At a rate of 48000,
  // 23999 Hz passes, 24000 is exactly half and 24001 is above half.
  const std::int64_t twice = 2 * static_cast<std::int64_t>(frequency);
  if (twice > sample_rate)
    return "frequency " + std::to_string(frequency) + " Hz is above half the sample rate of " +
           std::to_string(sample_rate) + " Hz";
  // At exactly half the rate every sample falls on the same two points of the
  // wave: a sine is all zeros, a square wave or a sawtooth a constant level.
  if (twice == sample_rate)
    return "frequency " + std::to_string(frequency) + " Hz is half the sample rate of " +
           std::to_string(sample_rate) + " Hz, where no tone can be made (a sine would be silent, a square wave a "
           "constant level)";
  return {};
}

std::string ToneChannelConfig::shape_problem() const {
  if (audio_worker::ToneShape_IsValid(shape)) return {};
  return "shape " + std::to_string(shape) + " is not a known ToneShape value";
}

std::string ToneChannelConfig::rate_problem() const {
  if (sample_rate >= 8000 && sample_rate <= 384000) return {};
  return "sample rate " + std::to_string(sample_rate) + " Hz is outside 8000-384000";
}

std::string ToneChannelConfig::problem() const {
  // The rate comes first because frequency_problem() passes over rates below 8000. Asked alone, it
  // would accept a tone that has no usable rate.
  if (std::string why = rate_problem(); !why.empty()) return why;
  if (std::string why = shape_problem(); !why.empty()) return why;
  return frequency_problem();
}
