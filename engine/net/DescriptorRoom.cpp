/*
 * Compares the descriptors open now, plus those wanted and the reserve, with the soft
 * RLIMIT_NOFILE, and words the shortfall as text. The count is a snapshot: nothing is reserved, so
 * other threads may open descriptors before the caller does.
 */
#include "net/DescriptorRoom.h"

#include <dirent.h>
#include <sys/resource.h>

namespace orvex {

std::optional<std::size_t> DescriptorRoom::OpenCount() {
  DIR* table = ::opendir("/proc/self/fd");
  if (table == nullptr) return std::nullopt;
  std::size_t entries = 0;
  while (const dirent* entry = ::readdir(table)) {
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(table);
  // The table's own descriptor was among them while it was read.
  return entries > 0 ? entries - 1 : 0;
}

std::string DescriptorRoom::Problem(std::size_t wanted) {
  if (wanted == 0) return {};
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const std::optional<std::size_t> open = OpenCount();
  if (!open) return {};
  const auto most = static_cast<std::size_t>(limit.rlim_cur);
  if (*open + wanted + kReserve <= most) return {};
  // The comparison keeps the unsigned subtraction from wrapping. With a limit of 1024 and 880
  // open, wanting 20 makes 1028, and 1024 - 880 - 128 leaves 16 to spare.
  const std::size_t spare = *open + kReserve < most ? most - *open - kReserve : 0;
  return "it needs " + std::to_string(wanted) + " more open files (sockets) and the engine has " +
         std::to_string(spare) + " to spare: its limit is " + std::to_string(most) + " open files, " +
         std::to_string(*open) + " are open and " + std::to_string(kReserve) +
         " stay free for its configuration, log and connections";
}

}  // namespace orvex
