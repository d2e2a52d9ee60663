#pragma once

// What the RPC thread needs to build audio_worker.OutboundAudioService, without
// the generated API: the class is in OutboundStreamService.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AudioChannelKey;
class AES67Worker;
class AudioChannelManager;
class InboundChannelAssociationsConfig;
class OutboundAudioStreamConfig;
class OutboundStreamManager;

namespace audio_worker {
class AudioStreamChannelAssociation;
class GetOutboundAudioStreamsResponse;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeOutboundStreamService(std::shared_ptr<AudioChannelManager> channels,
                                                         std::shared_ptr<OutboundStreamManager> outbound,
                                                         std::shared_ptr<AES67Worker> worker);

// The start-up restore (OutboundStreamService::ApplyConfig): every stored
// stream is tried; true when every one started.
bool ApplyOutboundStreamConfig(const std::vector<OutboundAudioStreamConfig>& records,
                               const std::shared_ptr<AES67Worker>& worker);

// The start-up restore of stored routes into outbound streams (source,
// inbound and tone channels, each with its gain); every route is tried, one
// that fails is logged. True when every route was added.
bool ApplyInboundChannelAssociationsConfig(const std::vector<InboundChannelAssociationsConfig>& records,
                                           const std::shared_ptr<AES67Worker>& worker);

// A configured route (a configuration apply, the start-up restore) from
// another core's channel that the mesh cannot open now (`why`): kept among
// the pending routes while its outbound stream runs; into a stream that does
// not run it is refused, logged at ERROR, as a route from a channel of this
// core would be, and not kept (a later stream of that id is another stream).
// `caller` begins the log lines. True when kept.
bool KeepConfiguredRoutePending(const std::string& caller, const audio_worker::AudioStreamChannelAssociation& association,
                                const std::string& why, const std::shared_ptr<AES67Worker>& worker);

// The service's listing (as GetOutboundAudioStreams fills it) for other
// services; empty for a service MakeOutboundStreamService did not build. The
// service outlives every caller. with_duplex_halves: the send halves of
// duplex streams too (the health monitor's view).
std::function<void(audio_worker::GetOutboundAudioStreamsResponse*)> OutboundStreamListerOf(grpc::Service& service,
                                                                                           bool with_duplex_halves = false);

// Installs on a service MakeOutboundStreamService built the callback that
// releases the browser panel keys and party-line talk holding a removed
// crosspoint (source, outbound channel, (connection, key) pairs, line ids);
// returns how many it released. Does nothing for any other service.
void SetOutboundPanelUnlatch(
    grpc::Service& service,
    std::function<std::uint64_t(const AudioChannelKey&, const AudioChannelKey&,
                                const std::vector<std::pair<std::uint32_t, std::uint32_t>>&,
                                const std::vector<std::uint32_t>&)>
        unlatch);
