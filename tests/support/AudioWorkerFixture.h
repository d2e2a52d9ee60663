#pragma once

// An AES67 worker with its managers over in-memory settings and no audio
// devices: what the audio service cases need of the engine to run party
// lines, panels and their streams in the test process.

#include <gtest/gtest.h>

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

// A fixture owning those parts; at its end the panels are torn down and the
// worker goes first.
class AudioWorkerFixture : public ::testing::Test {
 protected:
  AudioWorkerFixture()
      : settings_(*orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults())) {
    pool_ = std::make_shared<AudioChannelManager>(nullptr);
    outbound_ = std::make_shared<OutboundStreamManager>(settings_, nullptr, pool_);
    lines_ = std::make_shared<PartyLineManager>(nullptr, outbound_);
    registry_ = std::make_shared<PanelConfigurationManager>(nullptr, lines_, outbound_);
    worker_ = std::make_shared<AES67Worker>(settings_, nullptr, outbound_,
                                            std::make_shared<InboundStreamManager>(settings_, nullptr, pool_), pool_,
                                            std::make_shared<OutputDeviceManager>(settings_, nullptr, pool_),
                                            std::make_shared<InputDeviceManager>(settings_, nullptr), registry_,
                                            lines_, nullptr, std::make_shared<ToneChannelManager>(settings_, nullptr, pool_));
    registry_->SetAes67Worker(worker_);
  }
  ~AudioWorkerFixture() override {
    registry_->TeardownAllPanels();
    worker_.reset();
  }

  orvex::EngineConfigs settings_;
  std::shared_ptr<AudioChannelManager> pool_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<PartyLineManager> lines_;
  std::shared_ptr<PanelConfigurationManager> registry_;
  std::shared_ptr<AES67Worker> worker_;
};

}  // namespace orvex::testing
