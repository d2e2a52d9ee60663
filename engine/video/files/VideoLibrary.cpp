/*
 * Decides which names and paths belong to the video library, and does the upkeep of its folder:
 * creating it, measuring its free space and deleting abandoned upload parts. The folder is worked
 * out anew on each call and nothing is cached. PathOf joins a name unchecked, so a name from
 * outside needs NameRefusal or ListedName before it, and the path then IsLibraryFile or
 * IsLibraryEntry.
 */
#include "video/files/VideoLibrary.h"

#include <sys/statvfs.h>

#include <array>
#include <string_view>

#include "logging/EscapeForLog.h"
#include "system/DataFolderRules.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::video::library {
namespace {

constexpr std::array<std::string_view, 6> kExtensions = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".mk3d"};

// Spelled out as ASCII ranges, so the answer does not depend on the locale.
bool NameByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '(' ||
         c == ')' || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::filesystem::path Folder() {
  const std::filesystem::path folder = datafolder::FromUtf8(::OrvexCoreUtilities::getOrvexFilePath("video-files"));
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::filesystem::path PathOf(const std::string& name) { return Folder() / datafolder::FromUtf8(name); }

bool IsLibraryFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && !datafolder::LeadsOutOf(path, Folder());
}

bool IsLibraryEntry(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !datafolder::LeadsOutOf(path, Folder());
}

bool HasVideoExtension(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Compared with the lowered copy, so entries must be lower case. "A.MP4" passes with 5 bytes
  // against 4; ".mp4" alone does not.
  for (const std::string_view extension : kExtensions)
    if (lower.size() > extension.size() && lower.ends_with(extension)) return true;
  return false;
}

std::string NameRefusal(const std::string& name) {
  if (name.empty()) return "the file needs a name";
  if (name.size() > kMaxNameBytes)
    return "the file name is longer than " + std::to_string(kMaxNameBytes) + " characters";
  // front and back need the check for an empty name above.
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ')
    return "the file name can't start with a dot or start or end with a space";
  for (const char c : name)
    if (!NameByte(static_cast<unsigned char>(c))) return "the file name can only use letters, digits, spaces and . _ - ( )";
  if (!HasVideoExtension(name)) return "only .mp4, .m4v, .mov, .mkv and .webm files can be played";
  return {};
}

bool ListedName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && ValidUtf8Text(name) == name;
}

std::int64_t FreeBytes() {
  struct statvfs volume {};
  if (::statvfs(Folder().c_str(), &volume) != 0) return -1;
  // Widened before multiplying, as the product soon exceeds 32 bits: 2,000,000 blocks of 4096
  // bytes are 8,192,000,000.
  return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

void RemoveStaleUploads() { RemoveStaleUploads(std::filesystem::file_time_type::clock::now()); }

void RemoveStaleUploads(std::filesystem::file_time_type now) {
  std::error_code error;
  // A folder that can't be read ends the loop quietly.
  for (std::filesystem::directory_iterator it(Folder(), error), end; !error && it != end; it.increment(error)) {
    if (!datafolder::ToUtf8(it->path().filename()).starts_with(kPartPrefix)) continue;
    std::error_code time_error;
    const auto written = std::filesystem::last_write_time(it->path(), time_error);
    // A part whose time can't be read is kept.
    if (time_error) continue;
    // A part exactly six hours old stays, as does one dated in the future, whose age is negative.
    if (now - written > kStaleUploadAge) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace orvex::video::library
