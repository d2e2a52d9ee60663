/*
 * Holds the active conditions, the bounded log of changes and the subscribers in one process-wide
 * object, with mutex_ over all of them. Raise, Clear and Note each build an Event under that lock
 * and pass it to Publish, which numbers it, updates active_, logs it and calls the subscribers
 * before the lock is released. Numbers, log order and delivery order therefore agree. Subscribe,
 * Active and Recent read the same state under the same lock, so what they return matches one point
 * in the numbering.
 */
#include "events/SystemEventManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "logging/EscapeForLog.h"
#include "logging/Log.h"

namespace {

using Severity = SystemEventManager::Severity;
using Kind = SystemEventManager::Kind;

// A writer's text as the records carry it: valid UTF-8 (a path or a peer's
// name may hold bytes that are not, and every client refuses a message with
// such a string) and at most limit bytes.
std::string RecordText(const std::string& text, std::size_t limit) {
  // The text is made valid before it is cut, so the limit applies to the text that is stored.
  return BoundLogLine(ValidUtf8Text(text), limit);
}

// A minimum of kUnspecified (0) lets everything through; kWarning (2) lets kWarning and kAlarm
// through but not kInfo (1).
bool AtOrAbove(Severity severity, Severity minimum) {
  return static_cast<int>(severity) >= static_cast<int>(minimum);
}

// 32 lower-case hex digits, new with every process start.
std::string MakeBootId() {
  std::random_device device("/dev/urandom");
  // Four groups of 8 digits and the terminating zero; the zero padding in %08x keeps the length at
  // 32 for small values too.
  char text[33];
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", static_cast<unsigned>(device()),
                static_cast<unsigned>(device()), static_cast<unsigned>(device()), static_cast<unsigned>(device()));
  return text;
}

// Severity descending, then oldest raise first; a stable sort keeps
// condition-id order among ties.
void SortForSnapshot(std::vector<SystemEventManager::Event>& events) {
  // Alarms raised at 500 and 300 and a warning raised at 100 come out as alarm 300, alarm 500,
  // warning 100.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    if (a.severity != b.severity) return static_cast<int>(a.severity) > static_cast<int>(b.severity);
    return a.raised_at_unix_ms < b.raised_at_unix_ms;
  });
}

}  // namespace

SystemEventManager& SystemEventManager::Instance() {
  static SystemEventManager instance;
  return instance;
}

// Made once per process: ResetForTesting restarts the numbering but leaves this id as it is.
SystemEventManager::SystemEventManager() : boot_id_(MakeBootId()) {}

std::int64_t SystemEventManager::NowUnixMs() const {
  // Runs with mutex_ held by Publish or Subscribe, so a test's clock must not call the manager.
  if (unix_ms_) return unix_ms_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemEventManager::Raise(const std::string& condition_id, Severity severity, Category category,
                               const std::string& title, const std::string& detail, int entity_type,
                               std::uint64_t session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Event event;
  event.kind = Kind::kRaised;
  // Kept under the id the writer gave, which its Clear names; the record
  // shows it as valid UTF-8.
  event.condition_id = ValidUtf8Text(condition_id);
  event.severity = severity;
  event.category = category;
  event.title = RecordText(title, kTitleBytes);
  event.detail = RecordText(detail, kDetailBytes);
  event.entity_type = entity_type;
  event.session_id = session_id;
  Severity previous = Severity::kUnspecified;
  const auto found = active_.find(condition_id);
  if (found != active_.end()) {
    const Event& stored = found->second;
    // Compares the texts as bounded above, because the stored ones were bounded too; a raw
    // over-long title would look changed on every raise. A difference in category, entity type or
    // session alone also returns here.
    if (stored.severity == severity && stored.title == event.title && stored.detail == event.detail) return;
    // A change keeps the time of the first raise: raised at 1000 and changed at 5000, the event
    // has timestamp 5000 and raise time 1000.
    event.raised_at_unix_ms = stored.raised_at_unix_ms;
    previous = stored.severity;
  }
  Publish(std::move(event), previous, condition_id);
}

void SystemEventManager::Clear(const std::string& condition_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = active_.find(condition_id);
  // An id that isn't active uses up no sequence number and reaches no subscriber, so clearing
  // twice is harmless.
  if (found == active_.end()) return;
  // A copy, because Publish erases the stored entry. It keeps the last severity, so subscribers
  // whose minimum admitted the condition are told of its end.
  Event event = found->second;
  event.kind = Kind::kCleared;
  const Severity previous = event.severity;
  Publish(std::move(event), previous, condition_id);
}

void SystemEventManager::ClearAllExcept(const std::string& prefix, const std::set<std::string>& keep,
                                        const std::function<bool(const std::string&)>& owned) {
  // The ids are collected first because Clear locks mutex_ itself, and that mutex can't be locked
  // twice by one thread.
  std::vector<std::string> doomed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is sorted, so ids sharing a prefix are adjacent: with "inbound/7/" the walk takes
    // "inbound/7/signal" and stops at "inbound/8/signal". An empty prefix walks every active
    // condition.
    for (auto it = active_.lower_bound(prefix); it != active_.end() && it->first.starts_with(prefix); ++it) {
      // The owned callback runs under mutex_ and must not call the manager.
      if (!keep.contains(it->first) && (!owned || owned(it->first))) doomed.push_back(it->first);
    }
  }
  for (const auto& id : doomed) Clear(id);
}

bool SystemEventManager::IsActive(const std::string& condition_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_.contains(condition_id);
}

void SystemEventManager::Note(Severity severity, Category category, const std::string& title,
                              const std::string& detail, int entity_type, std::uint64_t session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Event event;
  event.kind = Kind::kEvent;
  event.severity = severity;
  event.category = category;
  event.title = RecordText(title, kTitleBytes);
  event.detail = RecordText(detail, kDetailBytes);
  event.entity_type = entity_type;
  event.session_id = session_id;
  // The empty key is never used, since Publish touches active_ only for kRaised and kCleared.
  Publish(std::move(event), Severity::kUnspecified, {});
}

// The caller must hold mutex_.
void SystemEventManager::Publish(Event event, Severity previous, const std::string& key) {
  // The first change gets number 1, so a replay after 0 takes in the whole log.
  event.sequence = ++sequence_;
  event.boot_id = boot_id_;
  event.timestamp_unix_ms = NowUnixMs();
  // Zero means not yet set: a first raise or a note takes the present time, while a change or a
  // clear brings its own.
  if (event.raised_at_unix_ms == 0) event.raised_at_unix_ms = event.timestamp_unix_ms;

  if (event.kind == Kind::kCleared) {
    active_.erase(key);
  } else if (event.kind == Kind::kRaised) {
    active_[key] = event;
  }
  log_.push_back(event);
  if (log_.size() > kLogCapacity) log_.pop_front();
  Log(event);

  for (const auto& [id, subscriber] : subscribers_) {
    if (AtOrAbove(event.severity, subscriber.min_severity)) {
      subscriber.callback(event);
    } else if (previous != Severity::kUnspecified && AtOrAbove(previous, subscriber.min_severity) &&
               event.kind == Kind::kRaised) {
      // The condition has fallen below what this subscriber watches.
      Event dropped = event;
      // Only this copy becomes kCleared; the log and active_ keep the raise. When an alarm (3)
      // falls to info (1), a subscriber with minimum kWarning (2) gets the clear under the same
      // sequence number.
      dropped.kind = Kind::kCleared;
      subscriber.callback(dropped);
    }
  }
}

void SystemEventManager::Log(const Event& event) {
  const char* verb = event.kind == Kind::kRaised ? "raised" : event.kind == Kind::kCleared ? "cleared" : "event";
  std::string line = std::string("SystemEvent ") + verb + " [" + event.condition_id + "] " + event.title;
  if (!event.detail.empty()) line += ": " + event.detail;
  // The end of an alarm is logged as information, though the event still carries the alarm's
  // severity.
  if (event.kind == Kind::kCleared || event.severity == Severity::kInfo ||
      event.severity == Severity::kUnspecified) {
    LOG(INFO) << line;
  } else if (event.severity == Severity::kAlarm) {
    LOG(ERROR) << line;
  } else {
    LOG(WARNING) << line;
  }
}

std::vector<SystemEventManager::Event> SystemEventManager::Subscribe(std::int64_t subscriber_id,
                                                                     const SubscribeRequest& request,
                                                                     Callback callback) {
  // Held until the subscriber is registered, so no change can fall between the returned backlog
  // and the first callback, or appear in both.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> backlog;
  // Numbers from another process start mean nothing here, so such a subscriber gets the snapshot
  // without a replay.
  if (!request.boot_id.empty() && request.boot_id == boot_id_) {
    for (const auto& logged : log_) {
      if (logged.sequence > request.replay_after_sequence && AtOrAbove(logged.severity, request.min_severity)) {
        backlog.push_back(logged);
      }
    }
  }
  std::vector<Event> snapshot = ActiveLocked(request.min_severity);
  backlog.insert(backlog.end(), std::make_move_iterator(snapshot.begin()), std::make_move_iterator(snapshot.end()));

  Event end;
  end.kind = Kind::kSnapshotComplete;
  // The last number given; the next change the callback delivers has a higher one.
  end.sequence = sequence_;
  end.boot_id = boot_id_;
  end.timestamp_unix_ms = NowUnixMs();
  backlog.push_back(std::move(end));

  subscribers_[subscriber_id] = Subscriber{request.min_severity, std::move(callback)};
  return backlog;
}

void SystemEventManager::Unsubscribe(std::int64_t subscriber_id) {
  // Callbacks run under this mutex, so taking it waits for a running one to end; a callback that
  // unsubscribed would block itself.
  std::lock_guard<std::mutex> lock(mutex_);
  subscribers_.erase(subscriber_id);
}

std::vector<SystemEventManager::Event> SystemEventManager::ActiveLocked(Severity min_severity) const {
  std::vector<Event> conditions;
  for (const auto& [id, stored] : active_) {
    if (!AtOrAbove(stored.severity, min_severity)) continue;
    Event copy = stored;
    copy.kind = Kind::kActive;
    // Replaces the number of the condition's last change with the current counter, the point the
    // snapshot describes.
    copy.sequence = sequence_;
    conditions.push_back(std::move(copy));
  }
  SortForSnapshot(conditions);
  return conditions;
}

std::vector<SystemEventManager::Event> SystemEventManager::Active(Severity min_severity,
                                                                  std::uint64_t* sequence) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sequence != nullptr) *sequence = sequence_;
  return ActiveLocked(min_severity);
}

std::vector<SystemEventManager::Event> SystemEventManager::Recent(Severity min_severity, unsigned limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> events;
  // Walks from the newest so that the limit keeps the latest matches, then restores the order.
  // With alarms 1, 3 and 4, info 2, minimum kAlarm and limit 2, it takes 4 and 3 and returns 3, 4.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (limit != 0 && events.size() >= limit) break;
    if (AtOrAbove(it->severity, min_severity)) events.push_back(*it);
  }
  std::reverse(events.begin(), events.end());
  return events;
}

std::string SystemEventManager::BootId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boot_id_;
}

void SystemEventManager::ResetForTesting(std::function<std::int64_t()> unix_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  sequence_ = 0;
  active_.clear();
  log_.clear();
  subscribers_.clear();
  unix_ms_ = std::move(unix_ms);
}
