// The data-folder export: the whole data folder but its reserved names as one
// archive in memory, with a manifest in place of the speech models. The files
// of a store kept as a snapshot and a journal are taken from the store's own
// copy of them, never read one by one beside its saves: a compaction between
// the snapshot's read and the journal's would give a pair that does not
// belong together.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "system/BoundedFileRead.h"
#include "system/DataFolder.h"
#include "system/DataFolderRules.h"
#include "system/JournaledFile.h"
#include "system/TarGz.h"

namespace fs = std::filesystem;

namespace orvex::datafolder {
namespace {

std::int64_t ModificationTime(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(time).time_since_epoch())
      .count();
}

// Far beyond a model's record as the speech model store writes it (an object
// holding one list of languages).
constexpr int kMaxModelRecordDepth = 64;

std::string ModelId(const nlohmann::json& model) {
  const nlohmann::json& id = model["model_id"];
  return id.is_string() ? id.get<std::string>() : id.dump();
}

// The speech models list as the archive holds it, into manifest: a refusal,
// or empty. A restore reads the list only up to its cap, so a longer one
// fails the export; the records are counted as they are read, so that many
// large ones are never all held at once.
std::string SpeechModelsManifest(const fs::path& root, std::string& manifest) {
  const std::string tooLong = "the speech models' list is larger than an archive's list may be (" +
                              std::to_string(kMaxManifestBytes / kMiB) + " MiB)";
  nlohmann::json models = nlohmann::json::array();
  std::size_t listed = 0;
  const fs::path folder = root / kSpeechModelsFolder;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      if (!fs::is_directory(it->path(), typeError)) continue;
      // Read as the walk reads files: opened without waiting, regular files
      // only, up to a cap. A named pipe there held the download, and with it
      // every download after it, until the engine ended.
      std::string text;
      if (ReadFileBounded(it->path() / "model.json", kMaxManifestBytes, text) != BoundedRead::kOk) continue;
      // A record nested deeper than any model's is not one: copied and
      // written out recursively, a few hundred thousand brackets in a damaged
      // model.json overflowed the stack and ended the engine.
      bool tooDeep = false;
      const auto depthCheck = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth < kMaxModelRecordDepth) return true;
        tooDeep = true;
        return false;
      };
      nlohmann::json model = nlohmann::json::parse(text, depthCheck, false);
      if (tooDeep) {
        LOG(WARNING) << "DataFolder: the speech model record " << EscapeForLog(ToUtf8(it->path().filename()))
                     << "/model.json nests deeper than " << kMaxModelRecordDepth
                     << " levels; left out of the speech models list";
        continue;
      }
      if (!model.is_object()) continue;
      if (!model.contains("model_id")) {
        // The folder names the model; a name that is no UTF-8 text can be
        // no model's id, nor stand in the manifest's text: taken in, it
        // ended the engine as the manifest was written.
        const std::string name = ToUtf8(it->path().filename());
        if (ValidUtf8Text(name) != name) {
          LOG(WARNING) << "DataFolder: the speech model folder " << EscapeForLog(name)
                       << " is not named in UTF-8; left out of the speech models list";
          continue;
        }
        model["model_id"] = name;
      }
      // Written without its indent, a record is no longer than in the list.
      listed += model.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
      if (listed > kMaxManifestBytes) return tooLong;
      models.push_back(std::move(model));
    }
  }
  std::sort(models.begin(), models.end(),
            [](const nlohmann::json& a, const nlohmann::json& b) { return ModelId(a) < ModelId(b); });
  manifest = nlohmann::json{{"models", std::move(models)}}.dump(2);
  if (manifest.size() <= kMaxManifestBytes) return {};
  manifest.clear();
  return tooLong;
}

// The stores' files under the root, by their path relative to it.
std::map<std::string, JournaledFile::CopiedFile> StoreCopies(const fs::path& root) {
  std::map<std::string, JournaledFile::CopiedFile> copies;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return copies;
  for (JournaledFile::CopiedFile& file : JournaledFile::copyAll(kMaxArchiveFileBytes)) {
    const fs::path full = fs::weakly_canonical(file.path, ec);
    if (ec) continue;
    const fs::path relative = full.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") continue;
    copies.insert_or_assign(ToUtf8(relative), std::move(file));
  }
  return copies;
}

}  // namespace

std::string BuildArchive(std::string& archive, Summary& summary) { return BuildArchive(Root(), archive, summary); }

std::string BuildArchive(const fs::path& root, std::string& archive, Summary& summary) {
  summary = Summary{};
  archive.clear();
  if (root.empty()) return "the data folder could not be found";

  std::vector<targz::Entry> entries;
  std::map<std::string, bool> names;  // lower-cased path -> is a folder
  std::uint64_t total = 0;
  // What the restore would refuse fails the export, so that every archive
  // the core gives out is one it takes back.
  const auto refusedItem = [&](const std::string& relative, bool isDirectory, std::string_view data) -> std::string {
    std::string reason = ArchiveRefusal(relative, isDirectory, data);
    if (reason.empty()) {
      const auto [seen, added] = names.emplace(LowerAscii(relative), isDirectory);
      if (!added && !(seen->second && isDirectory))
        reason = "the data folder names " + relative + " twice (names are compared without case)";
    }
    if (reason.empty()) return {};
    return "an archive of the data folder could not be restored: " + reason +
           "; rename the item or move it out of the data folder";
  };
  // A file's data, counted: a refusal, or empty.
  const auto addFile = [&](targz::Entry entry, const std::string& relative, bool tooLarge) -> std::string {
    // One file over its cap is named: the folder as a whole may be far below
    // the total's cap (a log file kept growing in it, say), and a message
    // that the folder passed 256 MiB sent the user looking for what was not there.
    if (tooLarge) {
      return "the data folder's file " + relative + " is larger than an archive may hold (" +
             std::to_string(kMaxArchiveFileBytes / kMiB) + " MiB)";
    }
    total += entry.data.size();
    if (total > kMaxArchiveTotalBytes) {
      return "the data folder is larger than an archive may be (" + std::to_string(kMaxArchiveTotalBytes / kMiB) +
             " MiB)";
    }
    if (std::string refusal = refusedItem(relative, false, entry.data); !refusal.empty()) return refusal;
    ++summary.files;
    summary.file_bytes += entry.data.size();
    entries.push_back(std::move(entry));
    return {};
  };

  // A file that could not be read: counted, and named to the caller.
  const auto leftOutUnreadable = [&](const std::string& relative) {
    ++summary.skipped;
    ++summary.unreadable_count;
    if (summary.unreadable.size() < Summary::kMaxNamedUnreadable) summary.unreadable.push_back(relative);
  };

  // Taken first: the archive holds each store as it was at one moment after the download was asked.
  std::map<std::string, JournaledFile::CopiedFile> copies = StoreCopies(root);
  // The folders still to list, parents before their content, each with its
  // entry. A folder gone by the time it is listed (a certificate version
  // pruned, a recording or the Raft folder cleared while the download runs)
  // is left out with its entry; one walk over it failed the whole export.
  constexpr std::size_t kRootEntry = static_cast<std::size_t>(-1);
  struct Folder {
    fs::path path;
    std::size_t entry;  // its index in entries; kRootEntry for the root
  };
  std::vector<Folder> folders{{root, kRootEntry}};
  std::vector<std::size_t> goneFolders;
  std::error_code ec;
  while (!ec && !folders.empty()) {
    const Folder folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder.path, ec);
    if (ec && folder.entry != kRootEntry &&
        (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)) {
      goneFolders.push_back(folder.entry);
      ec.clear();
      continue;
    }
    // A folder the engine may not open is archived empty, and named with the
    // files that could not be read ("notes/closed/"): whatever it holds is
    // missing from the backup, which was told as whole.
    if (ec && folder.entry != kRootEntry && ec == std::errc::permission_denied) {
      LOG(WARNING) << "DataFolder: could not open " << folder.path.string()
                   << "; archived as an empty folder, its content left out";
      leftOutUnreadable(entries[folder.entry].name + "/");
      ec.clear();
      continue;
    }
    if (ec) break;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string relative = ToUtf8(it->path().lexically_relative(root));
      if (copies.contains(relative)) continue;
      std::error_code typeError;
      fs::file_status status = it->symlink_status(typeError);
      // A settings file the engine keeps through a link is its settings all the
      // same: the archive holds the file it names (a backup without it came
      // back with every setting at its default, access control off). Every
      // other link stays out.
      if (!typeError && fs::is_symlink(status) &&
          std::find(std::begin(kSettingsFiles), std::end(kSettingsFiles), relative) != std::end(kSettingsFiles)) {
        std::error_code targetError;
        const fs::file_status target = it->status(targetError);
        if (!targetError && fs::is_regular_file(target)) status = target;
      }
      const bool isDirectory = !typeError && status.type() == fs::file_type::directory;
      const bool isFile = !typeError && status.type() == fs::file_type::regular;
      if (Untouchable(relative) || IsSpeechModelsManifest(relative) || (!isDirectory && !isFile)) {
        ++summary.skipped;
        continue;
      }
      targz::Entry entry;
      entry.name = relative;
      entry.mtime = ModificationTime(it->path());
      // The owner-only modes of keys and secrets travel with the archive.
      entry.mode = static_cast<std::uint32_t>(status.permissions() & fs::perms::mask) & 0777;
      if (isDirectory) {
        if (std::string refusal = refusedItem(relative, true, {}); !refusal.empty()) return refusal;
        entry.is_directory = true;
        ++summary.directories;
        entries.push_back(std::move(entry));
        folders.push_back({it->path(), entries.size() - 1});
      } else {
        const BoundedRead read = ReadFileBounded(it->path(), kMaxArchiveFileBytes, entry.data);
        if (read == BoundedRead::kUnreadable) {
          LOG(WARNING) << "DataFolder: could not read " << it->path().string() << "; left out of the archive";
          // A file removed since the walk listed it is not one the archive lacks.
          std::error_code gone;
          if (fs::exists(fs::symlink_status(it->path(), gone)))
            leftOutUnreadable(relative);
          else
            ++summary.skipped;
          continue;
        }
        if (std::string refusal = addFile(std::move(entry), relative, read == BoundedRead::kTooLarge);
            !refusal.empty())
          return refusal;
      }
    }
  }
  if (ec) return "could not read " + root.string() + ": " + ec.message();
  std::sort(goneFolders.begin(), goneFolders.end(), std::greater<>());
  for (const std::size_t gone : goneFolders) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(gone));
    --summary.directories;
    ++summary.skipped;
  }
  // The stores' files as their copies hold them; one a store no longer has is left out.
  for (auto& [relative, file] : copies) {
    if (Untouchable(relative)) continue;
    if (file.unreadable) leftOutUnreadable(relative);
    if (!file.present) continue;
    targz::Entry entry;
    entry.name = relative;
    entry.mtime = file.modifiedSeconds;
    entry.mode = file.mode;
    entry.data = std::move(file.data);
    if (std::string refusal = addFile(std::move(entry), relative, file.tooLarge); !refusal.empty()) return refusal;
  }

  if (std::string refusal = SpeechModelsManifest(root, summary.speech_models_manifest); !refusal.empty())
    return refusal;
  targz::Entry manifest;
  manifest.name = std::string(kSpeechModelsManifest);
  manifest.data = summary.speech_models_manifest;
  manifest.mtime = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  manifest.mode = targz::kDefaultFileMode;
  // The restore counts every member's data, the manifest's with the files'.
  if (total + manifest.data.size() > kMaxArchiveTotalBytes) {
    return "the data folder is larger than an archive may be (" + std::to_string(kMaxArchiveTotalBytes / kMiB) +
           " MiB)";
  }
  entries.push_back(std::move(manifest));

  // The restore also counts the members and unpacks at most so much tar
  // stream (each member's header and padding beside its data): a folder of
  // many small files, or of data just under its cap, passed every check
  // above and gave out an archive no restore took back.
  if (entries.size() > kMaxArchiveEntries) {
    return "the data folder holds more than " + std::to_string(kMaxArchiveEntries) +
           " files and folders, more than an archive may hold";
  }
  if (targz::StreamBytes(entries) > kMaxArchiveTarBytes) {
    return "the data folder's files with their archive headers are larger than an archive may be (" +
           std::to_string(kMaxArchiveTarBytes / kMiB) + " MiB)";
  }
  std::sort(entries.begin(), entries.end(),
            [](const targz::Entry& a, const targz::Entry& b) { return a.name < b.name; });

  std::string tar;
  std::string error;
  if (!targz::Write(entries, tar, error)) return error;
  entries.clear();
  if (!targz::Compress(tar, archive, error)) return error;
  if (archive.size() > kMaxArchiveBytes) {
    return "the compressed archive is larger than " + std::to_string(kMaxArchiveBytes / kMiB) + " MiB";
  }
  return {};
}

}  // namespace orvex::datafolder
