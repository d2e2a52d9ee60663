/*
 * Builds the pair of callbacks that start a duplex stream's receive and send sides, each passing
 * its arguments unchanged to a stream service.
 */
#include "RpcServer/audio/DuplexHalves.h"

#include "RpcServer/audio/InboundStreamService.h"
#include "RpcServer/audio/OutboundStreamService.h"

DuplexStreams::Halves StreamServiceHalves() {
  // Filled by position: the receive starter must stay first.
  return {
      [](const audio_worker::InboundAudioStream& stream, const std::shared_ptr<AudioChannelManager>& channels,
         const std::shared_ptr<AES67Worker>& worker) {
        // The cast keeps invalid, port-in-use and failed starts distinct for the caller.
        return static_cast<int>(InboundStreamService::SendInboundAudioStreamsToAes67Worker(stream, channels, worker));
      },
      [](const audio_worker::OutboundAudioStream& stream, const std::shared_ptr<AES67Worker>& worker) {
        return static_cast<int>(OutboundStreamService::SendOutboundAudioStreamsToAes67Worker(stream, worker));
      },
  };
}
