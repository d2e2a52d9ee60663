#include "config/PartyLineConfig.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "config/JsonRead.h"
#include "config/ProtoJson.h"
#include "config/delta/ProtoEquals.h"
#include "config/delta/RequestCheck.h"
#include "partyline.pb.h"

PartyLineConfig::PartyLineConfig() : transcription_(std::make_unique<audio_worker::PartyLineTranscription>()) {}

PartyLineConfig::PartyLineConfig(std::uint32_t id, std::string name, std::string page_name,
                                 std::vector<std::string> category_list)
    : party_line_id(id),
      party_line_name(std::move(name)),
      page(std::move(page_name)),
      categories(std::move(category_list)),
      transcription_(std::make_unique<audio_worker::PartyLineTranscription>()) {}

PartyLineConfig::PartyLineConfig(nlohmann::json value) : PartyLineConfig() {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadNumber(value, "party_line_id", party_line_id);
  ReadText(value, "party_line_name", party_line_name);
  ReadText(value, "page", page);
  if (const auto it = value.find("categories"); it != value.end()) {
    if (!it->is_array()) WrongType("categories", "array", *it);
    for (const auto& category : *it) categories.push_back(Text(category, "categories"));
  }
  ReadText(value, "mesh_line_uuid", mesh_line_uuid);
  // Settings of another kind or that do not convert would be read as none at
  // all (no model, no language) and saved back so: the line is left out as
  // any entry of the wrong type is, and the document kept aside.
  if (const nlohmann::json* it = ObjectAt(value, "transcription")) {
    std::string error;
    if (!orvex::stt::JsonToProto(*it, transcription_.get(), &error))
      throw std::runtime_error("\"transcription\" could not be read: " + error);
  }
  // A text or a list of categories the API refuses is refused here as it would be sent.
  audio_worker::PartyLine as_sent;
  as_sent.set_party_line_name(party_line_name);
  as_sent.set_page(page);
  for (const std::string& category : categories) as_sent.add_categories(category);
  as_sent.set_mesh_line_uuid(mesh_line_uuid);
  *as_sent.mutable_transcription() = *transcription_;
  RequestCheck::ThrowOnStoredProblem(as_sent);
}

PartyLineConfig::PartyLineConfig(const PartyLineConfig& other)
    : IConfig(other),
      party_line_id(other.party_line_id),
      party_line_name(other.party_line_name),
      page(other.page),
      categories(other.categories),
      mesh_line_uuid(other.mesh_line_uuid),
      transcription_(std::make_unique<audio_worker::PartyLineTranscription>(other.transcription())) {}

PartyLineConfig::PartyLineConfig(PartyLineConfig&& other) noexcept = default;

PartyLineConfig& PartyLineConfig::operator=(const PartyLineConfig& other) {
  if (this != &other) *this = PartyLineConfig(other);
  return *this;
}

PartyLineConfig& PartyLineConfig::operator=(PartyLineConfig&& other) noexcept = default;

PartyLineConfig::~PartyLineConfig() = default;

const audio_worker::PartyLineTranscription& PartyLineConfig::transcription() const {
  // A record moved from keeps no settings of its own.
  return transcription_ ? *transcription_ : audio_worker::PartyLineTranscription::default_instance();
}

void PartyLineConfig::set_transcription(const audio_worker::PartyLineTranscription& settings) {
  transcription_ = std::make_unique<audio_worker::PartyLineTranscription>(settings);
}

nlohmann::json PartyLineConfig::get_json_object() const {
  nlohmann::json object = {{"categories", nlohmann::json::array()},
                           {"page", page},
                           {"party_line_id", party_line_id},
                           {"party_line_name", party_line_name}};
  for (const auto& category : categories) object["categories"].push_back(category);
  if (!mesh_line_uuid.empty()) object["mesh_line_uuid"] = mesh_line_uuid;
  const auto& settings = transcription();
  if (settings.enabled() || !settings.model_id().empty()) object["transcription"] = orvex::stt::ProtoToJson(settings);
  return object;
}

std::size_t PartyLineConfig::listed_bytes() const {
  audio_worker::PartyLine line;
  line.set_party_line_id(party_line_id);
  line.set_party_line_name(party_line_name);
  line.set_page(page);
  for (const auto& category : categories) line.add_categories(category);
  line.set_mesh_line_uuid(mesh_line_uuid);
  const auto& settings = transcription();
  if (settings.enabled() || !settings.model_id().empty()) *line.mutable_transcription() = settings;
  // The line's own tag and length in the list beside it.
  return line.ByteSizeLong() + 6;
}

std::string PartyLineConfig::stored_key() const {
  std::string key;
  const auto add = [&key](std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  add(std::to_string(party_line_id));
  add(party_line_name);
  add(page);
  add(std::to_string(categories.size()));
  for (const auto& category : categories) add(category);
  add(mesh_line_uuid);
  // A line without transcription settings (most of a plant's) has nothing to serialize.
  const auto& settings = transcription();
  add(settings.ByteSizeLong() == 0 ? std::string() : proto_equals::DeterministicBytes(settings));
  return key;
}
