#pragma once

// One party line as stored (section "partyLines"): id, name, page, categories,
// mesh identity and transcription settings. Who talks and listens on it is
// stored apart, among the party-line members.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/IConfig.h"

namespace audio_worker {
class PartyLineTranscription;
}

class PartyLineConfig : public IConfig {
 public:
  std::uint32_t party_line_id = 0;
  std::string party_line_name;
  std::string page;
  std::vector<std::string> categories;
  std::string mesh_line_uuid;  // empty for a line of this core only

  PartyLineConfig();
  PartyLineConfig(std::uint32_t id, std::string name, std::string page, std::vector<std::string> categories);
  // Throws std::runtime_error for a key of the wrong JSON type; a
  // "transcription" object that does not convert leaves the defaults.
  explicit PartyLineConfig(nlohmann::json value);
  PartyLineConfig(const PartyLineConfig&);
  PartyLineConfig(PartyLineConfig&&) noexcept;
  PartyLineConfig& operator=(const PartyLineConfig&);
  PartyLineConfig& operator=(PartyLineConfig&&) noexcept;
  ~PartyLineConfig() override;

  const audio_worker::PartyLineTranscription& transcription() const;
  void set_transcription(const audio_worker::PartyLineTranscription& settings);

  // "transcription" only when it is enabled or names a model; "mesh_line_uuid" only when set.
  nlohmann::json get_json_object() const override;
  // The bytes the line's description (id, name, page, categories, uuid and
  // the settings get_json_object keeps) takes in a listing of the lines.
  std::size_t listed_bytes() const;
  // Every value get_json_object writes, length-prefixed: two records of equal
  // keys are stored as equal JSON, so a save keeps a stored line by its key.
  std::string stored_key() const;

 private:
  std::unique_ptr<audio_worker::PartyLineTranscription> transcription_;
};
