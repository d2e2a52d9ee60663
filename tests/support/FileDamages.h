#pragma once

// The ways a disk fault or a careless edit leaves a stored file, for the
// suites that judge how a store reads one: each yields the damaged bytes of
// the good ones.

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orvex::testing {

struct FileDamage {
  const char* name;
  std::function<std::string(const std::string&)> apply;
};

// Bytes of the good ones' length, drawn from a seeded generator.
inline std::string RandomBytesLike(const std::string& good, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(good.size(), '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Cut to half, emptied, random bytes of the same length, and one byte flipped
// where `flip_at` says: `flip_name` names that place (where the file still
// parses, so that only its digest tells).
inline std::vector<FileDamage> FileDamages(const char* flip_name,
                                           std::function<std::size_t(const std::string&)> flip_at,
                                           unsigned seed = 7) {
  return {
      {"cut to half", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
      {"emptied", [](const std::string&) { return std::string(); }},
      {"random bytes of the same length", [seed](const std::string& good) { return RandomBytesLike(good, seed); }},
      {flip_name,
       [flip_at = std::move(flip_at)](const std::string& good) {
         std::string bytes = good;
         const std::size_t at = flip_at(good);
         bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
         return bytes;
       }},
  };
}

// The ends a torn write or a stray append leaves a file with: its last byte
// gone, one byte more. For files whose form gives their length (a reader that
// takes a short tail as the end passes the first).
inline std::vector<FileDamage> EndDamages() {
  return {
      {"cut by its last byte", [](const std::string& good) { return good.substr(0, good.size() - 1); }},
      {"one byte more at its end", [](const std::string& good) { return good + '\x5a'; }},
  };
}

}  // namespace orvex::testing
