/*
 * Builds a connected set of engine objects in one constructor, from settings and channel pool up
 * to the worker, and leaves them as public members for a case to use directly. The party lines,
 * the panel registry and the worker are all given the same outbound manager. Each object is made
 * after those its constructor takes.
 */
#pragma once

// An AES67 worker with its managers over in-memory settings and no audio
// devices: what the audio service cases need of the engine to run party
// lines, panels and their streams in the test process.

#include <memory>

#include "AES67Worker.h"
#include "audio/AudioChannelManager.h"
#include "config/EngineConfigs.h"
#include "devices/InputDeviceManager.h"
#include "devices/OutputDeviceManager.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/OutboundStreamManager.h"
#include "outbound/ToneChannelManager.h"
#include "partylines/PanelConfigurationManager.h"
#include "partylines/PartyLineManager.h"

namespace orvex::testing {

struct AudioWorkerParts {
  AudioWorkerParts()
      : settings(*orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                 orvex::WebPanelConfigData::defaults(),
                                                 orvex::IntrameshConfigData::defaults())) {
    pool = std::make_shared<AudioChannelManager>(nullptr);
    outbound = std::make_shared<OutboundStreamManager>(settings, nullptr, pool);
    lines = std::make_shared<PartyLineManager>(nullptr, outbound);
    registry = std::make_shared<PanelConfigurationManager>(nullptr, lines, outbound);
    // The inbound, device and tone managers are made in place and passed only to the worker; the
    // struct keeps no pointer to them.
    worker = std::make_shared<AES67Worker>(settings, nullptr, outbound,
                                           std::make_shared<InboundStreamManager>(settings, nullptr, pool), pool,
                                           std::make_shared<OutputDeviceManager>(settings, nullptr, pool),
                                           std::make_shared<InputDeviceManager>(settings, nullptr), registry, lines,
                                           nullptr, std::make_shared<ToneChannelManager>(settings, nullptr, pool));
    // The worker's constructor already takes the registry, so the registry can get the worker only
    // afterwards.
    registry->SetAes67Worker(worker);
  }

  // Declared first, so it is built before the managers that take it and destroyed after the
  // pointers below.
  orvex::EngineConfigs settings;
  std::shared_ptr<AudioChannelManager> pool;
  std::shared_ptr<OutboundStreamManager> outbound;
  std::shared_ptr<PartyLineManager> lines;
  std::shared_ptr<PanelConfigurationManager> registry;
  std::shared_ptr<AES67Worker> worker;
};

}  // namespace orvex::testing
