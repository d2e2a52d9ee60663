#include "cli/CommandLineTools.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "audio_devices/DeviceList.h"
#include "audio_devices/RtAudioBackend.h"
#include "logging/Log.h"

namespace orvex::cli {
namespace {

// Left-aligns the text in a column of the given width (never cutting it).
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

std::string FormatUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds >= 86400) {
    return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
  }
  if (seconds >= 3600) {
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  }
  return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

void QuietLogging(const Parsed& parsed) {
  orvex::log::InitializeLog();
  const auto level = parsed.log_level.value_or(orvex::log::LogSeverity::kError);
  orvex::log::SetMinLogLevel(level);
  orvex::log::SetStderrThreshold(level);
}

int ListAudioDevices(std::ostream& out, std::ostream& err) {
  return ListAudioDevices(out, err, &orvex::audio_devices::CreateRtAudio);
}

int ListAudioDevices(std::ostream& out, std::ostream& err,
                     const orvex::audio_devices::AudioBackendFactory& open_backend) {
  namespace ad = orvex::audio_devices;
  const std::string provider;
  out << "Audio provider: " << (provider.empty() ? "the default for this platform" : provider)
      << "\n";

  auto backend = open_backend(provider);
  if (!backend) {
    err << "Couldn't open the audio provider: " << backend.error() << "\n";
    return 1;
  }
  std::vector<ad::DeviceDescriptor> devices = ad::Enumerate(**backend);
  if (ad::SupportsLoopback(provider)) devices = ad::WithLoopbackInputs(std::move(devices));
  if (devices.empty()) {
    out << "No audio devices found.\n";
    return 0;
  }

  size_t name_width = 4;
  for (const auto& device : devices) name_width = std::max(name_width, device.name.size());
  out << "\n  " << Pad("ID", 6) << Pad("In", 5) << Pad("Out", 5) << Pad("Name", name_width + 2)
      << "UID\n";
  for (const auto& device : devices) {
    out << "  " << Pad(std::to_string(device.number), 6)
        << Pad(std::to_string(device.inputChannels), 5)
        << Pad(std::to_string(device.outputChannels), 5) << Pad(device.name, name_width + 2)
        << (device.inputUniqueId.empty() ? device.outputUniqueId : device.inputUniqueId) << "\n";
  }
  return 0;
}

int RunTool(const Parsed& parsed, std::ostream& out, std::ostream& err) {
  if (!IsTool(parsed.action)) return 2;
  QuietLogging(parsed);
  switch (parsed.action) {
    case Action::ListAudioDevices:
      return ListAudioDevices(out, err);
    default:
      err << "This tool is not available in this build.\n";
      return 1;
  }
}

}  // namespace orvex::cli
