#include "system/LinuxHostReader.h"

#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

namespace orvex {
namespace {

std::optional<std::string> ReadProcFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// File systems that never fill with data: kernel views, memory-backed and
// read-only images (a squashfs is always 100 % used).
constexpr std::array<std::string_view, 27> kNoDataTypes = {
    "autofs",   "binfmt_misc", "bpf",      "cgroup",   "cgroup2",  "configfs", "debugfs",
    "devpts",   "devtmpfs",    "efivarfs", "fusectl",  "hugetlbfs", "mqueue",  "nsfs",
    "proc",     "pstore",      "ramfs",    "rpc_pipefs", "securityfs", "selinuxfs", "squashfs",
    "sysfs",    "tmpfs",       "tracefs",  "iso9660",  "fuse.portal", "fuse.gvfsd-fuse",
};

}  // namespace

// The mount point of the file system that holds the folder: the longest
// mount point that is the folder or one of its parents (the last mounted of
// equal ones); empty when none is.
std::string HoldingMount(const std::vector<load_files::Mount>& mounts, const std::string& folder) {
  std::error_code ignored;
  const std::string path = std::filesystem::weakly_canonical(folder, ignored).string();
  std::string best;
  bool found = false;
  for (const auto& mount : mounts) {
    const std::string& point = mount.mount_point;
    const bool holds = path == point || point == "/" ||
                       (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                        path[point.size()] == '/');
    if (holds && (!found || point.size() >= best.size())) {
      best = point;
      found = true;
    }
  }
  return best;
}

LinuxHostReader::LinuxHostReader(std::filesystem::path proc_root, SpaceReader space, WatchedFolders watched)
    : proc_root_(std::move(proc_root)),
      space_(space ? std::move(space) : SpaceReader(&StatfsSpace)),
      watched_(std::move(watched)) {}

bool LinuxHostReader::HoldsData(const std::string& type) {
  return std::find(kNoDataTypes.begin(), kNoDataTypes.end(), type) == kNoDataTypes.end();
}

std::optional<LinuxHostReader::Space> LinuxHostReader::StatfsSpace(const std::string& mount_point) {
  struct statfs info {};
  if (::statfs(mount_point.c_str(), &info) != 0) return std::nullopt;
  const auto block = static_cast<std::uint64_t>(info.f_bsize);
  return Space{static_cast<std::uint64_t>(info.f_blocks) * block, static_cast<std::uint64_t>(info.f_bfree) * block,
               static_cast<std::uint64_t>(info.f_bavail) * block};
}

HostReading LinuxHostReader::Read() {
  HostReading reading;
  reading.cpu_count = std::max(1u, std::thread::hardware_concurrency());
  if (const auto stat = ReadProcFile(proc_root_ / "stat")) reading.cpu = load_files::ProcStatCpu(*stat);
  if (const auto meminfo = ReadProcFile(proc_root_ / "meminfo")) {
    reading.memory_total_bytes = load_files::MeminfoBytes(*meminfo, "MemTotal").value_or(0);
    reading.memory_available_bytes = load_files::MeminfoBytes(*meminfo, "MemAvailable").value_or(0);
  }

  if (const auto mounts_text = ReadProcFile(proc_root_ / "mounts")) {
    const auto mounts = load_files::ProcMounts(*mounts_text);
    std::vector<std::string> watched_mounts;
    if (watched_) {
      for (const auto& folder : watched_()) {
        std::string point = HoldingMount(mounts, folder);
        if (!point.empty()) watched_mounts.push_back(std::move(point));
      }
    }
    for (const auto& mount : mounts) {
      const bool watched =
          std::find(watched_mounts.begin(), watched_mounts.end(), mount.mount_point) != watched_mounts.end();
      if (!HoldsData(mount.type) && !watched) continue;
      const auto space = space_(mount.mount_point);
      if (!space || space->total_bytes == 0) continue;
      HostReading::Disk disk;
      disk.mount_point = mount.mount_point;
      disk.type = mount.type;
      disk.total_bytes = space->total_bytes;
      disk.free_bytes = space->available_bytes;
      disk.used_bytes = space->total_bytes >= space->free_bytes ? space->total_bytes - space->free_bytes : 0;
      // As df: used against used plus what others may still use.
      const double usable = static_cast<double>(disk.used_bytes) + static_cast<double>(space->available_bytes);
      disk.used_percent = usable > 0 ? static_cast<double>(disk.used_bytes) * 100.0 / usable : 0;
      // A mount point mounted over keeps only its newest file system.
      std::erase_if(reading.disks, [&](const HostReading::Disk& d) { return d.mount_point == disk.mount_point; });
      reading.disks.push_back(std::move(disk));
    }
  }

  if (const auto dev = ReadProcFile(proc_root_ / "net" / "dev")) reading.interfaces = load_files::ProcNetDev(*dev);
  return reading;
}

}  // namespace orvex
