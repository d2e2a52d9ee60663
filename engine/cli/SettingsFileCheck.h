#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/Endpoint.h"
#include "config/EngineSettings.h"

namespace orvex::cli {

// One setting as it stands in a settings file: its file name, line (from 1),
// section and key (lower-cased, as the engine reads them) and value.
struct SettingsLine {
  std::string file;
  int line = 0;
  std::string section;
  std::string key;
  std::string value;
  // The file named to the user: "<file>.prev" when the start reads that text
  // for an emptied file.
  std::string shown;
};

// What "--check-config" finds in the settings files' text beside what loading
// them reports: sections and keys the engine does not know (so ignores), ports
// that two of its servers would both listen on, and certificate files of the
// panel that are not there. Each problem names its file and line. The ports
// are judged as every clash is (EngineListeningPorts), on the settings the
// start reads from the files.
class SettingsFileCheck {
 public:
  // Reads the settings files there are in folder (which ends with a separator),
  // as the start reads them.
  explicit SettingsFileCheck(const std::string& folder);
  // Made from the text of files, by name: for the tests.
  SettingsFileCheck(const std::vector<std::pair<std::string, std::string>>& files);

  std::vector<std::string> Problems() const;
  // " (audio_mixing_engine.ini line 3)" for the first line that sets the key
  // (any section when section is empty; any value when value is empty), else "".
  std::string Where(std::string_view section, std::string_view key, std::string_view value = {}) const;
  const std::vector<SettingsLine>& lines() const { return lines_; }

 private:
  struct Header {
    std::string file;
    int line = 0;
    std::string section;
    std::string shown;
  };
  void Read(const std::string& file, std::string_view text, const std::string& shown);
  static EngineSettings WithoutFiles();
  static std::optional<orvex::Endpoint> RaftPortOnly(std::uint16_t port);
  void ListenersOf(const std::string& file, std::string_view text);
  void UnknownNames(std::vector<std::string>& problems) const;
  void SharedPorts(std::vector<std::string>& problems) const;
  void MissingPanelCertificates(std::vector<std::string>& problems) const;
  const SettingsLine* Find(std::string_view file, std::string_view section, std::string_view key) const;

  std::vector<SettingsLine> lines_;
  std::vector<Header> headers_;
  // What the files give the engine's listeners, as the start reads them.
  EngineSettings settings_;
};

}  // namespace orvex::cli
