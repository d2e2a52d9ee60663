#include "sip/SipRouteHooks.h"

#include "sip/SipUserAgentManager.h"

OutboundStreamManager::SipRouteHooks MakeSipRouteHooks(std::weak_ptr<SipUserAgentManager> sip) {
  using Outcome = OutboundStreamManager::SipRouteHooks::Outcome;
  OutboundStreamManager::SipRouteHooks hooks;
  hooks.add = [sip](const AudioChannelKey& source, const AudioChannelKey& send,
                    const Orvex::StreamActivator& activator) {
    const auto manager = sip.lock();
    bool appeared = false;
    if (!manager || !manager->AddActivatedSendChannel(source, send, activator, &appeared)) return Outcome::kRefused;
    return appeared ? Outcome::kAppeared : Outcome::kKept;
  };
  hooks.remove = [sip](const AudioChannelKey& source, const AudioChannelKey& send,
                       const Orvex::StreamActivator& activator) {
    const auto manager = sip.lock();
    bool gone = false;
    if (!manager || !manager->RemoveActivatedSendChannel(source, send, activator, &gone)) return Outcome::kRefused;
    return gone ? Outcome::kGone : Outcome::kKept;
  };
  hooks.adjust = [sip](const AudioChannelKey& source, const AudioChannelKey& send,
                       const Orvex::StreamActivator& activator) {
    const auto manager = sip.lock();
    return manager && manager->AdjustActivatedSendChannel(source, send, activator) ? Outcome::kKept
                                                                                   : Outcome::kRefused;
  };
  return hooks;
}
