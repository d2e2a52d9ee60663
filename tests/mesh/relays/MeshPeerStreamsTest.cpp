// The member lists and transcripts pulled from other cores: the rules (which
// pulls are wanted, where a stream resumes, which segments are fresh, when a
// stored list counts as changed) and both relays against a peer on loopback
// that serves the party-line peer streams (pauses injected).

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/EntityKey.h"
#include "mesh/relays/MeshLineMembers.h"
#include "mesh/relays/MeshPullSet.h"
#include "mesh/relays/MeshTranscripts.h"
#include "mesh_state.pb.h"
#include "partyline.grpc.pb.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::CapturingLogSink;
using orvex::testing::WaitUntil;

// What a pull ingests for line 5, the one line transcribed here, each
// event whole.
struct LineFiveEvents {
  std::mutex mutex;
  std::vector<audio_worker::PartyLineTranscriptEvent> ingested;

  MeshTranscripts::Transcriptions Transcriptions(
      std::function<std::int64_t(const audio_worker::PartyLineTranscriptEvent&)> end_unix_ms) {
    MeshTranscripts::Transcriptions transcriptions;
    transcriptions.statuses = [] {
      audio_worker::PartyLineTranscriptionStatus line;
      line.set_party_line_id(5);
      return std::vector<audio_worker::PartyLineTranscriptionStatus>{line};
    };
    transcriptions.ingest = [this](const audio_worker::PartyLineTranscriptEvent& event) {
      std::lock_guard hold(mutex);
      ingested.push_back(event);
    };
    transcriptions.end_unix_ms = std::move(end_unix_ms);
    return transcriptions;
  }
};

audio_worker::MeshState Exporting(const std::map<std::int32_t, std::vector<std::pair<std::string, std::uint32_t>>>& cores) {
  audio_worker::MeshState state;
  for (const auto& [core, exports] : cores) {
    auto& entry = (*state.mutable_cores())[core];
    for (const auto& [uuid, part] : exports) {
      auto& item = *entry.add_exports();
      item.set_entity_type(static_cast<audio_worker::EntityType>(kEntityTypePartyLine));
      item.set_session_id(30 + static_cast<std::uint32_t>(core));
      item.set_channel_count(4);
      item.set_line_uuid(uuid);
      item.set_part(part);
    }
  }
  return state;
}

audio_worker::PartyLineTranscriptEvent Segment(std::int32_t core, std::uint64_t id, bool final, std::int64_t start,
                                               std::int64_t end) {
  audio_worker::PartyLineTranscriptEvent event;
  auto& segment = *event.mutable_segment();
  segment.set_party_line_id(99);
  segment.set_speaker_core_id(core);
  segment.mutable_segment()->set_session_id(7);
  segment.mutable_segment()->set_segment_id(id);
  segment.mutable_segment()->set_is_final(final);
  segment.mutable_segment()->set_start_unix_ms(start);
  segment.mutable_segment()->set_end_unix_ms(end);
  return event;
}

TEST(MeshPeerStreamRules, WantedPullsOnePerCoreAndLine) {
  const auto state = Exporting({{1, {{"U", 0}}}, {2, {{"U", 0}, {"U", 1}, {"V", 0}}}, {3, {{"V", 0}}}, {4, {{"", 0}}}});
  struct Case {
    const char* what;
    std::int32_t self;
    std::map<std::uint32_t, std::string> lines;
    std::map<MeshPullSet::Key, std::string> wanted;
  };
  const std::vector<Case> cases = {
      {"two parts give one pull; own core skipped", 1, {{5, "U"}}, {{{2, 5}, "U"}}},
      {"two cores, lower first", 4, {{5, "U"}}, {{{1, 5}, "U"}, {{2, 5}, "U"}}},
      {"two lines", 1, {{5, "U"}, {6, "V"}}, {{{2, 5}, "U"}, {{2, 6}, "V"}, {{3, 6}, "V"}}},
      {"an empty uuid matches nothing", 1, {{5, ""}}, {}},
      {"no such uuid", 1, {{5, "W"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MeshTranscripts::WantedPulls(c.self, state, c.lines), c.wanted) << c.what;
}

TEST(MeshPeerStreamRules, ResumeAMinuteBeforeTheLastFinalEndOrAskForTheBacklog) {
  const std::vector<std::pair<std::int64_t, std::pair<std::int64_t, std::int32_t>>> cases = {
      {0, {0, 300}},   {-5, {0, 300}},         {1, {1, 0}},
      {60'001, {1, 0}}, {60'002, {2, 0}}, {1'700'000'000'000, {1'699'999'940'000, 0}}};
  for (const auto& [position, request] : cases) EXPECT_EQ(MeshTranscripts::ResumeFrom(position), request) << position;
}

// The refresh the environment may set: a whole number of milliseconds from 1
// to an hour; anything else leaves the default.
TEST(MeshPeerStreamRules, TheEnvironmentSetsAWholeRefreshFromAMillisecondToAnHour) {
  const std::vector<std::pair<const char*, std::optional<std::chrono::milliseconds>>> cases = {
      {nullptr, std::nullopt}, {"", std::nullopt},       {"0", std::nullopt},
      {"-5", std::nullopt},    {"1", 1ms},               {"500", 500ms},
      {"3600000", 3600000ms},  {"3600001", std::nullopt}, {"9223372036854775808", std::nullopt},
      {"500ms", std::nullopt}, {" 500", std::nullopt},    {"1.5", std::nullopt}};
  for (const auto& [text, refresh] : cases)
    EXPECT_EQ(MeshPullSet::PeerRefreshFrom(text), refresh) << (text ? text : "(unset)");
  EXPECT_EQ(MeshPullSet::kLongestPeerRefresh, 3600000ms);
}

TEST(MeshPeerStreamRules, OnlyFinalSegmentsSeenBeforeAreStale) {
  MeshTranscripts::SeenSegments seen;
  audio_worker::PartyLineTranscriptEvent status;
  status.mutable_status()->set_party_line_id(3);
  struct Case {
    audio_worker::PartyLineTranscriptEvent event;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {status, true},
      {status, true},
      {Segment(2, 1, true, 100, 200), true},
      {Segment(2, 1, true, 100, 250), false},  // the end does not count
      {Segment(2, 1, false, 100, 0), true},
      {Segment(2, 1, false, 100, 0), true},     // partials are never remembered
      {Segment(3, 1, true, 100, 200), true},    // another speaker core
      {Segment(2, 1, true, 101, 200), true},    // another start
      {Segment(2, 2, true, 100, 200), true},    // another segment
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen.Fresh(cases[i].event), cases[i].fresh) << i;

  // The 4001st distinct final segment evicts the first.
  MeshTranscripts::SeenSegments bounded;
  for (std::uint64_t id = 0; id < 4000; ++id) ASSERT_TRUE(bounded.Fresh(Segment(2, 1000 + id, true, 5, 6)));
  EXPECT_FALSE(bounded.Fresh(Segment(2, 1000, true, 5, 6)));
  EXPECT_TRUE(bounded.Fresh(Segment(2, 5000, true, 5, 6)));
  EXPECT_TRUE(bounded.Fresh(Segment(2, 1000, true, 5, 6)));
  EXPECT_FALSE(bounded.Fresh(Segment(2, 1002, true, 5, 6)));
}

// A core serving the peer streams: members on every call until cancelled,
// transcripts by script (the first call's script ends the stream).
class Peer final : public audio_worker::PartyLineService::Service {
 public:
  Peer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~Peer() override {
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    // The handlers' last reads, ordered before this by gRPC's shutdown, are
    // also ordered by their lock where a race detector sees it.
    std::lock_guard hold(mutex_);
  }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

  grpc::Status StreamPeerPartyLineTranscripts(grpc::ServerContext* context,
                                              const audio_worker::StreamPeerPartyLineTranscriptsRequest* request,
                                              grpc::ServerWriter<audio_worker::PartyLineTranscriptEvent>* writer) override {
    std::vector<audio_worker::PartyLineTranscriptEvent> script;
    bool first = false;
    {
      std::lock_guard hold(mutex_);
      requests_.push_back(*request);
      if (requests_.size() <= scripts_.size()) script = scripts_[requests_.size() - 1];
      first = requests_.size() == 1;
    }
    // A resumed stream holds, as the engine's does, the final segments that
    // end after the position asked for.
    const auto before = [since = request->since_unix_ms()](const audio_worker::PartyLineTranscriptEvent& event) {
      if (since <= 0 || !event.has_segment() || !event.segment().segment().is_final()) return false;
      const auto& segment = event.segment().segment();
      return (segment.end_unix_ms() != 0 ? segment.end_unix_ms() : segment.start_unix_ms()) <= since;
    };
    for (const auto& event : script)
      if (!before(event)) writer->Write(event);
    bool end_first = true;
    bool heartbeat = false;
    {
      std::lock_guard hold(mutex_);
      end_first = end_first_;
      heartbeat = heartbeat_;
    }
    if (first && end_first) return {grpc::StatusCode::UNAVAILABLE, "the core is restarting"};
    // Quiet, with the engine's empty event now and then (every 50 ms) when asked.
    for (int step = 1; !context->IsCancelled(); ++step) {
      std::this_thread::sleep_for(10ms);
      if (heartbeat && step % 5 == 0) writer->Write(audio_worker::PartyLineTranscriptEvent());
    }
    return grpc::Status::OK;
  }
  grpc::Status StreamPeerPartyLineMembers(grpc::ServerContext* context,
                                          const audio_worker::StreamPeerPartyLineMembersRequest* request,
                                          grpc::ServerWriter<audio_worker::PeerPartyLineMembers>* writer) override {
    if (request->line_uuid() != "U") return {grpc::StatusCode::NOT_FOUND, "this core does not share that party line"};
    audio_worker::PeerPartyLineMembers sent;
    auto last_write = std::chrono::steady_clock::now();
    bool quiet = false;
    {
      std::lock_guard hold(mutex_);
      ++member_calls_;
      quiet = quiet_;
    }
    while (!context->IsCancelled()) {
      audio_worker::PeerPartyLineMembers now;
      {
        std::lock_guard hold(mutex_);
        now = members_;
      }
      // Quiet: one list, then nothing more and no end, as from a core cut off the network.
      if (quiet && sent.members_size() != 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // As the engine's stream, the same list again now and then (every 100 ms).
      if (now.SerializeAsString() != sent.SerializeAsString() || sent.members_size() == 0 ||
          std::chrono::steady_clock::now() - last_write > 100ms) {
        if (!writer->Write(now)) break;
        sent = now;
        last_write = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(10ms);
    }
    return grpc::Status::OK;
  }

  void Script(std::vector<std::vector<audio_worker::PartyLineTranscriptEvent>> scripts) {
    std::lock_guard hold(mutex_);
    scripts_ = std::move(scripts);
  }
  void Members(audio_worker::PeerPartyLineMembers members) {
    std::lock_guard hold(mutex_);
    members_ = std::move(members);
  }
  // The first transcript call stays open after its script; the quiet calls
  // send an empty event every 50 ms.
  void Transcripts(bool end_first, bool heartbeat) {
    std::lock_guard hold(mutex_);
    end_first_ = end_first;
    heartbeat_ = heartbeat;
  }
  // The member streams begun from now on send their first list only.
  void Quiet(bool quiet) {
    std::lock_guard hold(mutex_);
    quiet_ = quiet;
  }
  int MemberCalls() {
    std::lock_guard hold(mutex_);
    return member_calls_;
  }
  std::vector<audio_worker::StreamPeerPartyLineTranscriptsRequest> Requests() {
    std::lock_guard hold(mutex_);
    return requests_;
  }

 private:
  const int port_ = orvex::testing::FreePort();
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::vector<std::vector<audio_worker::PartyLineTranscriptEvent>> scripts_;
  std::vector<audio_worker::StreamPeerPartyLineTranscriptsRequest> requests_;
  audio_worker::PeerPartyLineMembers members_;
  bool quiet_ = false;
  int member_calls_ = 0;
  bool end_first_ = true;
  bool heartbeat_ = false;
};

// The transcript relay's hooks of core 1, running in `state`, reaching core 2
// through `peer` and sharing `lines`.
MeshTranscripts::Hooks CoreOneHooks(const audio_worker::MeshState& state, Peer& peer,
                                    std::map<std::uint32_t, std::string> lines) {
  MeshTranscripts::Hooks hooks;
  hooks.core_id = [] { return 1; };
  hooks.running = [] { return true; };
  hooks.mesh_state = [state] { return std::make_shared<const audio_worker::MeshState>(state); };
  hooks.channel = [&peer](std::int32_t core, std::string*) { return core == 2 ? peer.Channel() : nullptr; };
  hooks.shared_lines = [lines] { return lines; };
  return hooks;
}

TEST(MeshTranscriptsPeer, ResumesBeforeTheLastFinalEndDropsRepeatsAndOtherCoresEventsAndRelabels) {
  CapturingLogSink log;
  Peer peer;
  audio_worker::PartyLineTranscriptEvent status;
  status.mutable_status()->set_party_line_id(99);
  status.mutable_status()->set_core_id(2);
  // What core 2 sends in the name of another core (or of this one) is dropped.
  audio_worker::PartyLineTranscriptEvent foreign_status = status;
  foreign_status.mutable_status()->set_core_id(3);
  peer.Script({{status, Segment(3, 9, true, 950, 1990), Segment(2, 1, true, 900, 1000), Segment(1, 8, false, 960, 0),
                Segment(2, 2, false, 1000, 0), foreign_status, Segment(2, 1, true, 900, 1000),
                Segment(2, 3, true, 1500, 0), audio_worker::PartyLineTranscriptEvent()},
               // 5 ended before 3 but was finished after it, once the stream had broken.
               {Segment(2, 3, true, 1500, 0), Segment(2, 2, false, 1000, 0), Segment(2, 5, true, 1300, 1400),
                Segment(2, 4, true, 1600, 2000)}});
  LineFiveEvents line;
  std::mutex& mutex = line.mutex;
  auto& ingested = line.ingested;
  MeshTranscripts::Transcriptions transcriptions =
      line.Transcriptions([](const audio_worker::PartyLineTranscriptEvent& event) -> std::int64_t {
        if (!event.has_segment()) return 0;
        const auto& segment = event.segment().segment();
        return segment.end_unix_ms() != 0 ? segment.end_unix_ms() : segment.start_unix_ms();
      });
  const auto state = Exporting({{1, {{"U", 0}}}, {2, {{"U", 0}, {"U", 1}}}});
  const auto hooks = CoreOneHooks(state, peer, {{5, "U"}, {6, "U"}});  // 6 is not transcribed
  {
    MeshTranscripts relay(transcriptions, hooks, 60ms);
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard hold(mutex);
          return ingested.size() >= 7;
        },
        20s));
    std::this_thread::sleep_for(200ms);  // nothing more arrives
  }
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].line_uuid(), "U");
  EXPECT_TRUE(requests[0].include_partials());
  EXPECT_EQ(requests[0].since_unix_ms(), 0);
  EXPECT_EQ(requests[0].backlog_seconds(), 300);
  // Resumed a minute before the later of the final ends (a segment without
  // end counts by its start), never at 0, which would ask for no backlog.
  EXPECT_EQ(requests[1].since_unix_ms(), 1);
  EXPECT_EQ(requests[1].backlog_seconds(), 0);
  std::vector<std::string> seen;
  for (const auto& event : ingested) {
    if (event.has_status()) {
      EXPECT_EQ(event.status().party_line_id(), 5u);
      seen.push_back("status");
    } else {
      EXPECT_EQ(event.segment().party_line_id(), 5u);
      seen.push_back(std::to_string(event.segment().segment().segment_id()) +
                     (event.segment().segment().is_final() ? "" : "p"));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"status", "1", "2p", "3", "2p", "5", "4"}));
  EXPECT_FALSE(log.matching("MeshTranscripts: core 2's transcript for line 5 ended: the core is restarting").empty());
  // Without a transcription nothing is pulled.
  {
    MeshTranscripts idle(MeshTranscripts::Transcriptions{}, hooks, 20ms);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(peer.Requests().size(), 2u);
  // Nor on a standby, which serves no core: its active's journal brings it the
  // line's transcript, the other cores' segments included.
  {
    std::atomic<int> ticks{0};
    std::atomic<int> channels{0};
    MeshTranscripts::Hooks standby = hooks;
    standby.core_id = [] { return 0; };
    standby.mesh_state = [&] {
      ++ticks;
      return std::make_shared<const audio_worker::MeshState>(state);
    };
    standby.channel = [&](std::int32_t, std::string*) {
      ++channels;
      return nullptr;
    };
    MeshTranscripts idle(transcriptions, standby, 60ms);
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 5; }, 20s));
    EXPECT_EQ(channels.load(), 0);
  }
}

// A core that goes off the network ends no stream: a transcript call that
// hears nothing for its silence is made again, resuming after what it took,
// while one that hears the quiet line's empty events keeps its call (and
// ingests none of them).
TEST(MeshTranscriptsPeer, ACallThatHearsNothingForItsSilenceIsMadeAgainFromWhereItWas) {
  CapturingLogSink log;
  LineFiveEvents line;
  std::mutex& mutex = line.mutex;
  auto& ingested = line.ingested;
  MeshTranscripts::Transcriptions transcriptions =
      line.Transcriptions([](const audio_worker::PartyLineTranscriptEvent& event) -> std::int64_t {
        return event.has_segment() ? event.segment().segment().end_unix_ms() : 0;
      });
  const auto state = Exporting({{2, {{"U", 0}}}});
  const auto count = [&] {
    std::lock_guard hold(mutex);
    return ingested.size();
  };
  {
    Peer peer;
    peer.Transcripts(false, true);
    peer.Script({{Segment(2, 1, true, 90000, 100000)}});
    MeshTranscripts relay(transcriptions, CoreOneHooks(state, peer, {{5, "U"}}), 60ms, 300ms);
    ASSERT_TRUE(WaitUntil([&] { return count() == 1; }, 20s));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(peer.Requests().size(), 1u) << "a call that hears the empty events is kept";
    EXPECT_EQ(count(), 1u) << "an empty event is ingested";
  }
  Peer peer;
  peer.Transcripts(false, false);
  peer.Script({{Segment(2, 1, true, 90000, 100000)}, {Segment(2, 2, true, 110000, 120000)}});
  MeshTranscripts relay(transcriptions, CoreOneHooks(state, peer, {{5, "U"}}), 60ms, 300ms);
  ASSERT_TRUE(WaitUntil([&] { return count() == 3; }, 20s)) << "a silent call waits for good";
  const auto requests = peer.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].since_unix_ms(), 100000 - 60000);
  EXPECT_EQ(ingested.back().segment().segment().segment_id(), 2u);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !log.matching("MeshTranscripts: core 2's transcript for line 5: nothing heard for 0.3 s; the core is "
                             "called again")
                    .empty();
      },
      20s));
}

// A pull stopped (the line not transcribed for a while) and started again
// asks for the backlog afresh; what the earlier pull took is not taken again.
TEST(MeshTranscriptsPeer, APullStartedAgainDropsTheFinalSegmentsAnEarlierOneTook) {
  Peer peer;
  peer.Script({{Segment(2, 1, true, 900, 1000), Segment(2, 2, true, 1000, 1100)},
               {},
               {Segment(2, 1, true, 900, 1000), Segment(2, 2, true, 1000, 1100), Segment(2, 3, true, 1200, 1300)}});
  std::atomic<bool> transcribed{true};
  std::atomic<int> ticks{0};
  std::mutex mutex;
  std::vector<std::uint64_t> ingested;
  MeshTranscripts::Transcriptions transcriptions;
  transcriptions.statuses = [&] {
    ++ticks;
    std::vector<audio_worker::PartyLineTranscriptionStatus> statuses(transcribed ? 1 : 0);
    for (auto& line : statuses) line.set_party_line_id(5);
    return statuses;
  };
  transcriptions.ingest = [&](const audio_worker::PartyLineTranscriptEvent& event) {
    std::lock_guard hold(mutex);
    ingested.push_back(event.segment().segment().segment_id());
  };
  transcriptions.end_unix_ms = [](const audio_worker::PartyLineTranscriptEvent& event) {
    return event.segment().segment().end_unix_ms();
  };
  const auto state = Exporting({{1, {{"U", 0}}}, {2, {{"U", 0}}}});
  const auto hooks = CoreOneHooks(state, peer, {{5, "U"}});
  {
    MeshTranscripts relay(transcriptions, hooks, 20ms);
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests().size() >= 2; }, 20s));
    transcribed = false;
    const int off = ticks.load();
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= off + 2; }, 20s));
    transcribed = true;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard hold(mutex);
          return std::find(ingested.begin(), ingested.end(), 3u) != ingested.end();
        },
        20s));
    std::this_thread::sleep_for(200ms);  // nothing more arrives
  }
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].since_unix_ms(), 0);
  EXPECT_EQ(requests[2].backlog_seconds(), 300);
  EXPECT_EQ(ingested, (std::vector<std::uint64_t>{1, 2, 3}));
}

// A standby that took over its core holds the line's transcript its active's
// journal brought, the other cores' segments included: its first pull's
// backlog does not add them again.
TEST(MeshTranscriptsPeer, APullDropsTheFinalSegmentsTheLineAlreadyKeeps) {
  Peer peer;
  peer.Script({{Segment(2, 1, true, 900, 1000), Segment(2, 2, false, 1000, 0), Segment(2, 2, true, 1000, 1100)}});
  std::mutex mutex;
  std::vector<std::string> ingested;
  MeshTranscripts::Transcriptions transcriptions;
  transcriptions.statuses = [] {
    std::vector<audio_worker::PartyLineTranscriptionStatus> statuses(1);
    statuses[0].set_party_line_id(5);
    return statuses;
  };
  transcriptions.ingest = [&](const audio_worker::PartyLineTranscriptEvent& event) {
    std::lock_guard hold(mutex);
    ingested.push_back(std::to_string(event.segment().segment().segment_id()) +
                       (event.segment().segment().is_final() ? "" : "p"));
  };
  transcriptions.end_unix_ms = [](const audio_worker::PartyLineTranscriptEvent& event) {
    return event.segment().segment().end_unix_ms();
  };
  transcriptions.kept = [](std::uint32_t line) {
    std::vector<audio_worker::PartyLineTranscriptEvent> kept;
    if (line != 5) return kept;
    // Core 2's first segment as the journal brought it, and one of core 3's
    // with the same ids, which does not stand for core 2's.
    for (auto event : {Segment(2, 1, true, 900, 1000), Segment(3, 2, true, 1000, 1100)}) {
      event.mutable_segment()->set_party_line_id(5);
      kept.push_back(event);
    }
    return kept;
  };
  const auto state = Exporting({{1, {{"U", 0}}}, {2, {{"U", 0}}}});
  const auto hooks = CoreOneHooks(state, peer, {{5, "U"}});
  {
    MeshTranscripts relay(transcriptions, hooks, 60ms);
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests().size() >= 2; }, 20s));
  }
  EXPECT_EQ(peer.Requests()[0].backlog_seconds(), 300);
  EXPECT_EQ(ingested, (std::vector<std::string>{"2p", "2"}));
}

TEST(MeshLineMembersRules, AChangeIsWhoSitsOnWhichSlot) {
  std::atomic<int> changes{0};
  MeshLineMembers::Hooks hooks;
  // A mesh that runs, but this engine serves no core: nothing is pulled.
  hooks.core_id = [] { return 0; };
  hooks.running = [] { return true; };
  hooks.mesh_state = [] { return std::make_shared<const audio_worker::MeshState>(); };
  hooks.core_name = [](std::int32_t core) { return core == 2 ? std::string("core2") : std::string(); };
  hooks.changed = [&] { ++changes; };
  MeshLineMembers members(hooks, 60ms);
  const auto member = [](const std::string& key, std::optional<std::uint32_t> channel, bool talking,
                         const std::string& core_name = "") {
    audio_worker::MeshLineMember m;
    m.set_member_key(key);
    m.set_user_id(key == "u:ann" ? "ann" : "");
    m.set_name(talking ? "talking" : "quiet");
    m.set_talking(talking);
    m.set_core_id(99);
    m.set_core_name(core_name);
    if (channel) {
      m.set_part(0);
      m.set_channel(*channel);
    }
    return m;
  };
  const auto message = [](std::vector<audio_worker::MeshLineMember> list) {
    audio_worker::PeerPartyLineMembers m;
    for (auto& item : list) *m.add_members() = std::move(item);
    return m;
  };
  struct Step {
    const char* what;
    std::int32_t core;
    audio_worker::PeerPartyLineMembers message;
    int changes;
  };
  const std::vector<Step> steps = {
      {"a first empty list", 2, message({}), 0},
      {"a first member", 2, message({member("u:ann", 2, false)}), 1},
      {"only the talking flag and the name", 2, message({member("u:ann", 2, true)}), 1},
      {"a move to channel 3", 2, message({member("u:ann", 3, true)}), 2},
      {"the slot is given up", 2, message({member("u:ann", std::nullopt, true)}), 3},
      {"another core's list", 7, message({member("e:9:4", 0, true, "")}), 4},
      {"a name of its own", 8, message({member("e:9:5", 1, true, "far")}), 5},
  };
  for (const Step& step : steps) {
    members.Store(step.core, 5, step.message);
    EXPECT_EQ(changes.load(), step.changes) << step.what;
  }
  const auto remote = members.Remote(5);
  ASSERT_EQ(remote.size(), 3u);
  // Lower core ids first; the core id is always the one pulled from.
  EXPECT_EQ(remote[0].core_id(), 2);
  EXPECT_EQ(remote[0].core_name(), "core2");
  EXPECT_TRUE(remote[0].talking());
  EXPECT_EQ(remote[1].core_id(), 7);
  EXPECT_EQ(remote[1].core_name(), "Core 7");
  EXPECT_EQ(remote[2].core_name(), "far");
  EXPECT_TRUE(members.Remote(6).empty());
  members.Drop(7, 5);
  EXPECT_EQ(changes.load(), 6);
  members.Drop(7, 5);
  EXPECT_EQ(changes.load(), 6);
  EXPECT_TRUE(MeshLineMembers::LocalMembers(5).empty());  // no source installed
}

TEST(MeshLineMembersPeer, PullsTheListsOfTheCoresThatShareTheLineUntilTheMeshStops) {
  CapturingLogSink log;
  Peer peer;
  audio_worker::PeerPartyLineMembers served;
  auto& ann = *served.add_members();
  ann.set_member_key("u:ann");
  ann.set_user_id("ann");
  ann.set_core_id(42);
  ann.set_part(0);
  ann.set_channel(1);
  peer.Members(served);
  std::atomic<bool> running{true};
  std::atomic<int> changes{0};
  const auto state = Exporting({{2, {{"U", 0}}}, {3, {{"V", 0}}}});
  MeshLineMembers::Hooks hooks;
  hooks.core_id = [] { return 1; };
  hooks.running = [&] { return running.load(); };
  hooks.mesh_state = [&] { return std::make_shared<const audio_worker::MeshState>(state); };
  hooks.channel = [&](std::int32_t, std::string*) { return peer.Channel(); };
  hooks.shared_lines = [] { return std::map<std::uint32_t, std::string>{{5, "U"}, {6, "V"}}; };
  hooks.core_name = [](std::int32_t) { return std::string(); };
  hooks.changed = [&] { ++changes; };
  MeshLineMembers members(hooks, 60ms);
  ASSERT_TRUE(WaitUntil([&] { return members.Remote(5).size() == 1; }, 20s));
  EXPECT_EQ(members.Remote(5)[0].core_id(), 2);
  EXPECT_EQ(members.Remote(5)[0].core_name(), "Core 2");
  // The peer refuses line "V": logged, nothing stored, tried again.
  EXPECT_TRUE(WaitUntil(
      [&] { return !log.matching("MeshLineMembers: core 3's members of line 6 ended: this core does not share that party line").empty(); },
      20s));
  EXPECT_TRUE(members.Remote(6).empty());
  // A member moves: the list follows and the change is told.
  const int before = changes;
  served.mutable_members(0)->set_channel(4);
  peer.Members(served);
  ASSERT_TRUE(WaitUntil([&] { return members.Remote(5)[0].channel() == 4u; }, 20s));
  EXPECT_GT(changes.load(), before);
  // The mesh stops: every pull ends and nothing is listed.
  running = false;
  EXPECT_TRUE(WaitUntil([&] { return members.Remote(5).empty(); }, 20s));
}

// A core that goes off the network ends no stream: a pull that hears nothing
// for the silence it is given lets the list go, says so, and calls again,
// and one that hears the core's lists in time keeps its call.
TEST(MeshLineMembersPeer, APullThatHearsNothingForItsSilenceLetsTheListGoAndCallsAgain) {
  CapturingLogSink log;
  Peer peer;
  audio_worker::PeerPartyLineMembers served;
  auto& ann = *served.add_members();
  ann.set_member_key("u:ann");
  ann.set_user_id("ann");
  ann.set_part(0);
  ann.set_channel(1);
  peer.Members(served);
  const auto state = Exporting({{2, {{"U", 0}}}});
  MeshLineMembers::Hooks hooks;
  hooks.core_id = [] { return 1; };
  hooks.running = [] { return true; };
  hooks.mesh_state = [&] { return std::make_shared<const audio_worker::MeshState>(state); };
  hooks.channel = [&](std::int32_t, std::string*) { return peer.Channel(); };
  hooks.shared_lines = [] { return std::map<std::uint32_t, std::string>{{5, "U"}}; };
  hooks.core_name = [](std::int32_t) { return std::string(); };
  std::atomic<int> changes{0};
  hooks.changed = [&] { ++changes; };
  {
    // A peer that sends its list every 100 ms and a silence of 400 ms: the call is kept.
    MeshLineMembers members(hooks, 60ms, 400ms);
    ASSERT_TRUE(WaitUntil([&] { return members.Remote(5).size() == 1; }, 20s));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(members.Remote(5).size(), 1u);
    EXPECT_EQ(peer.MemberCalls(), 1);
    EXPECT_TRUE(log.matching("nothing heard").empty());
  }
  peer.Quiet(true);
  const int calls = peer.MemberCalls();
  changes = 0;
  MeshLineMembers members(hooks, 60ms, 300ms);
  ASSERT_TRUE(WaitUntil([&] { return members.Remote(5).size() == 1; }, 20s));
  EXPECT_TRUE(WaitUntil([&] { return members.Remote(5).empty(); }, 20s)) << "a silent core's list stays";
  EXPECT_GE(changes.load(), 2);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !log.matching("MeshLineMembers: core 2's members of line 5: nothing heard for 0.3 s; its list goes and "
                             "the core is called again")
                    .empty();
      },
      20s));
  // The core is back: the next call's lists are kept again.
  EXPECT_TRUE(WaitUntil([&] { return peer.MemberCalls() >= calls + 2; }, 20s));
  peer.Quiet(false);
  const int quiet_calls = peer.MemberCalls();
  ASSERT_TRUE(WaitUntil([&] { return peer.MemberCalls() > quiet_calls && members.Remote(5).size() == 1; }, 20s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(members.Remote(5).size(), 1u);
}

}  // namespace
