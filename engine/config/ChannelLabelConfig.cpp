/*
 * Loads one channel's label from JSON and writes it back under the same four keys. The label is
 * checked with RequestCheck::NameProblem once it has been read, and a refused one makes the
 * constructor throw.
 */
#include "config/ChannelLabelConfig.h"

#include <stdexcept>

#include "config/JsonRead.h"
#include "config/delta/RequestCheck.h"

ChannelLabelConfig::ChannelLabelConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  ReadNumber(value, "entity_type", entity_type);
  ReadNumber(value, "session_id", session_id);
  ReadNumber(value, "channel_index", channel_index);
  ReadText(value, "label", label);
  // A label the API refuses is refused here as it would be sent.
  if (std::string problem = RequestCheck::NameProblem("label", label); !problem.empty())
    throw std::runtime_error(problem);
}

nlohmann::json ChannelLabelConfig::get_json_object() const {
  return {{"entity_type", entity_type}, {"session_id", session_id}, {"channel_index", channel_index}, {"label", label}};
}
