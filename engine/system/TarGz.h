#pragma once

// A small codec for gzip-compressed POSIX ustar archives held in memory, and
// the check that every path received from outside must pass before it is used
// below a folder. Only regular files and folders exist here: links, devices,
// FIFOs, pax and GNU long-name members are refused on reading and never
// written. Nothing touches the file system; nothing throws for bad input.
// Every function returns false and fills a lower-case error fragment (no final
// full stop) that callers embed in their own messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::targz {

// Permission bits used when a caller has none of its own to give.
inline constexpr std::uint32_t kDefaultFileMode = 0644;
inline constexpr std::uint32_t kDefaultDirectoryMode = 0755;

struct Entry {
  // "/"-separated. Written relative and without a trailing "/"; read back
  // exactly as stored, so a folder keeps the "/" that Write added.
  std::string name;
  bool is_directory = false;
  // Always empty for a folder.
  std::string data;
  // Whole seconds since 1970-01-01 UTC.
  std::int64_t mtime = 0;
  // Permission bits (07777 at most). Stored in the header's mode field and read
  // back from it; a restore never grants more than its own table allows.
  // Defaults to 0755 for a folder (is_directory given when the entry is made)
  // and 0644 for a file.
  std::uint32_t mode = is_directory ? kDefaultDirectoryMode : kDefaultFileMode;

  bool operator==(const Entry&) const = default;
};

// Caps enforced on an untrusted archive.
struct Limits {
  // Largest compressed archive; checked by the caller before Decompress.
  std::uint64_t max_archive_bytes = 0;
  // Largest sum of all entries' data sizes.
  std::uint64_t max_total_bytes = 0;
  // Largest data size of one entry.
  std::uint64_t max_entry_bytes = 0;
  // Largest number of entries, folders included.
  std::uint64_t max_entries = 0;
};

// Builds the uncompressed tar stream of the entries in the given order.
bool Write(const std::vector<Entry>& entries, std::string& out, std::string& error);

// gzip-compresses the input (level 9, no file name, no time stamp).
bool Compress(std::string_view input, std::string& out, std::string& error);

// Inflates exactly one gzip member, refusing to produce more than limit bytes.
bool Decompress(std::string_view input, std::uint64_t limit, std::string& out,
                std::string& error);

// Parses a tar stream into entries in archive order, enforcing the limits.
bool Read(std::string_view tar, const Limits& limits, std::vector<Entry>& entries,
          std::string& error);

// Checks that a path can be used as a relative path below a folder and gives
// it normalised (trailing "/" and leading "./" removed; empty for the folder
// itself).
bool SafeRelativePath(std::string_view path, std::string& normalized, std::string& error);

}  // namespace orvex::targz
