#pragma once

// The scheduled events' files: one compact JSON object per event, named after
// its id with ".json", in the folder "events" of the data folder, each a
// StoredFile with its last good generation. Every save goes through a
// temporary file that is synced and renamed over the event's file, so a
// reader (and a start after a power cut) finds the old or the new whole file.
// A damaged file is replaced by its earlier generation, or refused and kept
// aside, with the condition "scheduler/stored_event/<id>"; it is never deleted.
// A file the engine can't read at all (a permission its user lacks) is left
// as it is and, for the rest of the run, never written over: its event is not
// recovered, and the same condition (an ALARM) says so. Recovery at start drops expired events, counts restarts, turns a
// load the engine did not survive into a crash count and fails an event that
// crashed the engine twice. No lock and no cache: the event manager
// serialises every call.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "scheduler/EventConfig.h"

namespace orvex {

class EventStore {
 public:
  EventStore();
  explicit EventStore(std::filesystem::path folder);

  std::filesystem::path pathFor(const std::string& event_id) const;
  bool ensureDirectory() const;
  bool save(const EventConfig& event) const;
  // True when a file was deleted.
  bool remove(const std::string& event_id) const;
  // Whether the event's file is there (after a remove: whether it stayed).
  bool holds(const std::string& event_id) const;
  std::vector<EventConfig> loadAll() const;
  // The events that can still run; an expired one is dropped, and given to
  // `ended` when it had told its start (its end is still to be told).
  std::vector<EventConfig> loadForStartup(std::int64_t now_ms, std::vector<EventConfig>* ended = nullptr) const;
  std::size_t reapExpired(std::int64_t now_ms) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  // The ids whose files loadAll could not read in this run: saves over them
  // are refused, so that what they hold is not lost unseen. (The manager's
  // lock serialises every call.)
  mutable std::set<std::string> unreadable_;
};

}  // namespace orvex
