/*
 * Judges a stored panel's talk and listen sides and builds the stream records a connection starts
 * from them. Problem copies each side out of the record with Talk and Listen, runs the per-side
 * checks over both, then builds the full streams and asks for their own validation. A check
 * answers with a text, empty when it passes, and the first text found ends the judging.
 */
#include "config/PanelStreamFormat.h"

#include <utility>

#include "config/PanelConfigurationConfig.h"
#include "config/StreamValidation.h"
#include "config/delta/RequestCheck.h"

namespace {

// Bounded before it is narrowed: a plain cast would turn a stored 4294967303 (2^32 + 7) into 7,
// CUSTOM, while here it gives 0.
std::int32_t PacketTimeNumber(std::uint64_t value) {
  return value >= 1 && value <= 7 ? static_cast<std::int32_t>(value) : 0;
}

// Where a definition's streams are judged to run: a panel on this host, under
// a session id of the panel's kind (the checks read neither).
constexpr char kJudgedAddress[] = "127.0.0.1";
constexpr std::uint32_t kJudgedSession = 1;

}  // namespace

PanelStreamFormat PanelStreamFormat::Talk(const PanelConfigurationConfig& record) {
  // The values fill the members by position, in the header's order. Rate and channels have the
  // same type, so swapping those two would still compile.
  return {"talk",
          record.talk_sample_rate,
          record.talk_channel_count,
          PacketTimeNumber(record.talk_packet_time),
          record.talk_packet_time_custom_microseconds,
          record.talk_codec,
          record.talk_port};
}

PanelStreamFormat PanelStreamFormat::Listen(const PanelConfigurationConfig& record) {
  return {"listen",
          record.listen_sample_rate,
          record.listen_channel_count,
          PacketTimeNumber(record.listen_packet_time),
          record.listen_packet_time_custom_microseconds,
          record.listen_codec,
          record.listen_port};
}

std::string PanelStreamFormat::FormatError() const {
  // At 0 Hz, 300 channels is reported here as outside 0-256, while 2 channels goes on to
  // StreamFormatError.
  if (sample_rate == 0) {
    if (channels > kMaxChannels) return std::to_string(channels) + " channels is outside 0-" + std::to_string(kMaxChannels);
    // A side without channels opens no stream and needs no rate; one with
    // channels opens a stream, which cannot run at 0 Hz (judged below).
    if (channels == 0) return {};
  }
  std::string problem = StreamFormatError(sample_rate, channels, packet_time, custom_us);
  if (!problem.empty() || channels == 0) return problem;
  // All three texts are made before the loop starts; their order only decides which one is
  // reported when several apply.
  for (std::string packet :
       {OpusPacketTimeError(format, packet_time, custom_us),
        WavPackPacketError(format, channels, sample_rate, packet_time, custom_us),
        DatagramSizeError(kTransport, format, channels, sample_rate, packet_time, custom_us, 0)}) {
    if (!packet.empty()) return packet;
  }
  return {};
}

std::string PanelStreamFormat::PortError() const {
  if (channels == 0 || (port >= 1 && port <= 65535)) return {};
  return "port " + std::to_string(port) + " is outside 1-65535";
}

std::string PanelStreamFormat::CustomUnsetError() const {
  if (packet_time != kPacketTimeCustom || custom_us != 0) return {};
  return std::string(side) + "_packet_time is CUSTOM but " + side + "_packet_time_custom_microseconds is unset";
}

std::string PanelStreamFormat::CustomRangeError() const {
  if (packet_time != kPacketTimeCustom) return {};
  // A rate past 2^31 is a negative one as the API carries it.
  const auto rate = static_cast<std::int32_t>(sample_rate);
  if (rate > 0) {
    // Rounded to the nearest frame: at 48000 Hz, 10 µs gives 980000 / 1000000 = 0 and is refused,
    // while 20 µs gives 1460000 / 1000000 = 1 and meets the lower bound. The product needs 64
    // bits: 100000 µs at 48000 Hz is 4800000000, past 32.
    const std::uint64_t frames =
        (static_cast<std::uint64_t>(custom_us) * static_cast<std::uint64_t>(rate) + 500000) / 1000000;
    if (frames >= 1 && frames <= MaxPacketFrames(static_cast<std::uint32_t>(rate))) return {};
  }
  return std::string("invalid ") + side + " custom packet time (frames_per_packet out of range)";
}

// Problem does not call this: a caller that wants a panel without channels refused has to ask for
// it separately.
std::string PanelStreamFormat::NoStreamsError(std::uint32_t talk_channels, std::uint32_t listen_channels) {
  if (talk_channels != 0 || listen_channels != 0) return {};
  return "it has neither talk_channel_count nor listen_channel_count";
}

PanelStreamFormat::Finding PanelStreamFormat::Problem(const PanelConfigurationConfig& record) {
  const PanelStreamFormat sides[] = {Talk(record), Listen(record)};
  // Each check covers both sides before the next one begins, so a listen side with 300 channels at
  // 0 Hz is reported ahead of a talk side with port 0.
  for (const auto& side : sides)
    if (std::string error = side.FormatError(); !error.empty()) return {std::string(side.side) + " format: " + error};
  for (const auto& side : sides)
    if (std::string error = side.PortError(); !error.empty()) return {std::string(side.side) + " " + error};
  // An unset custom time is 0 µs, which rounds to 0 frames and would fail the range check too;
  // coming first, this loop gives the more exact reason.
  for (const auto& side : sides)
    if (std::string error = side.CustomUnsetError(); !error.empty()) return {std::move(error), false};
  for (const auto& side : sides)
    if (std::string error = side.CustomRangeError(); !error.empty()) return {std::move(error), false};
  // Only a side with channels is built as a stream. This comes last, so the narrower texts above
  // win over the stream's own.
  if (record.talk_channel_count != 0)
    if (std::string error = TalkStream(record, kJudgedSession, kJudgedAddress).validation_error(); !error.empty())
      return {"talk stream: " + error};
  if (record.listen_channel_count != 0)
    if (std::string error = ListenStream(record, kJudgedSession, kJudgedAddress).validation_error(false);
        !error.empty())
      return {"listen stream: " + error};
  return {{}, true};
}

InboundAudioStreamConfig PanelStreamFormat::TalkStream(const PanelConfigurationConfig& record,
                                                       std::uint32_t session_id, const std::string& address) {
  InboundAudioStreamConfig talk;
  talk.session_id = session_id;
  talk.source_address.ip_address = address;
  talk.source_address.port = record.talk_port;
  talk.source_address.transport_protocol = kTransport;
  talk.session_version = 1;
  talk.number_of_channels = static_cast<std::int32_t>(record.talk_channel_count);
  talk.sample_rate = record.talk_sample_rate;
  talk.packet_time = static_cast<std::int32_t>(record.talk_packet_time);
  talk.packet_time_custom_microseconds = record.talk_packet_time_custom_microseconds;
  talk.audio_format = record.talk_codec;
  talk.stream_name = "Panel_" + record.panel_name + "_Talk";
  // Runs after the assignments above, so a field added to this record belongs before it.
  talk.UpdateValidity();
  return talk;
}

OutboundAudioStreamConfig PanelStreamFormat::ListenStream(const PanelConfigurationConfig& record,
                                                          std::uint32_t session_id, const std::string& address) {
  OutboundAudioStreamConfig listen;
  listen.session_id = session_id;
  RemoteAddressConfig destination;
  destination.ip_address = address;
  destination.port = record.listen_port;
  destination.transport_protocol = kTransport;
  listen.remote_addresses.push_back(destination);
  listen.session_version = 1;
  listen.number_of_channels = static_cast<std::int32_t>(record.listen_channel_count);
  listen.sample_rate = record.listen_sample_rate;
  listen.packet_time = static_cast<std::int32_t>(record.listen_packet_time);
  listen.packet_time_custom_microseconds = record.listen_packet_time_custom_microseconds;
  listen.audio_format = record.listen_codec;
  listen.stream_name = RequestCheck::FitName("Panel_" + record.panel_name + "_Listen");
  return listen;
}
