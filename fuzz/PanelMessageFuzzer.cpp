// Feeds arbitrary websocket texts to the browser panel's message reader (the
// depth check and the parse), then to every reader of a parsed frame: offers,
// candidates, the connection report and its figures. Broken or unexpected
// frames may throw, as they do in the service, which answers an error; they
// must never crash or overflow the stack.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "panel/PanelProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json message;
  try {
    message = orvex::ParsePanelMessage(text);
  } catch (const std::exception&) {
    return 0;
  }
  // A held offer or a reply may copy and print what was parsed.
  const nlohmann::json copy = message;
  (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!message.is_object()) return 0;
  try {
    (void)orvex::ReadPanelOffer(message);
  } catch (const std::exception&) {
  }
  try {
    (void)orvex::ReadPanelCandidate(message);
  } catch (const std::exception&) {
  }
  (void)orvex::ParseConnectionStats(message);
  (void)orvex::ReportedMs(message, "rttMs");
  if (const auto found = message.find("text"); found != message.end() && found->is_string())
    (void)orvex::Utf8Prefix(found->get<std::string>(), 20);
  if (const auto found = message.find("volume"); found != message.end() && found->is_number()) {
    const double volume = found->get<double>();
    if (volume >= 0 && volume <= 1) (void)orvex::PartyLineVolumeDb(volume);
  }
  return 0;
}
