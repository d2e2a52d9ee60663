#pragma once

// The readers and writers of the device sections of the stored configuration
// document. The document's owner calls them under its lock. Readers skip (and
// count) the entries they cannot read.

#include <vector>

#include <nlohmann/json.hpp>

#include "config/ConfigSection.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/RemoteChannelToOutputDeviceConfig.h"

class ConfigurationDeviceManager {
 public:
  using Problems = config_section::Problems;

  static std::vector<InputAudioDeviceConfig> GetInputAudioDevices(const nlohmann::json& document,
                                                                  Problems* problems = nullptr);
  static void SaveInputAudioDeviceConfigs(nlohmann::json& document, const std::vector<InputAudioDeviceConfig>& list);
  static std::vector<OutputAudioDeviceConfig> GetOutputAudioDevices(const nlohmann::json& document,
                                                                    Problems* problems = nullptr);
  static void SaveOutputAudioDeviceConfigs(nlohmann::json& document, const std::vector<OutputAudioDeviceConfig>& list);
  static std::vector<RemoteChannelToOutputDeviceConfig> GetRemoteChannelToOutputDevices(
      const nlohmann::json& document, Problems* problems = nullptr);
  static void SaveRemoteChannelToOutputDeviceConfigs(nlohmann::json& document,
                                                     const std::vector<RemoteChannelToOutputDeviceConfig>& list);
};
