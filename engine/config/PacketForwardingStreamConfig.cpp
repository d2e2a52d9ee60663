#include "config/PacketForwardingStreamConfig.h"

#include <stdexcept>
#include <string>

#include "config/JsonRead.h"
#include "config/ProtoJson.h"
#include "config/StreamCodes.h"
#include "config/delta/ConfigDelta.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"
#include "packet_forwarding.pb.h"

namespace {

constexpr std::int32_t kVideo = 2;
// The RTP clock rate of video; a configuration apply compares a forwarder
// given no rate under it too.
constexpr std::int32_t kVideoClockRate = config_delta::kVideoForwardingClockRate;

}  // namespace

PacketForwardingStreamConfig::PacketForwardingStreamConfig()
    : receive_video_format_(std::make_unique<audio_worker::VideoFormat>()),
      send_video_format_(std::make_unique<audio_worker::VideoFormat>()) {}

PacketForwardingStreamConfig::~PacketForwardingStreamConfig() = default;

PacketForwardingStreamConfig::PacketForwardingStreamConfig(const PacketForwardingStreamConfig& other)
    : IConfig(other),
      session_id(other.session_id),
      source_address(other.source_address),
      destination_addresses(other.destination_addresses),
      buffer_milliseconds(other.buffer_milliseconds),
      id_bytes(other.id_bytes),
      stream_name(other.stream_name),
      update_media_clock_on_send(other.update_media_clock_on_send),
      sample_rate(other.sample_rate),
      packet_time(other.packet_time),
      packet_time_custom_microseconds(other.packet_time_custom_microseconds),
      relay_destination_responses(other.relay_destination_responses),
      provisioned_at(other.provisioned_at),
      packet_loss_concealment(other.packet_loss_concealment),
      kind(other.kind),
      number_of_channels(other.number_of_channels),
      receive_video_codec(other.receive_video_codec),
      send_video_codec(other.send_video_codec),
      receive_video_format_(std::make_unique<audio_worker::VideoFormat>(*other.receive_video_format_)),
      send_video_format_(std::make_unique<audio_worker::VideoFormat>(*other.send_video_format_)),
      video_transcode_(other.video_transcode_
                           ? std::make_unique<audio_worker::PacketForwardingStream>(*other.video_transcode_)
                           : nullptr) {}

PacketForwardingStreamConfig::PacketForwardingStreamConfig(PacketForwardingStreamConfig&& other) noexcept
    : PacketForwardingStreamConfig() {
  *this = std::move(other);
}

PacketForwardingStreamConfig& PacketForwardingStreamConfig::operator=(const PacketForwardingStreamConfig& other) {
  if (this != &other) {
    PacketForwardingStreamConfig copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PacketForwardingStreamConfig& PacketForwardingStreamConfig::operator=(PacketForwardingStreamConfig&& other) noexcept {
  session_id = other.session_id;
  source_address = std::move(other.source_address);
  destination_addresses = std::move(other.destination_addresses);
  buffer_milliseconds = other.buffer_milliseconds;
  id_bytes = std::move(other.id_bytes);
  stream_name = std::move(other.stream_name);
  update_media_clock_on_send = other.update_media_clock_on_send;
  sample_rate = other.sample_rate;
  packet_time = other.packet_time;
  packet_time_custom_microseconds = other.packet_time_custom_microseconds;
  relay_destination_responses = other.relay_destination_responses;
  provisioned_at = other.provisioned_at;
  packet_loss_concealment = other.packet_loss_concealment;
  kind = other.kind;
  number_of_channels = other.number_of_channels;
  receive_video_codec = other.receive_video_codec;
  send_video_codec = other.send_video_codec;
  // The moved-from record keeps valid (empty) formats.
  std::swap(receive_video_format_, other.receive_video_format_);
  std::swap(send_video_format_, other.send_video_format_);
  video_transcode_ = std::move(other.video_transcode_);
  return *this;
}

PacketForwardingStreamConfig::PacketForwardingStreamConfig(nlohmann::json value) : PacketForwardingStreamConfig() {
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadNumber(value, "session_id", session_id);
  if (const auto it = value.find("source_address"); it != value.end()) {
    if (it->is_object())
      source_address = RemoteAddressConfig(*it);
    else
      source_address.ip_address = Text(*it, "source_address");
  }
  ReadNumber(value, "source_port", source_address.port);
  ReadText(value, "source_destination_interface", source_address.destination_interface_address);
  ReadNumber(value, "source_transport_protocol", source_address.transport_protocol);
  if (value.contains("buffer_milliseconds"))
    ReadNumber(value, "buffer_milliseconds", buffer_milliseconds);
  else
    ReadNumber(value, "jitter_milliseconds", buffer_milliseconds);
  // A file written when longer buffers were taken keeps its stream, at the
  // longest buffer it can have.
  if (buffer_milliseconds > kMaxBufferMilliseconds) {
    LOG(WARNING) << "PacketForwardingStreamConfig: stream " << session_id << " buffer_milliseconds = "
                 << buffer_milliseconds << " is beyond the longest buffer, " << kMaxBufferMilliseconds << " ms, so "
                 << kMaxBufferMilliseconds << " ms is used";
    buffer_milliseconds = kMaxBufferMilliseconds;
  }
  // Builds that took a negative length ran it as no buffer: the file keeps its stream so.
  if (buffer_milliseconds < 0) {
    LOG(WARNING) << "PacketForwardingStreamConfig: stream " << session_id << " buffer_milliseconds = "
                 << buffer_milliseconds << " is negative, so 0 ms (no buffer) is used";
    buffer_milliseconds = 0;
  }
  ReadText(value, "stream_name", stream_name);
  if (const auto it = value.find("destination_addresses"); it != value.end()) {
    ForEachElement(*it, [this](const nlohmann::json& element) {
      if (element.is_object()) {
        destination_addresses.emplace_back(element);
        return;
      }
      RemoteAddressConfig destination;
      destination.ip_address = Text(element, "destination_addresses");
      destination_addresses.push_back(std::move(destination));
    });
  }
  if (const auto it = value.find("destination_ports"); it != value.end()) {
    std::size_t i = 0;
    ForEachArrayElement(*it, "destination_ports", [&](const nlohmann::json& element) {
      if (i < destination_addresses.size())
        destination_addresses[i].port = Number<std::int32_t>(element, "destination_ports");
      ++i;
    });
  }
  if (const auto it = value.find("destination_interfaces"); it != value.end()) {
    std::size_t i = 0;
    ForEachArrayElement(*it, "destination_interfaces", [&](const nlohmann::json& element) {
      if (i < destination_addresses.size())
        destination_addresses[i].destination_interface_address = Text(element, "destination_interfaces");
      ++i;
    });
  }
  if (const auto it = value.find("id_bytes"); it != value.end()) {
    ForEachElement(*it, [this](const nlohmann::json& element) {
      id_bytes.push_back(Number<std::uint32_t>(element, "id_bytes"));
    });
  }
  ReadBoolean(value, "update_media_clock_on_send", update_media_clock_on_send);
  ReadBoolean(value, "relay_destination_responses", relay_destination_responses);
  ReadNumber(value, "sample_rate", sample_rate);
  ReadNumber(value, "packet_time", packet_time);
  ReadNumber(value, "packet_time_custom_microseconds", packet_time_custom_microseconds);
  ReadNumber(value, "provisioned_at", provisioned_at);
  ReadNumber(value, "kind", kind);
  ReadNumber(value, "receive_video_codec", receive_video_codec);
  ReadNumber(value, "send_video_codec", send_video_codec);
  ReadNumber(value, "number_of_channels", number_of_channels);
  // Formats or a kept request that do not convert would be read as none (a
  // forwarder that no longer scales or transcodes) and saved back so: the
  // entry is left out as one of the wrong type is, the document kept aside.
  const auto read_message = [&value](const char* key, google::protobuf::Message* message) {
    const nlohmann::json* stored = ObjectAt(value, key);
    if (stored == nullptr) return false;
    std::string error;
    if (!orvex::stt::JsonToProto(*stored, message, &error))
      throw std::runtime_error("\"" + std::string(key) + "\" could not be read: " + error);
    return true;
  };
  read_message("receive_video_format", receive_video_format_.get());
  read_message("send_video_format", send_video_format_.get());
  if (auto request = std::make_unique<audio_worker::PacketForwardingStream>();
      read_message("video_transcode", request.get())) {
    // The kept request is what a transcoding forwarder runs and is listed
    // as: it is judged as the record is, by what the API refuses.
    RequestCheck::ThrowOnStoredProblem(*request);
    video_transcode_ = std::move(request);
  }
  if (const nlohmann::json* it = ObjectAt(value, "packet_loss_concealment")) {
    auto& plc = packet_loss_concealment;
    ReadBoolean(*it, "enabled", plc.enabled);
    ReadNumber(*it, "codec", plc.codec);
    ReadNumber(*it, "number_of_channels", plc.number_of_channels);
    ReadNumber(*it, "fade_after_lost_packets", plc.fade_after_lost_packets);
    ReadNumber(*it, "restore_after_packets", plc.restore_after_packets);
    ReadNumber(*it, "fade_milliseconds", plc.fade_milliseconds);
    ReadBoolean(*it, "ltc_enabled", plc.ltc_enabled);
    ReadNumber(*it, "ltc_channel", plc.ltc_channel);
  }
  // What the API refuses of a forwarder is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::PacketForwardingStream>(*this);
}

PacketForwardingStreamConfig::PacketForwardingStreamConfig(const audio_worker::PacketForwardingStream& message)
    : PacketForwardingStreamConfig() {
  session_id = message.session_id();
  id_bytes.assign(message.id_bytes().begin(), message.id_bytes().end());
  stream_name = message.stream_name();
  update_media_clock_on_send = message.update_media_clock_on_send();
  sample_rate = message.sample_rate();
  packet_time_custom_microseconds = message.packet_time_custom_microseconds();
  relay_destination_responses = message.relay_destination_responses();
  provisioned_at = message.provisioned_at();
  kind = message.kind();
  number_of_channels = message.number_of_channels();
  receive_video_codec = message.receive_video_codec();
  send_video_codec = message.send_video_codec();
  *receive_video_format_ = message.receive_video_format();
  *send_video_format_ = message.send_video_format();
  buffer_milliseconds =
      message.has_buffer_milliseconds() ? message.buffer_milliseconds() : message.jitter_milliseconds();
  packet_time = stream_codes::PacketTimeCode(message.packet_time());
  if (message.has_packet_loss_concealment()) {
    const auto& plc = message.packet_loss_concealment();
    packet_loss_concealment = {plc.enabled(),         plc.codec(),          plc.number_of_channels(),
                               plc.fade_after_lost_packets(), plc.restore_after_packets(), plc.fade_milliseconds(),
                               plc.ltc_enabled(),     plc.ltc_channel()};
  }
  source_address = RemoteAddressConfig(message.source_address());
  for (const auto& destination : message.destination_addresses()) destination_addresses.emplace_back(destination);
  if (kind == kVideo && update_media_clock_on_send && sample_rate == 0) sample_rate = kVideoClockRate;

  if (kind != kVideo || receive_video_codec == 0 || send_video_codec == 0) return;
  bool transcode = receive_video_codec != send_video_codec;
  if (!transcode) {
    const auto& in = message.receive_video_format();
    const auto& out = message.send_video_format();
    transcode = in.width() != 0 && out.width() != 0 && (in.width() != out.width() || in.height() != out.height());
  }
  if (!transcode) return;
  video_transcode_ = std::make_unique<audio_worker::PacketForwardingStream>(message);
  video_transcode_->clear_video_status();
  for (auto& destination : *video_transcode_->mutable_destination_addresses()) destination.clear_live_status();
  video_transcode_->mutable_source_address()->clear_live_status();
  // The kept request is what the forwarder is listed and stored as: it runs
  // at the clock rate the record took, not the 0 it was given.
  video_transcode_->set_sample_rate(sample_rate);
}

nlohmann::json PacketForwardingStreamConfig::get_json_object() const {
  nlohmann::json destinations = nlohmann::json::array();
  for (const auto& destination : destination_addresses) destinations.push_back(destination.get_json_object());
  const auto& plc = packet_loss_concealment;
  nlohmann::json object = {
      {"session_id", session_id},
      {"source_address", source_address.get_json_object()},
      {"destination_addresses", destinations},
      {"buffer_milliseconds", buffer_milliseconds},
      {"id_bytes", id_bytes},
      {"stream_name", stream_name},
      {"update_media_clock_on_send", update_media_clock_on_send},
      {"sample_rate", sample_rate},
      {"packet_time", packet_time},
      {"packet_time_custom_microseconds", packet_time_custom_microseconds},
      {"relay_destination_responses", relay_destination_responses},
      {"provisioned_at", provisioned_at},
      {"kind", kind},
      {"number_of_channels", number_of_channels},
      {"receive_video_codec", receive_video_codec},
      {"send_video_codec", send_video_codec},
      {"receive_video_format", orvex::stt::ProtoToJson(*receive_video_format_)},
      {"send_video_format", orvex::stt::ProtoToJson(*send_video_format_)},
      {"packet_loss_concealment",
       {{"enabled", plc.enabled},
        {"codec", plc.codec},
        {"number_of_channels", plc.number_of_channels},
        {"fade_after_lost_packets", plc.fade_after_lost_packets},
        {"restore_after_packets", plc.restore_after_packets},
        {"fade_milliseconds", plc.fade_milliseconds},
        {"ltc_enabled", plc.ltc_enabled},
        {"ltc_channel", plc.ltc_channel}}}};
  if (video_transcode_) object["video_transcode"] = orvex::stt::ProtoToJson(*video_transcode_);
  return object;
}

void PacketForwardingStreamConfig::ToProto(audio_worker::PacketForwardingStream* message) const {
  message->set_session_id(session_id);
  source_address.ToProto(message->mutable_source_address());
  for (const auto& destination : destination_addresses) destination.ToProto(message->add_destination_addresses());
  message->set_buffer_milliseconds(buffer_milliseconds);
  for (const auto byte : id_bytes) message->add_id_bytes(byte);
  message->set_stream_name(stream_name);
  message->set_update_media_clock_on_send(update_media_clock_on_send);
  message->set_sample_rate(sample_rate);
  message->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(packet_time)));
  message->set_relay_destination_responses(relay_destination_responses);
  message->set_packet_time_custom_microseconds(packet_time_custom_microseconds);
  message->set_provisioned_at(provisioned_at);
  const auto& plc = packet_loss_concealment;
  auto* concealment = message->mutable_packet_loss_concealment();
  concealment->set_enabled(plc.enabled);
  concealment->set_codec(static_cast<audio_worker::Codec>(plc.codec));
  concealment->set_number_of_channels(plc.number_of_channels);
  concealment->set_fade_after_lost_packets(plc.fade_after_lost_packets);
  concealment->set_restore_after_packets(plc.restore_after_packets);
  concealment->set_fade_milliseconds(plc.fade_milliseconds);
  concealment->set_ltc_enabled(plc.ltc_enabled);
  concealment->set_ltc_channel(plc.ltc_channel);
  message->set_kind(static_cast<audio_worker::PacketForwardingKind>(kind));
  message->set_number_of_channels(number_of_channels);
  WriteVideoFields(message);
}

void PacketForwardingStreamConfig::WriteVideoFields(audio_worker::PacketForwardingStream* out) const {
  out->set_receive_video_codec(static_cast<audio_worker::VideoCodec>(receive_video_codec));
  out->set_send_video_codec(static_cast<audio_worker::VideoCodec>(send_video_codec));
  *out->mutable_receive_video_format() = receive_video_format();
  *out->mutable_send_video_format() = send_video_format();
}
