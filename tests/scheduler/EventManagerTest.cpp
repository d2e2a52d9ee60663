/*
 * Drives an event manager through the life of scheduled events: prepared, loaded, changed,
 * extended, ended, taken up after a restart or held on a standby. The manager gets a fake
 * materializer that writes its calls to a journal, a store with one JSON file per event, and
 * clocks that the test sets. Time mostly moves by Advance, which also ticks the manager, so what
 * is due happens inside the test's own call. Results, journal, stored files and lifecycle notices
 * are compared side by side, since an event can be right in one and wrong in another.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scheduler.pb.h"
#include "scheduler/EventManager.h"
#include "scheduler/FakeMaterializer.h"
#include "scheduler/SchedulerTestEvents.h"
#include "support/CapturingLogSink.h"
#include "support/PidsCgroup.h"
#include "support/TempFolder.h"

namespace {

using orvex::EventConfig;
using orvex::EventLifecycleNotice;
using orvex::EventManager;
using orvex::EventOutcome;
using orvex::EventState;
using orvex::EventStore;
using orvex::testing::BindingMessage;
using orvex::testing::CapturingLogSink;
using orvex::testing::EventRequest;
using orvex::testing::FakeMaterializer;
using orvex::testing::LineMessage;
using orvex::testing::PeerMessage;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Milliseconds of Unix time. A request carries the administration's own now, and the core shifts
// the window by the difference: sent at kCoreNow + 1000 with a start 5000 later, an event starts
// at kCoreNow + 5000 here.
constexpr std::int64_t kCoreNow = 1'700'000'000'000;
constexpr std::int64_t kAdminAhead = 1000;  // the administration clock runs ahead of the core

// A manager over a fake materializer and a store in a folder of its own, on
// clocks the test moves.
class EventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // Also stands for a restart: journal, folder, clocks, ports and notices belong to the fixture
  // and outlive the manager. The old manager is destroyed first, so two never work on the same
  // folder.
  void Build() {
    manager_.reset();
    auto materializer = std::make_unique<FakeMaterializer>(journal_);
    manager_ = std::make_unique<EventManager>(std::move(materializer), EventStore(folder_));
    // mono_ is a bare tick count, as an atomic can be read from the manager's timer thread while
    // the test moves it; here it becomes a time point again.
    manager_->SetClocksForTesting({[this] { return wall_.load(); },
                                   [this] { return EventManager::MonotonicClock::time_point(EventManager::MonotonicClock::duration(mono_.load())); }});
    manager_->SetLifecycleListener([this](const EventLifecycleNotice& notice) {
      // Gives kind, id and reason: 0 for a start, 1 for an end, 2 for a failure. A start has no
      // reason, so its text ends in a space, as in "0 ev ".
      notices_.push_back(std::to_string(static_cast<int>(notice.kind)) + " " + notice.eventId + " " + notice.reason);
    });
  }
  // Both clocks move together; the wall clock alone moves with StepWall.
  void Advance(std::chrono::milliseconds by) {
    // The clocks move before the tick, so the tick sees the new time and acts on whatever has come
    // due by then.
    wall_ += by.count();
    mono_ += std::chrono::duration_cast<EventManager::MonotonicClock::duration>(by).count();
    manager_->TickNow();
  }
  void StepWall(std::int64_t by_ms) { wall_ += by_ms; }

  // An event whose window opened `since_ms` ago on the core clock.
  audio_worker::PrepareEventRequest Open(const std::string& id, std::int64_t duration_s = 120,
                                         std::int64_t since_ms = 1000) {
    // The window runs from since_ms before now, so the defaults leave 119 of the 120 s. A start
    // that isn't in the future is what makes Prepare load at once.
    return OwnPort(EventRequest(id, wall_ + kAdminAhead, wall_ + kAdminAhead - since_ms, duration_s));
  }
  // The request with its peers listening on the event's own port (the first
  // event's is 42010): events whose windows overlap can't share one.
  audio_worker::PrepareEventRequest OwnPort(audio_worker::PrepareEventRequest request) {
    // An id keeps the port of its first request, so preparing it again is no change of port.
    // size() is read before the insertion, which gives 42010, 42011 and so on.
    const auto [it, added] = ports_.try_emplace(request.event_id(), 42010 + static_cast<int>(ports_.size()));
    for (auto& line : *request.mutable_party_lines())
      for (auto& peer : *line.mutable_peers()) peer.set_listen_port(it->second);
    return request;
  }
  EventConfig Stored(const std::string& id) {
    return EventConfig(nlohmann::json::parse(orvex::testing::ReadWholeFile((folder_ / (id + ".json")).string())));
  }
  // Empties the journal under its lock, so a check sees just the calls made since the previous
  // take.
  std::vector<std::string> TakeCalls() {
    std::lock_guard hold(journal_->mutex);
    return std::exchange(journal_->calls, {});
  }
  // An id the manager doesn't hold counts as Ended, so this can't tell an event that ended from
  // one that was never there; tests that need the difference use Query or the file.
  EventState StateOf(const std::string& id) {
    const auto snapshots = manager_->Query({id});
    return snapshots.empty() ? EventState::Ended : snapshots[0].state;
  }

  CapturingLogSink log_;
  TempFolder temp_;
  fs::path folder_ = temp_.path() / "events";
  std::shared_ptr<FakeMaterializer::Journal> journal_ = std::make_shared<FakeMaterializer::Journal>();
  std::atomic<std::int64_t> wall_{kCoreNow};
  std::atomic<EventManager::MonotonicClock::duration::rep> mono_{
      std::chrono::duration_cast<EventManager::MonotonicClock::duration>(1000h).count()};
  std::vector<std::string> notices_;
  std::map<std::string, int> ports_;
  // Declared last and so destroyed first: its clocks and listener capture this and use wall_,
  // mono_ and notices_, which have to outlive it.
  std::unique_ptr<EventManager> manager_;
};

TEST_F(EventManagerTest, AnOpenWindowLoadsAtOnceWithIdsOfTheBand) {
  const auto result = manager_->Prepare(Open("ev"));
  ASSERT_EQ(result.outcome, EventOutcome::Success) << result.message;
  ASSERT_TRUE(result.snapshot);
  EXPECT_EQ(result.snapshot->state, EventState::Loaded);
  const auto& line = result.snapshot->config.partyLines[0];
  EXPECT_EQ(line.partyLineId, 0xF0000000u);
  EXPECT_EQ(line.peers[0].inboundStreamSessionId, 0xF0000001u);
  EXPECT_EQ(line.peers[0].outboundStreamSessionId, 0xF0000002u);
  EXPECT_EQ(result.snapshot->config.panelPage, "Event: Show ev");
  EXPECT_EQ(notices_, (std::vector<std::string>{"0 ev "}));
  const EventConfig stored = Stored("ev");
  EXPECT_EQ(stored.loadAttempts, 1);
  // Set while a load is under way and clear once it has returned. Found set at a start, it counts
  // as a crash, as AnEventThatCrashedTheCoreTwiceNeverLoads shows.
  EXPECT_FALSE(stored.loadInProgress);
  EXPECT_TRUE(stored.startNotified);
}

TEST_F(EventManagerTest, ALaterWindowLoadsOnTheTickAtItsStartAndEndsAtItsEnd) {
  const auto request = EventRequest("later", wall_ + kAdminAhead, wall_ + kAdminAhead + 5000, 60);
  const auto result = manager_->Prepare(request);
  ASSERT_EQ(result.outcome, EventOutcome::Success);
  EXPECT_EQ(result.snapshot->state, EventState::Scheduled);
  // The start is 5000 ms on by the core's clock: 4999 ms is one too few, and the tick at exactly
  // 5000 loads. The end works the same way, on the tick at start + 60 s.
  Advance(4999ms);
  EXPECT_EQ(StateOf("later"), EventState::Scheduled);
  Advance(1ms);
  EXPECT_EQ(StateOf("later"), EventState::Loaded);
  Advance(60s);
  EXPECT_EQ(StateOf("later"), EventState::Ended);
  EXPECT_EQ(notices_, (std::vector<std::string>{"0 later ", "1 later completed"}));
  EXPECT_FALSE(fs::exists(folder_ / "later.json"));
}

TEST_F(EventManagerTest, CheckpointsEvery30sAndEndsByTheMonotonicClock) {
  ASSERT_EQ(manager_->Prepare(Open("ev", 100, 0)).outcome, EventOutcome::Success);
  Advance(29999ms);
  // -1 stands for no checkpoint yet. The window is 100 s long, so the first one, at 30 s, stores
  // 70000 and the second 40000; 39999 ms later 1 ms is left.
  EXPECT_EQ(Stored("ev").remainingMsAtCheckpoint, -1);
  Advance(1ms);
  EXPECT_EQ(Stored("ev").remainingMsAtCheckpoint, 70000);
  // The wall clock steps back an hour: the event still ends 70 s later.
  StepWall(-3'600'000);
  Advance(30s);
  EXPECT_EQ(Stored("ev").remainingMsAtCheckpoint, 40000);
  EXPECT_EQ(Stored("ev").checkpointUnixMs, wall_.load());
  Advance(39999ms);
  EXPECT_EQ(StateOf("ev"), EventState::Loaded);
  Advance(1ms);
  EXPECT_EQ(StateOf("ev"), EventState::Ended);
}

TEST_F(EventManagerTest, EachOutcomeAnswersItsMessage) {
  ASSERT_EQ(manager_->Prepare(Open("held")).outcome, EventOutcome::Success);
  auto bad_port = Open("port");
  bad_port.mutable_party_lines(0)->mutable_peers(0)->set_listen_port(44001);
  auto expired = Open("held", 1, 5000);
  // An update of the held event with a count the request check refuses.
  auto negative_rate = Open("held");
  negative_rate.mutable_party_lines(0)->mutable_format()->set_sample_rate(-7);
  auto negative_channels = Open("held");
  negative_channels.mutable_party_lines(0)->mutable_format()->set_number_of_channels(-2);
  struct Case {
    const char* name;
    std::function<orvex::EventOperationResult()> call;
    EventOutcome outcome;
    std::string message;
  };
  // The lambdas run in the loop, against the held event. 44001 is one above the range's end. An
  // unknown id is found out before the duration is judged: Extend on "nope" with 0 s answers
  // UnknownEvent, not Invalid.
  const std::vector<Case> cases = {
      {"a port outside the default range", [&] { return manager_->Prepare(bad_port); }, EventOutcome::Invalid,
       "party line 'main': peer 'p1' asks this core to listen on port 44001, outside its scheduler port range "
       "42000-44000"},
      {"a negative sample rate", [&] { return manager_->Prepare(negative_rate); }, EventOutcome::Invalid,
       "party_lines[0].format.sample_rate -7 is below 0"},
      {"a negative channel count", [&] { return manager_->Prepare(negative_channels); }, EventOutcome::Invalid,
       "party_lines[0].format.number_of_channels -2 is below 0"},
      {"a window already closed", [&] { return manager_->Prepare(expired); }, EventOutcome::Expired,
       "the event's end time has already passed"},
      {"extend an unknown id", [&] { return manager_->Extend("nope", 0, 0, 0); }, EventOutcome::UnknownEvent,
       "this core holds no such event"},
      {"extend to no duration", [&] { return manager_->Extend("held", 0, 0, 0); }, EventOutcome::Invalid,
       "total_duration_seconds must be positive"},
      {"cancel an unknown id", [&] { return manager_->Cancel("nope"); }, EventOutcome::UnknownEvent,
       "this core holds no such event"},
      {"resources of an unknown id", [&] { return manager_->SetResources("nope", {}); }, EventOutcome::UnknownEvent,
       "this core holds no such event"},
      {"resources of an unknown line", [&] { return manager_->SetResources("held", {{"other", {}}}); },
       EventOutcome::Invalid, "the event has no party line 'other'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.call();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
  }
  // The refused and expired requests left the held event as it was.
  EXPECT_EQ(StateOf("held"), EventState::Loaded);

  // A build that fails answers Failed with the materializer's text, once.
  journal_->fail_build = "could not create party line 4026531843 for 'main'";
  const auto failed = manager_->Prepare(Open("broken"));
  EXPECT_EQ(failed.outcome, EventOutcome::Failed);
  EXPECT_EQ(failed.message, journal_->fail_build);
  EXPECT_EQ(failed.snapshot->state, EventState::Failed);
  EXPECT_EQ(notices_.back(), "2 broken " + journal_->fail_build);
  journal_->fail_build.clear();

  // A store that can't write: a new event is not held, and one that would
  // replace a held event leaves that event as it was.
  auto later = OwnPort(EventRequest("later", wall_ + kAdminAhead, wall_ + kAdminAhead + 60000, 60));
  ASSERT_EQ(manager_->Prepare(later).outcome, EventOutcome::Success);
  // A plain file in the folder's place makes writes below it fail even for root, whom a folder
  // without write permission wouldn't stop.
  fs::remove_all(folder_);
  std::ofstream(folder_.string()) << "a file where the folder belongs";
  const auto unwritten = manager_->Prepare(Open("disk"));
  EXPECT_EQ(unwritten.outcome, EventOutcome::Failed);
  EXPECT_EQ(unwritten.message, "the event could not be written to disk");
  EXPECT_TRUE(manager_->Query({"disk"}).empty());
  later.set_event_name("Show later, renamed");
  const auto unreplaced = manager_->Prepare(later);
  EXPECT_EQ(unreplaced.outcome, EventOutcome::Failed);
  EXPECT_EQ(unreplaced.message, "the event could not be written to disk");
  // The new name must not show before it is on disk: memory and file would then disagree, and a
  // restart would bring the old event back.
  ASSERT_EQ(manager_->Query({"later"}).size(), 1u);
  EXPECT_EQ(manager_->Query({"later"})[0].config.eventName, "Show later");

  manager_->SetDormant(true);
  // "held" is a known event, so the refusals come from dormancy and not from the arguments.
  // Queries are still answered, and the refused Cancel has removed nothing.
  for (auto result : {manager_->Prepare(Open("d")), manager_->Extend("held", 0, 0, 10), manager_->Cancel("held"),
                      manager_->SetResources("held", {})}) {
    EXPECT_EQ(result.outcome, EventOutcome::NotServing);
    EXPECT_EQ(result.message, "this core is a failover standby: its active instance runs the scheduled events");
  }
  EXPECT_EQ(manager_->Query({}).size(), 3u);  // held, broken and later
}

// A peer's inbound stream is the one on its port for its source: a second
// event whose window overlaps the first's would only fail when it opened.
TEST_F(EventManagerTest, EventsOfOverlappingWindowsKeepTheirPeersPortsApart) {
  ASSERT_EQ(manager_->Prepare(Open("first")).outcome, EventOutcome::Success);  // 120 s from 1 s ago
  const std::int64_t admin = wall_ + kAdminAhead;
  // The first window opened 1 s before admin and lasts 120 s, so it ends at admin + 119 s.
  const std::int64_t first_end = admin - 1000 + 120'000;
  const auto on_first_port = [&](const std::string& id, std::int64_t start, std::int64_t duration_s) {
    auto request = EventRequest(id, admin, start, duration_s);
    request.mutable_party_lines(0)->mutable_peers(0)->set_listen_port(ports_.at("first"));
    return request;
  };
  const std::string clash =
      "party line 'main': peer 'p1' listens on port 42010 for 192.168.1.10 as peer 'p1' of event 'first' (party "
      "line 'main') does in a window that overlaps this one";
  struct Case {
    const char* name;
    audio_worker::PrepareEventRequest request;
    EventOutcome outcome;
    std::string message;
  };
  auto other_source = on_first_port("elsewhere", admin, 60);
  other_source.mutable_party_lines(0)->mutable_peers(0)->set_expect_source_ip_address("192.168.1.11");
  // Windows are half open: a start at first_end - 1 clashes, one at first_end doesn't. The order
  // counts, as accepted events stay held: "after" is extended further down, while "elsewhere"
  // shares port and window but has a source address of its own.
  const std::vector<Case> cases = {
      {"a window inside the first's", on_first_port("inside", admin, 60), EventOutcome::Invalid, clash},
      {"a window starting a millisecond before its end", on_first_port("overlap", first_end - 1, 60),
       EventOutcome::Invalid, clash},
      {"a window starting at the first's end", on_first_port("after", first_end, 60), EventOutcome::Success, ""},
      {"the port for another source", other_source, EventOutcome::Success, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = manager_->Prepare(c.request);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
  }
  // Extended into the first's window, the event after it is refused and kept as it was.
  const auto extended = manager_->Extend("after", admin, first_end - 10'000, 60);
  EXPECT_EQ(extended.outcome, EventOutcome::Invalid);
  EXPECT_EQ(extended.message,
            "party line 'main': peer 'p1' listens on port 42010 for 192.168.1.10 as peer 'p1' of event 'first' (party "
            "line 'main') does in a window that overlaps this one");
  ASSERT_EQ(manager_->Query({"after"}).size(), 1u);
  EXPECT_EQ(manager_->Query({"after"})[0].config.startUtcMs, first_end);
  EXPECT_EQ(Stored("after").startUtcMs, first_end);
  // Once the first is gone its port is free for the same window.
  ASSERT_EQ(manager_->Cancel("first").outcome, EventOutcome::Success);
  // "after" begins 119 s after admin and this window ends at 60 s, so neither it nor "elsewhere",
  // with its other source, stands in the way.
  EXPECT_EQ(manager_->Prepare(on_first_port("inside", admin, 60)).outcome, EventOutcome::Success);
}

TEST_F(EventManagerTest, LiveChangesDoOnlyWhatDiffers) {
  struct Case {
    const char* name;
    std::function<void(audio_worker::PrepareEventRequest&)> change;
    std::vector<std::string> calls;
    bool new_peer_ids;
    bool new_line_id;
  };
  auto with_binding = [](audio_worker::PrepareEventRequest& r) {
    *r.mutable_party_lines(0)->add_resources() =
        BindingMessage("tone", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, true, false);
  };
  // Each row names the work a change may cost. A port change replaces the peer, with new stream
  // ids and the line kept; a format change replaces the line and so the ids of both. Labels of
  // peers and bindings need no call at all, whereas a line's label is an update in place.
  const std::vector<Case> cases = {
      {"the same definition", [](auto&) {}, {}, false, false},
      {"a peer's listen port",
       [](auto& r) { r.mutable_party_lines(0)->mutable_peers(0)->set_listen_port(42020); },
       {"removePeers main p1", "addPeers main p1"}, true, false},
      {"a peer's label", [](auto& r) { r.mutable_party_lines(0)->mutable_peers(0)->set_peer_label("renamed"); }, {},
       false, false},
      {"the line's format",
       [](auto& r) { r.mutable_party_lines(0)->mutable_format()->set_codec(audio_worker::CODEC_L16); },
       {"removePartyLine main", "addPartyLine main"}, true, true},
      {"the line's label", [](auto& r) { r.mutable_party_lines(0)->set_label("renamed"); }, {"updatePartyLine main"},
       false, false},
      {"a binding's label",
       [](auto& r) { r.mutable_party_lines(0)->mutable_resources(0)->set_label("renamed"); },
       {}, false, false},
      {"another audio interface", [](auto& r) { r.set_audio_interface_address("10.99.0.1"); },
       {"teardown ev"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new manager and an empty folder. Build comes first, so the old manager is
    // gone before its files are.
    Build();
    fs::remove_all(folder_);
    manager_->SetAddressCheck([](const std::string& address) { return address != "10.99.0.1"; });
    auto request = Open("ev");
    if (std::string(c.name) == "a binding's label") with_binding(request);
    const auto first = manager_->Prepare(request);
    ASSERT_EQ(first.outcome, EventOutcome::Success);
    TakeCalls();
    auto changed = request;
    c.change(changed);
    const auto result = manager_->Prepare(changed);
    EXPECT_EQ(result.outcome, EventOutcome::Success) << result.message;
    auto calls = TakeCalls();
    // This address fails the check above, so the event can't load again yet. The case is checked
    // here in full and skips the common checks, which expect a loaded event.
    if (std::string(c.name) == "another audio interface") {
      // Rebuilt: the old lines and the new definition go, and the event waits
      // for its address, its file written without the crash marker.
      EXPECT_EQ(calls, (std::vector<std::string>{"removePartyLine main", "teardown ev"}));
      EXPECT_EQ(result.snapshot->state, EventState::Scheduled);
      EXPECT_TRUE(log_.any("event ev could not be changed in place (the audio interface changed), rebuilding it"));
      EXPECT_TRUE(log_.any("which isn't on any interface of this core yet"));
      EXPECT_FALSE(Stored("ev").loadInProgress);
      EXPECT_EQ(Stored("ev").audioInterfaceAddress, "10.99.0.1");
      continue;
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result.snapshot->state, EventState::Loaded);
    const auto& old_line = first.snapshot->config.partyLines[0];
    const auto& new_line = result.snapshot->config.partyLines[0];
    EXPECT_EQ(new_line.partyLineId != old_line.partyLineId, c.new_line_id);
    EXPECT_EQ(new_line.peers[0].inboundStreamSessionId != old_line.peers[0].inboundStreamSessionId, c.new_peer_ids);
    EXPECT_EQ(new_line.peers[0].outboundStreamSessionId != old_line.peers[0].outboundStreamSessionId,
              c.new_peer_ids);
    EXPECT_FALSE(Stored("ev").loadInProgress);
    if (calls.empty()) {
      EXPECT_TRUE(log_.any("event ev changed in place (nothing to do), 1 party line(s)"));
    }
  }
}

TEST_F(EventManagerTest, ResourcesChangeOnlyWhenEveryEntryIsValid) {
  auto request = Open("ev");
  *request.add_party_lines() = LineMessage("second", 42011);
  ASSERT_EQ(manager_->Prepare(request).outcome, EventOutcome::Success);
  TakeCalls();
  const orvex::EventResourceBinding tone(BindingMessage("tone", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, true, false));
  // "main" and its binding are fine by themselves, but the request is checked as a whole before
  // anything is applied: with one unknown line, neither the journal nor the file shows a change.
  const auto refused = manager_->SetResources("ev", {{"main", {tone}}, {"zzz", {tone}}});
  EXPECT_EQ(refused.outcome, EventOutcome::Invalid);
  EXPECT_EQ(refused.message, "the event has no party line 'zzz'");
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(Stored("ev").partyLines[0].resources.empty());
  const auto doubled = manager_->SetResources("ev", {{"main", {tone, tone}}});
  EXPECT_EQ(doubled.message, "party line 'main': names resource 'tone' twice");

  EXPECT_EQ(manager_->SetResources("ev", {{"main", {tone}}}).outcome, EventOutcome::Success);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"attach main tone"}));
  EXPECT_EQ(Stored("ev").partyLines[0].resources.size(), 1u);
  // An empty set names no line, and lines that aren't named keep their resources, so nothing is
  // detached.
  EXPECT_EQ(manager_->SetResources("ev", {}).outcome, EventOutcome::Success);
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(EventManagerTest, ExtendAndCancelEndEventsWithTheirReasons) {
  ASSERT_EQ(manager_->Prepare(Open("short", 120, 10000)).outcome, EventOutcome::Success);
  ASSERT_EQ(manager_->Prepare(Open("gone")).outcome, EventOutcome::Success);
  const auto later = OwnPort(EventRequest("never", wall_ + kAdminAhead, wall_ + kAdminAhead + 60000, 60));
  ASSERT_EQ(manager_->Prepare(later).outcome, EventOutcome::Success);
  // Started, then down to wait for an address this core lacks until its
  // window closes: its end is told all the same.
  manager_->SetAddressCheck([](const std::string& address) { return address != "10.99.0.1"; });
  auto waits = Open("waits", 60, 0);
  ASSERT_EQ(manager_->Prepare(waits).outcome, EventOutcome::Success);
  waits.set_audio_interface_address("10.99.0.1");
  ASSERT_EQ(manager_->Prepare(waits).outcome, EventOutcome::Success);
  ASSERT_EQ(StateOf("waits"), EventState::Scheduled);
  // Ends now: 5 s of a window that began 10 s ago.
  const auto shortened = manager_->Extend("short", wall_ + kAdminAhead, wall_ + kAdminAhead - 10000, 5);
  EXPECT_EQ(shortened.outcome, EventOutcome::Success);
  EXPECT_EQ(shortened.snapshot->state, EventState::Ended);
  EXPECT_TRUE(manager_->Query({"short"}).empty());
  EXPECT_EQ(manager_->Cancel("gone").outcome, EventOutcome::Success);
  // This one hasn't started, so its cancel gives no notice: an end is told just for events whose
  // start was told.
  EXPECT_EQ(manager_->Cancel("never").outcome, EventOutcome::Success);
  Advance(60s);
  EXPECT_EQ(notices_, (std::vector<std::string>{"0 short ", "0 gone ", "0 waits ", "1 short shortened",
                                                "1 gone cancelled", "1 waits completed"}));
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(EventManagerTest, ARestartTakesLiveEventsUpAgainWithoutASecondStart) {
  ASSERT_EQ(manager_->Prepare(Open("ev", 100, 0)).outcome, EventOutcome::Success);
  // Its window closes while the process is gone: its end is told at the start.
  ASSERT_EQ(manager_->Prepare(Open("over", 35, 0)).outcome, EventOutcome::Success);
  Advance(30s);  // checkpoint: 70 s left
  const EventConfig before = Stored("ev");
  manager_.reset();  // the process is gone; live events were not taken down
  Build();
  notices_.clear();
  // Done before Start, so the restart finds 40 s gone: "ev" has 60 of its 100 s left, and "over",
  // 35 s long, closed 5 s ago.
  Advance(10s);
  manager_->Start();
  const auto snapshots = manager_->Query({"ev"});
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].state, EventState::Loaded);
  EXPECT_EQ(snapshots[0].config.restartCount, 1);
  // The ids come back from the file, so the streams keep their session ids over the restart. So
  // does startNotified, which is why no "0 ev " stands among the notices.
  EXPECT_EQ(snapshots[0].config.partyLines[0].peers[0].inboundStreamSessionId,
            before.partyLines[0].peers[0].inboundStreamSessionId);
  EXPECT_EQ(notices_, (std::vector<std::string>{"1 over completed"}));
  EXPECT_FALSE(fs::exists(folder_ / "over.json"));
  Advance(60s);
  EXPECT_EQ(StateOf("ev"), EventState::Ended);
  EXPECT_EQ(notices_, (std::vector<std::string>{"1 over completed", "1 ev completed"}));
  manager_->Stop();
  manager_->Stop();
}

// Where the host refuses the timer its thread (a service's task limit), no
// event is started at all: one started without the timer would never end.
TEST_F(EventManagerTest, ATimerTheHostRefusesAThreadStartsNoEvent) {
  // Leaves a live event in the folder, so that Start has something it could load. The journal
  // outlives Build, so TakeCalls has to drop this first load.
  ASSERT_EQ(manager_->Prepare(Open("ev", 100, 0)).outcome, EventOutcome::Success);
  manager_.reset();
  Build();
  TakeCalls();
  orvex::testing::PidsCgroup tasks("event-timer");
  if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
  ASSERT_TRUE(tasks.Join(getpid()));
  // No task may be added to those already in the group, so creating a thread fails. std::thread
  // reports that with an exception, which Start has to keep to itself.
  ASSERT_TRUE(tasks.SetLimitAbove(0));
  EXPECT_NO_THROW(manager_->Start());
  // Lifted before the checks, which would otherwise run in a process that can't start a thread.
  ASSERT_TRUE(tasks.SetLimit(100000));
  ASSERT_TRUE(tasks.Leave(getpid()));
  EXPECT_NE(StateOf("ev"), EventState::Loaded);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError, "the host refused their timer a thread"));
  manager_->Stop();
}

TEST_F(EventManagerTest, AnEventThatCrashedTheCoreTwiceNeverLoads) {
  EventConfig event(Open("crash"), wall_);
  // Written straight to the store, as a core that died in mid-load leaves it. The marker still set
  // counts as one more crash on top of the 1 recorded, which makes two, and the event fails
  // without a call to the materializer.
  event.loadInProgress = true;
  event.crashCount = 1;
  ASSERT_TRUE(EventStore(folder_).save(event));
  manager_->Start();
  const auto snapshots = manager_->Query({});
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].state, EventState::Failed);
  EXPECT_EQ(snapshots[0].config.failureReason, "the core did not survive loading this event twice");
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(notices_.empty());
}

// A failed event is listed while its window lasts, and goes at its end, not
// at the timer's next checkpoint round 30 s on.
TEST_F(EventManagerTest, AFailedEventGoesAtTheEndOfItsWindow) {
  // Clocks that run from the test's start, so the timer's own waits are what
  // brings the end: 800 ms after the start, its next round 30 s after it.
  const auto began = std::chrono::steady_clock::now();
  const auto elapsed = [began] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  };
  const std::int64_t wall = wall_;
  // No Advance in this test: the manager's own timer has to wake. The lambdas hold copies of the
  // start values and don't touch wall_ or mono_.
  manager_->SetClocksForTesting({[wall, elapsed] { return wall + elapsed().count(); },
                                 [elapsed] { return EventManager::MonotonicClock::time_point(1000h + elapsed()); }});
  EventConfig event(Open("crash", /*duration_s=*/2, /*since_ms=*/1200), wall);
  event.loadInProgress = true;
  event.crashCount = 1;
  ASSERT_TRUE(EventStore(folder_).save(event));
  manager_->Start();
  ASSERT_EQ(StateOf("crash"), EventState::Failed);
  while (!manager_->Query({"crash"}).empty() && elapsed() < 10s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(manager_->Query({"crash"}).empty());
  EXPECT_GE(elapsed(), 800ms);
  EXPECT_FALSE(fs::exists(folder_ / "crash.json"));
  manager_->Stop();
}

TEST_F(EventManagerTest, AReinitialiseRebuildsWhatWasLive) {
  ASSERT_EQ(manager_->Prepare(Open("ev")).outcome, EventOutcome::Success);
  const auto later = OwnPort(EventRequest("later", wall_ + kAdminAhead, wall_ + kAdminAhead + 2000, 60));
  ASSERT_EQ(manager_->Prepare(later).outcome, EventOutcome::Success);
  TakeCalls();
  manager_->BeginSystemReinitialize();
  // Passes the start of "later", 2 s ahead, in the middle of the reinitialise: neither the tick
  // nor ReattachResources may touch the materializer until EndSystemReinitialize, which then
  // builds both events.
  Advance(3s);
  manager_->ReattachResources();
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(StateOf("later"), EventState::Scheduled);
  manager_->EndSystemReinitialize();
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"materialize ev", "materialize later"}));
  // "ev" had started before, so its rebuild isn't told again; "later" starts here for the first
  // time.
  EXPECT_EQ(notices_, (std::vector<std::string>{"0 ev ", "0 later "}));
  EXPECT_TRUE(log_.any("rebuilding event ev ('Show ev') after the engine was reinitialised"));
}

TEST_F(EventManagerTest, DormancyAndReplicatedEvents) {
  ASSERT_EQ(manager_->Prepare(Open("a")).outcome, EventOutcome::Success);
  manager_->SetDormant(true);
  manager_->SetDormant(true);
  EXPECT_EQ(log_.matching("scheduled events are held until").size(), 1u);
  EXPECT_EQ(StateOf("a"), EventState::Scheduled);
  // The active instance's set replaces the held one.
  std::vector<EventConfig> active = manager_->Replicable();
  // The same set as the one held: nothing differs, so no line is logged.
  manager_->StageReplicated(active);
  EXPECT_FALSE(log_.any("scheduled events copied from the active instance"));
  EventConfig b(Open("b"), wall_);
  b.startNotified = true;
  EventConfig bad = b;
  bad.eventId = "bad id";
  // One that would not validate here, as a stored event is judged at start.
  EventConfig broken = b;
  broken.eventId = "broken";
  broken.partyLines[0].format.sampleRate = 0;
  // Of the three, "bad id" is dropped, "b" and "broken" are added, and "a", absent from the set,
  // is removed: 2 added, 1 removed, 2 held.
  manager_->StageReplicated({b, bad, broken});
  EXPECT_TRUE(log_.any("scheduled events copied from the active instance: 2 added, 1 replaced or removed, 2 held"));
  EXPECT_EQ(manager_->Query({}).size(), 2u);
  notices_.clear();
  TakeCalls();
  manager_->SetDormant(false);
  // It had started on the active instance: no second Started notice.
  EXPECT_EQ(StateOf("b"), EventState::Loaded);
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(StateOf("broken"), EventState::Failed);
  EXPECT_EQ(manager_->Query({"broken"})[0].config.failureReason, "party line 'main': format has no sample rate");
  // "broken" was taken in but is judged when the standby becomes active, and fails before the
  // materializer is asked.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"materialize b"}));
  manager_->SetDormant(true);
  // An empty set is an order to hold nothing, not a sign of no news.
  manager_->StageReplicated({});
  EXPECT_TRUE(manager_->Query({}).empty());
}

TEST_F(EventManagerTest, AlikeNamesGetSuffixedPages) {
  auto first = Open("show-aaaaaa");
  auto second = Open("show-bbbbbb");
  first.set_event_name("Show");
  second.set_event_name("Show");
  second.mutable_party_lines(0)->mutable_peers(0)->set_listen_port(42011);
  // The first event keeps the plain page name; the second, whose page would be the same, adds a
  // part of its id.
  EXPECT_EQ(manager_->Prepare(first).snapshot->config.panelPage, "Event: Show");
  EXPECT_EQ(manager_->Prepare(second).snapshot->config.panelPage, "Event: Show (bbbbbb)");
}

}  // namespace
