#pragma once

// The audio library: the folder "audio-files" in the data folder that operators
// upload WAV files into and that the audio-file players play from, its file
// name rules, the WAV probe that says what a file holds or why it cannot be
// played, the free space for uploads and the clean-up of unfinished uploads.
// Nothing here keeps state; file-system errors become answers, never throws.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

namespace orvex::audiolibrary {

struct ProbeResult {
  std::string error;  // empty for a usable PCM WAV file
  std::uint32_t channel_count = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bits_per_sample = 0;
  std::int64_t duration_ms = 0;
};

// Unfinished uploads start with this; older than kStaleUploadAge they go.
inline constexpr char kUploadPrefix[] = ".upload-";
inline constexpr std::int64_t kStaleUploadSeconds = 6 * 3600;
inline constexpr std::size_t kMaxNameBytes = 120;
// The library and its files are shared with the owner's group (0750, 0640),
// whatever the process's file-creation mask.
inline constexpr std::filesystem::perms kSharedFolderMode = std::filesystem::perms::owner_all |
                                                            std::filesystem::perms::group_read |
                                                            std::filesystem::perms::group_exec;
inline constexpr unsigned kSharedFileMode = 0640;

// The folder's path; the folder and its parents are created when missing.
std::filesystem::path Folder();
// The refusal text of a file name (no directory part), empty when acceptable.
std::string NameRefusal(const std::string& name);
// Whether the library lists an entry of this name: one path component of
// UTF-8, not hidden (unfinished uploads start with a dot). A file put into the folder by
// other means keeps the name it came with, whatever NameRefusal says of it, and
// is listed and deleted under that name.
bool ListedName(const std::string& name);
ProbeResult Probe(const std::filesystem::path& path);
// The probe of `size` bytes of a stream (the file's content).
ProbeResult Probe(std::istream& in, std::uint64_t size);
// Bytes a non-privileged process may still use on the folder's file system; -1 unknown.
std::int64_t FreeBytes();
void RemoveStaleUploads();
// True when the path, after following symbolic links, lies inside the folder.
bool InsideFolder(const std::filesystem::path& path);
// Where the players read a configured file location: a relative one names a
// file in the folder, an absolute one inside the folder is taken as it is. An
// absolute one in another data folder's library (a data folder that moved or
// was restored where this one lies, another core's configuration) names the
// same file of this library: what follows its last folder of the library's
// name. Any other is taken as it is (and is played only when InsideFolder).
std::filesystem::path LocationPath(const std::string& location);
std::filesystem::path FromUtf8(const std::string& text);
std::string ToUtf8(const std::filesystem::path& path);

}  // namespace orvex::audiolibrary
