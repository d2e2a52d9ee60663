#pragma once

// The channel capacity of each party line that is carried across the mesh.
// A line's audio crosses between cores in parts of at most eight channels.
// Process-wide, created on first use; guarded by its own mutex.

#include <cstdint>
#include <map>
#include <mutex>

class MeshLineSlots {
 public:
  // Capacity of a line that has no entry of its own.
  static constexpr std::uint32_t kDefaultCapacity = 4;
  // Channels in one part of a line.
  static constexpr std::uint32_t kPartChannels = 8;

  static MeshLineSlots& Instance();

  std::uint32_t Capacity(std::uint32_t party_line_id) const;
  void SetCapacity(std::uint32_t party_line_id, std::uint32_t capacity);
  // Channels in that part of a line of that capacity; 0 past the last part.
  static std::uint32_t PartChannels(std::uint32_t capacity, std::uint32_t part);

 private:
  MeshLineSlots() = default;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> capacity_;
};
