// Restore staging: an uploaded archive is checked completely, written into
// the staging folder inside the data folder, and only when every member is
// there renamed to the staged restore that the next start applies. The
// running engine's files are never touched; every member is hostile until it
// has passed every check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "logging/Log.h"
#include "system/DataFolder.h"
#include "system/DataFolderRules.h"
#include "system/TarGz.h"

namespace fs = std::filesystem;

namespace orvex::datafolder {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMaxUploadBytes = 64 * kMiB;
// The largest tar stream: the file data cap plus room for headers.
constexpr std::uint64_t kMaxTarBytes = 257 * kMiB;
constexpr targz::Limits kLimits{64 * kMiB, 256 * kMiB, 128 * kMiB, 10000};

// Names of executables and scripts, refused as files and as bundle folders.
constexpr std::array<std::string_view, 22> kExecutableExtensions = {
    ".exe", ".dll", ".so",  ".dylib", ".sys", ".com", ".scr", ".msi", ".bat", ".cmd", ".ps1",
    ".psm1", ".vbs", ".js", ".jse",   ".wsf", ".hta", ".sh",  ".py",  ".pl",  ".jar", ".app"};

struct Magic {
  std::string_view bytes;
  std::string_view refusal;
};
constexpr std::array<Magic, 8> kExecutableMagic = {{
    {"MZ", "Windows executable content refused: "},
    {"\x7F" "ELF", "ELF executable content refused: "},
    {"\xFE\xED\xFA\xCE", "Mach-O executable content refused: "},
    {"\xFE\xED\xFA\xCF", "Mach-O executable content refused: "},
    {"\xCE\xFA\xED\xFE", "Mach-O executable content refused: "},
    {"\xCF\xFA\xED\xFE", "Mach-O executable content refused: "},
    {"\xCA\xFE\xBA\xBE", "Mach-O executable content refused: "},
    {"#!", "script content refused: "},
}};

std::string ExecutableContent(std::string_view path, std::string_view data) {
  const std::string lower = LowerAscii(path);
  for (const std::string_view extension : kExecutableExtensions) {
    if (lower.ends_with(extension)) return "executable file type refused: " + std::string(path);
    if (lower.find(std::string(extension) + "/") != std::string::npos) {
      return "executable bundle refused: " + std::string(path);
    }
  }
  for (const Magic& magic : kExecutableMagic) {
    if (data.starts_with(magic.bytes)) return std::string(magic.refusal) + std::string(path);
  }
  return {};
}

// Certificates, API security and the mesh state: owner-only.
bool Sensitive(std::string_view path) {
  const std::string first = LowerAscii(FirstComponent(path));
  return first == "certs" || first == "auth" || first == "raft";
}

// Permission bits of a staged item. The owner's bits come from the table;
// group and other bits are the table's as far as the archive's own mode grants
// them, so a key exported owner-only comes back owner-only. A folder is open
// to the group (or others) when the archive opened it to them at all.
fs::perms Restrict(std::string_view path, bool isDirectory, std::uint32_t archiveMode) {
  const bool sensitive = Sensitive(path);
  const std::uint32_t table = isDirectory ? (sensitive ? 0700 : 0750) : (sensitive ? 0600 : 0640);
  std::uint32_t granted = archiveMode & 0077;
  if (isDirectory) {
    granted = ((granted & 0070) != 0 ? 0070 : 0) | ((granted & 0007) != 0 ? 0007 : 0);
  }
  return static_cast<fs::perms>((table & 0700) | (table & granted));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Creates the file owner-only, gives it its final bits, then writes the data,
// so no content is ever readable with wider bits than intended.
bool WriteStagedFile(const fs::path& path, std::string_view data, fs::perms perms) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, static_cast<mode_t>(perms));
  const bool written = WriteAll(fd, data);
  return ::close(fd) == 0 && written;
}

struct KeptEntry {
  std::string path;
  const targz::Entry* entry;
};

// Validates every member; fills the kept entries in archive order.
std::string CheckEntries(const std::vector<targz::Entry>& entries, Summary& summary,
                         std::vector<KeptEntry>& kept) {
  std::map<std::string, bool> seen;  // lower-cased path -> is a folder
  for (const targz::Entry& entry : entries) {
    std::string path;
    std::string error;
    if (!targz::SafeRelativePath(entry.name, path, error)) return error;
    if (path.empty()) continue;
    if (IsSpeechModelsManifest(path)) {
      if (!entry.is_directory) summary.speech_models_manifest = entry.data;
      continue;
    }
    if (Untouchable(path)) {
      if (LowerAscii(FirstComponent(path)).starts_with(kReservedPrefix)) {
        return "the archive uses a name reserved for the core: " + path;
      }
      ++summary.skipped;
      continue;
    }
    if (!entry.is_directory) {
      if (std::string refusal = ExecutableContent(path, entry.data); !refusal.empty()) return refusal;
    }
    const std::string key = LowerAscii(path);
    if (const auto found = seen.find(key); found != seen.end()) {
      if (found->second && entry.is_directory) continue;
      return "the archive names " + path + " twice (names are compared without case)";
    }
    seen.emplace(key, entry.is_directory);
    kept.push_back({std::move(path), &entry});
  }
  for (const KeptEntry& item : kept) {
    const std::string key = LowerAscii(item.path);
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      const auto found = seen.find(key.substr(0, slash));
      if (found != seen.end() && !found->second) {
        return "the archive has a file where " + item.path + " needs a folder";
      }
    }
  }
  return {};
}

std::string StageEntries(const fs::path& staging, const std::vector<KeptEntry>& kept, Summary& summary) {
  for (const KeptEntry& item : kept) {
    const fs::path destination = staging / FromUtf8(item.path);
    const bool isDirectory = item.entry->is_directory;
    std::error_code ec;
    fs::create_directories(isDirectory ? destination : destination.parent_path(), ec);
    if (ec) return "could not create the folder for " + item.path + ": " + ec.message();
    const fs::perms perms = Restrict(item.path, isDirectory, item.entry->mode);
    if (isDirectory) {
      fs::permissions(destination, perms, fs::perm_options::replace, ec);
      ++summary.directories;
      continue;
    }
    if (!WriteStagedFile(destination, item.entry->data, perms)) return "could not write " + item.path;
    ++summary.files;
    summary.file_bytes += item.entry->data.size();
  }
  return {};
}

}  // namespace

std::string StageRestore(std::string_view archive, Summary& summary, bool removeSpeechModels) {
  return StageRestore(Root(), archive, summary, removeSpeechModels);
}

std::string StageRestore(const fs::path& root, std::string_view archive, Summary& summary,
                         bool removeSpeechModels) {
  summary = Summary{};
  if (archive.size() > kMaxUploadBytes) {
    return "the archive is larger than " + std::to_string(kMaxUploadBytes / kMiB) + " MiB";
  }
  std::vector<targz::Entry> entries;
  {
    std::string tar;
    std::string error;
    if (!targz::Decompress(archive, kMaxTarBytes, tar, error)) return error;
    if (!targz::Read(tar, kLimits, entries, error)) return error;
  }
  std::vector<KeptEntry> kept;
  if (std::string error = CheckEntries(entries, summary, kept); !error.empty()) return error;
  if (root.empty()) return "the data folder could not be found";

  // From here on the markers and folders are shared with resets and other
  // uploads: one change at a time.
  std::lock_guard lock(PendingChangeMutex());
  if (Exists(root / kResetPendingMarker)) {
    return "a reset to defaults is scheduled for the next start, so the archive was not staged";
  }
  const fs::path staging = root / kRestoreStagingFolder;
  const fs::path staged = root / kRestoreStagedFolder;
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directory(staging, ec);
  if (ec) return "could not create " + staging.string() + ": " + ec.message();
  fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);

  auto cleanUp = [&](std::string error) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return error;
  };
  if (std::string error = StageEntries(staging, kept, summary); !error.empty()) return cleanUp(error);

  // The staged content is on disk before its name says it is complete; an
  // older staged restore is moved aside whole, never left half-removed.
  FlushToDisk(root);
  RemoveTreeAtomically(staged, root / kRestoreRetiredFolder);
  fs::rename(staging, staged, ec);
  if (ec) return cleanUp("could not stage the restore: " + ec.message());

  const fs::path marker = root / kRemoveSpeechModelsMarker;
  if (removeSpeechModels) {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::close(fd) != 0) {
      fs::remove_all(staged, ec);
      return "could not record that speech models are to be removed: " + marker.string();
    }
  } else {
    fs::remove(marker, ec);
  }
  FlushToDisk(root);
  LOG(WARNING) << "DataFolder: restore staged (" << summary.files << " files, " << summary.file_bytes
               << " bytes); it replaces the data folder at the next start";
  return {};
}

}  // namespace orvex::datafolder
