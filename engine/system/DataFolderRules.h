#pragma once

// What the data-folder export, restore staging and pending changes share:
// reserved names, the lock that keeps staging and resets apart, and small
// file-system helpers. Internal to the data-folder sources.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace orvex::datafolder {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
// Caps of a data-folder archive: an export stays within them and a restore
// accepts only what does.
inline constexpr std::uint64_t kMaxArchiveBytes = 64 * kMiB;        // compressed
inline constexpr std::uint64_t kMaxArchiveTotalBytes = 256 * kMiB;  // all files' data
inline constexpr std::uint64_t kMaxArchiveFileBytes = 128 * kMiB;   // one file's data
inline constexpr std::uint64_t kMaxArchiveEntries = 10000;           // members, folders and the manifest included
// The largest tar stream a restore unpacks: the file data cap plus room for headers.
inline constexpr std::uint64_t kMaxArchiveTarBytes = kMaxArchiveTotalBytes + kMiB;
// The largest speech-models manifest a restore lists models from, and the most
// of one model's "model.json" the export reads into it.
inline constexpr std::size_t kMaxManifestBytes = 4 * kMiB;

std::string LowerAscii(std::string_view text);
// The first "/"-separated component of a relative path.
std::string_view FirstComponent(std::string_view relative);

// A relative path whose first component, in any letter case, is the local
// socket, the audio library, the speech models or the updates folder, or
// begins with ".orvex-":
// never exported, never replaced by a restore, kept by a reset.
bool Untouchable(std::string_view relative);
// The whole path is the speech-models manifest name, in any letter case.
bool IsSpeechModelsManifest(std::string_view relative);

// Executables and scripts, refused by a restore: by the path's extension (a
// file's, or a bundle folder's on the way) or by the first bytes of the data;
// the refusal text, empty for neither. The data's first kExecutableHeadBytes
// decide.
inline constexpr std::size_t kExecutableHeadBytes = 4;
std::string ExecutableContent(std::string_view path, std::string_view data);
// Why a restore would refuse an item of the data folder (its relative path,
// and a file's data), empty when it would take it: the path checks of a name
// received from outside and the executable checks.
std::string ArchiveRefusal(std::string_view relative, bool isDirectory, std::string_view data);

std::filesystem::path FromUtf8(std::string_view text);
std::string ToUtf8(const std::filesystem::path& path);

// Serialises restore staging, reset scheduling and discarding of a staged
// restore, which all work on the same markers and folders.
std::mutex& PendingChangeMutex();

// Flushes everything written below the folder to disk, so a rename that makes
// staged content live never lands before the content itself.
void FlushToDisk(const std::filesystem::path& folder);

// Whether anything (of any type, a dangling link too) is at the path.
bool Exists(const std::filesystem::path& path);

// Whether the entry, with its symbolic links followed, lies outside the folder
// (or cannot be resolved): a service that hands out a folder's files by name
// refuses such an entry, so a link placed there cannot reach the rest of the disk.
bool LeadsOutOf(const std::filesystem::path& entry, const std::filesystem::path& folder);

// Removes a folder tree without ever leaving a half-removed folder under its
// name: it is renamed to `aside` first (same parent), then removed. The error
// is that of a folder that could be neither moved nor removed; a leftover
// `aside` folder is removed by the next call or at the next start.
std::error_code RemoveTreeAtomically(const std::filesystem::path& folder, const std::filesystem::path& aside);

}  // namespace orvex::datafolder
