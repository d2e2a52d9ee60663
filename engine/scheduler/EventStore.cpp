/*
 * Keeps each scheduled event in a JSON file of its own and recovers the events at start.
 * loadForStartup and reapExpired both go through loadAll, which lists, reads and checks the files,
 * and then save or remove what they find. loadAll also fills the set of unreadable ids that save
 * consults, so it must run before the first save for that protection to work. save, remove and
 * holds check an event id before it becomes part of a path; pathFor leaves that to its caller.
 */
#include "scheduler/EventStore.h"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "config/StoredFileCondition.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

constexpr char kEventsFolder[] = "events";
constexpr char kEventFileExtension[] = ".json";
// Kept aside by the stored file when neither the file nor its earlier generation is good.
constexpr char kRefusedMark[] = ".json.refused-";
constexpr char kConditionPrefix[] = "scheduler/stored_event/";

// A backward search from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

EventStore::EventStore() : folder_(OrvexCoreUtilities::getOrvexFilePath(kEventsFolder)) {}

EventStore::EventStore(fs::path folder) : folder_(std::move(folder)) {}

// The extension is appended as text, so a dot within an id would stay. loadAll undoes this with
// stem(), which takes off the last extension only.
fs::path EventStore::pathFor(const std::string& event_id) const { return folder_ / (event_id + kEventFileExtension); }

bool EventStore::ensureDirectory() const {
  if (folder_.empty()) {
    LOG(ERROR) << "could not resolve the events directory";
    return false;
  }
  std::error_code ec;
  // A folder that already exists sets no error, so ec alone tells success from failure.
  fs::create_directories(folder_, ec);
  if (ec) {
    LOG(ERROR) << "could not create " << folder_.string() << ": " << ec.message();
    return false;
  }
  return true;
}

// All refusals come before the write, so a refused save leaves the event's file as it was.
bool EventStore::save(const EventConfig& event) const {
  if (!EventConfig::isValidEventId(event.eventId)) {
    LOG(ERROR) << "refusing to save an event with an unusable id";
    return false;
  }
  // An id stays in this set as long as the store lives, even if its file becomes readable or is
  // removed later.
  if (unreadable_.contains(event.eventId)) {
    LOG(ERROR) << "refusing to write over the unreadable file of event " << event.eventId;
    return false;
  }
  if (!ensureDirectory()) return false;
  const std::string target = pathFor(event.eventId).string();
  const std::string temporary = target + ".tmp";
  std::string error;
  // The content reaches the disk before the rename, and the folder after it:
  // a scheduled event survives a power cut whole, never as a torn file that
  // the next start would discard.
  if (StoredFile::write(target, event.toJson().dump(), false, StoredFile::FileAccess::Default, &error)) return true;
  // The kind of failure is told by the start of the error text, so these prefixes and the
  // temporary name must match the wording of StoredFile::write. If they drift apart, the log falls
  // back to the last, general message; the result is false in each case.
  if (StartsWith(error, "Could not open " + temporary))
    LOG(ERROR) << "could not open " << temporary << " for write";
  else if (StartsWith(error, "Could not rename "))
    LOG(ERROR) << "atomic rename failed (" << temporary << " -> " << target << "): " << error;
  else
    LOG(ERROR) << "error writing " << temporary;
  return false;
}

bool EventStore::remove(const std::string& event_id) const {
  if (!EventConfig::isValidEventId(event_id)) {
    LOG(ERROR) << "refusing to remove an event with an unusable id";
    return false;
  }
  std::error_code ec;
  const fs::path path = pathFor(event_id);
  const bool existed = fs::exists(fs::symlink_status(path, ec));
  StoredFile::remove(path.string());
  // Success is judged by looking at the path again. An id that had no file gives false with
  // nothing logged, so false alone doesn't mean that a file stayed; holds tells the two cases
  // apart.
  if (fs::exists(fs::symlink_status(path, ec))) {
    LOG(ERROR) << "could not remove the file for event " << event_id;
    return false;
  }
  return existed;
}

bool EventStore::holds(const std::string& event_id) const {
  if (!EventConfig::isValidEventId(event_id)) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(pathFor(event_id), ec));
}

std::vector<EventConfig> EventStore::loadAll() const {
  std::vector<EventConfig> events;
  std::error_code ec;
  // A folder that doesn't exist yet means no events, not an error, so nothing is logged.
  if (!fs::exists(fs::status(folder_, ec)) || ec) return events;
  fs::directory_iterator listing(folder_, ec);
  if (ec) {
    LOG(ERROR) << "could not read " << folder_.string() << ": " << ec.message();
    return events;
  }
  // The events' ids: of their files, and of the files refused at an earlier
  // start and still kept aside, so that their condition is raised again.
  std::set<std::string> ids;
  // The non-throwing increment reports through ec. If listing breaks off, the ids gathered so far
  // are still loaded.
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *listing;
    std::error_code type_error;
    if (!entry.is_regular_file(type_error)) continue;
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == kEventFileExtension) {
      ids.insert(entry.path().stem().string());
    } else if (const std::size_t mark = name.find(kRefusedMark); mark != std::string::npos && mark > 0) {
      // A file e1.json.refused-1 gives id e1, which the set merges with the one from e1.json. A
      // name with nothing before the mark is passed over.
      ids.insert(name.substr(0, mark));
    }
  }
  for (const std::string& id : ids) {
    const fs::path path = folder_ / (id + kEventFileExtension);
    std::error_code type_error;
    // Links are not followed here, so a link that passed the listing above is skipped now. A path
    // that doesn't exist goes on to the read: its id came from a refused file.
    if (fs::exists(fs::symlink_status(path, type_error)) && !fs::is_regular_file(fs::symlink_status(path, type_error)))
      continue;
    const StoredFile::Read stored = StoredFile::read(path.string(), [&id](std::string_view text) -> std::string {
      // A name no event may have (a file put here by hand): its event could
      // never be saved or removed again, so its file would outlive it.
      if (!EventConfig::isValidEventId(id)) return "is named for no usable event id";
      // Parsing is told not to throw, so broken text gives a discarded value that is no object.
      // The event may be built only after that test.
      const nlohmann::json value = nlohmann::json::parse(text, nullptr, false, false);
      if (!value.is_object()) return "is not readable JSON";
      const EventConfig event(value);
      // Without this, a copy of e1.json named e2.json would load event e1 twice.
      if (event.eventId != id) return "holds event id '" + event.eventId + "'";
      // A member read otherwise than it stands is damage as a broken file
      // is: the last good generation, never the event with a default in it.
      if (std::string misread = EventConfig::misreadProblem(value); !misread.empty()) return misread;
      return {};
    });
    RaiseStoredFileCondition(stored, kConditionPrefix + id, SystemEventManager::Category::kAutomation,
                             "The scheduled event " + id);
    if (stored.outcome == StoredFile::Outcome::kUnreadable) {
      unreadable_.insert(id);
      RaiseUnreadableStoredFileCondition(stored, kConditionPrefix + id, SystemEventManager::Category::kAutomation,
                                         "The scheduled event " + id,
                                         "the event is not recovered, and it can't be prepared again under its id");
    }
    // A restored generation counts as much as a good file. For the other outcomes the event is
    // left out, but its condition has been handled above.
    if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored) continue;
    events.emplace_back(nlohmann::json::parse(stored.content, nullptr, false, false));
  }
  return events;
}

// Changes the markers of the events it loads and saves them back, so it belongs at start only: a
// second call in the same run would count another restart.
std::vector<EventConfig> EventStore::loadForStartup(std::int64_t now_ms, std::vector<EventConfig>* ended) const {
  std::vector<EventConfig> recovered;
  for (EventConfig& event : loadAll()) {
    const std::string named = event.eventId + " ('" + event.eventName + "')";
    if (event.hasExpired(now_ms)) {
      LOG(INFO) << "reaping expired event " << named;
      // Must come before the move below, which leaves the event's id unspecified. The result is
      // not used: if the file stays, the event is still dropped now and is met again at the next
      // load.
      remove(event.eventId);
      if (ended && event.startNotified && !event.failed) ended->push_back(std::move(event));
      continue;
    }
    event.restartCount = EventConfig::countedOnce(event.restartCount);
    // A marker still set in the file means that the load never finished. It is cleared so that one
    // interrupted load counts as one crash.
    if (event.loadInProgress) {
      event.loadInProgress = false;
      const std::int32_t before = event.crashCount;
      event.crashCount = EventConfig::countedOnce(before);
      // The count from before this crash decides: with 0 the event gets another try, with 1 this
      // is the second crash and the event is failed.
      if (before <= 0) {
        LOG(WARNING) << "event " << named << " was mid-load when the core stopped, will retry once";
      } else {
        event.failed = true;
        event.failureReason = "the core did not survive loading this event twice";
        LOG(ERROR) << "event " << named << " crashed the core while loading " << event.crashCount
                   << " times, retiring it";
      }
    }
    // An event that has already failed is not checked again, so its first reason stays. An event
    // found invalid here is not dropped: it is saved and returned marked as failed.
    if (!event.failed) {
      if (auto valid = event.validate(std::nullopt); !valid) {
        event.failed = true;
        event.failureReason = valid.error();
        LOG(ERROR) << "event " << named << " is no longer valid: " << valid.error();
      }
    }
    // The counts reach the disk before the caller can load the event again, so another crash finds
    // them there. If saving fails, the event is still recovered.
    if (!save(event)) LOG(ERROR) << "could not persist the startup markers for event " << event.eventId;
    recovered.push_back(std::move(event));
  }
  LOG(INFO) << recovered.size() << " event(s) recovered from " << folder_.string();
  return recovered;
}

// Counts only events whose file was really deleted; one that could not be removed is tried again
// at the next call. Each call reads the whole folder, and the events that stay are not changed.
std::size_t EventStore::reapExpired(std::int64_t now_ms) const {
  std::size_t reaped = 0;
  for (const EventConfig& event : loadAll()) {
    if (!event.hasExpired(now_ms) || !remove(event.eventId)) continue;
    LOG(INFO) << "reaped expired event " << event.eventId;
    ++reaped;
  }
  return reaped;
}

}  // namespace orvex
