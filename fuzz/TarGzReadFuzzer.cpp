// libFuzzer target for the archive reader: every uploaded data-folder archive
// goes through Decompress, Read and SafeRelativePath before anything touches
// the disk. Built and run by scripts/fuzz, never by ctest.
//
// The first input byte picks the path: even bytes feed the rest as a tar
// stream (where the header parser is), odd bytes as a gzip member. Besides
// "no crash, no sanitizer report", it checks what the reader promises: the
// caps hold, accepted paths are normalised and stay below the folder, and
// whatever Read accepts, Write stores and Read gives back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "system/TarGz.h"

namespace {

using orvex::targz::Entry;

// Small caps keep every run short; the cap checks are the same at any size.
constexpr orvex::targz::Limits kLimits{1 << 18, 1 << 18, 1 << 17, 256};
constexpr std::uint64_t kMaxTar = 1 << 18;
// Level-9 deflate dominates a run; the gzip round trip needs no large inputs.
constexpr std::size_t kMaxRoundTripInput = 4096;
constexpr std::int64_t kMaxStoredTime = (std::int64_t{1} << 33) - 1;

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckPath(const std::string& name) {
  std::string normalized, error;
  if (!orvex::targz::SafeRelativePath(name, normalized, error)) {
    Require(!error.empty());
    return;
  }
  Require(normalized.empty() || normalized.front() != '/');
  const std::string framed = "/" + normalized + "/";
  Require(framed.find("/../") == std::string::npos && framed.find("/./") == std::string::npos);
  Require(framed.find("//") == std::string::npos || normalized.empty());
  Require(normalized.find('\\') == std::string::npos);
  std::string again;
  if (!normalized.empty()) {
    Require(orvex::targz::SafeRelativePath(normalized, again, error));
    Require(again == normalized);
  }
}

void CheckRoundTrip(const std::vector<Entry>& entries) {
  std::vector<Entry> toWrite = entries;
  for (Entry& e : toWrite) {
    if (e.is_directory && !e.name.empty() && e.name.back() == '/') e.name.pop_back();
  }
  std::string tar, error;
  if (!orvex::targz::Write(toWrite, tar, error)) return;  // a name that cannot be split
  std::vector<Entry> back;
  Require(orvex::targz::Read(tar, kLimits, back, error));
  Require(back.size() == entries.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    Entry expected = toWrite[i];
    if (expected.is_directory) expected.name += "/";
    expected.mtime = expected.mtime < 0 ? 0 : std::min(expected.mtime, kMaxStoredTime);
    Require(back[i] == expected);
  }
}

void CheckEntries(const std::vector<Entry>& entries) {
  Require(entries.size() <= kLimits.max_entries);
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    Require(e.data.size() <= kLimits.max_entry_bytes);
    Require(!e.is_directory || e.data.empty());
    Require(e.mode <= 07777);
    total += e.data.size();
    CheckPath(e.name);
  }
  Require(total <= kLimits.max_total_bytes);
  CheckRoundTrip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string tar, error;
  if (data[0] & 1) {
    if (!orvex::targz::Decompress(input, kMaxTar, tar, error)) {
      Require(!error.empty());
      return 0;
    }
    Require(tar.size() <= kMaxTar);
  } else {
    tar.assign(input);
    if (tar.size() <= kMaxRoundTripInput) {
      // The codec's own gzip must give back exactly what it was given.
      std::string gz, inflated;
      Require(orvex::targz::Compress(tar, gz, error));
      Require(orvex::targz::Decompress(gz, tar.size(), inflated, error));
      Require(inflated == tar);
    }
  }
  std::vector<Entry> entries;
  if (orvex::targz::Read(tar, kLimits, entries, error)) {
    CheckEntries(entries);
  } else {
    Require(!error.empty());
  }
  return 0;
}
