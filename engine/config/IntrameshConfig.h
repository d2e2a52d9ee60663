#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/ArcRwLock.h"
#include "config/IniConfig.h"
#include "config/IntrameshConfigData.h"
#include "config/IntrameshConfigSchema.h"

namespace orvex {

// "intramesh.ini" loaded: the record, its file (absent: in memory only) and the
// folder of the Raft node's files.
class IntrameshConfig {
 public:
  static constexpr const char* DEFAULT_INI_FILE_NAME = "intramesh.ini";
  static constexpr std::uint16_t kDefaultRaftPort = 50151;
  using Cell = ArcRwLock<IntrameshConfig>;

  struct Loaded {
    Cell cell;
    bool moved = false;  // keys were taken out of the engine settings file
  };

  IntrameshConfig(IntrameshConfigData data,
                  std::optional<config::IniFile<IntrameshConfigSchema>> file,
                  std::filesystem::path raftDirectory);

  // defaultHost is the host of a derived raft endpoint (the engine's mesh
  // interface). hostForThisRun: that host is the loopback or a link-local
  // address the engine chose for this run only (a start before the network
  // was up); an endpoint derived from it runs, but the file keeps only its
  // port, so the next start derives the endpoint again from the address it
  // has then. Fails only when the cell cannot be allocated.
  static std::expected<Loaded, std::string> loadFromFile(const std::filesystem::path& path,
                                                         const std::filesystem::path& engineFile,
                                                         const std::string& defaultHost,
                                                         bool hostForThisRun = false);
  static std::expected<Cell, std::string> inMemory(IntrameshConfigData data,
                                                   std::filesystem::path raftDirectory);

  // The longest device name the API takes, in bytes: a host name's length,
  // which is what an engine without a name goes by. A longer name in a stored
  // file is kept whole and gone by (with a warning at load).
  static constexpr std::size_t kDeviceNameMaxBytes = 255;

  // Why a device name cannot be this engine's (longer than the bound above,
  // or read back from the file as another name); empty when it can. Every
  // path that sets the name asks this.
  static std::string DeviceNameProblem(const std::string& name);

  // Call with the cell's exclusive lock held. True without writing when the
  // settings live in memory by choice; false when the file could not be read
  // at load (it is left untouched for repair) or could not be created then,
  // so a change is not stored.
  bool save();
  bool hasFile() const { return file_.has_value(); }

  IntrameshConfigData data;
  std::filesystem::path raftDirectory;

 private:
  // The record as the file takes it: an endpoint on the host chosen for this
  // run only is written as its port alone (":50151").
  IntrameshConfigData asWritten(const IntrameshConfigData& record) const;

  std::optional<config::IniFile<IntrameshConfigSchema>> file_;
  // The host of an endpoint derived for this run only; empty once an endpoint
  // on another host is set.
  std::string host_for_this_run_;
  // The load could neither read nor create the file: nothing is stored until a start can.
  bool unstorable_ = false;
};

}  // namespace orvex
