#pragma once

// The host's figures from procfs (stat, loadavg, meminfo, mounts, net/dev,
// self/status), getrusage and statfs of each mounted file system that holds
// data on this host (pseudo file systems, tmpfs, read-only images such as
// squashfs and file systems of other machines, NFS or SMB, are left out), and of the file systems that hold the watched folders (the data
// folder, the recordings, the audio library), whatever their type: a data
// folder on a tmpfs fills up too. An interface's state comes from the kernel
// of the engine's own network namespace and its line rate from sysfs. The
// facts: uname, os-release and procfs cpuinfo. The roots and the interface
// state are injectable so that tests read fixtures.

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
    // The device the file system is on (st_dev); 0 when not known. A bind
    // mount shows the same device under another mount point.
    std::uint64_t device = 0;
  };
  // Space of the file system mounted at the path; nothing when unreadable.
  using SpaceReader = std::function<std::optional<Space>(const std::string& mount_point)>;

  // The folders whose file systems are always reported; asked at every read.
  using WatchedFolders = std::function<std::vector<std::string>()>;

  struct Link {
    std::optional<unsigned> flags;  // IFF_ bits; nothing when unreadable
    std::uint64_t speed_bps = 0;
  };
  // The state and line rate of the named interface.
  using LinkReader = std::function<Link(const std::string& name)>;

  // space empty: statfs(2); link empty: SystemLink.
  explicit LinuxHostReader(std::filesystem::path proc_root = "/proc", SpaceReader space = {},
                           WatchedFolders watched = {}, LinkReader link = {});

  HostReading Read() override;
  HostFacts Facts() override;

  // SIOCGIFFLAGS on a socket of this process and /sys/class/net/<name>/speed.
  static Link SystemLink(const std::string& name);

  static std::optional<Space> StatfsSpace(const std::string& mount_point);
  // Whether a file system of that type can fill up with the engine's data.
  static bool HoldsData(const std::string& type);
  // Whether a file system of that type is served by another machine.
  static bool IsNetwork(const std::string& type);

 private:
  std::filesystem::path proc_root_;
  SpaceReader space_;
  WatchedFolders watched_;
  LinkReader link_;
};

}  // namespace orvex
