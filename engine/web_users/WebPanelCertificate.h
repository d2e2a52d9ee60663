#pragma once

// Which certificate the browser panel serves: the pair of "web_panel.ini",
// else that of "audio_mixing_engine.ini", else the files named by
// ORVEX_WEB_CERT_FILE and ORVEX_WEB_KEY_FILE. The first source configured is
// the only one tried. A certificate store slot refused at start as damaged
// counts as not configured.

#include <optional>
#include <string>

namespace orvex {
struct EngineConfigs;
}  // namespace orvex

struct PanelCertificate {
  std::string certificateFile;
  std::string keyFile;
  // "web_panel", "core" or "environment".
  std::string source;
};

// None with the reason in error.
std::optional<PanelCertificate> FindPanelCertificate(const orvex::EngineConfigs& configs, std::string& error);
