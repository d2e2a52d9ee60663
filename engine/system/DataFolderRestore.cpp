// Restore staging: an uploaded archive is checked completely, written into
// the staging folder inside the data folder, and only when every member is
// there renamed to the staged restore that the next start applies. The
// running engine's files are never touched; every member is hostile until it
// has passed every check. The archive is read twice as a stream, to check it
// and then to unpack it, so what it holds is never in memory at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <spanstream>
#include <system_error>
#include <vector>

#include "logging/Log.h"
#include "system/DataFolder.h"
#include "system/DataFolderLock.h"
#include "system/DataFolderRules.h"
#include "system/TarGz.h"

namespace fs = std::filesystem;

namespace orvex::datafolder {
namespace {

// Puts the folder `from` at the name `to`. With `exchange` (a folder is at
// `to`) the two swap names in one step, so a crash leaves one of them there
// whatever the moment; a file system that cannot exchange names has the one
// at `to` moved aside first, and a crash between the two renames loses it.
std::string TakePlace(const fs::path& from, const fs::path& to, bool exchange) {
  std::error_code ec;
  if (!exchange) {
    fs::rename(from, to, ec);
    return ec ? ec.message() : std::string();
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::strerror(errno);
  const fs::path aside = to.parent_path() / kRestoreRetiredFolder;
  fs::remove_all(aside, ec);
  fs::rename(to, aside, ec);
  if (ec) return ec.message();
  fs::rename(from, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(aside, to, ignored);
    return ec.message();
  }
  fs::rename(aside, from, ec);
  return {};
}

constexpr targz::Limits kLimits{kMaxArchiveBytes, kMaxArchiveTotalBytes, kMaxArchiveFileBytes, kMaxArchiveEntries};

// The data folder holds credentials (web users, API keys, private keys, stream
// secrets, settings with passwords): a restored item is its owner's alone, as
// whatever the engine makes there, but for the recordings, which the recorder
// shares with the owner's group (0640, 0750). Opened to the group wherever the
// archive allowed it (a backup of an engine that wrote every member 0644, an
// archive made by hand), the web users' password hashes and the settings'
// secrets came back readable by the group.
bool SharedWithGroup(std::string_view path) { return LowerAscii(FirstComponent(path)) == "recordings"; }

// Permission bits of a staged item. The owner's bits come from the table;
// group bits are the table's as far as the archive's own mode grants them, so
// a recording exported owner-only comes back owner-only. A recordings folder
// is open to the group when the archive opened it to the group (or others) at all.
fs::perms Restrict(std::string_view path, bool isDirectory, std::uint32_t archiveMode) {
  const bool shared = SharedWithGroup(path);
  const std::uint32_t table = isDirectory ? (shared ? 0750 : 0700) : (shared ? 0640 : 0600);
  std::uint32_t granted = archiveMode & 0077;
  if (isDirectory) {
    granted = ((granted & 0070) != 0 ? 0070 : 0) | ((granted & 0007) != 0 ? 0007 : 0);
  }
  return static_cast<fs::perms>((table & 0700) | (table & granted));
}

// Creates the file owner-only and gives it its final bits before any data
// is written, so no content is ever readable with wider bits than intended.
int CreateStagedFile(const fs::path& path, fs::perms perms) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, static_cast<mode_t>(perms));
  return fd;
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

// A member as the checks see it: its header and the start of its data (the
// whole of a speech-models manifest, up to its cap).
struct Member {
  targz::Header header;
  std::string head;
  bool manifest = false;
};

struct KeptEntry {
  std::string path;
  std::size_t member;
};

// Reads the archive through, from its start: every member's header to
// header, its data to data. The errors of a bad gzip stream come before
// those of the tar stream inside it.
std::string ReadArchive(std::istream& archive, const std::function<void(const targz::Header&)>& header,
                        const targz::Pieces& data) {
  archive.clear();
  archive.seekg(0);
  targz::TarReader reader(kLimits, header, data);
  std::string error;
  if (!targz::Inflate(archive, kMaxArchiveTarBytes, [&reader](std::string_view piece) { reader.Feed(piece); }, error)) {
    return error;
  }
  reader.Finish(error);
  return error;
}

// The members' headers and heads, in archive order.
std::string ReadMembers(std::istream& archive, std::vector<Member>& members) {
  return ReadArchive(
      archive,
      [&members](const targz::Header& header) {
        Member member{header, {}, false};
        std::string path;
        std::string ignored;
        member.manifest = !header.is_directory && targz::SafeRelativePath(header.name, path, ignored) &&
                          IsSpeechModelsManifest(path);
        members.push_back(std::move(member));
      },
      [&members](std::string_view piece) {
        Member& member = members.back();
        const std::size_t keep = member.manifest ? kMaxManifestBytes : kExecutableHeadBytes;
        if (member.head.size() < keep) member.head.append(piece.substr(0, keep - member.head.size()));
      });
}

// Validates every member; fills the kept entries in archive order.
std::string CheckEntries(const std::vector<Member>& members, Summary& summary, std::vector<KeptEntry>& kept) {
  std::map<std::string, bool> seen;  // lower-cased path -> is a folder
  for (std::size_t index = 0; index < members.size(); ++index) {
    const targz::Header& entry = members[index].header;
    std::string path;
    std::string error;
    if (!targz::SafeRelativePath(entry.name, path, error)) return error;
    if (path.empty()) continue;
    if (IsSpeechModelsManifest(path)) {
      // One larger than its cap is not read as a list of models.
      if (!entry.is_directory && entry.size <= kMaxManifestBytes) summary.speech_models_manifest = members[index].head;
      continue;
    }
    if (Untouchable(path)) {
      // The engine's lock file is in every data folder an engine has run on,
      // so in every backup made of one with tar from inside it, as a refusal
      // of an archive one folder down tells the user to make it: left out as
      // the local socket is, never taken for a marker.
      const bool engineLock = !entry.is_directory && LowerAscii(path) == DataFolderLock::kFileName;
      if (!engineLock && LowerAscii(FirstComponent(path)).starts_with(kReservedPrefix)) {
        return "the archive uses a name reserved for the core: " + path;
      }
      ++summary.skipped;
      continue;
    }
    if (!entry.is_directory) {
      if (std::string refusal = ExecutableContent(path, members[index].head); !refusal.empty()) return refusal;
    }
    const std::string key = LowerAscii(path);
    if (const auto found = seen.find(key); found != seen.end()) {
      if (found->second && entry.is_directory) continue;
      return "the archive names " + path + " twice (names are compared without case)";
    }
    seen.emplace(key, entry.is_directory);
    kept.push_back({std::move(path), index});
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
  // Names are compared without case, so a folder the archive spells in two
  // ways ("recordings" listed, "Recordings/a.wav" inside) is one folder, in
  // the spelling the archive gave first: staged as spelt, it became two
  // folders, and a data folder holding both could not be downloaded again.
  std::map<std::string, std::string> spelling;  // lower-cased folder path -> its first spelling
  for (KeptEntry& item : kept) {
    const std::string key = LowerAscii(item.path);  // as long as the path: only ASCII letters change
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      const auto [found, added] = spelling.emplace(key.substr(0, slash), item.path.substr(0, slash));
      if (!added) item.path.replace(0, slash, found->second);
    }
    if (members[item.member].header.is_directory) {
      const auto [found, added] = spelling.emplace(key, item.path);
      if (!added) item.path = found->second;
    }
  }
  return {};
}

// Unpacks the kept members into the staging folder, reading the archive a
// second time; one file is open at a time.
std::string StageEntries(std::istream& archive, const fs::path& staging, const std::vector<KeptEntry>& kept,
                         Summary& summary) {
  std::size_t member = 0;
  std::size_t next = 0;
  int fd = -1;
  const KeptEntry* writing = nullptr;
  std::string error;
  auto close = [&] {
    if (fd >= 0 && ::close(fd) != 0 && error.empty()) error = "could not write " + writing->path;
    fd = -1;
    writing = nullptr;
  };
  const std::string read = ReadArchive(
      archive,
      [&](const targz::Header& header) {
        close();
        const std::size_t index = member++;
        if (!error.empty() || next == kept.size() || kept[next].member != index) return;
        const KeptEntry& item = kept[next++];
        const fs::path destination = staging / FromUtf8(item.path);
        std::error_code ec;
        fs::create_directories(header.is_directory ? destination : destination.parent_path(), ec);
        if (ec) {
          error = "could not create the folder for " + item.path + ": " + ec.message();
          return;
        }
        const fs::perms perms = Restrict(item.path, header.is_directory, header.mode);
        if (header.is_directory) {
          fs::permissions(destination, perms, fs::perm_options::replace, ec);
          ++summary.directories;
          return;
        }
        fd = CreateStagedFile(destination, perms);
        writing = &item;
        if (fd < 0) {
          error = "could not write " + item.path;
          return;
        }
        ++summary.files;
        summary.file_bytes += header.size;
      },
      [&](std::string_view piece) {
        if (fd >= 0 && error.empty() && !WriteAll(fd, piece)) error = "could not write " + writing->path;
      });
  close();
  if (!error.empty()) return error;
  if (!read.empty()) return "could not read the archive again: " + read;
  if (next != kept.size()) return "could not read the archive again";
  return {};
}

// The folder an archive made from above a data folder holds it in: its
// engine settings file lies one folder down and none at the top. Empty when
// the archive is not so.
std::string WrappingFolder(const std::vector<Member>& members, const std::vector<KeptEntry>& kept) {
  constexpr std::string_view kSettingsFile = "audio_mixing_engine.ini";
  std::string wrapper;
  for (const KeptEntry& entry : kept) {
    if (members[entry.member].header.is_directory) continue;
    const std::string lower = LowerAscii(entry.path);
    if (lower == kSettingsFile) return {};
    const std::size_t slash = lower.find('/');
    if (wrapper.empty() && slash != std::string::npos && lower.substr(slash + 1) == kSettingsFile)
      wrapper = entry.path.substr(0, slash);
  }
  return wrapper;
}

}  // namespace

std::string StageRestore(std::istream& archive, Summary& summary, bool removeSpeechModels) {
  return StageRestore(Root(), archive, summary, removeSpeechModels);
}

std::string StageRestore(const fs::path& root, std::string_view archive, Summary& summary,
                         bool removeSpeechModels, const StageObserver& afterStep) {
  std::ispanstream stream(std::span<const char>(archive.data(), archive.size()));
  return StageRestore(root, stream, summary, removeSpeechModels, afterStep);
}

std::string StageRestore(const fs::path& root, std::istream& archive, Summary& summary, bool removeSpeechModels,
                         const StageObserver& afterStep) {
  summary = Summary{};
  archive.seekg(0, std::ios::end);
  const std::streamoff size = archive.tellg();
  if (size < 0) return "the archive could not be read";
  if (static_cast<std::uint64_t>(size) > kMaxArchiveBytes) {
    return "the archive is larger than " + std::to_string(kMaxArchiveBytes / kMiB) + " MiB";
  }
  std::vector<KeptEntry> kept;
  {
    std::vector<Member> members;
    if (std::string error = ReadMembers(archive, members); !error.empty()) return error;
    if (std::string error = CheckEntries(members, summary, kept); !error.empty()) return error;
    // A restore replaces the whole data folder: an archive that brings no
    // file of one (empty, folders only, or only what a restore leaves alone)
    // would leave the next start with nothing but defaults.
    const bool bringsAFile = std::any_of(kept.begin(), kept.end(), [&members](const KeptEntry& entry) {
      return !members[entry.member].header.is_directory;
    });
    if (!bringsAFile) return "the archive holds no file of a data folder, so nothing was staged";
    // Made from the folder above the data folder (tar of "OrvexCore"), it
    // holds the data folder one folder down: restored so, the next start
    // would find no settings at the top and run on defaults.
    if (const std::string wrapper = WrappingFolder(members, kept); !wrapper.empty()) {
      return "the archive holds a data folder inside " + wrapper +
             "/, not at its top: make it from inside the data folder, so nothing was staged";
    }
  }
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
  if (std::string error = StageEntries(archive, staging, kept, summary); !error.empty()) return cleanUp(error);
  // Told now, while the data folder is whole: the start would not apply it.
  if (const std::string problem = RestoreSpaceProblem(root, staging); !problem.empty())
    return cleanUp("the archive was not staged: " + problem);

  // The staged content is on disk before its name says it is complete. The
  // restore staged before this one (if any) and the choice about the speech
  // models change in an order a crash at any point leaves sound for the next
  // start: one whole restore staged, this one or the older, and the models
  // removed only when the restore staged asked for it. So this restore takes
  // the older one's place in one exchange of the two names (a crash can
  // never leave neither), the marker goes before the exchange and comes
  // after it, and the older restore, then at the staging name, is removed
  // last (a leftover staging folder goes at the next start).
  FlushToDisk(root);
  const fs::path marker = root / kRemoveSpeechModelsMarker;
  const bool hadMarker = Exists(marker);
  const bool replaces = Exists(staged);
  auto step = [&afterStep] {
    if (afterStep) afterStep();
  };
  step();
  auto restoreMarker = [&] {
    if (!hadMarker || Exists(marker)) return;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  };
  if (!removeSpeechModels && hadMarker) {
    fs::remove(marker, ec);
    if (ec) return cleanUp("could not record that speech models are to be kept: " + ec.message());
    step();
  }
  if (const std::string error = TakePlace(staging, staged, replaces); !error.empty()) {
    restoreMarker();
    return cleanUp("could not stage the restore: " + error);
  }
  step();
  if (removeSpeechModels) {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::close(fd) != 0) {
      // The older restore, if any, is at the staging name: it takes its
      // place back, and this one goes.
      if (!replaces || !TakePlace(staging, staged, true).empty()) fs::remove_all(staged, ec);
      return cleanUp("could not record that speech models are to be removed: " + marker.string());
    }
    step();
  }
  fs::remove_all(staging, ec);  // the older restore; a leftover is removed at the next start
  fs::remove_all(root / kRestoreRetiredFolder, ec);
  FlushToDisk(root);
  step();
  LOG(WARNING) << "DataFolder: restore staged (" << summary.files << " files, " << summary.file_bytes
               << " bytes); it replaces the data folder at the next start";
  return {};
}

}  // namespace orvex::datafolder
