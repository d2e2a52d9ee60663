#pragma once

// One member of the Raft cluster as the Raft node reports it, and its member
// record: a compact JSON object (keys in byte order) carried beside the
// server in the replicated configuration.

#include <cstdint>
#include <string>
#include <vector>

#include "config/IntermeshAudioConfigurationConfig.h"
#include "config/IntermeshDeviceConfig.h"

struct RaftMember {
  std::int32_t id = 0;
  std::string endpoint;
  std::string name;
  std::string grpc_endpoint;
  std::vector<IntermeshAudioConfigurationConfig> audio_configurations;
  bool witness = false;
  bool is_self = false;
  // False for a server in the configuration that has no vote yet (an add
  // still promoting it, or one whose promotion gave up).
  bool voter = true;

  // The record text; "witness" only when true. Throws for a text that is not UTF-8.
  static std::string MakeAux(const std::string& name, const std::string& grpc_endpoint,
                             const std::vector<IntermeshAudioConfigurationConfig>& audio_configurations,
                             bool witness);
  // A member from its id, endpoint and record; a record that is not a JSON
  // object leaves only the id and endpoint.
  static RaftMember FromAux(std::int32_t id, const std::string& endpoint, const std::string& aux, bool is_self);
  // The member as a device of the mesh settings, its record's witness
  // setting included: the device a member gives says it is a witness as
  // the member's record does.
  IntermeshDeviceConfig ToDevice() const;
};

struct RaftServerEntry {
  std::int32_t id = 0;
  std::string name;
  std::string grpc_endpoint;
};
