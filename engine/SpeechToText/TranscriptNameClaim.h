#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvex::stt {

// The base name one transcriber or party line (its owner id) writes its
// transcripts under in a folder, held for this process while the claim
// lives. Owners whose names reduce to the same base never share it: the
// first to claim it keeps it, the others get it with their id added, with a
// WARNING. When the last claim of an owner on a name ends, the name is free
// again, so the names held are those of the writers alive.
class TranscriptNameClaim {
 public:
  TranscriptNameClaim() = default;  // holds nothing
  TranscriptNameClaim(const std::filesystem::path& directory, const std::string& base, std::uint32_t owner,
                      const std::string& display_name);
  ~TranscriptNameClaim();
  TranscriptNameClaim(TranscriptNameClaim&& other) noexcept;
  TranscriptNameClaim& operator=(TranscriptNameClaim&& other) noexcept;
  TranscriptNameClaim(const TranscriptNameClaim&) = delete;
  TranscriptNameClaim& operator=(const TranscriptNameClaim&) = delete;

  // The base name granted; empty when nothing is held.
  const std::string& name() const { return name_; }
  // Names held in this process, in every folder.
  static std::size_t HeldNames();

 private:
  void Release();

  std::string key_;  // folder and name, as the process's table holds them
  std::string name_;
};

}  // namespace orvex::stt
