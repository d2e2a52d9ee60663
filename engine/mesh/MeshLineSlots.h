#pragma once

// The member slots of each party line shared across the mesh. Each local
// talker of a line gets a slot of its own; the line's mesh stream carries
// slot s in part s / 8 as channel s % 8. A member keeps its slot while it
// stays on the line and gets its old slot back on return when it is still
// free. The capacity (a multiple of 4, at least 4) sizes the line's export.
// Process-wide, created on first use; one mutex, nothing called under it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class MeshLineSlots {
 public:
  static constexpr std::uint32_t kDefaultCapacity = 4;
  static constexpr std::uint32_t kPartChannels = 8;

  static MeshLineSlots& Instance();

  // Frees the slots of owners neither talking nor kept, gives new talkers
  // slots (in byte order of their keys) and resizes the line; true when the
  // capacity changed.
  bool Update(std::uint32_t line, const std::set<std::string>& talkers, const std::set<std::string>& keep);
  std::uint32_t Capacity(std::uint32_t line) const;
  std::optional<std::uint32_t> SlotOf(std::uint32_t line, const std::string& owner) const;
  std::string OwnerOf(std::uint32_t line, std::uint32_t slot) const;
  std::map<std::uint32_t, std::string> Slots(std::uint32_t line) const;
  void Forget(std::uint32_t line);
  // Forgets every line but those given; answers the lines forgotten.
  std::set<std::uint32_t> ForgetAllBut(const std::set<std::uint32_t>& lines);
  void Reset();

  // Parts that carry n member channels (at least 1).
  static std::uint32_t Parts(std::uint32_t channels);
  // Channels in that part of a line of that capacity; 0 past the last part.
  static std::uint32_t PartChannels(std::uint32_t capacity, std::uint32_t part);

 private:
  struct Line {
    std::map<std::uint32_t, std::string> slots;
    std::map<std::string, std::uint32_t> remembered;
    std::uint32_t capacity = kDefaultCapacity;
  };

  MeshLineSlots() = default;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Line> lines_;
};
