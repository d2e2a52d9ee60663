#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/ArcRwLock.h"
#include "config/IniConfig.h"
#include "config/WebPanelConfigData.h"
#include "config/WebPanelConfigSchema.h"

namespace orvex {

// "web_panel.ini" loaded: the record and its file (absent: in memory only).
class WebPanelConfig {
 public:
  static constexpr const char* DEFAULT_INI_FILE_NAME = "web_panel.ini";
  using Cell = ArcRwLock<WebPanelConfig>;

  struct Loaded {
    Cell cell;
    // Keys were taken out of the engine settings file into the new file; the
    // caller removes them there.
    bool moved = false;
  };

  WebPanelConfig(WebPanelConfigData data,
                 std::optional<config::IniFile<WebPanelConfigSchema>> file);

  // Fails only when the cell cannot be allocated.
  static std::expected<Loaded, std::string> loadFromFile(const std::filesystem::path& path,
                                                         const std::filesystem::path& engineFile);
  static std::expected<Cell, std::string> inMemory(WebPanelConfigData data);

  // Call with the cell's exclusive lock held. True without writing when the
  // settings live in memory by choice; false when the file could not be read
  // at load (it is left untouched for repair) or could not be created then,
  // so a change is not stored.
  bool save();
  bool hasFile() const { return file_.has_value(); }

  WebPanelConfigData data;

 private:
  std::optional<config::IniFile<WebPanelConfigSchema>> file_;
  // The load could neither read nor create the file: nothing is stored until a start can.
  bool unstorable_ = false;
};

}  // namespace orvex
