#include "linktest/ReportStore.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "config/StoredFileCondition.h"
#include "events/SystemEventManager.h"
#include "link_test.pb.h"
#include "system/StoredFile.h"

namespace orvex::linktest {
namespace {

// One save at a time, its pruning included: saves of one test id share one
// temporary file, which each save removes before it writes its own, and a
// pruning pass removes by name a file another save may just have replaced
// with a newer report.
std::mutex& SaveMutex() {
  static std::mutex mutex;
  return mutex;
}

struct LoadedReport {
  std::filesystem::path path;
  audio_worker::LinkTestReport report;
};

// What a copy kept aside carries after the report file's name.
constexpr char kRefusedMark[] = ".pb.refused-";
constexpr char kConditionPrefix[] = "link_test/stored_report/";

// Every readable report of the folder with the file it came from, newest first.
// A report file is checked against its digest as every stored file is: one
// damaged on disk (cut at a field, a byte flipped) would otherwise parse as a
// shorter report, or vanish from the listing, without a word. Such a file
// gives way to its last good generation, or is kept aside, with a condition.
std::vector<LoadedReport> LoadWithPaths(const std::filesystem::path& folder, const std::string& test_id) {
  std::vector<LoadedReport> loaded;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // A folder that is gone holds no report, and no report of it is damaged.
  if (error == std::errc::no_such_file_or_directory) SystemEventManager::Instance().ClearAllExcept(kConditionPrefix, {});
  if (error) return loaded;
  // The report files: those in the folder, and those refused at an earlier
  // read and still kept aside, so that their condition is raised again.
  std::set<std::string> names;
  bool whole = true;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      whole = false;
      break;
    }
    const std::filesystem::path& path = it->path();
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    const std::string name = path.filename().string();
    if (path.extension() == ".pb") {
      names.insert(name);
    } else if (const std::size_t mark = name.find(kRefusedMark); mark != std::string::npos && mark > 0) {
      names.insert(name.substr(0, mark + 3));
    }
  }
  // The condition of a report that is no longer in the folder (removed by
  // hand, its copy kept aside removed, or pruned) is no longer true: it stayed
  // active until the engine stopped, naming a report no one could find.
  if (whole) {
    std::set<std::string> present;
    for (const std::string& name : names) present.insert(kConditionPrefix + name.substr(0, name.size() - 3));
    SystemEventManager::Instance().ClearAllExcept(kConditionPrefix, present);
  }
  for (const std::string& name : names) {
    const std::filesystem::path path = folder / name;
    std::error_code kind_error;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, kind_error)) &&
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, kind_error)))
      continue;
    LoadedReport entry{path, {}};
    const StoredFile::Read stored = StoredFile::read(path.string(), [](std::string_view bytes) -> std::string {
      audio_worker::LinkTestReport probe;
      if (!probe.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return "is not a link-test report";
      return {};
    });
    const std::string stem = name.substr(0, name.size() - 3);
    RaiseStoredFileCondition(stored, kConditionPrefix + stem, SystemEventManager::Category::kSystem,
                             "The stored link-test report " + stem);
    if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored) continue;
    if (!entry.report.ParseFromString(stored.content)) continue;
    if (!test_id.empty() && entry.report.test_id() != test_id) continue;
    loaded.push_back(std::move(entry));
  }
  std::sort(loaded.begin(), loaded.end(), [](const LoadedReport& a, const LoadedReport& b) {
    return a.report.created_unix_ms() > b.report.created_unix_ms();
  });
  return loaded;
}

}  // namespace

std::string SafeFileName(const std::string& test_id) {
  std::string name;
  for (const char c : test_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += keep ? c : '_';
  }
  if (name.empty()) name = "report";
  if (name.size() > 100) name.resize(100);
  return name + ".pb";
}

std::string SaveReport(const std::filesystem::path& folder, const audio_worker::LinkTestReport& report,
                       std::size_t keep) {
  const std::lock_guard<std::mutex> lock(SaveMutex());
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return "could not create " + folder.string() + ": " + error.message();
  const std::filesystem::path final_path = folder / SafeFileName(report.test_id());
  std::string bytes;
  if (!report.SerializeToString(&bytes)) return "could not write " + final_path.string() + ".tmp";
  // Flushed before and after its rename, so that a crash or a power cut
  // leaves the old report or the new one, never an empty file that would
  // read as an empty report; kept with its digest and the generation before
  // it (StoredFile). A failed write of the temporary file, its flush
  // and the rename alike are told as "could not save" with the writer's own
  // sentence, which names the step, the file and the system's reason (a full
  // disk, say), and the temporary file is gone again.
  std::string why;
  if (!StoredFile::write(final_path.string(), bytes, false, StoredFile::FileAccess::Default, &why))
    return "could not save " + final_path.string() + ": " + why;
  // The file holds this report whole now: whatever was told of its damage is
  // past.
  const std::string name = final_path.filename().string();
  SystemEventManager::Instance().Clear(kConditionPrefix + name.substr(0, name.size() - 3));
  // Each pruned report's own file goes, whatever name its content would give.
  // The report just saved stays, with the newest of the others beside it:
  // pruning by age alone removed it again when the folder held reports dated
  // later than this core's clock (a data folder restored from a core whose
  // clock ran ahead, a clock set back), and the save was answered as done
  // while nothing of it was kept.
  const std::vector<LoadedReport> all = LoadWithPaths(folder, "");
  std::size_t kept = 1;
  for (const LoadedReport& entry : all) {
    if (entry.path.filename() == final_path.filename()) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    StoredFile::remove(entry.path.string());
  }
  return {};
}

std::vector<audio_worker::LinkTestReport> LoadReports(const std::filesystem::path& folder, std::size_t limit,
                                                      const std::string& test_id) {
  std::vector<LoadedReport> loaded = LoadWithPaths(folder, test_id);
  std::vector<audio_worker::LinkTestReport> reports;
  for (std::size_t i = 0; i < loaded.size() && i < limit; ++i) reports.push_back(std::move(loaded[i].report));
  return reports;
}

}  // namespace orvex::linktest
