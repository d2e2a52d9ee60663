// The scheduler of the running engine, driven by an administration client of
// another implementation (python3-grpcio, tests/scheduler/scheduler_client.py)
// with GStreamer RTP peers at the far ends of an event's party line.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <grpcpp/grpcpp.h>

#include "partyline.grpc.pb.h"
#include "scheduler.grpc.pb.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"
#include "scheduler/EventManager.h"
#include "scheduler/EventStore.h"
#include "scheduler/SchedulerTestEvents.h"
#include "support/ActiveConditions.h"
#include "support/FreePort.h"
#include "support/HealthCheck.h"
#include "support/HeldOpen.h"
#include "support/PrivateMounts.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "system/StoredFile.h"

namespace scheduler_engine_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

// The engine's scheduler port range: 100 ports leased to the case (the
// default 42000-43999 lies inside the kernel's ephemeral range, where any
// connection another suite opens may hold a port as its source).
constexpr int kRangeSize = 100;
int FreeRangeBase() { return orvex::testing::FreePortBlock(kRangeSize); }
std::string SchedulerRange(int base) {
  return "[scheduler]\nscheduler_port_range_start = " + std::to_string(base) +
         "\nscheduler_port_range_end = " + std::to_string(base + kRangeSize - 1) + "\n";
}
// A free datagram port for a peer, none of the given ones.
int FreePeerPort(std::initializer_list<int> taken) {
  for (;;) {
    const int port = orvex::testing::FreePort(SOCK_DGRAM);
    if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
}

class SchedulerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a case that asks for it is held: every launch is let go at once otherwise.
    ASSERT_TRUE(hold_->Release(engine_.pid()));
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  }

  orvex::testing::ShellCommandResult Client(const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> all{args.front(), engine_.data().file("grpc.sock")};
    all.insert(all.end(), args.begin() + 1, args.end());
    return PythonClient::Run("scheduler/scheduler_client.py", all, limit);
  }

  int PortBase() const { return base_; }

  const int base_ = FreeRangeBase();
  // The engine's opens of a stored player's file, "hold.wav", can be held.
  std::optional<orvex::testing::HeldOpen> hold_;
  RunningEngine engine_{SchedulerRange(base_), "", {}, 0, [this](const orvex::testing::TempFolder& data) {
                          hold_.emplace(data.path() / "audio-files" / "hold.wav");
                          return hold_->Launcher();
                        }};
};

TEST_F(SchedulerEngineTest, AnOpenWindowGoesLiveAndPeersHearTheLineButNotEachOther) {
  struct stat st {};
  if (::stat("/usr/bin/gst-launch-1.0", &st) != 0) GTEST_SKIP() << "gst-launch-1.0 is missing (gstreamer1.0-tools)";
  // The engine listens in its range; the peers hear on ports of their own.
  const int listen_a = PortBase(), listen_b = PortBase() + 1;
  const int send_a = FreePeerPort({listen_a, listen_b});
  const int send_b = FreePeerPort({listen_a, listen_b, send_a});
  const int capture = FreePeerPort({listen_a, listen_b, send_a, send_b});
  const auto result = Client({"live", std::to_string(listen_a), std::to_string(listen_b), std::to_string(send_a),
                              std::to_string(send_b), std::to_string(capture)},
                             150s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  for (const char* line : {"event live ('Show live') started", "event live ('Show live') ended: shortened"}) {
    EXPECT_TRUE(engine_.WaitForLog(line)) << line << "\n" << engine_.Log();
    EXPECT_EQ(engine_.CountInLog(line), 1u) << line;
  }
}

// A build refused on a configured stream's port leaves that stream running,
// also when a configuration replacement starts it on a live event's peer port
// and the event's rebuild after the replacement is the build refused: the
// rebuild's teardown took the torn-down peer streams for the event's still
// and stopped the configured stream by its address and port.
TEST_F(SchedulerEngineTest, BadRequestsAndABuildOnAConfiguredPortChangeNothing) {
  const auto bad = Client({"bad", std::to_string(PortBase()), (engine_.data().path() / "events").string()});
  EXPECT_EQ(bad.code, 0) << bad.out << bad.err << engine_.Log();
  // The earliest admin clock is further behind the core's than 64 bits hold.
  EXPECT_TRUE(engine_.WaitForLog("Z (more than 64 bits of ms ahead of admin)")) << engine_.Log();
  const auto clash = Client({"conflict", std::to_string(PortBase() + 5)});
  EXPECT_EQ(clash.code, 0) << clash.out << clash.err << engine_.Log();
}

// An event whose bindings are reported wider than a client receives (each
// binding beside its line's key) was taken, yet its client's own channel
// refused the answer, and no listing of the core's events could be read.
// Events that report in more than one answer together are listed as far as
// it holds, the rest counted: the listing was refused for every client.
TEST_F(SchedulerEngineTest, AnEventReportedWiderThanOneAnswerIsRefused) {
  const auto result = Client({"wide", (engine_.data().path() / "events").string()});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
}

// A bound channel added through its own service while the event is live (no
// configuration apply) joins the line; removed and added again, it rejoins.
// Each change attaches the bindings again: one already in the line is no
// failure to attach.
TEST_F(SchedulerEngineTest, ABoundChannelMadeWhileTheEventIsLiveJoinsItsLine) {
  const auto result = Client({"later", std::to_string(PortBase() + 20)});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("could not attach resource"), 0u) << engine_.Log();
}

// A client's removal of a live event's own line or peer stream would leave
// the event loaded, showing it as built, its peers in no line or unheard.
TEST_F(SchedulerEngineTest, ALiveEventsOwnLineAndStreamsGoOnlyWithTheEvent) {
  const auto result = Client({"owned", std::to_string(PortBase() + 30)});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  for (const char* refusal :
       {"RemovePartyLines: refusing party line", "RemoveOutboundAudioStreams: refusing stream",
        "it belongs to scheduled event 'owned' (party line 'main'); cancelling the event removes it"})
    EXPECT_TRUE(engine_.WaitForLog(refusal)) << refusal << "\n" << engine_.Log();
}

// A live event moved to open later stayed built, its lines and streams up and
// its state loaded, with its run time counted from now; after a restart the
// same event was scheduled. It goes down until its new start now, telling
// its end, and its start again when it is built. One down only to wait for
// its address and prepared again while its window is open goes on: its start
// was told a second time, with no end between; moved later while it waits,
// its end was never told, nor its start when it opened.
TEST_F(SchedulerEngineTest, ALiveEventMovedToOpenLaterIsDownUntilThen) {
  const auto result = Client({"moved", std::to_string(PortBase() + 40)});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("cancelling event moved")) << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("event moved ('Show moved') started"), 3u) << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("event moved ('Show moved') ended: rescheduled"), 3u) << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("event moved ('Show moved') ended: cancelled"), 0u) << engine_.Log();
}

TEST_F(SchedulerEngineTest, AKilledEngineTakesItsEventsUpAgain) {
  const auto prepared = Client({"prepare", std::to_string(PortBase() + 7)});
  ASSERT_EQ(prepared.code, 0) << prepared.out << prepared.err << engine_.Log();
  const std::size_t at = prepared.out.find("IDS ");
  ASSERT_NE(at, std::string::npos) << prepared.out;
  const std::string expected = prepared.out.substr(at + 4, prepared.out.find('\n', at) - at - 4);
  engine_.Kill();

  // Beside it, an event whose load the engine did not survive twice.
  const std::int64_t now = orvex::EventManager::nowUnixMs();
  orvex::EventConfig crashy(orvex::testing::EventRequest("crashy", now, now - 1000, 600), now);
  crashy.partyLines[0].peers[0].listenPort = static_cast<std::uint32_t>(PortBase() + 9);
  crashy.partyLines[0].partyLineId = 0xF0001000;
  crashy.partyLines[0].peers[0].inboundStreamSessionId = 0xF0001001;
  crashy.partyLines[0].peers[0].outboundStreamSessionId = 0xF0001002;
  crashy.loadInProgress = true;
  crashy.crashCount = 1;
  ASSERT_TRUE(orvex::EventStore(engine_.data().path() / "events").save(crashy));
  // And one whose file was edited to end two centuries on, past what its
  // start and duration give: it is held failed, never built.
  orvex::EventConfig warped(orvex::testing::EventRequest("warped", now, now - 1000, 600), now);
  warped.partyLines[0].peers[0].listenPort = static_cast<std::uint32_t>(PortBase() + 11);
  warped.effectiveEndUnixMs = now + std::int64_t{200} * 365 * 24 * 3600 * 1000;
  ASSERT_TRUE(orvex::EventStore(engine_.data().path() / "events").save(warped));
  // And one whose file holds a negative sample rate: refused in the words a
  // request with it is refused in, the rest of the schedule read as before.
  orvex::EventConfig negative(orvex::testing::EventRequest("negative", now, now - 1000, 600), now);
  negative.partyLines[0].peers[0].listenPort = static_cast<std::uint32_t>(PortBase() + 13);
  negative.partyLines[0].partyLineId = 0xF0002000;
  negative.partyLines[0].peers[0].inboundStreamSessionId = 0xF0002001;
  negative.partyLines[0].peers[0].outboundStreamSessionId = 0xF0002002;
  nlohmann::json negative_file = negative.toJson();
  negative_file["partyLines"][0]["format"]["sampleRate"] = -7;
  ASSERT_TRUE(StoredFile::write((engine_.data().path() / "events" / "negative.json").string(), negative_file.dump(),
                                false));

  // And one whose file holds a label longer than a PrepareEvent may send.
  orvex::EventConfig wordy(orvex::testing::EventRequest("wordy", now, now - 1000, 600), now);
  wordy.partyLines[0].peers[0].listenPort = static_cast<std::uint32_t>(PortBase() + 15);
  wordy.partyLines[0].label = std::string(257, 'w');
  ASSERT_TRUE(orvex::EventStore(engine_.data().path() / "events").save(wordy));

  // And one whose peer keeps a transport number no request can carry (a
  // request's unknown transport is UDP): refused when read, never built.
  orvex::EventConfig carried(orvex::testing::EventRequest("carried", now, now - 1000, 600), now);
  carried.partyLines[0].peers[0].listenPort = static_cast<std::uint32_t>(PortBase() + 17);
  carried.partyLines[0].peers[0].transportProtocol = 9;
  carried.partyLines[0].partyLineId = 0xF0003000;
  carried.partyLines[0].peers[0].inboundStreamSessionId = 0xF0003001;
  carried.partyLines[0].peers[0].outboundStreamSessionId = 0xF0003002;
  ASSERT_TRUE(orvex::EventStore(engine_.data().path() / "events").save(carried));

  // And one whose file was edited by hand to give its line's role as a number,
  // not a list of them: read, the line would be open to every role. The file
  // is damage, and its last good generation comes back.
  orvex::EventConfig edited(orvex::testing::EventRequest("edited", now, now - 1000, 600), now);
  edited.partyLines[0].peers[0].listenPort = static_cast<std::uint32_t>(PortBase() + 19);
  edited.partyLines[0].roleIds = {3};
  // Its file names no ids, and it is read before the event "restart": it is
  // given fresh ones, never those the file of "restart" holds.
  const orvex::EventStore store(engine_.data().path() / "events");
  ASSERT_TRUE(store.save(edited));
  ASSERT_TRUE(store.save(edited));
  nlohmann::json edited_file = edited.toJson();
  edited_file["partyLines"][0]["roleIds"] = 3;
  {
    std::ofstream hand(store.pathFor("edited"), std::ios::binary | std::ios::trunc);
    hand << edited_file.dump();
  }
  // Edited after the engine wrote it, not damaged by the disk.
  std::filesystem::last_write_time(store.pathFor("edited"),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  // And one that had started and whose window closed while the engine was
  // down: its end is told when the engine starts, once.
  orvex::EventConfig over(orvex::testing::EventRequest("over", now, now - 700'000, 600), now);
  over.partyLines[0].peers[0].listenPort = static_cast<std::uint32_t>(PortBase() + 21);
  over.startNotified = true;
  ASSERT_TRUE(store.save(over));

  engine_.Restart();
  ASSERT_TRUE(hold_->Release(engine_.pid()));
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("recovered 7 event(s) from disk", 30s)) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("event restart ('Show restart') is live", 30s)) << engine_.Log();
  const auto restarted = Client({"restarted", expected});
  EXPECT_EQ(restarted.code, 0) << restarted.out << restarted.err << engine_.Log();
  // It had started before the crash: no second Started notice.
  EXPECT_EQ(engine_.CountInLog("event restart ('Show restart') started"), 0u) << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("event over ('Show over') ended: completed"), 1u) << engine_.Log();
  EXPECT_FALSE(std::filesystem::exists(store.pathFor("over")));
  EXPECT_EQ(engine_.CountInLog("materialize"), 0u);
  EXPECT_TRUE(engine_.WaitForLog("event crashy ('Show crashy') crashed the core while loading 2 times, retiring it"))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("event warped ('Show warped') is no longer valid: the event's window on this "
                                 "core's clock does not follow from start_utc_ms, its clock offset and "
                                 "total_duration_seconds"))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("event negative ('Show negative') is no longer valid: party line 'main': "
                                 "format.sample_rate -7 is below 0"))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("event wordy ('Show wordy') is no longer valid: party_lines[0].label is 257 bytes "
                                 "long, over the limit of 256 bytes"))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("event carried ('Show carried') is no longer valid: party line 'main': peer 'p1' "))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("transport_protocol 9 is not one of 1-6")) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("scheduler/stored_event/edited] The scheduled event edited was damaged and is "
                                 "restored from its last good generation"))
      << engine_.Log();
  {
    std::ifstream kept(store.pathFor("edited"), std::ios::binary);
    const nlohmann::json taken = nlohmann::json::parse(kept, nullptr, false);
    EXPECT_EQ(taken["partyLines"][0]["roleIds"], nlohmann::json::array({3})) << taken.dump();
  }
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// The API answers while the engine restores its stored configuration, which
// is before the stored events are read back. An event that had started was
// prepared again then: taken for a new event, it told its start a second
// time, and its file, read back after it, came in as a second event whose
// ids were taken ("could not be adopted"). A cancel then was answered
// UNKNOWN_EVENT, and the event ran once the restore was done. The restore
// is held in the engine's open of a stored player's file (HeldOpen.h).
TEST_F(SchedulerEngineTest, ChangesMadeWhileTheStoredConfigurationIsRestoredKnowTheStoredEvents) {
  const auto scheduler = [&] { return audio_worker::SchedulerService::NewStub(engine_.Channel()); };
  const auto request = [&](const std::string& id, int listen) {
    const std::int64_t now = orvex::EventManager::nowUnixMs();
    audio_worker::PrepareEventRequest made = orvex::testing::EventRequest(id, now, now - 1000, 600);
    auto& peer = *made.mutable_party_lines(0)->mutable_peers(0);
    peer.set_listen_port(listen);
    peer.set_send_to_ip_address("127.0.0.1");
    peer.set_send_to_port(FreePeerPort({PortBase() + 50, PortBase() + 52}));
    return made;
  };
  const auto prepare = [&](const std::string& id, int listen) {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::PrepareEventResponse answer;
    EXPECT_TRUE(scheduler()->PrepareEvent(&context, request(id, listen), &answer).ok());
    return answer;
  };
  for (const auto& [id, listen] : {std::pair{"again", PortBase() + 50}, std::pair{"gone", PortBase() + 52}}) {
    const auto answer = prepare(id, listen);
    ASSERT_EQ(answer.status(), audio_worker::EVENT_ACTION_STATUS_SUCCESS) << answer.message();
    const std::string started = std::string("event ") + id + " ('Show " + id + "') started";
    ASSERT_TRUE(engine_.WaitForLog(started)) << engine_.Log();
  }
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  orvex::testing::WriteWholeFile(engine_.data().file("default.config.json"),
                                 R"({"name":"stored","audioFiles":[{"session_id":40,"file_location":"hold.wav",)"
                                 R"("channel_count":1}]})");
  const std::filesystem::path library = engine_.data().path() / "audio-files";
  std::filesystem::create_directories(library);
  // An empty file, no WAV file.
  orvex::testing::WriteWholeFile((library / "hold.wav").string(), "");
  engine_.Restart();
  ASSERT_TRUE(hold_->WaitHeld(engine_.pid())) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("AudioFileService::ApplyConfig", 30s)) << engine_.Log();

  const auto again = prepare("again", PortBase() + 50);
  EXPECT_EQ(again.status(), audio_worker::EVENT_ACTION_STATUS_SUCCESS) << again.message();
  {
    audio_worker::CancelEventRequest cancel;
    cancel.set_event_id("gone");
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::CancelEventResponse answer;
    ASSERT_TRUE(scheduler()->CancelEvent(&context, cancel, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::EVENT_ACTION_STATUS_SUCCESS) << answer.message();
  }
  // The player's file opens (and is no WAV file): the restore goes on to its end.
  EXPECT_TRUE(hold_->Release()) << engine_.Log();
  // The health answers SERVING once the restore is done and the events run.
  const auto channel = engine_.Channel();
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return orvex::testing::CheckHealth(channel) == orvex::testing::Health::kServing; }, 60s))
      << engine_.Log();
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::QueryEventsResponse listed;
  ASSERT_TRUE(scheduler()->QueryEvents(&context, audio_worker::QueryEventsRequest(), &listed).ok());
  ASSERT_EQ(listed.events_size(), 1) << listed.ShortDebugString();
  EXPECT_EQ(listed.events(0).event_id(), "again");
  EXPECT_FALSE(std::filesystem::exists(engine_.data().path() / "events" / "gone.json"));
  EXPECT_EQ(engine_.CountInLog("event again ('Show again') started"), 0u) << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("event gone ('Show gone') started"), 0u) << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("could not be adopted"), 0u) << engine_.Log();
}

// A scheduled event's line is no part of the configuration, and its id comes
// back for another event after a restart. A tone joined to a live event's
// line was listed as a configured member of it and stored so: after a
// restart the configuration listed it on the line of whichever event had the
// id then, without it talking there, and once the tone started again it
// talked into that other event's line.
TEST_F(SchedulerEngineTest, AChannelJoinedToAnEventsLineIsNoConfiguredMemberOfIt) {
  const auto channel = [&] { return engine_.Channel(); };
  const auto prepare = [&](const std::string& id, int listen) {
    const std::int64_t now = orvex::EventManager::nowUnixMs();
    audio_worker::PrepareEventRequest request = orvex::testing::EventRequest(id, now, now - 1000, 600);
    auto& peer = *request.mutable_party_lines(0)->mutable_peers(0);
    peer.set_listen_port(listen);
    peer.set_send_to_ip_address("127.0.0.1");
    peer.set_send_to_port(FreePeerPort({PortBase() + 70, PortBase() + 72}));
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::PrepareEventResponse answer;
    EXPECT_TRUE(audio_worker::SchedulerService::NewStub(channel())->PrepareEvent(&context, request, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::EVENT_ACTION_STATUS_SUCCESS) << answer.message();
    return answer.materialized_size() == 1 ? answer.materialized(0).party_line_id() : 0u;
  };
  audio_worker::ToneChannel tone;
  tone.set_session_id(4);
  tone.set_stream_name("tone");
  tone.set_frequency(1000);
  tone.set_gain(-20);
  tone.set_sample_rate(48000);
  const auto configured_members = [&] {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::GetFullConfigurationResponse running;
    EXPECT_TRUE(audio_worker::SystemService::NewStub(channel())->GetFullConfiguration(&context, {}, &running).ok());
    return running.party_line_members_size();
  };
  const auto talkers = [&](std::uint32_t line) {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(line);
    audio_worker::GetPartyLineMembersResponse members;
    EXPECT_TRUE(audio_worker::PartyLineService::NewStub(channel())->GetPartyLineMembers(&context, request, &members).ok());
    return members.talkers_size();
  };
  {
    audio_worker::ApplyConfigurationChangesRequest apply;
    *apply.mutable_configuration()->add_tone_channels() = tone;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::ApplyConfigurationChangesResponse answer;
    ASSERT_TRUE(audio_worker::SystemService::NewStub(channel())->ApplyConfigurationChanges(&context, apply, &answer).ok());
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  }
  const std::uint32_t line = prepare("one", PortBase() + 70);
  ASSERT_NE(line, 0u);
  {
    audio_worker::JoinPartyLineRequest join;
    join.set_party_line_id(line);
    join.mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    join.mutable_talk_channel()->set_session_id(4);
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::JoinPartyLineResponse joined;
    ASSERT_TRUE(audio_worker::PartyLineService::NewStub(channel())->JoinPartyLine(&context, join, &joined).ok());
    ASSERT_EQ(joined.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  EXPECT_EQ(talkers(line), 1);
  EXPECT_EQ(configured_members(), 0);

  // A stored configuration that holds such a member (an older engine's),
  // and a start whose first event takes the line's id again.
  {
    audio_worker::CancelEventRequest cancel;
    cancel.set_event_id("one");
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::CancelEventResponse answer;
    ASSERT_TRUE(audio_worker::SchedulerService::NewStub(channel())->CancelEvent(&context, cancel, &answer).ok());
  }
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  orvex::testing::WriteWholeFile(
      engine_.data().file("default.config.json"),
      R"({"toneChannels":[{"frequency":1000,"gain":-20,"sample_rate":48000,"session_id":4,"stream_name":"tone"}],)"
      R"("partyLineMembers":[{"party_line_id":)" + std::to_string(line) +
          R"(,"talk_channel":{"entity_type":"ENTITYTYPE_TONE_CHANNEL","session_id":4}}]})");
  engine_.Restart();
  ASSERT_TRUE(hold_->Release(engine_.pid()));
  // Restored: no entry waits to be (the member is no configuration).
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return orvex::testing::CheckHealth(channel()) == orvex::testing::Health::kServing; }, 60s))
      << engine_.Log();
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine_, "config/unrestored").has_value());
  ASSERT_EQ(prepare("two", PortBase() + 72), line) << "the first event of a start takes the band's first id";
  {
    audio_worker::RemoveToneChannelsRequest remove;
    remove.add_session_ids(4);
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::RemoveToneChannelsResponse removed;
    ASSERT_TRUE(audio_worker::ToneChannelService::NewStub(channel())->RemoveToneChannels(&context, remove, &removed).ok());
  }
  {
    audio_worker::AddToneChannelsRequest add;
    *add.add_channels() = tone;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::AddToneChannelsResponse added;
    ASSERT_TRUE(audio_worker::ToneChannelService::NewStub(channel())->AddToneChannels(&context, add, &added).ok());
  }
  EXPECT_EQ(talkers(line), 0);
  EXPECT_EQ(configured_members(), 0);
}

// An event file the engine's user may not read (the engine run as an
// unprivileged user, as its service runs) is not a schedule without that
// event: the file is left as it is, the condition says the event was not
// recovered, and a PrepareEvent of the same id is refused rather than
// written over it. Once an event was prepared again over such a file and
// answered SUCCESS, its new file kept the old one's mode, so the next start
// lost it again without a word.
TEST(SchedulerEngineFileTest, AnEventFileTheEngineMayNotReadIsLeftAndShown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the case runs the engine as another user, which needs root";
  const int base = FreeRangeBase();
  const std::int64_t now = orvex::EventManager::nowUnixMs();
  std::string unreadable;
  ino_t inode = 0;
  RunningEngine engine(SchedulerRange(base), "",
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, 0,
                       [&](const orvex::testing::TempFolder& folder) {
                         orvex::EventConfig held(orvex::testing::EventRequest("held", now, now + 3600000, 600), now);
                         held.partyLines[0].peers[0].listenPort = static_cast<std::uint32_t>(base);
                         EXPECT_TRUE(orvex::EventStore(folder.path() / "events").save(held));
                         unreadable = (folder.path() / "events" / "held.json").string();
                         for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
                           EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
                         EXPECT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
                         EXPECT_EQ(::chmod(unreadable.c_str(), 0), 0);
                         struct stat status {};
                         EXPECT_EQ(::stat(unreadable.c_str(), &status), 0);
                         inode = status.st_ino;
                         return std::vector<std::string>{};
                       });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[scheduler/stored_event/held] The scheduled event held could not be read: " +
                                unreadable + " could not be read: Permission denied. It is left as it is and not "
                                             "written in this run: the event is not recovered, and it can't be "
                                             "prepared again under its id"))
      << engine.Log();
  const auto channel = engine.Channel();
  const auto scheduler = audio_worker::SchedulerService::NewStub(channel);
  audio_worker::PrepareEventRequest prepare = orvex::testing::EventRequest("held", now, now + 3600000, 600);
  prepare.mutable_party_lines(0)->mutable_peers(0)->set_listen_port(base);
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::PrepareEventResponse answer;
  ASSERT_TRUE(scheduler->PrepareEvent(&context, prepare, &answer).ok());
  EXPECT_EQ(answer.status(), audio_worker::EVENT_ACTION_STATUS_FAIL);
  EXPECT_EQ(answer.message(), "the event could not be written to disk");
  struct stat status {};
  ASSERT_EQ(::stat(unreadable.c_str(), &status), 0);
  EXPECT_EQ(status.st_ino, inode) << "the file was written over";
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// An event whose file can't be removed (its folder turned read-only under the
// running engine) is not ended by a cancel, nor by an extension (or a live
// event's redefinition) that moves its end before now: the file left behind
// would bring the event back at the next start. Each is answered FAIL, and the
// event stays held as it was until the file can go. A live event's change
// that runs but can't be written is answered FAIL as well.
TEST(SchedulerEngineFileTest, AnEndingWhoseFileStaysIsRefusedAndTheEventKept) {
  if (const auto missing = orvex::testing::TmpfsDataFolder::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  orvex::testing::TmpfsDataFolder volume;
  std::string data;
  const int base = FreeRangeBase();
  RunningEngine engine(SchedulerRange(base), "", {}, 0, [&](const orvex::testing::TempFolder& folder) {
    data = folder.path().string();
    EXPECT_TRUE(volume.Mount(data, "8m")) << volume.HolderError();
    return volume.Launcher();
  });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  // The data folder is the namespace's own: the engine is reached on its port.
  const auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(engine.port()), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s)) << engine.Log();
  const auto scheduler = audio_worker::SchedulerService::NewStub(channel);
  const auto query = [&] {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::QueryEventsResponse answer;
    EXPECT_TRUE(scheduler->QueryEvents(&context, audio_worker::QueryEventsRequest(), &answer).ok());
    return answer;
  };
  const std::int64_t now = orvex::EventManager::nowUnixMs();
  // An hour on, so that it is never built meanwhile.
  audio_worker::PrepareEventRequest prepare = orvex::testing::EventRequest("kept", now, now + 3600000, 600);
  prepare.mutable_party_lines(0)->mutable_peers(0)->set_listen_port(base);
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::PrepareEventResponse answer;
    ASSERT_TRUE(scheduler->PrepareEvent(&context, prepare, &answer).ok());
    ASSERT_EQ(answer.status(), audio_worker::EVENT_ACTION_STATUS_SUCCESS) << answer.message();
  }
  // And one live already, whose redefinition runs at once.
  audio_worker::PrepareEventRequest live = orvex::testing::EventRequest("live", now, now - 1000, 600);
  live.mutable_party_lines(0)->mutable_peers(0)->set_listen_port(base + 1);
  live.mutable_party_lines(0)->mutable_peers(0)->set_send_to_ip_address("127.0.0.1");
  live.mutable_party_lines(0)->mutable_peers(0)->set_send_to_port(FreePeerPort({base, base + 1}));
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::PrepareEventResponse answer;
    ASSERT_TRUE(scheduler->PrepareEvent(&context, live, &answer).ok());
    ASSERT_EQ(answer.status(), audio_worker::EVENT_ACTION_STATUS_SUCCESS) << answer.message() << engine.Log();
    ASSERT_EQ(answer.state(), audio_worker::EVENT_STATE_LOADED) << engine.Log();
  }
  const std::string events = data + "/events";
  ASSERT_EQ(volume.Run("mount --bind '" + events + "' '" + events + "' && mount -o remount,ro,bind '" + events + "'"),
            0);

  const std::string refusal =
      "the event file could not be removed, so the event would come back at the next start; it is kept as it was";
  const auto expect_kept = [&](const audio_worker::EventActionStatus status, const std::string& message,
                               const char* what) {
    EXPECT_EQ(status, audio_worker::EVENT_ACTION_STATUS_FAIL) << what;
    EXPECT_EQ(message, refusal) << what;
    const auto held = query();
    ASSERT_EQ(held.events_size(), 2) << what;
    EXPECT_EQ(held.events(0).event_id(), "kept") << what;
    EXPECT_EQ(held.events(0).start_utc_ms(), now + 3600000) << what;
    EXPECT_EQ(held.events(0).total_duration_seconds(), 600) << what;
    EXPECT_EQ(held.events(1).state(), audio_worker::EVENT_STATE_LOADED) << what;
  };
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::CancelEventRequest cancel;
    cancel.set_event_id("kept");
    audio_worker::CancelEventResponse answer;
    ASSERT_TRUE(scheduler->CancelEvent(&context, cancel, &answer).ok());
    expect_kept(answer.status(), answer.message(), "cancel");
  }
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::ExtendEventRequest extend;
    extend.set_event_id("kept");
    extend.set_admin_now_utc_ms(now);
    extend.set_start_utc_ms(now - 7200000);
    extend.set_total_duration_seconds(60);
    audio_worker::ExtendEventResponse answer;
    ASSERT_TRUE(scheduler->ExtendEvent(&context, extend, &answer).ok());
    expect_kept(answer.status(), answer.message(), "extend");
  }

  {
    // The live event redefined: the change runs, but the file keeps the
    // earlier definition, and the answer says so.
    live.mutable_party_lines(0)->set_label("Renamed");
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::PrepareEventResponse answer;
    ASSERT_TRUE(scheduler->PrepareEvent(&context, live, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::EVENT_ACTION_STATUS_FAIL) << answer.message();
    EXPECT_EQ(answer.message(), "the event could not be written to disk");
    EXPECT_EQ(answer.state(), audio_worker::EVENT_STATE_LOADED);
  }
  for (const char* id : {"kept", "live"}) {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::CancelEventRequest cancel;
    cancel.set_event_id(id);
    audio_worker::CancelEventResponse answer;
    ASSERT_TRUE(scheduler->CancelEvent(&context, cancel, &answer).ok());
    expect_kept(answer.status(), answer.message(), id);
  }

  // Writable again, the cancels go through and the events stay gone.
  ASSERT_EQ(volume.Run("umount '" + events + "'"), 0);
  for (const char* id : {"kept", "live"}) {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::CancelEventRequest cancel;
    cancel.set_event_id(id);
    audio_worker::CancelEventResponse answer;
    ASSERT_TRUE(scheduler->CancelEvent(&context, cancel, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::EVENT_ACTION_STATUS_SUCCESS) << id << ": " << answer.message();
  }
  EXPECT_EQ(query().events_size(), 0);
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("recovered 0 event(s) from disk", 30s)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace scheduler_engine_test
