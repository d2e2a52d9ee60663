#include "nmos/NmosChannelMapManager.h"

namespace nmos {

NmosChannelMapManager::NmosChannelMapManager(std::shared_ptr<OutboundStreamManager> outbound,
                                             std::shared_ptr<InboundStreamManager> inbound,
                                             std::shared_ptr<NmosIdStore> ids)
    : outbound_(std::move(outbound)), inbound_(std::move(inbound)), ids_(std::move(ids)) {}

void NmosChannelMapManager::Initialize() {}
void NmosChannelMapManager::RegisterRoutes(orvex::http::Server&) {}
void NmosChannelMapManager::ReapplyActiveMap() {}
void NmosChannelMapManager::ProcessDueActivations() {}
void NmosChannelMapManager::SetOnActivated(std::function<void()> callback) { on_activated_ = std::move(callback); }

}  // namespace nmos
