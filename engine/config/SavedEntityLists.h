#pragma once

// The twelve saved entity lists the start-up restore applies first (streams,
// devices, recorders, duplex streams and the video entities), read in one
// call. The messages' generated headers are needed only where the lists are
// used.

#include <vector>

#include "config/AudioRecorderConfig.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/PacketForwardingStreamConfig.h"

class ConfigurationManager;

namespace audio_worker {
class DuplexStream;
class VideoFile;
class VideoInboundStream;
class VideoOutboundStream;
class VideoRecording;
class Webcam;
}  // namespace audio_worker

namespace orvex {

struct SavedEntityLists {
  std::vector<InboundAudioStreamConfig> inbound_audio_streams;
  std::vector<OutboundAudioStreamConfig> outbound_audio_streams;
  std::vector<PacketForwardingStreamConfig> packet_forwarding_streams;
  std::vector<AudioRecorderConfig> audio_recorders;
  std::vector<InputAudioDeviceConfig> input_audio_devices;
  std::vector<OutputAudioDeviceConfig> output_audio_devices;
  std::vector<audio_worker::DuplexStream> duplex_streams;
  std::vector<audio_worker::VideoInboundStream> video_inbound_streams;
  std::vector<audio_worker::VideoOutboundStream> video_outbound_streams;
  std::vector<audio_worker::VideoFile> video_files;
  std::vector<audio_worker::VideoRecording> video_recordings;
  std::vector<audio_worker::Webcam> webcams;

  SavedEntityLists();
  SavedEntityLists(SavedEntityLists&&) noexcept;
  SavedEntityLists& operator=(SavedEntityLists&&) noexcept;
  ~SavedEntityLists();
};

// Each list through the manager's reader, in the order of the members.
SavedEntityLists fromSavedConfiguration(const ConfigurationManager& manager);

}  // namespace orvex
