#include "config/PacketLossConcealmentConfig.h"

#include "config/JsonRead.h"
#include "shared.pb.h"

PacketLossConcealmentConfig PacketLossConcealmentConfig::FromJson(const nlohmann::json& record_object) {
  PacketLossConcealmentConfig config;
  if (!record_object.is_object()) return config;
  using namespace orvex::json_read;
  const nlohmann::json* it = ObjectAt(record_object, "packet_loss_concealment");
  if (it == nullptr) return config;
  ReadBoolean(*it, "enabled", config.enabled);
  ReadNumber(*it, "fade_after_lost_packets", config.fade_after_lost_packets);
  ReadNumber(*it, "restore_after_packets", config.restore_after_packets);
  ReadNumber(*it, "fade_milliseconds", config.fade_milliseconds);
  ReadBoolean(*it, "ltc_enabled", config.ltc_enabled);
  ReadNumber(*it, "ltc_channel", config.ltc_channel);
  return config;
}

nlohmann::json PacketLossConcealmentConfig::ToJson() const {
  return {{"enabled", enabled},
          {"fade_after_lost_packets", fade_after_lost_packets},
          {"restore_after_packets", restore_after_packets},
          {"fade_milliseconds", fade_milliseconds},
          {"ltc_enabled", ltc_enabled},
          {"ltc_channel", ltc_channel}};
}

PacketLossConcealmentConfig PacketLossConcealmentConfig::FromProto(const audio_worker::PacketLossConcealment& message) {
  PacketLossConcealmentConfig config;
  config.enabled = message.enabled();
  config.fade_after_lost_packets = message.fade_after_lost_packets();
  config.restore_after_packets = message.restore_after_packets();
  config.fade_milliseconds = message.fade_milliseconds();
  config.ltc_enabled = message.ltc_enabled();
  config.ltc_channel = message.ltc_channel();
  return config;
}

void PacketLossConcealmentConfig::ToProto(audio_worker::PacketLossConcealment* message) const {
  message->set_enabled(enabled);
  message->set_fade_after_lost_packets(fade_after_lost_packets);
  message->set_restore_after_packets(restore_after_packets);
  message->set_fade_milliseconds(fade_milliseconds);
  message->set_ltc_enabled(ltc_enabled);
  message->set_ltc_channel(ltc_channel);
}
