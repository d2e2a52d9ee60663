/*
 * Reduces configured recording paths to absolute, normalised folders and measures every later
 * question against them. AudioRoots feeds both List, which walks the folders, and PathRefusal,
 * which judges a requested path by its text alone. Paths are compared component by component, so
 * both sides must be in the same plain form. InProgress asks the installed check, and BeingWritten
 * is the engine's answer to that question. File system errors end a walk or skip an entry; they
 * are not reported to the caller.
 */
#include "RecordingReplication.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <system_error>

#include "AudioRecording.h"
#include "AudioRecordingManager.h"
#include "RpcServer/AudioLibrary.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"
#include "video_recordings/RecordingFiles.h"
#include "video_recordings/VideoRecordings.h"

namespace recording_replication {
namespace {

namespace fs = std::filesystem;

// The deepest folder below a root that the walk still enters (the root's
// own entries are at depth 0): a file lies at most five components below it.
constexpr int kDeepestFolder = 3;

// Guards predicate, which may be replaced while other threads ask InProgress.
std::mutex predicate_mutex;
std::function<bool(const fs::path&)> predicate;

std::string Lower(std::string text) {
  // Taken as unsigned char because tolower is undefined for the negative values a plain char can
  // hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // Strictly longer, so a name that is nothing but the suffix does not match: "a.wav" ends with
  // ".wav", ".wav" itself does not.
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsSoundFile(const fs::path& path) {
  const std::string name = Lower(path.filename().string());
  return EndsWith(name, ".wav") || EndsWith(name, ".wv");
}

// The root's components are a proper prefix of the path's.
bool Within(const fs::path& path, const fs::path& root) {
  // Whole components are compared, so /data/rec holds /data/rec/a.wav but not
  // /data/recordings/a.wav. A path equal to the root is not within it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return p != path.end();
}

bool HasDotDot(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

// For a template, the root is the last whole folder before the first brace: "/data/rec/{name}.wav"
// and "/data/rec/take-{name}.wav" both give /data/rec, and "/data/{day}/a.wav" gives /data. A path
// without a brace is taken as a folder unless it ends as a sound file.
fs::path RootOf(const std::string& file_path) {
  // A relative path is written inside the storage folder's recordings, so it counts there.
  const fs::path storage = OrvexCoreUtilities::getOrvexFilePath("recordings");
  const auto stored = [&](const std::string& text) {
    const fs::path path = orvex::audiolibrary::FromUtf8(text);
    return path.is_absolute() ? path : storage / path;
  };
  fs::path candidate;
  if (file_path.empty()) {
    candidate = storage;
  } else if (const auto brace = file_path.find('{'); brace != std::string::npos) {
    const std::string prefix = file_path.substr(0, brace);
    // A template that starts with a brace, or has only a slash before it, fixes no folder and so
    // has no root.
    if (prefix.empty()) return {};
    if (prefix.back() == '/' || prefix.back() == '\\') {
      if (prefix.size() == 1) return {};
      candidate = stored(prefix.substr(0, prefix.size() - 1));
    } else {
      candidate = stored(prefix).parent_path();
    }
  } else {
    candidate = stored(file_path);
    if (IsSoundFile(candidate)) candidate = candidate.parent_path();
  }
  std::error_code error;
  fs::path root = fs::absolute(candidate, error);
  if (error) return {};
  root = root.lexically_normal();
  // Normalising "/data/rec/" keeps an empty last component, which no file's path would match in
  // Within; taking the parent drops it.
  if (root.filename().empty() && !root.relative_path().empty()) root = root.parent_path();
  // The file system's own root is refused, since every absolute path would lie within it.
  if (root.empty() || root.relative_path().empty() || HasDotDot(root)) return {};
  return root;
}

std::vector<fs::path> AudioRoots(const audio_worker::GetFullConfigurationResponse& configuration) {
  std::vector<fs::path> found;
  for (const auto& recording : configuration.audio_recordings()) {
    fs::path root = RootOf(recording.file_path());
    // Duplicates go first: Within is false for equal paths, so the pass below would keep both
    // copies. With /a, /a/b and /a configured, found holds /a and /a/b, and only /a is returned.
    if (!root.empty() && std::find(found.begin(), found.end(), root) == found.end()) found.push_back(std::move(root));
  }
  std::vector<fs::path> roots;
  for (const fs::path& root : found)
    if (std::none_of(found.begin(), found.end(), [&](const fs::path& other) { return Within(root, other); }))
      roots.push_back(root);
  std::sort(roots.begin(), roots.end());
  return roots;
}

void VisitPlainFiles(const fs::path& root, int deepest_folder, const std::function<void(const fs::path&)>& visit) {
  std::error_code error;
  if (root.empty() || fs::symlink_status(root, error).type() != fs::file_type::directory || error) return;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::file_status own = walk->symlink_status(error);
    if (error) break;
    if (own.type() == fs::file_type::symlink) {
      walk.disable_recursion_pending();
      continue;
    }
    if (own.type() == fs::file_type::directory) {
      // The folder's own depth decides: with a limit of 3, a/b/c/d (depth 3) is entered and
      // a/b/c/d/e (depth 4) is listed by its parent but not opened.
      if (walk.depth() > deepest_folder) walk.disable_recursion_pending();
      continue;
    }
    if (own.type() == fs::file_type::regular) visit(walk->path());
  }
}

bool IsRecordingFile(const fs::path& path) {
  const std::string name = Lower(path.filename().string());
  if (name.starts_with(".")) return false;
  // A sidecar keeps the sound file's full name, so "take.wav.time.json" counts and "take.json"
  // does not.
  for (const char* suffix : {".wav", ".wv", ".wav.time.json", ".wv.time.json"})
    if (EndsWith(name, suffix)) return true;
  return false;
}

std::string PathRefusal(const std::string& text, const std::vector<fs::path>& roots) {
  if (text.empty()) return "no recording path";
  const fs::path path = orvex::audiolibrary::FromUtf8(text);
  if (!path.has_root_directory()) return "the recording path isn't absolute";
  // Dot parts are refused before the Within test, because /rec/../a.wav begins with the components
  // of /rec and would count as inside it.
  const bool dotted =
      std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == "." || part == ".."; });
  if (dotted || path.lexically_normal().compare(path) != 0) return "the recording path isn't plain";
  if (!IsRecordingFile(path)) return "that isn't a recording file";
  if (std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return Within(path, root); })) return {};
  return "that file isn't in a recording folder of this core's configuration";
}

void SetInProgress(std::function<bool(const fs::path&)> check) {
  std::lock_guard hold(predicate_mutex);
  predicate = std::move(check);
}

bool InProgress(const fs::path& path) {
  std::function<bool(const fs::path&)> check;
  {
    std::lock_guard hold(predicate_mutex);
    // Copied under the lock and called outside it, so a slow check holds up nobody and may itself
    // use SetInProgress.
    check = predicate;
  }
  return check && check(path);
}

bool BeingWritten(const AudioRecordingManager* recordings, const fs::path& path) {
  if (orvex::video::VideoRecordings::Instance().Writing(path)) return true;
  if (recordings == nullptr) return false;
  std::error_code error;
  // Both sides are made absolute and normalised the same way, so the recorder's path and the asked
  // one match even when they are spelled differently.
  const fs::path wanted = fs::absolute(path, error).lexically_normal();
  if (error) return false;
  for (const auto& [id, recording] : recordings->GetAudioRecordings()) {
    const AudioRecordingState state = recording->state();
    // A paused recording counts as well as a running one; in any other state its last file is
    // taken as finished.
    if (state != AudioRecordingState::Recording && state != AudioRecordingState::Paused) continue;
    const std::string current = recording->get_current_file_path();
    if (current.empty()) continue;
    const fs::path open = fs::absolute(orvex::audiolibrary::FromUtf8(current), error).lexically_normal();
    if (!error && open == wanted) return true;
  }
  return false;
}

std::vector<audio_worker::MeshRecordingFile> List(const std::vector<fs::path>& roots, const fs::path& video_folder) {
  std::vector<audio_worker::MeshRecordingFile> files;
  std::set<fs::path> seen;
  for (const fs::path& root : roots)
    VisitPlainFiles(root, kDeepestFolder, [&](const fs::path& found) {
      const fs::path path = found.lexically_normal();
      // A file reached through two overlapping roots is listed once, even if the caller's roots
      // did not come from AudioRoots.
      if (!seen.insert(path).second || !IsRecordingFile(path)) return;
      std::error_code error;
      const auto size = fs::file_size(path, error);
      // A file that vanished since the walk saw it is left out, and the walk goes on.
      if (error) return;
      audio_worker::MeshRecordingFile& file = files.emplace_back();
      file.set_path(orvex::audiolibrary::ToUtf8(path));
      file.set_size(size);
      // The check is asked for sound files only, so a time sidecar is always listed as not in
      // progress.
      file.set_in_progress(IsSoundFile(path) && InProgress(path));
    });
  std::error_code error;
  if (video_folder.empty() || !fs::is_directory(video_folder, error)) return files;
  fs::directory_iterator entries(video_folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    // Kept apart from the loop's error: a bad entry is skipped, while a failed step of the
    // iterator ends the listing with what was found so far.
    std::error_code entry_error;
    if (entries->symlink_status(entry_error).type() != fs::file_type::regular || entry_error) continue;
    const std::string name = orvex::audiolibrary::ToUtf8(entries->path().filename());
    if (!orvex::video::recordings::NameRefusal(name).empty()) continue;
    const auto size = fs::file_size(entries->path(), entry_error);
    if (entry_error) continue;
    audio_worker::MeshRecordingFile& file = files.emplace_back();
    // Video recordings are identified by bare name and audio files by full path, so each entry has
    // just one of the two set. Subfolders of the video folder are not searched.
    file.set_video_name(name);
    file.set_size(size);
    file.set_in_progress(InProgress(entries->path()));
  }
  return files;
}

}  // namespace recording_replication
