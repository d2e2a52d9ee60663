/*
 * Gathers the saved entity lists from the configuration manager into one movable value.
 */
#include "config/SavedEntityLists.h"

#include "config/ConfigurationManager.h"
#include "duplex_stream.pb.h"
#include "video_device.pb.h"
#include "video_file.pb.h"
#include "video_recording.pb.h"
#include "video_stream.pb.h"

namespace orvex {

// These four are defined here, after the protobuf headers, because the header merely
// forward-declares the message types: a vector needs its complete element type to destroy or move
// its elements. Defaulting them in the header would break users that lack the generated headers.
SavedEntityLists::SavedEntityLists() = default;
SavedEntityLists::SavedEntityLists(SavedEntityLists&&) noexcept = default;
SavedEntityLists& SavedEntityLists::operator=(SavedEntityLists&&) noexcept = default;
SavedEntityLists::~SavedEntityLists() = default;

// Each list comes from its own call on the manager; nothing here holds a lock across the calls.
SavedEntityLists fromSavedConfiguration(const ConfigurationManager& manager) {
  SavedEntityLists lists;
  lists.inbound_audio_streams = manager.GetInboundAudioStreams();
  lists.outbound_audio_streams = manager.GetOutboundAudioStreams();
  lists.packet_forwarding_streams = manager.GetPacketForwardingStreams();
  lists.audio_recorders = manager.GetAudioRecorders();
  lists.input_audio_devices = manager.GetInputAudioDevices();
  lists.output_audio_devices = manager.GetOutputAudioDevices();
  lists.duplex_streams = manager.GetDuplexStreams();
  lists.video_inbound_streams = manager.GetVideoInboundStreams();
  lists.video_outbound_streams = manager.GetVideoOutboundStreams();
  lists.video_files = manager.GetVideoFiles();
  lists.video_recordings = manager.GetVideoRecordings();
  lists.webcams = manager.GetWebcams();
  return lists;
}

}  // namespace orvex
