/*
 * Builds the engine's settings cells (system, web panel and intramesh) and the shared audio
 * tuning, either from a folder of ini files or from data already in memory. The system settings
 * come first, because the mesh host and the tuning are taken from them. Interface problems do not
 * fail the load: they are returned as the safe mode reason beside the configs, while a cell that
 * cannot be built ends it with an error text.
 */
#include "config/EngineConfigs.h"

#include <algorithm>

#include "config/IpAddr.h"
#include "logging/Log.h"

namespace orvex {

// Carries a raised delay from the tuning back into the settings record. The callback holds a weak
// handle, so it does not keep the record alive. The stored delay can only grow here: with 10 ms
// stored, a raise to 8 leaves 10 and a raise to 15 stores 15.
void connectRaisedPlayoutDelay(AudioTuning& tuning, const ArcRwLock<SystemConfig>& system) {
  tuning.setOnPlayoutDelayRaised([weak = system.weak()](std::chrono::milliseconds raised) {
    weak.withObject<SystemConfig>([raised](SystemConfig& config) {
      auto& delay = config.data.audio_tuning.playout_delay_ms;
      delay = std::max(delay, raised);
    });
  });
}

// No problems gives an empty text, the same value inMemory returns. Problems "A" and "B" give "A.
// B. Set it to one of...".
std::string safeModeReasonFor(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  std::string reason;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) reason += ". ";
    reason += problems[i];
  }
  reason += ". Set it to one of those names or addresses then restart Orvex Core";
  return reason;
}

std::expected<EngineConfigs, std::string> EngineConfigs::loadFromDirectory(
    const std::filesystem::path& folder) {
  const auto engineFile = folder / "audio_mixing_engine.ini";
  auto system = SystemConfig::loadFromFile(engineFile);
  if (!system) return std::unexpected("the engine settings cell could not be allocated");

  std::string meshHost;
  bool meshHostForThisRun = false;
  std::vector<std::string> problems;
  std::shared_ptr<AudioTuning> tuning;
  {
    // The read guard ends with this block. It must be gone before write() is called on the same
    // cell further down.
    auto config = system->read();
    const auto& base = config->data.base;
    meshHost = interfaceIpv4Text(base.audio_interface_address ? base.audio_interface_address
                                                              : base.ptp_interface_address);
    // The loopback or a link-local address the engine chose itself, which it
    // does not keep in its own file either: a start before the network was up.
    const bool chosen = config->ptpInterfaceLeftOpen() &&
                        (!base.audio_interface_address || config->audioInterfaceFollowsPtp());
    const auto address = IpAddr::parse(meshHost);
    problems = config->interfaceProblems();
    // Nor is a host the interface settings could not give (an interface that
    // is not there, which starts the engine in safe mode): derived from it,
    // the endpoint would outlive the setting put right.
    meshHostForThisRun = (chosen && address && (address->isLoopback() || address->isLinkLocal())) || !address ||
                         !problems.empty();
    tuning = std::make_shared<AudioTuning>(config->data.audio_tuning);
  }

  auto webPanel =
      WebPanelConfig::loadFromFile(folder / WebPanelConfig::DEFAULT_INI_FILE_NAME, engineFile);
  if (!webPanel) return std::unexpected(webPanel.error());
  auto intramesh = IntrameshConfig::loadFromFile(folder / IntrameshConfig::DEFAULT_INI_FILE_NAME,
                                                 engineFile, meshHost, meshHostForThisRun);
  if (!intramesh) return std::unexpected(intramesh.error());

  // Reached only when both loads have worked, so an error return above leaves this save undone.
  if (webPanel->moved || intramesh->moved) {
    auto config = system->write();
    // A failed save is logged and the load goes on.
    if (!config->save())
      LOG(ERROR) << "Could not remove the settings moved to " << WebPanelConfig::DEFAULT_INI_FILE_NAME
                 << " and " << IntrameshConfig::DEFAULT_INI_FILE_NAME << " from "
                 << engineFile.string() << ". They are ignored there.";
  }
  // Has to come before the return, which moves both the tuning and the system cell away.
  connectRaisedPlayoutDelay(*tuning, *system);
  return EngineConfigs{std::move(*system), std::move(webPanel->cell), std::move(intramesh->cell),
                       std::move(tuning), safeModeReasonFor(problems)};
}

std::expected<EngineConfigs, std::string> EngineConfigs::inMemory(SystemConfigData systemData,
                                                                  WebPanelConfigData webPanelData,
                                                                  IntrameshConfigData meshData) {
  // Built before systemData is moved into its cell on the next line, after which its contents
  // could no longer be relied on.
  auto tuning = std::make_shared<AudioTuning>(systemData.audio_tuning);
  auto system = SystemConfig::inMemory(std::move(systemData));
  if (!system) return std::unexpected("the engine settings cell could not be allocated");
  auto webPanel = WebPanelConfig::inMemory(std::move(webPanelData));
  if (!webPanel) return std::unexpected(webPanel.error());
  auto intramesh = IntrameshConfig::inMemory(std::move(meshData), {});
  if (!intramesh) return std::unexpected(intramesh.error());
  connectRaisedPlayoutDelay(*tuning, *system);
  return EngineConfigs{std::move(*system), std::move(*webPanel), std::move(*intramesh),
                       std::move(tuning), std::string()};
}

// Reading the settings inside the callback, not beforehand, keeps a raise from slipping in between
// and being overwritten by an older copy.
void EngineConfigs::publishAudioTuning() const {
  // The publisher's lock, then the record's: the order a raise takes them in.
  audioTuning->publishFrom([this] { return system.read()->data.audio_tuning; });
}

}  // namespace orvex
