#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/IniConfig.h"
#include "config/SystemConfigData.h"
#include "config/SystemConfigSchema.h"

namespace orvex {

// The host facts a settings load needs.
struct SystemConfigEnvironment {
  std::function<std::string()> preferredLocalIpv4;
  std::filesystem::path webPanelFile;
  std::filesystem::path intrameshFile;

  // The real host: ServiceUtils::getPreferredLocalIpv4 and the two sibling files.
  static SystemConfigEnvironment host(const std::filesystem::path& settingsPath);
};

// The engine settings as the running engine holds them: the record, the file it
// came from (absent: in memory only, never written) and the host facts.
class SystemConfig {
 public:
  using Cell = ArcRwLock<SystemConfig>;

  SystemConfig(SystemConfigData data, std::optional<config::IniFile<SystemConfigSchema>> file,
               SystemConfigEnvironment environment);

  static std::optional<Cell> loadFromFile(const std::filesystem::path& path);
  static std::optional<Cell> loadFromFile(const std::filesystem::path& path,
                                          SystemConfigEnvironment environment);
  static std::optional<Cell> inMemory(SystemConfigData data);

  // Merges data into the file. Without a file: true for an object made in
  // memory only, false for one whose settings file could not be read or
  // created at load, so that a change is not answered as stored when it is
  // lost at the next start. Call with the cell's exclusive lock held.
  bool save();
  std::optional<std::filesystem::path> iniFile() const;

  // The command line's log level, which wins over the setting; never saved.
  static void setLogLevelOverride(std::optional<log::LogSeverity> level);
  static std::optional<log::LogSeverity> logLevelOverride();
  void applyLogLevel() const;

  // Both TLS files are readable; logs an ERROR for each one that is not.
  bool hasUsableTlsCertificates() const;
  // One sentence per configured interface that is not on this host.
  std::vector<std::string> interfaceProblems() const;

  // The text of [grpc_auth] mode as the file held it when it could not be
  // read as a mode at load (the engine then runs with required); empty else.
  const std::string& refusedAuthMode() const { return refused_auth_mode_; }

  // The keys that now live in a file of their own that exists.
  static std::vector<config::KeyId> movedOutKeys(const SystemConfigEnvironment& environment);

  // Whether the file leaves an interface open, so that each start chooses it
  // again and it is not written: the PTP one (the host's preferred IPv4) and
  // the audio one (which then follows the PTP one).
  bool ptpInterfaceLeftOpen() const { return ptp_left_open_; }
  bool audioInterfaceFollowsPtp() const { return audio_follows_ptp_; }

  // A caller changed interfaces in data. For each, true leaves it open, false
  // holds data's value in the file from the next save (also where it equals
  // what the load chose), nullopt keeps it as it was. An audio interface that
  // follows the PTP one takes the PTP interface now and stays out of the
  // file, so the next start gives the same. Call with the cell's exclusive
  // lock held.
  void interfacesSet(std::optional<bool> ptpLeftOpen, std::optional<bool> audioFollowsPtp);

  SystemConfigData data;

 private:
  std::optional<config::IniFile<SystemConfigSchema>> file_;
  SystemConfigEnvironment environment_;
  std::string refused_auth_mode_;
  bool file_lost_ = false;  // loaded from a path, now running without its file
  // The file leaves the interface open: each start chooses it again (the
  // preferred local IPv4; the PTP interface for audio), and it is not written.
  bool ptp_left_open_ = false;
  bool audio_follows_ptp_ = false;

  // The record as the file is to hold it: an interface chosen at load left open.
  SystemConfigData asWritten(const SystemConfigData& record) const;
};

// The path is a regular file that can be opened for reading.
bool isReadableFile(const std::filesystem::path& path);
// Empty when unset; the resolved dotted address; else the text as configured.
std::string interfaceIpv4Text(const std::optional<InterfaceAddress>& address);
// How a level prints as a minimum level: ">=INFO", ">=WARNING", ...
std::string logLevelText(log::LogSeverity level);

}  // namespace orvex
