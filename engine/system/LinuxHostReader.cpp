#include "system/LinuxHostReader.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace orvex {
namespace {

// The most one kernel file is read to: a host with thousands of mounts or
// interfaces stays far below it.
constexpr std::size_t kMaxKernelFileBytes = 16 << 20;

// The whole text of a procfs or sysfs file; nothing when it cannot be read.
// A read can fail part way (sysfs answers EINVAL for the speed of a link
// that is down), which a stream would throw for.
std::optional<std::string> ReadProcFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  bool failed = false;
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > kMaxKernelFileBytes) {
      failed = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return text;
}

// File systems that never fill with data: kernel views, memory-backed and
// read-only images (a squashfs is always 100 % used).
constexpr std::array<std::string_view, 27> kNoDataTypes = {
    "autofs",   "binfmt_misc", "bpf",      "cgroup",   "cgroup2",  "configfs", "debugfs",
    "devpts",   "devtmpfs",    "efivarfs", "fusectl",  "hugetlbfs", "mqueue",  "nsfs",
    "proc",     "pstore",      "ramfs",    "rpc_pipefs", "securityfs", "selinuxfs", "squashfs",
    "sysfs",    "tmpfs",       "tracefs",  "iso9660",  "fuse.portal", "fuse.gvfsd-fuse",
};

// File systems served by another machine: not this host's disks, and a
// statfs of one whose server stopped answering can hang the reading.
constexpr std::array<std::string_view, 19> kNetworkTypes = {
    "nfs",  "nfs4",     "cifs",   "smb3",           "smbfs",          "ncpfs",      "afs",
    "coda", "ceph",     "9p",     "glusterfs",      "fuse.glusterfs", "fuse.ceph",  "lustre",
    "davfs", "fuse.sshfs", "sshfs", "fuse.s3fs",    "fuse.rclone",
};

std::string TrimmedText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The value after "key:" on the first such line ("model name	: ..." of cpuinfo).
std::string ColonValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && TrimmedText(line.substr(0, colon)) == key)
      return TrimmedText(line.substr(colon + 1));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// The value of KEY=value in os-release, its quotes taken off.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string value = TrimmedText(line.substr(key.size() + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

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

LinuxHostReader::LinuxHostReader(std::filesystem::path proc_root, SpaceReader space, WatchedFolders watched,
                                 LinkReader link)
    : proc_root_(std::move(proc_root)),
      space_(space ? std::move(space) : SpaceReader(&StatfsSpace)),
      watched_(std::move(watched)),
      link_(link ? std::move(link) : LinkReader(&SystemLink)) {}

LinuxHostReader::Link LinuxHostReader::SystemLink(const std::string& name) {
  Link link;
  if (name.empty() || name.size() >= IFNAMSIZ) return link;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) link.flags = static_cast<unsigned short>(request.ifr_flags);
    ::close(fd);
  }
  // Mb/s; -1 or an error for a link that is down or has no rate.
  if (const auto speed = ReadProcFile(std::filesystem::path("/sys/class/net") / name / "speed")) {
    const std::string text = TrimmedText(*speed);
    if (const auto mbps = load_files::ParseUnsigned(text); mbps && *mbps > 0 && *mbps <= UINT64_MAX / 1'000'000)
      link.speed_bps = *mbps * 1'000'000;
  }
  return link;
}

HostFacts LinuxHostReader::Facts() {
  HostFacts facts;
  utsname names{};
  if (::uname(&names) == 0) {
    facts.kernel_version = names.release;
    facts.hostname = names.nodename;
    facts.architecture = names.machine;
  }
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    const auto release = ReadProcFile(path);
    if (!release) continue;
    facts.os_name = OsReleaseValue(*release, "NAME");
    facts.os_version = OsReleaseValue(*release, "VERSION_ID");
    break;
  }
  if (facts.os_name.empty()) facts.os_name = "Linux";
  if (const auto cpuinfo = ReadProcFile(proc_root_ / "cpuinfo")) facts.cpu_model = ColonValue(*cpuinfo, "model name");
  return facts;
}

bool LinuxHostReader::HoldsData(const std::string& type) {
  return std::find(kNoDataTypes.begin(), kNoDataTypes.end(), type) == kNoDataTypes.end();
}

bool LinuxHostReader::IsNetwork(const std::string& type) {
  return std::find(kNetworkTypes.begin(), kNetworkTypes.end(), type) != kNetworkTypes.end();
}

std::optional<LinuxHostReader::Space> LinuxHostReader::StatfsSpace(const std::string& mount_point) {
  struct statfs info {};
  if (::statfs(mount_point.c_str(), &info) != 0) return std::nullopt;
  const auto block = static_cast<std::uint64_t>(info.f_bsize);
  struct stat where {};
  const std::uint64_t device = ::stat(mount_point.c_str(), &where) == 0 ? static_cast<std::uint64_t>(where.st_dev) : 0;
  return Space{static_cast<std::uint64_t>(info.f_blocks) * block, static_cast<std::uint64_t>(info.f_bfree) * block,
               static_cast<std::uint64_t>(info.f_bavail) * block, device};
}

HostReading LinuxHostReader::Read() {
  HostReading reading;
  reading.cpu_count = std::max(1u, std::thread::hardware_concurrency());
  if (const auto stat = ReadProcFile(proc_root_ / "stat")) {
    reading.cpu = load_files::ProcStatCpu(*stat);
    reading.cpus = load_files::ProcStatCpus(*stat);
    if (const auto boot = load_files::KeyedValue(*stat, "btime"); boot && *boot <= INT64_MAX)
      reading.boot_time_unix_s = static_cast<std::int64_t>(*boot);
  }
  if (const auto loadavg = ReadProcFile(proc_root_ / "loadavg"))
    reading.load_average = load_files::ProcLoadAverage(*loadavg);
  if (const auto meminfo = ReadProcFile(proc_root_ / "meminfo")) {
    reading.memory_total_bytes = load_files::MeminfoBytes(*meminfo, "MemTotal").value_or(0);
    reading.memory_available_bytes = load_files::MeminfoBytes(*meminfo, "MemAvailable").value_or(0);
    reading.swap_total_bytes = load_files::MeminfoBytes(*meminfo, "SwapTotal").value_or(0);
    reading.swap_free_bytes = load_files::MeminfoBytes(*meminfo, "SwapFree").value_or(0);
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
    // The device of each disk reported, by mount point.
    std::vector<std::pair<std::string, std::uint64_t>> devices;
    for (const auto& mount : mounts) {
      const bool watched =
          std::find(watched_mounts.begin(), watched_mounts.end(), mount.mount_point) != watched_mounts.end();
      if ((!HoldsData(mount.type) || IsNetwork(mount.type)) && !watched) continue;
      const auto space = space_(mount.mount_point);
      if (!space || space->total_bytes == 0) continue;
      // A bind mount (as "ip netns" makes of /run/netns) is the same disk
      // again: it is reported once, under the mount point it was first seen
      // at, unless it holds a watched folder.
      const bool seen = space->device != 0 && std::any_of(devices.begin(), devices.end(), [&](const auto& d) {
                          return d.second == space->device && d.first != mount.mount_point;
                        });
      if (seen && !watched) continue;
      std::erase_if(devices, [&](const auto& d) { return d.first == mount.mount_point; });
      devices.emplace_back(mount.mount_point, space->device);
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

  if (const auto dev = ReadProcFile(proc_root_ / "net" / "dev")) {
    for (auto& counters : load_files::ProcNetDev(*dev)) {
      HostReading::Interface nic;
      const Link link = link_(counters.name);
      nic.up = !link.flags || (*link.flags & IFF_UP) != 0;
      nic.loopback = link.flags ? (*link.flags & IFF_LOOPBACK) != 0 : counters.name == "lo";
      nic.link_speed_bps = link.speed_bps;
      nic.counters = std::move(counters);
      reading.interfaces.push_back(std::move(nic));
    }
  }

  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    const auto ns = [](const timeval& t) {
      return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_usec) * 1000ull;
    };
    reading.process_cpu_ns = ns(usage.ru_utime) + ns(usage.ru_stime);
  }
  if (const auto status = ReadProcFile(proc_root_ / "self" / "status")) {
    reading.process_resident_bytes = load_files::MeminfoBytes(*status, "VmRSS").value_or(0);
    const auto threads = load_files::MeminfoBytes(*status, "Threads").value_or(0);
    reading.process_threads = static_cast<std::uint32_t>(std::min<std::uint64_t>(threads, UINT32_MAX));
  }
  return reading;
}

}  // namespace orvex
