/*
 * Builds the three callbacks through which the outbound stream manager adds, removes and adjusts
 * routes into output device channels.
 */
#include "devices/DeviceRouteHooks.h"

#include "devices/OutputDeviceManager.h"

OutboundStreamManager::DeviceRouteHooks MakeDeviceRouteHooks(std::weak_ptr<OutputDeviceManager> devices) {
  OutboundStreamManager::DeviceRouteHooks hooks;
  hooks.add = [devices](const AudioChannelKey& source, const AudioChannelKey& sink, float gain_db,
                        const Orvex::StreamActivator& activator) {
    // The locked pointer keeps the manager alive for the length of the call; once it is gone, the
    // hook returns false.
    const auto manager = devices.lock();
    return manager && manager->AddActivatedChannel(source, sink, gain_db, activator);
  };
  // The hook signature carries a gain, but a removal has no use for it, so the parameter stays
  // unnamed.
  hooks.remove = [devices](const AudioChannelKey& source, const AudioChannelKey& sink, float,
                           const Orvex::StreamActivator& activator) {
    const auto manager = devices.lock();
    return manager && manager->RemoveActivatedChannel(source, sink, activator);
  };
  hooks.adjust = [devices](const AudioChannelKey& source, const AudioChannelKey& sink, float gain_db,
                           const Orvex::StreamActivator& activator) {
    const auto manager = devices.lock();
    return manager && manager->AdjustActivatedChannel(source, sink, gain_db, activator);
  };
  return hooks;
}
