#pragma once

// The stored audio configuration of a mesh device and its API message, both ways.

#include "config/IntermeshAudioConfigurationConfig.h"
#include "intermesh_configuration.pb.h"

namespace intermesh_proto {

void ToMessage(const IntermeshAudioConfigurationConfig& configuration, audio_worker::IntermeshAudioConfiguration& out);
IntermeshAudioConfigurationConfig FromMessage(const audio_worker::IntermeshAudioConfiguration& message);

}  // namespace intermesh_proto
