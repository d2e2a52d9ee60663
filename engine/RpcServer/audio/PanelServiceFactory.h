#pragma once

// What the RPC thread needs of audio_worker.PanelService, without the
// generated API: the class is in PanelService.h.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/PanelConfigurationConfig.h"

class AES67Worker;
class InboundStreamManager;
class OutboundStreamManager;
class PanelConfiguration;

namespace audio_worker {
class PanelConfiguration;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakePanelService(std::shared_ptr<AES67Worker> worker,
                                                std::shared_ptr<InboundStreamManager> inbound,
                                                std::shared_ptr<OutboundStreamManager> outbound);

// The stored panels restored at start-up (PanelService::ApplyConfig): key
// channels that cannot be used are left out; a registered id is kept.
void ApplyPanelConfig(const std::shared_ptr<AES67Worker>& worker, const std::vector<PanelConfigurationConfig>& records);

// Why a panel definition is refused, as SetPanelConfiguration refuses it, or
// an empty text: its fields as any item's, and channels on its talk or
// listen side. A configuration applied whole or as changes judges its panels
// by it too.
std::string PanelProblem(const audio_worker::PanelConfiguration& panel);
// What else the panel service refuses a definition for (answered FAIL), read
// from the definition alone: a stream format the panel's streams cannot run
// (a port, a rate, a packet time or size), a key channel of a type no key can
// use, a talk key on another core. The text as the log gives it, or empty.
// A configuration applied whole or as changes judges its panels by it too, so
// that such a panel refuses the call before anything changes, as a stream
// with such a format does.
std::string PanelDefinitionProblem(const audio_worker::PanelConfiguration& panel);

// The panel of a full configuration, checked and added or replaced in the
// registry; false, logged, when a check fails.
bool SendPanelConfiguration(const audio_worker::PanelConfiguration& message, const std::shared_ptr<AES67Worker>& worker);
// Takes the panel out of the registry and ends its connections and key
// streams with NOT_FOUND; false when no such panel is registered.
bool RemovePanel(std::int32_t panel_id, const std::shared_ptr<AES67Worker>& worker);
// Builds the panel again (its sources restarted under it): its connections
// end with ABORTED, so they reconnect; false, logged, when a check fails.
bool RebuildPanel(const audio_worker::PanelConfiguration& message, const std::shared_ptr<AES67Worker>& worker);
// A running panel as its message, for the configuration builder.
void ExtractPanelConfiguration(const PanelConfiguration& panel, audio_worker::PanelConfiguration* out);
// The stored record of a panel message.
PanelConfigurationConfig PanelRecordFromMessage(const audio_worker::PanelConfiguration& message);
