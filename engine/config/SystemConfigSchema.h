#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "config/IniConfig.h"
#include "config/SystemConfigData.h"

namespace orvex {

// Which key of "audio_mixing_engine.ini" carries which field of
// SystemConfigData, how it is read and how it is written.
class SystemConfigSchema {
 public:
  using Record = SystemConfigData;
  static constexpr std::string_view kName = "SystemConfig";

  static constexpr std::string_view kBase = "system_config";
  static constexpr std::string_view kCertificates = "certificates";
  static constexpr std::string_view kTurn = "turn";
  static constexpr std::string_view kGrpcAuth = "grpc_auth";
  static constexpr std::string_view kLinkTest = "link_test";
  static constexpr std::string_view kAudioTuning = "audio_tuning";
  static constexpr std::string_view kNmos = "nmos";
  static constexpr std::string_view kScheduler = "scheduler";
  static constexpr std::string_view kAvb = "avb";
  static constexpr std::string_view kNetwork = "network";

  static constexpr config::KeyId kLegacyPlayoutDelay{kAudioTuning, "inbound_jitter_ms"};
  static constexpr config::KeyId kLegacyForwardingLead{kAudioTuning, "outbound_jitter_ms"};
  static constexpr config::KeyId kAudioDriftFrames{kAudioTuning, "audio_drift_frames"};
  // Left open (or refused as read), it is the PTP interface.
  static constexpr config::KeyId kAudioInterface{kBase, "audio_interface_address"};
  // A mode that cannot be read runs as required, never with access control off.
  static constexpr config::KeyId kAuthMode{kGrpcAuth, "mode"};

  static std::vector<config::KeyValue> keyValues(const Record& record);
  static Record parseDocument(const ini::IniDocument& document, Record base,
                              config::ParseReport& report);
  // Removed from the file on save.
  static std::span<const config::KeyId> obsoleteKeys();
  // Keys that moved to "web_panel.ini" and "intramesh.ini".
  static std::span<const config::KeyId> webPanelKeys();
  static std::span<const config::KeyId> intrameshKeys();
};

}  // namespace orvex
