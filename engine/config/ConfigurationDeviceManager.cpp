/*
 * Moves three lists of device records between typed vectors and named arrays of a JSON document,
 * and keeps no state of its own. A getter and its saver must spell the same key, or what one
 * stores the other does not find. ConfigurationManager calls the getters on its stored document,
 * but hands the savers an empty object and passes the result through Put, which notes the old
 * value for the journal.
 */
#include "config/ConfigurationDeviceManager.h"

#include "input_device_audio.pb.h"
#include "logging/Log.h"
#include "output_device_audio.pb.h"

using config_section::Read;
using config_section::Write;

std::vector<InputAudioDeviceConfig> ConfigurationDeviceManager::GetInputAudioDevices(const nlohmann::json& document,
                                                                                     Problems* problems) {
  // ConfigurationManager's plain getters leave problems null; CountUnreadable passes one counter
  // through all its readers to total the bad entries.
  return Read<InputAudioDeviceConfig>(document, "inputAudioDevices", problems);
}

void ConfigurationDeviceManager::SaveInputAudioDeviceConfigs(nlohmann::json& document,
                                                             const std::vector<InputAudioDeviceConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Input Audio Devices...";
  Write(document, "inputAudioDevices", list);
}

std::vector<OutputAudioDeviceConfig> ConfigurationDeviceManager::GetOutputAudioDevices(const nlohmann::json& document,
                                                                                       Problems* problems) {
  return Read<OutputAudioDeviceConfig>(document, "outputAudioDevices", problems);
}

void ConfigurationDeviceManager::SaveOutputAudioDeviceConfigs(nlohmann::json& document,
                                                              const std::vector<OutputAudioDeviceConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving Output Audio Devices...";
  Write(document, "outputAudioDevices", list);
}

std::vector<RemoteChannelToOutputDeviceConfig> ConfigurationDeviceManager::GetRemoteChannelToOutputDevices(
    const nlohmann::json& document, Problems* problems) {
  // The stored key says "Channels" where the method names say "Channel".
  return Read<RemoteChannelToOutputDeviceConfig>(document, "remoteChannelsToOutputDevices", problems);
}

void ConfigurationDeviceManager::SaveRemoteChannelToOutputDeviceConfigs(
    nlohmann::json& document, const std::vector<RemoteChannelToOutputDeviceConfig>& list) {
  LOG(INFO) << "ConfigManager: Saving SaveRemoteChannelToOutputDeviceConfigs...";
  Write(document, "remoteChannelsToOutputDevices", list);
}
