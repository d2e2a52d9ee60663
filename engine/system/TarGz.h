#pragma once

// A small codec for gzip-compressed POSIX ustar archives, held in memory or
// read piece by piece from a stream (so an archive on disk is checked and
// unpacked in bounded memory), and
// the check that every path received from outside must pass before it is used
// below a folder. Only regular files and folders exist here: links, devices,
// FIFOs, global pax headers and GNU long-name members are refused on reading
// and never written. A path the ustar name and prefix fields cannot hold is
// written in a POSIX pax extended header ('x', its "path" record) before its
// member, and such a header is read for that record alone (the others are
// ignored). Nothing touches the file system; nothing throws for bad input.
// Every function returns false and fills a lower-case error fragment (no final
// full stop) that callers embed in their own messages.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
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

// The length of the tar stream Write builds of the entries: each entry's
// header block and its data padded to whole blocks, and the end marker.
std::uint64_t StreamBytes(const std::vector<Entry>& entries);

// gzip-compresses the input (level 9, no file name, no time stamp).
bool Compress(std::string_view input, std::string& out, std::string& error);

// Inflates exactly one gzip member, refusing to produce more than limit bytes.
bool Decompress(std::string_view input, std::uint64_t limit, std::string& out,
                std::string& error);

// Parses a tar stream into entries in archive order, enforcing the limits.
bool Read(std::string_view tar, const Limits& limits, std::vector<Entry>& entries,
          std::string& error);

// Receives output piece by piece.
using Pieces = std::function<void(std::string_view)>;

// Inflates exactly one gzip member read from the stream (to its end),
// handing the output on as it comes, refusing to produce more than limit
// bytes; the same checks and errors as Decompress.
bool Inflate(std::istream& input, std::uint64_t limit, const Pieces& output, std::string& error);

// A member's header as read: everything of an Entry but its data.
struct Header {
  std::string name;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t mode = 0;
};

// Parses a tar stream handed to it in pieces of any size, with the checks,
// limits and errors of Read: each member's header goes to the header sink,
// then its data in pieces to the data sink. What follows the end-of-archive
// marker, or a fault, is ignored.
class TarReader {
 public:
  TarReader(const Limits& limits, std::function<void(const Header&)> header, Pieces data);

  void Feed(std::string_view piece);
  // The stream has ended: false with the error when it was bad or incomplete.
  bool Finish(std::string& error);

 private:
  enum class State { kHeader, kData, kPadding, kEnd, kFailed };

  // A whole header block has arrived.
  void Parse();
  // The current member's data has all arrived.
  void DataDone();
  // The records of the pax extended header just read: its path kept for the
  // member that follows; false with the error when they are malformed.
  bool TakePaxRecords();
  void Fail(std::string error);

  const Limits limits_;
  std::function<void(const Header&)> header_sink_;
  Pieces data_sink_;
  State state_ = State::kHeader;
  std::string block_;
  Header current_;
  std::uint64_t left_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t entries_ = 0;
  // The member being read is a pax extended header, its records gathered in
  // pax_records_; the path one gave, for the next member.
  bool in_pax_ = false;
  std::string pax_records_;
  std::optional<std::string> pax_path_;
  // A cap the current member breaks, told once its data is complete (a
  // truncated member is told as truncated first).
  std::string over_cap_;
  std::string error_;
};

// Checks that a path can be used as a relative path below a folder and gives
// it normalised (trailing "/" and leading "./" removed; empty for the folder
// itself).
bool SafeRelativePath(std::string_view path, std::string& normalized, std::string& error);

}  // namespace orvex::targz
