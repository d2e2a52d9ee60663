#include "system/DataFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "logging/Log.h"
#include "system/DataFolderRules.h"
#include "system/OrvexCoreUtilities.h"
#include "system/TarGz.h"

namespace fs = std::filesystem;

namespace orvex::datafolder {

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view FirstComponent(std::string_view relative) { return relative.substr(0, relative.find('/')); }

namespace {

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

static_assert([] {
  for (const Magic& magic : kExecutableMagic)
    if (magic.bytes.size() > kExecutableHeadBytes) return false;
  return true;
}());

}  // namespace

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

std::string ArchiveRefusal(std::string_view relative, bool isDirectory, std::string_view data) {
  std::string normalized;
  std::string error;
  if (!targz::SafeRelativePath(relative, normalized, error)) return error;
  return isDirectory ? std::string() : ExecutableContent(relative, data);
}

bool Untouchable(std::string_view relative) {
  const std::string first = LowerAscii(FirstComponent(relative));
  return first == kLocalSocket || first == kAudioFilesFolder || first == kSpeechModelsFolder ||
         first == kUpdatesFolder || first.starts_with(kReservedPrefix);
}

bool IsSpeechModelsManifest(std::string_view relative) { return LowerAscii(relative) == kSpeechModelsManifest; }

fs::path FromUtf8(std::string_view text) { return fs::path(std::string(text)); }

std::string ToUtf8(const fs::path& path) { return path.generic_string(); }

std::mutex& PendingChangeMutex() {
  static std::mutex mutex;
  return mutex;
}

void FlushToDisk(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ::sync();
    return;
  }
#ifdef __linux__
  if (::syncfs(fd) != 0) ::sync();
#else
  ::sync();
#endif
  ::close(fd);
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return status.type() != fs::file_type::none && status.type() != fs::file_type::not_found;
}

bool LeadsOutOf(const fs::path& entry, const fs::path& folder) {
  std::error_code ec;
  const fs::path inside = fs::weakly_canonical(folder, ec);
  if (ec) return true;
  const fs::path resolved = fs::weakly_canonical(entry, ec);
  if (ec) return true;
  const fs::path relative = resolved.lexically_relative(inside);
  return relative.empty() || relative.is_absolute() || *relative.begin() == ".." || relative == ".";
}

std::error_code RemoveTreeAtomically(const fs::path& folder, const fs::path& aside) {
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (!Exists(folder)) return {};
  fs::rename(folder, aside, ec);
  if (ec) {
    fs::remove_all(folder, ec);
    return ec;
  }
  fs::remove_all(aside, ec);  // a leftover is removed at the next start
  return {};
}

namespace {

void Notify(const ApplyObserver& observer, ApplyStep step) {
  if (observer) observer(step);
}

struct WipeCounts {
  std::uint64_t removed = 0;
  std::uint64_t failed = 0;
  // The names of the entries that could not be removed.
  std::vector<std::string> failedNames;
};

// Removes every top-level entry of the root but the reserved ones and those
// named in `kept`.
WipeCounts Wipe(const fs::path& root, const ApplyObserver& afterStep, const std::vector<std::string>& kept = {}) {
  WipeCounts counts;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec == std::errc::permission_denied) return counts;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = ToUtf8(entry.filename());
    if (Untouchable(name) || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    std::error_code removeError;
    fs::remove_all(entry, removeError);
    if (removeError) {
      ++counts.failed;
      counts.failedNames.push_back(name);
      LOG(ERROR) << "DataFolder: could not remove " << entry.string() << ": " << removeError.message();
    } else {
      ++counts.removed;
      Notify(afterStep, ApplyStep::kEntryRemoved);
    }
  }
  if (ec) LOG(ERROR) << "DataFolder: could not list " << root.string() << ": " << ec.message();
  return counts;
}

std::string ApplyReset(const fs::path& root, const ApplyObserver& afterStep) {
  const WipeCounts counts = Wipe(root, afterStep);
  Notify(afterStep, ApplyStep::kWiped);
  // The staged restore and its speech-models marker are cancelled by the
  // reset; the marker goes last, so a crash before it repeats the reset.
  RemoveTreeAtomically(root / kRestoreStagedFolder, root / kRestoreRetiredFolder);
  std::error_code ec;
  fs::remove(root / kRemoveSpeechModelsMarker, ec);
  FlushToDisk(root);
  fs::remove_all(root / kResetPendingMarker, ec);
  Notify(afterStep, ApplyStep::kDone);
  LOG(WARNING) << "DataFolder: reset to defaults: removed " << counts.removed << " entries"
               << (counts.failed != 0 ? ", " + std::to_string(counts.failed) + " could not be removed" : "");
  // Not repeated: a start that wiped again would take what was set up since.
  if (counts.failed == 0) return {};
  return "the reset to defaults could not remove " + std::to_string(counts.failed) +
         (counts.failed == 1 ? " entry" : " entries") +
         " of the data folder, which this run still reads (the log names them); remove them by hand";
}

// The settings files the host keeps outside the data folder through a link
// (its configuration tooling), which the engine reads and saves through: a
// restore writes the restored settings through such a link, so that the
// host's file receives them and the link stays.
std::vector<std::string> SettingsLinksOut(const fs::path& root) {
  std::vector<std::string> links;
  for (const std::string_view name : kSettingsFiles) {
    const fs::path path = root / FromUtf8(name);
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) continue;
    if (!fs::is_regular_file(fs::status(path, ec)) || ec) continue;
    if (LeadsOutOf(path, root)) links.emplace_back(name);
  }
  return links;
}

// The bytes the blocks of an item take, with everything in it; links are not
// followed. With `ownedOnly`, a file another name shares (a hard link) counts
// nothing: removing this name frees none of it.
std::uint64_t BlockBytes(const fs::path& path, bool ownedOnly) {
  struct stat item {};
  if (::lstat(path.c_str(), &item) != 0) return 0;
  const bool folder = S_ISDIR(item.st_mode);
  if (!folder && !S_ISREG(item.st_mode)) return 0;
  std::uint64_t bytes = 0;
  if (folder || !ownedOnly || item.st_nlink == 1) bytes = static_cast<std::uint64_t>(item.st_blocks) * 512;
  if (!folder) return bytes;
  std::error_code ec;
  for (fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    bytes += BlockBytes(it->path(), ownedOnly);
  return bytes;
}

std::string MiBText(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return text;
}

// Room kept free beyond the restored files, for the start after the restore
// to write its settings and state (the mesh's log alone takes 1 MiB).
constexpr std::uint64_t kRestoreReserveBytes = 2 * kMiB;

// A restore removes the data folder's files and then copies the staged ones
// in. On a disk that cannot hold the copy once those files are gone, the copy
// stopped part way: the data folder was neither the one it had been nor the
// restored one (a file cut short in it, the disk full), and every later start
// wiped and failed again. Whether it fits is told before anything is removed.
// `restore` is the folder to be copied in: the staged restore, or a staging
// folder about to take its place (the staged restore it replaces is freed).
std::string SpaceProblem(const fs::path& root, const std::vector<std::string>& links, const fs::path& restore) {
  struct statvfs disk {};
  if (::statvfs(root.c_str(), &disk) != 0) return {};  // unknown: the copy tells what fails
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  const fs::path staged = root / kRestoreStagedFolder;
  const std::uint64_t needed = BlockBytes(restore, false);
  // An upload being received is removed at the start, before the restore.
  std::uint64_t freed = BlockBytes(root / kRestoreUploadFile, true);
  if (restore != staged) freed += BlockBytes(staged, false);
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = ToUtf8(it->path().filename());
    if (Untouchable(name) || std::find(links.begin(), links.end(), name) != links.end()) continue;
    freed += BlockBytes(it->path(), true);
  }
  if (free + freed >= needed + kRestoreReserveBytes) return {};
  return "the restore needs " + MiBText(needed + kRestoreReserveBytes) + " on the disk of the data folder (" +
         MiBText(needed) + " of files and " + MiBText(kRestoreReserveBytes) +
         " for the engine to run on), which has " + MiBText(free + freed) +
         " free with the data folder's present files removed";
}

// Whether an entry the wipe could not remove still holds something of the
// data folder the restore replaced, once the staged copy is in place. A file
// that could not be removed (one mounted there, as a container's settings
// file is) has been written over with the staged file of its name; a folder
// (a mount point) has lost what the wipe removed and taken the staged
// content: only an item the staged copy does not have is left of the old
// folder. An entry the staged copy lacks is left as it was.
bool LeftBehind(const fs::path& root, const fs::path& staged, const std::string& name) {
  const fs::path entry = root / FromUtf8(name);
  if (!Exists(entry)) return false;
  const fs::path replacement = staged / FromUtf8(name);
  if (!Exists(replacement)) return true;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(entry, ec))) return false;
  for (fs::recursive_directory_iterator it(entry, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!Exists(replacement / it->path().lexically_relative(entry))) return true;
  }
  return static_cast<bool>(ec);
}

std::string ApplyRestore(const fs::path& root, const ApplyObserver& afterStep) {
  const fs::path staged = root / kRestoreStagedFolder;
  const std::vector<std::string> links = SettingsLinksOut(root);
  if (const std::string problem = SpaceProblem(root, links, staged); !problem.empty()) {
    const std::string said = "the staged restore was not applied: " + problem +
                             "; the data folder is kept as it was, and the restore is tried again at the next start "
                             "(free space on that disk, or upload a smaller archive)";
    LOG(ERROR) << "DataFolder: " << said;
    return said;
  }
  std::vector<std::string> linksRestored;
  const WipeCounts wiped = Wipe(root, afterStep, links);
  Notify(afterStep, ApplyStep::kWiped);
  // An item below an entry the wipe could not remove, that the copy may not
  // write either (a file or folder mounted read-only from the host, one the
  // engine may not change), refuses every later start the same way: a repeat
  // would only wipe again what each run made since. It stays as it was, and
  // its entry is told as left behind.
  std::vector<std::string> held;
  auto holds = [&wiped](const fs::path& relative, const std::error_code& error) {
    if (error != std::errc::read_only_file_system && error != std::errc::permission_denied &&
        error != std::errc::operation_not_permitted)
      return false;
    const std::string top = ToUtf8(*relative.begin());
    return std::find(wiped.failedNames.begin(), wiped.failedNames.end(), top) != wiped.failedNames.end();
  };

  std::uint64_t restored = 0;
  std::uint64_t failed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(staged, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(staged);
    const fs::path destination = root / relative;
    std::error_code stepError;
    const fs::file_status status = it->symlink_status(stepError);
    if (stepError) {
      ++failed;
      LOG(ERROR) << "DataFolder: could not restore " << ToUtf8(relative) << ": " << stepError.message();
      continue;
    }
    if (status.type() == fs::file_type::directory) {
      // A folder where a settings link was kept takes the link's place.
      if (std::find(links.begin(), links.end(), ToUtf8(relative)) != links.end()) {
        fs::remove(destination, stepError);
        linksRestored.push_back(ToUtf8(relative));
      }
      if (!stepError) fs::create_directories(destination, stepError);
      if (!stepError) fs::permissions(destination, status.permissions(), fs::perm_options::replace, stepError);
    } else if (status.type() == fs::file_type::regular &&
               std::find(links.begin(), links.end(), ToUtf8(relative)) != links.end()) {
      // Written through the link into the host's file, as the engine's saves
      // are. A host's file the engine may not write (the host's tooling keeps
      // it read-only) stays as it was: repeated at every start, the restore
      // would wipe the data folder again each time.
      linksRestored.push_back(ToUtf8(relative));
      const fs::path target = fs::canonical(destination, stepError);
      if (!stepError) fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, stepError);
      if (stepError) {
        LOG(ERROR) << "DataFolder: could not restore " << ToUtf8(relative) << " through its link to "
                   << target.string() << ": " << stepError.message() << "; the host's file is left as it was";
        continue;
      }
      std::error_code modeError;
      fs::permissions(target, status.permissions(), fs::perm_options::replace, modeError);
      ++restored;
      Notify(afterStep, ApplyStep::kFileRestored);
    } else if (status.type() == fs::file_type::regular) {
      fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing, stepError);
      if (!stepError) fs::permissions(destination, status.permissions(), fs::perm_options::replace, stepError);
      if (!stepError) {
        ++restored;
        Notify(afterStep, ApplyStep::kFileRestored);
      }
    } else {
      continue;  // links and special files are never restored
    }
    if (stepError && holds(relative, stepError)) {
      const std::string top = ToUtf8(*relative.begin());
      LOG(ERROR) << "DataFolder: could not restore " << ToUtf8(relative) << ": " << stepError.message() << "; "
                 << top << " could not be removed either, so it is left as it was";
      if (std::find(held.begin(), held.end(), top) == held.end()) held.push_back(top);
    } else if (stepError) {
      ++failed;
      LOG(ERROR) << "DataFolder: could not restore " << ToUtf8(relative) << ": " << stepError.message();
    }
  }
  if (ec) {
    const std::string said =
        "the staged restore stopped: " + ec.message() + " (this run has part of it); it is retried at the next start";
    LOG(ERROR) << "DataFolder: " << said;
    return said;
  }
  // A linked settings file the restored folder does not have goes, as the
  // wipe takes any other: its link, never the host's file.
  for (const std::string& name : links) {
    if (std::find(linksRestored.begin(), linksRestored.end(), name) != linksRestored.end()) continue;
    std::error_code removeError;
    fs::remove(root / FromUtf8(name), removeError);
    if (removeError) {
      ++failed;
      LOG(ERROR) << "DataFolder: could not remove " << (root / FromUtf8(name)).string() << ": "
                 << removeError.message();
    }
  }
  // The wipe took the data folder's own copy: a staged item not in place (a
  // full disk, say) keeps the staged restore, the one whole copy left, for
  // the next start to wipe and copy again.
  if (failed != 0) {
    LOG(ERROR) << "DataFolder: restore incomplete: " << failed << " of the staged items could not be restored ("
               << restored << " files were); it is retried at the next start";
    return "the staged restore is incomplete: " + std::to_string(failed) + " of the staged items could not be restored (" +
           std::to_string(restored) + " files were; the log names them); this run has part of it, and it is retried " +
           "at the next start";
  }
  const std::uint64_t leftBehind = static_cast<std::uint64_t>(
      std::count_if(wiped.failedNames.begin(), wiped.failedNames.end(),
                    [&](const std::string& name) {
                      return std::find(held.begin(), held.end(), name) != held.end() ||
                             LeftBehind(root, staged, name);
                    }));
  // The restored copy reaches the disk before its source may go.
  FlushToDisk(root);
  Notify(afterStep, ApplyStep::kRestoreCopied);

  // The speech models go while the staged folder still exists: a crash in
  // between repeats the copy, and the models are gone either way.
  bool removedModels = false;
  if (Exists(root / kRemoveSpeechModelsMarker)) {
    std::error_code modelsError;
    fs::remove_all(root / kSpeechModelsFolder, modelsError);
    if (modelsError) {
      LOG(ERROR) << "DataFolder: could not remove the speech models: " << modelsError.message();
    } else {
      removedModels = true;
      Notify(afterStep, ApplyStep::kSpeechModelsRemoved);
    }
    fs::remove(root / kRemoveSpeechModelsMarker, modelsError);
  }

  std::error_code renameError;
  fs::remove_all(root / kRestoreRetiredFolder, renameError);
  fs::rename(staged, root / kRestoreRetiredFolder, renameError);
  // Should the rename be lost in a crash, the next start copies the same
  // content again.
  if (!renameError) Notify(afterStep, ApplyStep::kStagedRetired);
  fs::remove_all(renameError ? staged : root / kRestoreRetiredFolder, renameError);
  Notify(afterStep, ApplyStep::kDone);

  LOG(WARNING) << "DataFolder: restored " << restored << " files from the uploaded archive"
               << (failed != 0 ? " (" + std::to_string(failed) + " failed)" : "")
               << (removedModels ? "; removed the speech models" : "");
  if (leftBehind == 0) return {};
  return "the staged restore is in place, but " + std::to_string(leftBehind) +
         (leftBehind == 1 ? " entry" : " entries") +
         " of the data folder it replaced could not be removed and this run still reads them (the log names them); "
         "remove them by hand";
}

std::string DiscardStagedRestoreLocked(const fs::path& root) {
  const std::error_code removeError =
      RemoveTreeAtomically(root / kRestoreStagedFolder, root / kRestoreRetiredFolder);
  std::error_code ec;
  fs::remove(root / kRemoveSpeechModelsMarker, ec);
  return removeError ? removeError.message() : std::string();
}

}  // namespace

fs::path Root() {
  try {
    return FromUtf8(OrvexCoreUtilities::getOrCreateOrvexStorageFolder());
  } catch (const fs::filesystem_error& error) {
    LOG(ERROR) << "DataFolder: the data folder could not be created: " << error.what();
    return {};
  }
}

std::string ScheduleReset() { return ScheduleReset(Root()); }

std::string ScheduleReset(const fs::path& root) {
  if (root.empty()) return "the data folder could not be found";
  std::lock_guard lock(PendingChangeMutex());
  const fs::path marker = root / kResetPendingMarker;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string content = "{\"reset\":\"defaults\",\"scheduled_at\":" + std::to_string(since) + "}\n";
  if (!OrvexCoreUtilities::writeFileAtomically(marker.string(), content, false)) {
    return "could not write " + marker.string();
  }
  DiscardStagedRestoreLocked(root);
  LOG(WARNING) << "DataFolder: reset to defaults scheduled for the next start";
  return {};
}

bool ResetScheduled() { return ResetScheduled(Root()); }

bool ResetScheduled(const fs::path& root) { return !root.empty() && Exists(root / kResetPendingMarker); }

bool RestoreStaged() { return RestoreStaged(Root()); }

bool RestoreStaged(const fs::path& root) {
  std::error_code ec;
  return !root.empty() && fs::is_directory(root / kRestoreStagedFolder, ec);
}

std::string RestoreSpaceProblem(const fs::path& root, const fs::path& restore) {
  return SpaceProblem(root, SettingsLinksOut(root), restore);
}

std::string DiscardStagedRestore() { return DiscardStagedRestore(Root()); }

std::string DiscardStagedRestore(const fs::path& root) {
  if (root.empty()) return "the data folder could not be found";
  std::lock_guard lock(PendingChangeMutex());
  return DiscardStagedRestoreLocked(root);
}

std::string ApplyPending() { return ApplyPending(Root()); }

std::string ApplyPending(const fs::path& root, const ApplyObserver& afterStep) {
  if (root.empty()) return {};
  std::lock_guard lock(PendingChangeMutex());
  std::error_code ec;
  fs::remove_all(root / kRestoreStagingFolder, ec);
  fs::remove_all(root / kRestoreRetiredFolder, ec);
  // An upload the last run was receiving when it stopped.
  fs::remove(root / kRestoreUploadFile, ec);
  Notify(afterStep, ApplyStep::kStagingRemoved);

  if (Exists(root / kResetPendingMarker)) return ApplyReset(root, afterStep);
  if (fs::is_directory(root / kRestoreStagedFolder, ec)) return ApplyRestore(root, afterStep);
  return {};
}

}  // namespace orvex::datafolder
