#pragma once

// The host's figures from procfs (stat, meminfo, mounts, net/dev) and statfs
// of each mounted file system that holds data (pseudo file systems, tmpfs and
// read-only images such as squashfs are left out), and of the file systems
// that hold the watched folders (the data folder, the recordings, the audio
// library), whatever their type: a data folder on a tmpfs fills up too. The
// roots are injectable so that tests read fixture files.

#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "system/HostReader.h"

namespace orvex {

class LinuxHostReader : public HostReader {
 public:
  struct Space {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;       // free for the superuser
    std::uint64_t available_bytes = 0;  // free for everyone else
  };
  // Space of the file system mounted at the path; nothing when unreadable.
  using SpaceReader = std::function<std::optional<Space>(const std::string& mount_point)>;

  // The folders whose file systems are always reported; asked at every read.
  using WatchedFolders = std::function<std::vector<std::string>()>;

  // space empty: statfs(2).
  explicit LinuxHostReader(std::filesystem::path proc_root = "/proc", SpaceReader space = {},
                           WatchedFolders watched = {});

  HostReading Read() override;

  static std::optional<Space> StatfsSpace(const std::string& mount_point);
  // Whether a file system of that type can fill up with the engine's data.
  static bool HoldsData(const std::string& type);

 private:
  std::filesystem::path proc_root_;
  SpaceReader space_;
  WatchedFolders watched_;
};

}  // namespace orvex
