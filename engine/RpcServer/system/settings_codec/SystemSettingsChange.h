#pragma once

// A SetSystemSettings request stored into the engine's records. The engine
// record is judged and changed under its own write lock, from what it holds at
// that moment, so a field another writer changed meanwhile (a playout delay the
// engine raised by itself, the network settings) stays as that writer left it;
// only the fields the message carries change.

#include <functional>
#include <string>
#include <vector>

#include "config/EngineConfigs.h"
#include "config/EngineSettings.h"

namespace audio_worker {
class SystemSettings;
}

namespace orvex {

struct SystemSettingsChange {
  std::vector<std::string> refusals;  // the message refused; nothing stored
  std::string portClash;              // a listener moved onto another's port; nothing stored
  EngineSettings before;              // the records when the change was made
  EngineSettings after;               // the records the message asks for
  bool saved = true;                  // the engine record was written to its file

  bool stored() const { return refusals.empty() && portClash.empty(); }
};

// Stores the engine record's part of the message (and applies its log level);
// the browser panel and mesh parts come back in after for the caller to apply.
// beforeLocking runs after the panel and mesh records are read and before the
// engine record is locked (a test puts a concurrent writer there).
SystemSettingsChange changeSystemSettings(const EngineConfigs& configs, const audio_worker::SystemSettings& message,
                                          const std::function<void()>& beforeLocking = {});

}  // namespace orvex
