/*
 * Judges whether a recording's path stays inside the folders recordings may be written to, and
 * creates such folders. Refusal rejects "..", resolves the path, follows its links through
 * RealPath and looks for a permitted root that holds the result by Inside. The checks only read
 * the file system, and a returned text is the reason for refusal.
 */
#include "recordings/RecordingFolders.h"

#include <system_error>

namespace fs = std::filesystem;

namespace {

// The path with links followed as far as it exists, the rest appended
// lexically; nothing when the existing part cannot be read.
bool RealPath(const fs::path& path, fs::path* out) {
  std::error_code error;
  *out = fs::weakly_canonical(path, error);
  return !error;
}

// Compares whole components, not characters, so "/data/rec2" is not inside "/data/rec". A folder
// counts as inside itself. Both paths must already have their links followed.
bool Inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

RecordingFolders::RecordingFolders(fs::path recordings, std::vector<fs::path> allowed)
    : recordings_(std::move(recordings)), allowed_(std::move(allowed)) {}

std::string RecordingFolders::Resolve(const std::string& file_path_template) const {
  if (file_path_template.empty()) return {};
  const fs::path path(file_path_template);
  return path.is_relative() ? (recordings_ / path).string() : file_path_template;
}

std::string RecordingFolders::Refusal(const std::string& file_path_template) const {
  if (file_path_template.empty()) return {};
  const fs::path given(file_path_template);
  // Refused even where the path would stay inside, as in "a/../b".
  for (const fs::path& part : given) {
    if (part == "..") return "the file path \"" + file_path_template + "\" leads out of its folder with \"..\"";
  }
  fs::path real;
  if (!RealPath(Resolve(file_path_template), &real))
    return "the file path \"" + file_path_template + "\" cannot be read";
  // A relative path is measured against the recordings folder alone, so a link in it that leads
  // into an allowed folder is still refused.
  std::vector<fs::path> roots{recordings_};
  if (given.is_absolute()) roots.insert(roots.end(), allowed_.begin(), allowed_.end());
  for (const fs::path& root : roots) {
    fs::path real_root;
    if (RealPath(root, &real_root) && Inside(real, real_root)) return {};
  }
  if (given.is_relative())
    return "the file path \"" + file_path_template + "\" leads out of the recordings folder " + recordings_.string() +
           " through a link";
  return "the file path \"" + file_path_template + "\" is not inside the recordings folder " + recordings_.string() +
         (allowed_.empty() ? std::string(" and no other folder is allowed ([system_config] allowed_recording_folders)")
                           : std::string(" or a folder of [system_config] allowed_recording_folders"));
}

void RecordingFolders::CreateSharedFolders(const fs::path& folder) {
  std::error_code ignored;
  fs::path path;
  for (const auto& part : folder) {
    path /= part;
    // symlink_status does not follow a link, so even a dangling one counts as present and is left
    // alone.
    if (fs::exists(fs::symlink_status(path, ignored))) continue;
    // The creation mask can narrow a new folder's mode, so the mode is set in a second step.
    if (fs::create_directory(path, ignored)) fs::permissions(path, kFolderMode, fs::perm_options::replace, ignored);
  }
}

// Entries that are empty or relative are dropped without a report: " /a ; b;;/c" gives "/a" and
// "/c".
std::vector<fs::path> RecordingFolders::ParseSetting(const std::string& text) {
  std::vector<fs::path> folders;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string folder = Trimmed(text.substr(start, end - start));
    if (!folder.empty() && fs::path(folder).is_absolute()) folders.emplace_back(folder);
    start = end + 1;
  }
  return folders;
}
