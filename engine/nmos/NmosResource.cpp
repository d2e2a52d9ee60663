/*
 * Converts the members shared by all resources to JSON and back, and formats time stamps and
 * nullable text.
 */
#include "nmos/NmosResource.h"

namespace nmos {

std::string FormatTaiTimestamp(long long seconds, long long nanoseconds) {
  return std::to_string(seconds) + ":" + std::to_string(nanoseconds);
}

nlohmann::json TextOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

nlohmann::json NmosResource::to_json() const {
  // Starts as an object so that a resource without tags gives {} rather than null.
  nlohmann::json tag_object = nlohmann::json::object();
  for (const auto& [name, values] : tags) tag_object[name] = values;
  return {{"id", id}, {"version", version}, {"label", label}, {"description", description}, {"tags", tag_object}};
}

void NmosResource::from_json(const nlohmann::json& j) {
  // A missing member reads as empty text; one present as null or a number throws.
  const auto text = [&j](const char* name) { return j.contains(name) ? j.at(name).get<std::string>() : std::string(); };
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a resource must be an object", &j);
  id = text("id");
  version = text("version");
  label = text("label");
  description = text("description");
  tags.clear();
  // Tags that are no object leave the map empty; a bad tag value throws after the other members
  // were replaced.
  if (j.contains("tags") && j.at("tags").is_object()) {
    for (const auto& [name, values] : j.at("tags").items()) tags[name] = values.get<std::vector<std::string>>();
  }
}

}  // namespace nmos
