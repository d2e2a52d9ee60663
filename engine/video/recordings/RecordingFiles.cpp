/*
 * Measures and names things for the recordings folder, keeping no state between calls. NameRefusal
 * judges a complete file name and FileStem makes a harmless piece of one out of free text. Both
 * use one ASCII test, so which bytes count as letters doesn't depend on the locale.
 */
#include "video/recordings/RecordingFiles.h"

#include <sys/statvfs.h>

#include <cctype>

#include "system/DataFolderRules.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::video::recordings {
namespace {

bool AsciiLetterOrDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::filesystem::path Folder() {
  const std::filesystem::path folder = datafolder::FromUtf8(::OrvexCoreUtilities::getOrvexFilePath("video-recordings"));
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::int64_t FreeBytes(const std::filesystem::path& path) {
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) return -1;
  // f_bavail counts blocks of f_frsize bytes. Both are widened first, so the product is made in 64
  // bits.
  return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

std::string NameRefusal(const std::string& name) {
  if (name.empty()) return "the file needs a name";
  if (name.size() > 160) return "the file name is too long";
  if (name.front() == '.') return "the file name can't start with a dot";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // A '/' is refused here, so an accepted name is a single path component and can't lead out of
    // the folder.
    if (!AsciiLetterOrDigit(byte) && c != ' ' && c != '(' && c != ')' && c != '-' && c != '.' && c != '_') {
      return "not a recording on this core";
    }
  }
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool recording = ((EndsWith(lower, ".mkv") || EndsWith(lower, ".mp4")) && lower.size() >= 5) ||
                         (EndsWith(lower, ".webm") && lower.size() >= 6);
  return recording ? "" : "not a recording on this core";
}

std::string FileStem(const std::string& name) {
  std::string stem;
  for (const char c : name) {
    if (stem.size() >= 80) break;
    const auto byte = static_cast<unsigned char>(c);
    // Characters outside both branches vanish without a separator, and a run of blanks and dots
    // gives one '_': "Gate 2. North" becomes "Gate_2_North", "a/b" becomes "ab".
    if (AsciiLetterOrDigit(byte) || c == '-' || c == '_') {
      stem += c;
    } else if ((c == ' ' || c == '.') && !stem.empty() && stem.back() != '_') {
      stem += '_';
    }
  }
  while (!stem.empty() && stem.back() == '_') stem.pop_back();
  return stem.empty() ? "recording" : stem;
}

}  // namespace orvex::video::recordings
