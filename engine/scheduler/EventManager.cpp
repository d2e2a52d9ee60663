/*
 * Runs timed events on the core: takes them from clients or from an active instance, keeps each in
 * memory and in a file, builds its audio when its window opens and takes it down when it closes.
 * One mutex guards the event map and the flags; public methods lock it and hand on to ...Locked
 * helpers, and the timer thread holds it while it ticks. tickLocked decides from the clocks what
 * loads, ends or is retired and returns when to look again, and a client change wakes the timer so
 * that this time is worked out anew. Client calls first recover the stored events, then check the
 * request before they change an event.
 */
#include "scheduler/EventManager.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "config/delta/RequestCheck.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"
#include "scheduler.pb.h"

namespace orvex {

namespace {

constexpr char kNotServingMessage[] = "this core is a failover standby: its active instance runs the scheduled events";
constexpr char kUnknownEventMessage[] = "this core holds no such event";
constexpr char kNotWrittenMessage[] = "the event could not be written to disk";
constexpr char kNoIdsMessage[] = "the core ran out of event session ids";
// The Ended notice's reason for a live event moved to start later.
constexpr char kRescheduledReason[] = "rescheduled";
constexpr char kNotRemovedMessage[] =
    "the event file could not be removed, so the event would come back at the next start; it is kept as it was";

std::string Named(const EventConfig& config) { return config.eventId + " ('" + config.eventName + "')"; }

// Bindings are the same when all but their label is.
bool SameBinding(const EventResourceBinding& a, const EventResourceBinding& b) {
  // A binding whose label alone changed is in neither the lost nor the gained list, so relabelling
  // does not take it off and put it on again.
  return a.resourceKey == b.resourceKey && a.channel == b.channel && a.inbound == b.inbound &&
         a.outbound == b.outbound && a.exclusionKeys == b.exclusionKeys;
}

// The bindings of `from` that have no equal in `among`.
std::vector<EventResourceBinding> BindingsNotIn(const std::vector<EventResourceBinding>& from,
                                                const std::vector<EventResourceBinding>& among) {
  std::vector<EventResourceBinding> missing;
  for (const auto& binding : from) {
    const bool found = std::any_of(among.begin(), among.end(),
                                   [&binding](const EventResourceBinding& other) { return SameBinding(binding, other); });
    if (!found) missing.push_back(binding);
  }
  return missing;
}

// The peers of `from` whose inbound session id no peer of `among` carries.
std::vector<EventPeerLink> PeersNotIn(const std::vector<EventPeerLink>& from, const std::vector<EventPeerLink>& among) {
  // Matching by session id works because reconcileLocked first copies the ids of peers with
  // unchanged endpoints. A peer whose sendToPort goes from 5004 to 5006 gets new ids there, so its
  // old form is missing in one direction and its new form in the other: it is removed and added.
  std::vector<EventPeerLink> missing;
  for (const auto& peer : from) {
    const bool found = std::any_of(among.begin(), among.end(), [&peer](const EventPeerLink& other) {
      return other.inboundStreamSessionId == peer.inboundStreamSessionId;
    });
    if (!found) missing.push_back(peer);
  }
  return missing;
}

// All six fields must agree for a live peer to keep its session ids; a difference in any one makes
// it a new peer for reconcileLocked.
bool SameEndpoints(const EventPeerLink& a, const EventPeerLink& b) {
  return a.peerKey == b.peerKey && a.sendToIpAddress == b.sendToIpAddress && a.sendToPort == b.sendToPort &&
         a.listenPort == b.listenPort && a.expectSourceIpAddress == b.expectSourceIpAddress &&
         a.transportProtocol == b.transportProtocol;
}

// The ids of `event` that `other` does not carry.
std::vector<std::uint32_t> IdsNotIn(const EventConfig& event, const EventConfig& other) {
  // Lets a change be undone or finished without touching the ids both definitions share. With ids
  // {1, 2, 3} against {1, 2} it gives {3}: with the new definition first it names the ids just
  // taken, with the held one first those no longer used.
  const std::vector<std::uint32_t> others = idsOf(other);
  const std::set<std::uint32_t> kept(others.begin(), others.end());
  std::vector<std::uint32_t> dropped;
  for (const std::uint32_t id : idsOf(event))
    if (!kept.contains(id)) dropped.push_back(id);
  return dropped;
}

// What an event counts against what clients may make this core hold.
std::size_t HeldBytes(const EventConfig& config) {
  // Measured as the length of the event's JSON text, with a floor so that many tiny events still
  // add up towards the limit.
  return std::max(config.toJson().dump().size(), EventManager::kLeastHeldBytes);
}

// The most an answer reporting the event can take, its status texts at their
// longest: each party line and peer with its ids, each binding with its
// line's key, and the event's own texts.
constexpr std::size_t kLongestStatusText = 128;
constexpr std::size_t kEntryOverhead = 16;
// For an 8-byte id, the name "Gala" and no failure text, the page counts 16 + 4 + 8 = 28 and the
// event 8 + 4 + 0 + 28 + 128 = 168. A line with a 3-byte key adds 19, and a binding on it with a
// 5-byte key adds 3 + 5 + 128 + 16 = 152, as the line's key is repeated. A field added to the
// answer has to be added here too, or the limit would be tested against too small a figure.
std::size_t ReportedBytes(const EventConfig& config) {
  // The panel page is "Event: " and the name or id, with the id's tail.
  const std::size_t page = 16 + config.eventName.size() + config.eventId.size();
  std::size_t bytes = config.eventId.size() + config.eventName.size() + config.failureReason.size() + page +
                      kLongestStatusText;
  for (const EventPartyLine& line : config.partyLines) {
    bytes += line.partyLineKey.size() + kEntryOverhead;
    for (const EventPeerLink& peer : line.peers) bytes += peer.peerKey.size() + kEntryOverhead;
    for (const EventResourceBinding& binding : line.resources)
      bytes += line.partyLineKey.size() + binding.resourceKey.size() + kLongestStatusText + kEntryOverhead;
  }
  return bytes;
}

EventOperationResult Refusal(EventOutcome outcome, std::string message) {
  return EventOperationResult{outcome, std::move(message), std::nullopt};
}

// Windows are asked in ms from outside; far beyond this they would overflow
// the monotonic clock's nanoseconds, so a wait or a run is capped here.
constexpr std::int64_t kLongestWaitMs = std::int64_t{100} * 365 * 24 * 3600 * 1000;

// The cap is 3,153,600,000,000 ms, about 3.15e18 ns, which leaves room below the 9.22e18 of a
// signed 64-bit count when the current time is added. Negative values pass unchanged and give a
// time already past.
std::chrono::milliseconds Ms(std::int64_t ms) { return std::chrono::milliseconds(std::min(ms, kLongestWaitMs)); }

}  // namespace

// Compares the panel's side of a line; reconcileLocked calls updatePartyLine when one of these
// fields differs. Peers and bindings are left out because they are compared on their own.
bool samePanelView(const EventPartyLine& a, const EventPartyLine& b) {
  return a.label == b.label && a.page == b.page && a.categories == b.categories && a.roleIds == b.roleIds &&
         a.hidden == b.hidden;
}

EventManager::EventManager(std::shared_ptr<AES67Worker> worker, EventStore store)
    : EventManager(std::make_unique<EventMaterializer>(std::move(worker)), std::move(store)) {}

// The real clocks are set here, so injected ones have to be given before Start if the first tick
// is to use them.
EventManager::EventManager(std::unique_ptr<EventMaterializer> materializer, EventStore store)
    : materializer_(std::move(materializer)),
      store_(std::move(store)),
      clocks_{&EventManager::nowUnixMs, &MonotonicClock::now} {}

// The timer thread uses the members and must be joined before they go; destroying a std::thread
// that is still joinable would also end the process.
EventManager::~EventManager() { Stop(); }

std::int64_t EventManager::nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The provider, like the address check and the lifecycle listener, is called with mutex_ held, so
// it should return quickly: the timer and the client calls wait meanwhile.
void EventManager::SetPortRangeProvider(std::function<SchedulerPortRange()> provider) {
  std::lock_guard hold(mutex_);
  portRangeProvider_ = std::move(provider);
}

void EventManager::SetAddressCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard hold(mutex_);
  addressCheck_ = std::move(check);
}

void EventManager::SetLifecycleListener(std::function<void(const EventLifecycleNotice&)> listener) {
  std::lock_guard hold(mutex_);
  lifecycleListener_ = std::move(listener);
}

// The listener counts as set when there is no automation to hear it, so with_automation false can
// report just the port range provider and the address check.
std::vector<std::string> EventManager::Unset(bool with_automation) const {
  std::lock_guard hold(mutex_);
  return WiringReport::Unset({{"port_range_provider", bool(portRangeProvider_)},
                              {"address_check", bool(addressCheck_)},
                              {"lifecycle_listener", bool(lifecycleListener_) || !with_automation}});
}

void EventManager::SetClocksForTesting(Clocks clocks) {
  std::lock_guard hold(mutex_);
  clocks_ = std::move(clocks);
}

// --- Start, stop and the timer ---

void EventManager::Start() {
  // Held to the end of Start, so the new timer thread waits at its first lock until the recovered
  // events have had their first tick.
  std::unique_lock hold(mutex_);
  if (started_) return;
  started_ = true;
  recoverLocked();
  // The timer first: an event started by the tick below and left without
  // one would never end. Where the host refuses it, none starts.
  try {
    timerThread_ = std::thread([this] { timerLoop(); });
  } catch (const std::system_error& error) {
    LOG(ERROR) << "scheduled events don't run: the host refused their timer a thread (" << error.what()
               << "); none starts or ends until the engine is started again where the host allows it more tasks";
    return;
  }
  tickLocked();
}

void EventManager::recoverLocked() {
  // Runs once, for whichever comes first: Start, a client call or replication. Without it, a
  // request made before Start would not find an event that is still only on disk and could write
  // over its file.
  if (recovered_) return;
  recovered_ = true;
  std::vector<EventConfig> ended;
  std::vector<EventConfig> recovered = store_.loadForStartup(wallNow(), &ended);
  // An event that told its start and whose window closed while this core was
  // down tells its end now; on a standby its active instance tells it.
  if (!dormant_)
    for (const EventConfig& config : ended) {
      LOG(INFO) << "event " << Named(config) << " reached the end of its window while this core was down";
      notifyEndedLocked(config, "completed");
    }
  // Every event takes up the ids its file holds before any is given new ones:
  // an event whose file names none must not take ids a later event's file holds.
  for (EventConfig& config : recovered) ids_.adoptHeld(config);
  for (EventConfig& config : recovered) {
    if (!ids_.assignMissing(config)) {
      LOG(ERROR) << "no session ids left for recovered event " << config.eventId << ", retiring it";
      // An event left without ids stays listed as failed instead of vanishing; the tick drops it
      // when its window ends.
      config.failed = true;
      config.failureReason = kNoIdsMessage;
    }
    // The id and the size are read before config is moved into the map, as the moved-from record
    // can't be relied on to hold them.
    const std::string id = config.eventId;
    const std::size_t bytes = HeldBytes(config);
    events_.try_emplace(id, ManagedEvent{std::move(config)}).first->second.heldBytes = bytes;
  }
  LOG(INFO) << "recovered " << events_.size() << " event(s) from disk";
}

void EventManager::Stop() {
  {
    std::lock_guard hold(mutex_);
    // Stop takes no live event down and tells no end, so the files stay for the next start to
    // recover. A second call returns here.
    if (stopping_) return;
    stopping_ = true;
  }
  wakeSignal_.notify_all();
  // The join must come after the lock is given up: the timer thread needs mutex_ to see stopping_,
  // so joining while holding it would hang.
  if (timerThread_.joinable()) timerThread_.join();
}

void EventManager::TickNow() {
  std::lock_guard hold(mutex_);
  // The time tickLocked returns is dropped here, so the timer is woken to tick itself and take a
  // fresh deadline; otherwise it would sleep on towards the old one.
  tickLocked();
  rescheduleLocked();
}

void EventManager::rescheduleLocked() {
  // The flag keeps the request when the timer isn't waiting at this moment. A notify alone would
  // be lost then, while the loop tests the flag before each wait.
  wakeRequested_ = true;
  wakeSignal_.notify_all();
}

void EventManager::timerLoop() {
  std::unique_lock hold(mutex_);
  // Already due, so the first pass ticks without waiting.
  MonotonicClock::time_point deadline = monotonicNow();
  while (true) {
    // Waits are relative to the manager's clock, so an injected clock never
    // makes the loop spin.
    while (!stopping_ && !wakeRequested_) {
      const auto left = deadline - monotonicNow();
      if (left <= MonotonicClock::duration::zero()) break;
      wakeSignal_.wait_for(hold, left);
    }
    if (stopping_) return;
    // Several requests made before the timer gets the lock are served by one tick.
    wakeRequested_ = false;
    deadline = tickLocked();
  }
}

EventManager::MonotonicClock::time_point EventManager::tickLocked() {
  // Both clocks are read once for the whole pass. Live events are timed on the monotonic one, so a
  // step of the wall clock does not cut them short or stretch them; events that are down are
  // judged on the wall clock, in which their window is given.
  const auto S = monotonicNow();
  const std::int64_t N = wallNow();
  auto next = S + kCheckpointInterval;
  // Ids to retire are collected and handled after the loop, since erasing an entry of events_
  // inside it would invalidate the loop's own position.
  std::vector<std::string> retire;
  for (auto& [id, event] : events_) {
    EventConfig& config = event.config;
    if (event.loaded) {
      if (event.endsAt - S <= MonotonicClock::duration::zero()) {
        LOG(INFO) << "event " << Named(config) << " reached the end of its window";
        // The end is told first, then the audio goes. The file, the ids and the map entry follow
        // in retireLocked after the loop, whose own unload then finds nothing to do.
        notifyEndedLocked(config, "completed");
        unloadLocked(event);
        retire.push_back(id);
        continue;
      }
      if (S - event.lastCheckpointAt >= kCheckpointInterval) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(event.endsAt - S).count();
        config.checkpoint(remaining, N);
        // lastCheckpointAt moves on whether or not the save works, so a failed write is tried
        // again at the next round and not at each tick.
        event.lastCheckpointAt = S;
        if (!store_.save(config)) LOG(WARNING) << "EventManager: could not checkpoint event " << id;
      }
      // An event with 20 s left whose checkpoint is due in 45 s asks for a wake in 20 s. The
      // earliest time asked for by any event wins.
      next = std::min({next, event.endsAt, event.lastCheckpointAt + kCheckpointInterval});
      continue;
    }
    if (config.hasExpired(N)) {
      // One that told its start (and went down to wait for its address, say)
      // tells its end; on a dormant standby the active instance tells it.
      if (config.startNotified) {
        LOG(INFO) << "event " << Named(config) << " reached the end of its window while it was down";
        if (!dormant_ && !config.failed) notifyEndedLocked(config, "completed");
      } else {
        LOG(INFO) << "event " << Named(config) << " expired without running";
      }
      retire.push_back(id);
      continue;
    }
    // Nothing is built during a reinitialise, because the engine is removing audio objects
    // meanwhile; EndSystemReinitialize ticks again when it is over.
    const bool runnable = !dormant_ && !reinitializing_ && config.hasStarted(N) && config.isLoadable();
    if (runnable) {
      if (!addressReadyLocked(event)) {
        // The window is open but the address is missing, so the event stays down and is looked at
        // again after kAddressRetry. If the window closes first, that later look finds it expired.
        next = std::min(next, S + kAddressRetry);
        continue;
      }
      loadLocked(event);
      // A load can fail, and then endsAt has not been armed and must not be used. The failed event
      // is timed by its remaining window further down.
      if (event.loaded) next = std::min({next, event.endsAt, event.lastCheckpointAt + kCheckpointInterval});
    } else if (!config.hasStarted(N) && config.isLoadable()) {
      next = std::min(next, S + Ms(config.effectiveStartUnixMs - N));
    }
    // One that does not load (failed, or held on a dormant standby) goes at
    // its end, not at the next checkpoint round: it is listed only while its
    // window lasts.
    next = std::min(next, S + Ms(config.resolveRemainingMs(N)));
  }
  for (const auto& id : retire) retireLocked(id);
  // The floor keeps the timer from spinning when an event asks for a wake at once, for instance
  // with 0 ms of its window left.
  return std::max(next, S + kMinimumTickGap);
}

// --- Loading, retiring and notices ---

EventState EventManager::stateOf(const ManagedEvent& event) {
  if (event.config.failed) return EventState::Failed;
  return event.loaded ? EventState::Loaded : EventState::Scheduled;
}

EventSnapshot EventManager::snapshotOf(const ManagedEvent& event) const {
  return EventSnapshot{event.config, stateOf(event), materializer_->resourceStatus(event.config, event.loaded)};
}

std::string EventManager::panelPageFor(const ManagedEvent& event) const {
  // The longer page is used when another held event, live or not, would have the same plain one.
  // If "Gala" goes live while it is the sole event of that name, it gets the plain page and keeps
  // it; a second "Gala" loaded later gets the page with its id's tail.
  const std::string plain = event.config.defaultPanelPage(false);
  for (const auto& [id, other] : events_)
    if (&other != &event && other.config.defaultPanelPage(false) == plain) return event.config.defaultPanelPage(true);
  return plain;
}

bool EventManager::addressReadyLocked(ManagedEvent& event) {
  const std::string& address = event.config.audioInterfaceAddress;
  // No address, or no check set, counts as ready. addressWaitLogged limits the log to one warning
  // per wait, although the tick asks again and again.
  const bool ready = address.empty() || !addressCheck_ || addressCheck_(address);
  if (!ready) {
    if (!event.addressWaitLogged) {
      LOG(WARNING) << "event " << Named(event.config) << " sends and receives on " << address
                   << ", which isn't on any interface of this core yet; it loads once the address arrives";
      event.addressWaitLogged = true;
    }
    return false;
  }
  if (event.addressWaitLogged) {
    LOG(INFO) << "event " << Named(event.config) << ": " << address << " is on this core now, loading it";
    event.addressWaitLogged = false;
  }
  return true;
}

void EventManager::armLocked(ManagedEvent& event) {
  // Turns the wall-clock remainder into a monotonic end time: with 90,000 ms left the event ends
  // 90 s from S, whatever the wall clock does afterwards. It has to be called again when a live
  // event's window moves, or the event would end at its old time.
  const auto S = monotonicNow();
  event.endsAt = S + Ms(event.config.resolveRemainingMs(wallNow()));
  event.lastCheckpointAt = S;
}

void EventManager::loadLocked(ManagedEvent& event) {
  EventConfig& config = event.config;
  // Set before the first save, so that the file, the build and the Started notice work from the
  // same page.
  config.panelPage = panelPageFor(event);
  config.loadAttempts = EventConfig::countedOnce(config.loadAttempts);
  // The marker is on disk before materialize runs and is cleared by the save at the end. If the
  // process dies in between, the file still shows loadInProgress, so the next start can see which
  // event was being loaded.
  config.loadInProgress = true;
  if (!store_.save(config)) {
    LOG(ERROR) << "could not write the crash marker for event " << config.eventId
               << ", refusing to load it: a load that killed the core could not be told apart, and it would be "
                  "tried again at every start";
    config.loadInProgress = false;
    config.failed = true;
    config.failureReason = "the event file could not be written before loading";
    return;
  }
  const EventMaterializer::BuildResult built = materializer_->materialize(config);
  config.loadInProgress = false;
  if (built) {
    event.loaded = true;
    armLocked(event);
    LOG(INFO) << "event " << Named(config) << " is live, " << config.resolveRemainingMs(wallNow()) / 1000
              << "s remaining";
    // startNotified stays set when an event goes down for a reinitialise or a dormant spell, so
    // loading it again tells no second start. It is set before the save below, which writes the
    // record with the marker cleared.
    if (!config.startNotified) {
      config.startNotified = true;
      notifyLocked(EventLifecycleNotice::Kind::Started, config, "");
    }
  } else {
    // The failure is final for this record, and ticks pass it over. Preparing the event again
    // replaces it with a fresh record.
    config.failed = true;
    config.failureReason = built.error();
    LOG(ERROR) << "event " << config.eventId << " will not be retried: " << built.error();
    notifyLocked(EventLifecycleNotice::Kind::Failed, config, built.error());
  }
  if (!store_.save(config)) LOG(ERROR) << "could not clear the crash marker for event " << config.eventId;
}

void EventManager::unloadLocked(ManagedEvent& event) {
  // Callers need not know whether the event is live: for one that is down nothing happens, so
  // teardown runs once per load.
  if (!event.loaded) return;
  materializer_->teardown(event.config);
  event.loaded = false;
}

// file_replaced says that the caller has dealt with the file: Prepare has written the successor
// over it, while Cancel, Extend and reconcileLocked have removed it. Passing false after a
// successor was written would delete the successor's file. References into the event are dead
// after the erase, so callers copy beforehand what they still report.
void EventManager::retireLocked(const std::string& event_id, bool file_replaced) {
  const auto it = events_.find(event_id);
  if (it == events_.end()) return;
  unloadLocked(it->second);
  if (!file_replaced) store_.remove(event_id);
  ids_.release(it->second.config);
  events_.erase(it);
}

// Asks the store whether the file is really gone after the removal. Callers do this before they
// change the event or tell its end, so a failure leaves it as it was.
bool EventManager::dropFileLocked(const std::string& event_id) {
  store_.remove(event_id);
  if (!store_.holds(event_id)) return true;
  LOG(ERROR) << "event " << event_id << " is kept: " << kNotRemovedMessage;
  return false;
}

void EventManager::notifyLocked(EventLifecycleNotice::Kind kind, const EventConfig& config,
                                const std::string& reason) {
  switch (kind) {
    case EventLifecycleNotice::Kind::Started:
      LOG(INFO) << "event " << Named(config) << " started";
      break;
    case EventLifecycleNotice::Kind::Ended:
      LOG(INFO) << "event " << Named(config) << " ended: " << reason;
      break;
    case EventLifecycleNotice::Kind::Failed:
      LOG(INFO) << "event " << Named(config) << " failed: " << reason;
      break;
  }
  if (!lifecycleListener_) return;
  // The notice is filled by position, so this order must follow the fields of
  // EventLifecycleNotice.
  lifecycleListener_(EventLifecycleNotice{kind, config.eventId, config.eventName, config.effectiveStartUnixMs,
                                          config.effectiveEndUnixMs, config.totalDurationSeconds, config.panelPage,
                                          config.partyLines.size(), reason});
}

void EventManager::notifyEndedLocked(const EventConfig& config, const std::string& reason) {
  // An event that has not told its start goes without an Ended notice, so the listener hears of no
  // end without a start.
  if (config.startNotified) notifyLocked(EventLifecycleNotice::Kind::Ended, config, reason);
}

// --- Dormancy, replication and reinitialise ---

void EventManager::SetDormant(bool dormant) {
  std::lock_guard hold(mutex_);
  if (dormant == dormant_) return;
  dormant_ = dormant;
  if (dormant) {
    std::size_t down = 0;
    for (auto& [id, event] : events_) {
      // Going dormant takes live events down without an Ended notice and leaves startNotified set,
      // so no second start is told if this core takes them up again. The rebuild flag is cleared
      // because after dormancy the tick decides what loads.
      event.rebuildAfterReinitialize = false;
      if (!event.loaded) continue;
      unloadLocked(event);
      ++down;
    }
    LOG(INFO) << "scheduled events are held until this core runs as its failover group's active instance ("
              << events_.size() << " kept, " << down << " taken down)";
  } else {
    LOG(INFO) << "scheduled events run on this core again (" << events_.size() << " held)";
    tickLocked();
  }
  rescheduleLocked();
}

bool EventManager::Dormant() const {
  std::lock_guard hold(mutex_);
  return dormant_;
}

// Returns copies, failed events included. Recovering first keeps an early call from reporting an
// empty core while events are still on disk.
std::vector<EventConfig> EventManager::Replicable() {
  std::lock_guard hold(mutex_);
  recoverLocked();
  std::vector<EventConfig> configs;
  for (const auto& [id, event] : events_) configs.push_back(event.config);
  return configs;
}

void EventManager::StageReplicated(std::vector<EventConfig> configs) {
  std::lock_guard hold(mutex_);
  recoverLocked();
  std::map<std::string, std::pair<EventConfig, std::string>> incoming;
  for (EventConfig& config : configs) {
    if (!EventConfig::isValidEventId(config.eventId)) continue;
    // The text is taken before ids are adopted or a failure is marked, as both change the record.
    // If an id comes twice in the list, the later config wins.
    std::string definition = config.toReplicatedJson().dump();
    const std::string id = config.eventId;
    incoming.insert_or_assign(id, std::make_pair(std::move(config), std::move(definition)));
  }
  std::vector<std::string> retire;
  for (const auto& [id, event] : events_) {
    // An event copied earlier is compared by the text it arrived with, since its record may have
    // been given replacement ids here. Compared by its own record it could differ at each round
    // and be replaced again and again.
    const std::string own =
        event.replicatedDefinition.empty() ? event.config.toReplicatedJson().dump() : event.replicatedDefinition;
    const auto it = incoming.find(id);
    if (it != incoming.end() && it->second.second == own)
      incoming.erase(it);
    else
      retire.push_back(id);
  }
  // Retiring comes before adding: the old version's ids are released first, so the changed version
  // can adopt the same ones.
  for (const auto& id : retire) retireLocked(id);
  std::size_t added = 0;
  for (auto& [id, entry] : incoming) {
    EventConfig& config = entry.first;
    // Judged as a stored event is at start (the active instance's failures
    // are its own and do not travel): one that does not validate is held
    // failed, never built when this core takes over.
    if (auto valid = config.validate(std::nullopt); !valid) {
      LOG(ERROR) << "replicated event " << Named(config) << " is not valid: " << valid.error();
      config.failed = true;
      config.failureReason = valid.error();
    }
    if (!ids_.adoptOrAssign(config)) {
      LOG(ERROR) << "no session ids left for replicated event " << id;
      ids_.release(config);
      continue;
    }
    // A copy that can't be written is not held. When the active instance sends it again it is
    // found missing and tried anew.
    if (!store_.save(config)) {
      LOG(ERROR) << "could not write replicated event " << id;
      ids_.release(config);
      continue;
    }
    ManagedEvent event{std::move(config)};
    event.heldBytes = HeldBytes(event.config);
    event.replicatedDefinition = std::move(entry.second);
    events_.insert_or_assign(id, std::move(event));
    ++added;
  }
  if (added > 0 || !retire.empty())
    LOG(INFO) << "scheduled events copied from the active instance: " << added << " added, " << retire.size()
              << " replaced or removed, " << events_.size() << " held";
  if (!dormant_) tickLocked();
  rescheduleLocked();
}

void EventManager::BeginSystemReinitialize() {
  std::lock_guard hold(mutex_);
  reinitializing_ = true;
  // The engine removes the audio objects itself.
  for (auto& [id, event] : events_) {
    if (!event.loaded) continue;
    // Cleared directly and not through unloadLocked, which would call teardown on objects the
    // engine is removing. The flag below remembers which events were live.
    event.loaded = false;
    event.rebuildAfterReinitialize = true;
  }
}

void EventManager::EndSystemReinitialize() {
  std::lock_guard hold(mutex_);
  reinitializing_ = false;
  // What the engine took down is the events' no more: a rebuild that fails
  // tears down only what it built, not a configured stream that took a
  // peer's address and port meanwhile.
  for (const auto& [id, event] : events_)
    if (!event.loaded) materializer_->forgetGone(event.config);
  const std::int64_t N = wallNow();
  for (auto& [id, event] : events_) {
    if (!event.rebuildAfterReinitialize) continue;
    // Cleared before the checks: an event whose address is missing is then left to the tick's
    // retries, and an expired one is retired by the tick below.
    event.rebuildAfterReinitialize = false;
    if (dormant_ || event.config.hasExpired(N) || !event.config.isLoadable() || !addressReadyLocked(event)) continue;
    LOG(INFO) << "rebuilding event " << Named(event.config) << " after the engine was reinitialised";
    loadLocked(event);
  }
  tickLocked();
  rescheduleLocked();
}

void EventManager::ReattachResources() {
  std::lock_guard hold(mutex_);
  if (reinitializing_) return;
  for (const auto& [id, event] : events_) {
    if (!event.loaded) continue;
    for (const auto& line : event.config.partyLines)
      if (!line.resources.empty()) materializer_->attachResources(line, line.resources);
  }
}

// --- Changes asked by clients ---

EventOperationResult EventManager::Prepare(const audio_worker::PrepareEventRequest& request) {
  std::lock_guard hold(mutex_);
  recoverLocked();
  // Asked for early so that each way out is covered. The timer can't act on it until this call
  // gives up mutex_, so it ticks on the finished change.
  rescheduleLocked();
  if (dormant_) return Refusal(EventOutcome::NotServing, kNotServingMessage);
  // The check every Add and Set item passes, before any of the request's
  // values is read into the event (where a negative count would otherwise
  // become the default).
  if (const std::string problem = RequestCheck::Problem(request); !problem.empty()) {
    LOG(WARNING) << "rejecting event '" << request.event_id() << "': " << problem;
    return Refusal(EventOutcome::Invalid, problem);
  }
  const std::int64_t N = wallNow();
  if (const std::string refusal = EventConfig::windowRefusal(request.admin_now_utc_ms(), request.start_utc_ms(),
                                                             request.total_duration_seconds(), N);
      !refusal.empty()) {
    LOG(WARNING) << "rejecting event '" << request.event_id() << "': " << refusal;
    return Refusal(EventOutcome::Invalid, refusal);
  }
  // The checks down to the clash test work on this local record, so a refusal there leaves the
  // held event and its file untouched.
  EventConfig incoming(request, N);
  const SchedulerPortRange range = portRangeProvider_ ? portRangeProvider_() : kDefaultPortRange;
  if (auto valid = incoming.validate(range); !valid) {
    LOG(WARNING) << "rejecting event '" << request.event_id() << "': " << valid.error();
    return Refusal(EventOutcome::Invalid, valid.error());
  }
  if (incoming.hasExpired(N)) {
    LOG(WARNING) << "rejecting event " << incoming.eventId << ", its window has already closed";
    return Refusal(EventOutcome::Expired, "the event's end time has already passed");
  }
  if (const std::string clash = listenClashLocked(incoming); !clash.empty()) {
    LOG(WARNING) << "rejecting event '" << request.event_id() << "': " << clash;
    return Refusal(EventOutcome::Invalid, clash);
  }
  const std::string id = incoming.eventId;
  const auto held = events_.find(id);
  // A live event whose new window opens later goes down until then: it is
  // replaced as a held event that is not live is, keeping its clock offset
  // as a change in place would (the offset moves only past the tolerance).
  bool rescheduled = false;
  if (held != events_.end() && held->second.loaded && !held->second.config.failed) {
    // The move is tried on a copy to find which way to go. If the window is still open,
    // reconcileLocked changes the live event in place; an event live since 10:00 and now asked for
    // 14:00 has not started any more and takes the replacement path below.
    EventConfig moved = held->second.config;
    moved.renormalizeWindow(request.admin_now_utc_ms(), request.start_utc_ms(), request.total_duration_seconds(), N);
    if (moved.hasStarted(N)) return reconcileLocked(held->second, std::move(incoming), request, N);
    // Offset and window are taken over together, so the successor's times belong to the offset it
    // carries and not to the one its constructor worked out.
    incoming.clockOffsetMs = moved.clockOffsetMs;
    incoming.effectiveStartUnixMs = moved.effectiveStartUnixMs;
    incoming.effectiveEndUnixMs = moved.effectiveEndUnixMs;
    rescheduled = true;
  }
  // A held event that has started and is down (waiting for its address, or
  // rebuilt after a change it could not take in place) is the same event to
  // the client: prepared again with its window open it goes on without a
  // second start told; moved to open later, its end is told now, as a live
  // one's is, and its start again when it opens.
  bool started_moved_later = false;
  if (held != events_.end() && !held->second.loaded && !held->second.config.failed &&
      held->second.config.startNotified) {
    if (incoming.hasStarted(N))
      incoming.startNotified = true;
    else
      started_moved_later = true;
  }
  // A held event that is not live is replaced only once its successor is
  // written over its file: a successor that can't be written leaves it held.
  if (!ids_.assignMissing(incoming)) {
    ids_.release(incoming);
    return Refusal(EventOutcome::Failed, kNoIdsMessage);
  }
  const std::size_t bytes = HeldBytes(incoming);
  if (std::string refusal = holdingRefusalLocked(incoming, bytes); !refusal.empty()) {
    ids_.release(incoming);
    LOG(WARNING) << "rejecting event '" << id << "': " << refusal;
    return Refusal(EventOutcome::Failed, std::move(refusal));
  }
  if (!store_.save(incoming)) {
    ids_.release(incoming);
    return Refusal(EventOutcome::Failed, kNotWrittenMessage);
  }
  if (held != events_.end()) {
    LOG(INFO) << "replacing event " << id;
    if (rescheduled) LOG(INFO) << "event " << id << " now starts later, taking it down until then";
    // Told while the held record still exists, so the notice carries the old window and page.
    if (rescheduled || started_moved_later) notifyEndedLocked(held->second.config, kRescheduledReason);
    retireLocked(id, /*file_replaced=*/true);
  }
  LOG(INFO) << "accepted event " << Named(incoming) << ", " << incoming.partyLines.size() << " party line(s), offset "
            << incoming.clockOffsetMs << "ms";
  ManagedEvent& event = events_.insert_or_assign(id, ManagedEvent{std::move(incoming)}).first->second;
  event.heldBytes = bytes;
  // While the engine is being reinitialised, or the address is missing, the event is accepted as
  // scheduled and the answer is still Success; a later tick loads it.
  if (!reinitializing_ && event.config.hasStarted(N) && event.config.isLoadable() && addressReadyLocked(event))
    loadLocked(event);
  if (event.config.failed) return EventOperationResult{EventOutcome::Failed, event.config.failureReason, snapshotOf(event)};
  return EventOperationResult{EventOutcome::Success, "", snapshotOf(event)};
}

std::string EventManager::holdingRefusalLocked(const EventConfig& event, std::size_t bytes) const {
  // The event's own earlier form is left out of the sum, as it will be replaced. If the others
  // count 300,000 and 200,000 bytes and this event goes from 400,000 to 450,000, the total is
  // 950,000 and not 1,350,000.
  std::size_t total = bytes;
  for (const auto& [id, other] : events_)
    if (id != event.eventId) total += other.heldBytes;
  if (total > kMaxHeldBytes) {
    return "this core holds at most " + std::to_string(kMaxHeldBytes) +
           " bytes of scheduled events (each counted as at least " + std::to_string(kLeastHeldBytes) +
           "), and this one would bring them to " + std::to_string(total) + ": cancel events, or make this one smaller";
  }
  if (const std::size_t reported = ReportedBytes(event); reported > kMaxReportedBytes) {
    return "the event's status would take up to " + std::to_string(reported) + " bytes, more than the " +
           std::to_string(kMaxReportedBytes) +
           " one answer may report of an event (each binding is reported with its party line's key): use fewer "
           "bindings or shorter keys";
  }
  return {};
}

std::string EventManager::listenClashLocked(const EventConfig& candidate) const {
  // Each peer's inbound stream is the one on its port for its source.
  std::map<std::pair<std::uint32_t, std::string>, std::pair<const EventPartyLine*, const EventPeerLink*>> listening;
  // Where two of the candidate's own peers share a port and source, the first is kept for the
  // message; the search is for clashes with other events. The stored pointers hold because
  // candidate outlives the map.
  for (const EventPartyLine& line : candidate.partyLines)
    for (const EventPeerLink& peer : line.peers)
      listening.try_emplace({peer.listenPort, peer.expectSourceIpAddress}, &line, &peer);
  for (const auto& [id, event] : events_) {
    const EventConfig& other = event.config;
    // Windows that merely touch don't overlap: one ending at 11:00 and one starting at 11:00 pass.
    // A failed event is passed over, and so is the held version of the candidate itself.
    if (id == candidate.eventId || other.failed || other.effectiveStartUnixMs >= candidate.effectiveEndUnixMs ||
        candidate.effectiveStartUnixMs >= other.effectiveEndUnixMs)
      continue;
    for (const EventPartyLine& line : other.partyLines)
      for (const EventPeerLink& peer : line.peers) {
        const auto mine = listening.find({peer.listenPort, peer.expectSourceIpAddress});
        if (mine == listening.end()) continue;
        return "party line '" + mine->second.first->partyLineKey + "': peer '" + mine->second.second->peerKey +
               "' listens on port " + std::to_string(peer.listenPort) + " for " + peer.expectSourceIpAddress +
               " as peer '" + peer.peerKey + "' of event '" + id + "' (party line '" + line.partyLineKey +
               "') does in a window that overlaps this one";
      }
  }
  return {};
}

// Changes a live event while leaving alone the lines and peers that keep their ids. Prepare calls
// it with the event loaded and its moved window open. Refusals up to step 4 leave the held event
// as it was; from step 5 on the new definition is in force, and a part that fails turns the change
// into a rebuild.
EventOperationResult EventManager::reconcileLocked(ManagedEvent& held, EventConfig incoming,
                                                   const audio_worker::PrepareEventRequest& request,
                                                   std::int64_t now_ms) {
  EventConfig& config = held.config;
  const std::string id = config.eventId;
  // 1. What stays the same keeps its ids: a party line of the same key and
  // format, a peer with the same endpoints.
  for (auto& line : incoming.partyLines) {
    const auto same = std::find_if(config.partyLines.begin(), config.partyLines.end(),
                                   [&line](const EventPartyLine& old) { return old.partyLineKey == line.partyLineKey; });
    // A line whose format changed is not matched although its key is the same. It and its peers
    // get new ids, so the old line is removed and the new one added.
    if (same == config.partyLines.end() || !(same->format == line.format)) continue;
    line.partyLineId = same->partyLineId;
    for (auto& peer : line.peers) {
      for (const auto& old : same->peers) {
        if (!SameEndpoints(old, peer)) continue;
        peer.inboundStreamSessionId = old.inboundStreamSessionId;
        peer.outboundStreamSessionId = old.outboundStreamSessionId;
      }
    }
  }
  // 2. New ids for the rest.
  if (!ids_.assignMissing(incoming)) {
    // Gives back just the ids taken for this request; those copied in step 1 still belong to the
    // live event.
    for (const std::uint32_t taken : IdsNotIn(incoming, config)) ids_.release(taken);
    return EventOperationResult{EventOutcome::Failed, kNoIdsMessage, snapshotOf(held)};
  }
  if (std::string refusal = holdingRefusalLocked(incoming, HeldBytes(incoming)); !refusal.empty()) {
    for (const std::uint32_t taken : IdsNotIn(incoming, config)) ids_.release(taken);
    LOG(WARNING) << "not changing event " << id << ": " << refusal;
    return EventOperationResult{EventOutcome::Failed, std::move(refusal), snapshotOf(held)};
  }
  // 3. The window moves.
  EventConfig moved = config;
  const bool reanchored = moved.renormalizeWindow(request.admin_now_utc_ms(), request.start_utc_ms(),
                                                  request.total_duration_seconds(), now_ms);
  // 4. A window that now ends before now ends the event.
  if (moved.hasExpired(now_ms)) {
    for (const std::uint32_t taken : IdsNotIn(incoming, config)) ids_.release(taken);
    if (!dropFileLocked(id)) return EventOperationResult{EventOutcome::Failed, kNotRemovedMessage, snapshotOf(held)};
    config = std::move(moved);
    LOG(INFO) << "event " << id << " was redefined to end before now, ending it";
    notifyEndedLocked(config, "shortened");
    // retireLocked erases the entry that held and config refer to, so the answer needs its own
    // copy.
    EventConfig ended = config;
    retireLocked(id, /*file_replaced=*/true);
    return EventOperationResult{EventOutcome::Success, "", EventSnapshot{std::move(ended), EventState::Ended, {}}};
  }
  if (reanchored)
    LOG(INFO) << "event " << id << " re-anchored, clock offset moved from " << config.clockOffsetMs << "ms to "
              << moved.clockOffsetMs << "ms";
  config = std::move(moved);
  // 5. Change it in place.
  incoming.panelPage = config.panelPage;
  const bool same_address = incoming.audioInterfaceAddress == config.audioInterfaceAddress;
  // Changing live audio is marked like a load: if the process dies during it, the file shows that
  // this event was being worked on.
  config.loadInProgress = true;
  if (!store_.save(config)) LOG(WARNING) << "could not write the crash marker before changing event " << id;
  // A non-empty reason ends both loops below and leads to the rebuild. A new interface sets it
  // from the start, so no single line is changed first.
  std::string reason = same_address ? "" : "the audio interface changed";
  bool changed = false;
  // Old lines go before new ones are added. A line with a changed format may use the same ports as
  // before, so adding first could collide with its own earlier form.
  for (const auto& old : config.partyLines) {
    if (!reason.empty()) break;
    const bool kept = std::any_of(incoming.partyLines.begin(), incoming.partyLines.end(),
                                  [&old](const EventPartyLine& line) { return line.partyLineId == old.partyLineId; });
    if (kept) continue;
    materializer_->removePartyLine(old);
    changed = true;
  }
  for (const auto& line : incoming.partyLines) {
    if (!reason.empty()) break;
    const auto old = std::find_if(config.partyLines.begin(), config.partyLines.end(),
                                  [&line](const EventPartyLine& held_line) { return held_line.partyLineId == line.partyLineId; });
    if (old == config.partyLines.end()) {
      if (auto added = materializer_->addPartyLine(incoming, line); !added) reason = added.error();
      changed = true;
      continue;
    }
    // The differences are taken first and then applied with removals before additions, so a
    // changed peer's old form is gone before its new one is built. Bindings come last and are
    // skipped after a failed addPeers, since the rebuild takes the line down anyway.
    const auto removed_bindings = BindingsNotIn(old->resources, line.resources);
    const auto added_bindings = BindingsNotIn(line.resources, old->resources);
    const auto removed_peers = PeersNotIn(old->peers, line.peers);
    const auto added_peers = PeersNotIn(line.peers, old->peers);
    const bool same_view = samePanelView(*old, line);
    if (!removed_bindings.empty()) materializer_->detachResources(*old, removed_bindings);
    if (!removed_peers.empty()) materializer_->removePeers(*old, removed_peers);
    if (!same_view) materializer_->updatePartyLine(incoming, line);
    if (!added_peers.empty())
      if (auto added = materializer_->addPeers(incoming, line, added_peers); !added) reason = added.error();
    if (!added_bindings.empty() && reason.empty()) materializer_->attachResources(line, added_bindings);
    changed = changed || !removed_bindings.empty() || !added_bindings.empty() || !removed_peers.empty() ||
              !added_peers.empty() || !same_view;
  }
  // Reads the old ids from config, so it has to come before the move below takes the lines out.
  for (const std::uint32_t dropped : IdsNotIn(config, incoming)) ids_.release(dropped);
  // The old lines are kept for the rebuild, which must also remove those the new definition no
  // longer names.
  std::vector<EventPartyLine> previous = std::move(config.partyLines);
  config.partyLines = std::move(incoming.partyLines);
  config.eventName = incoming.eventName;
  config.audioInterfaceAddress = incoming.audioInterfaceAddress;
  // A change that runs but is not in the file is answered as not written:
  // the event's earlier definition is what the next start brings back.
  bool written = true;
  if (reason.empty()) {
    config.loadInProgress = false;
    // The window moved in step 3, so the monotonic end time has to follow.
    armLocked(held);
    if (!store_.save(config)) {
      LOG(ERROR) << "could not save event " << id << " after changing it";
      written = false;
    }
    LOG(INFO) << "event " << id << " changed in place" << (changed ? "" : " (nothing to do)") << ", "
              << config.partyLines.size() << " party line(s)";
  } else {
    LOG(ERROR) << "event " << id << " could not be changed in place (" << reason << "), rebuilding it";
    // The change may have stopped half way, so old and new lines are both taken down before the
    // event is built from the new definition.
    for (const auto& line : previous) materializer_->removePartyLine(line);
    materializer_->teardown(config);
    held.loaded = false;
    config.loadInProgress = false;
    if (addressReadyLocked(held)) {
      loadLocked(held);
    } else if (!store_.save(config)) {
      // Waiting for its address, the event is written at once: its file
      // must not keep the crash marker of the change until it next loads.
      LOG(ERROR) << "could not clear the crash marker for event " << id;
      written = false;
    }
  }
  // The definition has changed on both paths, so its size is counted again here for later holding
  // checks.
  held.heldBytes = HeldBytes(config);
  if (config.failed) return EventOperationResult{EventOutcome::Failed, config.failureReason, snapshotOf(held)};
  if (!written) return EventOperationResult{EventOutcome::Failed, kNotWrittenMessage, snapshotOf(held)};
  return EventOperationResult{EventOutcome::Success, "", snapshotOf(held)};
}

EventOperationResult EventManager::Extend(const std::string& event_id, std::int64_t admin_now_ms,
                                          std::int64_t start_ms, std::int64_t duration_s) {
  std::lock_guard hold(mutex_);
  recoverLocked();
  rescheduleLocked();
  if (dormant_) return Refusal(EventOutcome::NotServing, kNotServingMessage);
  const auto it = events_.find(event_id);
  if (it == events_.end()) return Refusal(EventOutcome::UnknownEvent, kUnknownEventMessage);
  const std::int64_t N = wallNow();
  if (const std::string refusal = EventConfig::windowRefusal(admin_now_ms, start_ms, duration_s, N); !refusal.empty()) {
    LOG(WARNING) << "not extending event " << event_id << ": " << refusal;
    return Refusal(EventOutcome::Invalid, refusal);
  }
  ManagedEvent& event = it->second;
  EventConfig& config = event.config;
  EventConfig moved = config;
  const bool reanchored = moved.renormalizeWindow(admin_now_ms, start_ms, duration_s, N);
  // A window that has already closed is not tested for clashes, as the event is about to end. This
  // test and the removal of the file come before config changes, so a refusal leaves the event as
  // it was.
  if (!moved.hasExpired(N))
    if (const std::string clash = listenClashLocked(moved); !clash.empty()) {
      LOG(WARNING) << "not extending event " << event_id << ": " << clash;
      return Refusal(EventOutcome::Invalid, clash);
    }
  if (moved.hasExpired(N) && !dropFileLocked(event_id))
    return EventOperationResult{EventOutcome::Failed, kNotRemovedMessage, snapshotOf(event)};
  if (reanchored)
    LOG(INFO) << "event " << event_id << " re-anchored, clock offset moved from " << config.clockOffsetMs << "ms to "
              << moved.clockOffsetMs << "ms";
  config = std::move(moved);
  if (config.hasExpired(N)) {
    LOG(INFO) << "event " << event_id << " was shortened past its elapsed time, ending it now";
    notifyEndedLocked(config, "shortened");
    // Copied because config refers into the map entry that the next line erases.
    EventConfig ended = config;
    retireLocked(event_id, /*file_replaced=*/true);
    return EventOperationResult{EventOutcome::Success, "", EventSnapshot{std::move(ended), EventState::Ended, {}}};
  }
  if ((event.loaded || (config.startNotified && !config.failed)) && !config.hasStarted(N)) {
    // Moved to open later, the event is down until then (one that started
    // and waits for its address as well), and its start is told again when
    // it opens.
    if (event.loaded) LOG(INFO) << "event " << event_id << " now starts later, taking it down until then";
    notifyEndedLocked(config, kRescheduledReason);
    // Cleared so that the next load tells the start again, and cleared after the Ended notice,
    // which is told only while it is set.
    config.startNotified = false;
    unloadLocked(event);
  } else if (event.loaded) {
    // With 60 s left and 30 minutes added, the new end is 1,860 s from now; without this the event
    // would still end after 60 s.
    armLocked(event);
  } else if (!reinitializing_ && config.hasStarted(N) && config.isLoadable() && addressReadyLocked(event)) {
    // An event that was waiting can become due through the change, for instance when its start is
    // moved to a time already past.
    loadLocked(event);
  }
  if (!store_.save(config)) return EventOperationResult{EventOutcome::Failed, kNotWrittenMessage, snapshotOf(event)};
  LOG(INFO) << "event " << event_id << " now runs for " << config.totalDurationSeconds << "s total, "
            << config.resolveRemainingMs(N) / 1000 << "s remaining";
  return EventOperationResult{EventOutcome::Success, "", snapshotOf(event)};
}

EventOperationResult EventManager::Cancel(const std::string& event_id) {
  std::lock_guard hold(mutex_);
  recoverLocked();
  rescheduleLocked();
  if (dormant_) return Refusal(EventOutcome::NotServing, kNotServingMessage);
  const auto it = events_.find(event_id);
  if (it == events_.end()) return Refusal(EventOutcome::UnknownEvent, kUnknownEventMessage);
  LOG(INFO) << "cancelling event " << Named(it->second.config);
  if (!dropFileLocked(event_id))
    return EventOperationResult{EventOutcome::Failed, kNotRemovedMessage, snapshotOf(it->second)};
  notifyEndedLocked(it->second.config, "cancelled");
  retireLocked(event_id, /*file_replaced=*/true);
  return EventOperationResult{EventOutcome::Success, "", std::nullopt};
}

EventOperationResult EventManager::SetResources(
    const std::string& event_id, const std::map<std::string, std::vector<EventResourceBinding>>& bindings) {
  std::lock_guard hold(mutex_);
  recoverLocked();
  rescheduleLocked();
  if (dormant_) return Refusal(EventOutcome::NotServing, kNotServingMessage);
  const auto it = events_.find(event_id);
  if (it == events_.end()) return Refusal(EventOutcome::UnknownEvent, kUnknownEventMessage);
  // The bindings arrive already in the core's own type, so there is no request to check here; each
  // list is still validated in setResourcesLocked.
  return setResourcesLocked(it->second, bindings);
}

EventOperationResult EventManager::SetResources(const audio_worker::SetEventResourcesRequest& request) {
  std::lock_guard hold(mutex_);
  recoverLocked();
  rescheduleLocked();
  if (dormant_) return Refusal(EventOutcome::NotServing, kNotServingMessage);
  const auto it = events_.find(request.event_id());
  if (it == events_.end()) return Refusal(EventOutcome::UnknownEvent, kUnknownEventMessage);
  if (const std::string problem = RequestCheck::Problem(request); !problem.empty()) {
    LOG(WARNING) << "not changing the resources of event " << request.event_id() << ": " << problem;
    return Refusal(EventOutcome::Invalid, problem);
  }
  // A line the request doesn't name stays out of the map and keeps its bindings, while one named
  // with no resources gets an empty list and loses them all.
  std::map<std::string, std::vector<EventResourceBinding>> bindings;
  for (const auto& entry : request.party_lines()) {
    // Two lists for one line leave no telling which the client meant: the
    // later one used to replace the earlier one unsaid.
    const auto [list, fresh] = bindings.try_emplace(entry.party_line_key());
    if (!fresh) {
      const std::string problem = "the change names party line '" + entry.party_line_key() + "' twice";
      LOG(WARNING) << "not changing the resources of event " << request.event_id() << ": " << problem;
      return Refusal(EventOutcome::Invalid, problem);
    }
    for (const auto& binding : entry.resources()) list->second.emplace_back(binding);
  }
  return setResourcesLocked(it->second, bindings);
}

EventOperationResult EventManager::setResourcesLocked(
    ManagedEvent& event, const std::map<std::string, std::vector<EventResourceBinding>>& bindings) {
  EventConfig& config = event.config;
  const std::string& event_id = config.eventId;
  // Each entry is checked before the first change, so one unknown line key or bad list refuses the
  // whole request.
  for (const auto& [key, entry] : bindings) {
    const bool known = std::any_of(config.partyLines.begin(), config.partyLines.end(),
                                   [&key](const EventPartyLine& line) { return line.partyLineKey == key; });
    if (!known) return Refusal(EventOutcome::Invalid, "the event has no party line '" + key + "'");
    if (auto valid = EventPartyLine::validateResources(entry); !valid)
      return Refusal(EventOutcome::Invalid, "party line '" + key + "': " + valid.error());
  }
  struct Change {
    std::size_t line;
    std::vector<EventResourceBinding> lost;
    std::vector<EventResourceBinding> gained;
  };
  std::vector<Change> changes;
  // The differences are taken while config still holds the old lists; once those are overwritten,
  // the lost bindings could not be found.
  for (std::size_t i = 0; i < config.partyLines.size(); ++i) {
    const auto entry = bindings.find(config.partyLines[i].partyLineKey);
    if (entry == bindings.end()) continue;
    changes.push_back(Change{i, BindingsNotIn(config.partyLines[i].resources, entry->second),
                             BindingsNotIn(entry->second, config.partyLines[i].resources)});
  }
  // Kept for undoing: the size limits and the file are tried with the new lists in place, and the
  // audio is touched after both have passed.
  const std::vector<EventPartyLine> previous = config.partyLines;
  for (const Change& change : changes)
    config.partyLines[change.line].resources = bindings.at(config.partyLines[change.line].partyLineKey);
  const std::size_t bytes = HeldBytes(config);
  if (std::string refusal = holdingRefusalLocked(config, bytes); !refusal.empty()) {
    config.partyLines = previous;
    LOG(WARNING) << "not changing the resources of event " << event_id << ": " << refusal;
    return EventOperationResult{EventOutcome::Failed, std::move(refusal), snapshotOf(event)};
  }
  if (!store_.save(config)) {
    config.partyLines = previous;
    return EventOperationResult{EventOutcome::Failed, kNotWrittenMessage, snapshotOf(event)};
  }
  event.heldBytes = bytes;
  for (const Change& change : changes) {
    const EventPartyLine& line = config.partyLines[change.line];
    // For an event that is down the new lists are just stored. For a live one, going from bindings
    // A and B to B and C detaches A and attaches C, while B is left alone.
    if (event.loaded) {
      materializer_->detachResources(line, change.lost);
      materializer_->attachResources(line, change.gained);
    }
    LOG(INFO) << "event " << event_id << " party line '" << line.partyLineKey << "' now has " << line.resources.size()
              << " resource(s)";
  }
  return EventOperationResult{EventOutcome::Success, "", snapshotOf(event)};
}

// Works on a dormant core too. An empty list asks for all events; otherwise unknown ids are passed
// over and the rest answered in the order asked, so the result can be shorter than the list.
std::vector<EventSnapshot> EventManager::Query(const std::vector<std::string>& event_ids) {
  std::lock_guard hold(mutex_);
  recoverLocked();
  std::vector<EventSnapshot> snapshots;
  if (event_ids.empty()) {
    for (const auto& [id, event] : events_) snapshots.push_back(snapshotOf(event));
    return snapshots;
  }
  for (const auto& id : event_ids)
    if (const auto it = events_.find(id); it != events_.end()) snapshots.push_back(snapshotOf(it->second));
  return snapshots;
}

}  // namespace orvex
