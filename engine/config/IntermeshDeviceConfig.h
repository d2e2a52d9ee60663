#pragma once

// An engine the mesh membership is waiting to add to the mesh (section
// "intermeshDevices"), with how audio goes to it. The mesh services build it
// from their message.

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/IntermeshAudioConfigurationConfig.h"

class IntermeshDeviceConfig : public IConfig {
 public:
  std::string name;
  std::string grpc_endpoint;
  std::string raft_endpoint;
  std::int32_t raft_server_id = 0;
  std::vector<IntermeshAudioConfigurationConfig> audio_configurations;
  // The engine only votes, as it said when it was looked up: the member
  // record this core writes for it says so ("witness", kept only when true).
  bool witness = false;

  IntermeshDeviceConfig() = default;
  // "audio_configurations" is read only from an array. Throws
  // std::runtime_error for a key of the wrong JSON type.
  explicit IntermeshDeviceConfig(nlohmann::json value);
  nlohmann::json get_json_object() const override;
};
