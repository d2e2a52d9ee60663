#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "config/ArcRwLock.h"
#include "config/AudioTuning.h"
#include "config/IntrameshConfig.h"
#include "config/SystemConfig.h"
#include "config/WebPanelConfig.h"

namespace orvex {

// The settings of one engine, passed by value; copies share the three cells
// and the audio tuning publisher.
struct EngineConfigs {
  ArcRwLock<SystemConfig> system;
  ArcRwLock<WebPanelConfig> webPanel;
  ArcRwLock<IntrameshConfig> intramesh;
  std::shared_ptr<AudioTuning> audioTuning;
  std::string safeModeReason;  // empty: normal start

  // Loads the three settings files of the data folder; fails only when a cell
  // cannot be allocated.
  static std::expected<EngineConfigs, std::string> loadFromDirectory(
      const std::filesystem::path& folder);
  // Built-in records held in memory only; nothing is ever written.
  static std::expected<EngineConfigs, std::string> inMemory(SystemConfigData system,
                                                            WebPanelConfigData webPanel,
                                                            IntrameshConfigData intramesh);

  // Pushes the engine record's [audio_tuning] values to the publisher.
  void publishAudioTuning() const;
};

// A raised playout delay goes into the engine record (for the next save).
void connectRaisedPlayoutDelay(AudioTuning& tuning, const ArcRwLock<SystemConfig>& system);

// The safe-mode reason made of the interface problems; empty when there are none.
std::string safeModeReasonFor(const std::vector<std::string>& problems);

}  // namespace orvex
