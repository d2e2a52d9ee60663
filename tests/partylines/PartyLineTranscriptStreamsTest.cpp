// The party-line service's transcript streams over an in-process server and
// the real transcription manager: subscribers that join while segments keep
// coming get the backlog and then the live ones without a gap or a repeat;
// the filters; the refusals without a manager or a shared line.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <thread>

#include "RpcServer/audio/PartyLineServiceFactory.h"
#include "config/PartyLineConfig.h"
#include "mesh/MeshIdentity.h"
#include "mesh/relays/MeshPartyLines.h"
#include "partylines/PartyLineManager.h"
#include "partyline.grpc.pb.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "support/WaitUntil.h"

namespace party_line_transcript_streams_test {

using audio_worker::PartyLineTranscriptEvent;
using orvex::stt::PartyLineTranscriptionManager;
using namespace std::chrono_literals;

PartyLineTranscriptEvent Segment(std::uint32_t line, std::uint64_t id, bool final = true, std::int32_t core = 2) {
  PartyLineTranscriptEvent event;
  event.mutable_segment()->set_party_line_id(line);
  event.mutable_segment()->set_speaker_core_id(core);
  event.mutable_segment()->mutable_segment()->set_segment_id(id);
  event.mutable_segment()->mutable_segment()->set_is_final(final);
  event.mutable_segment()->mutable_segment()->set_start_unix_ms(static_cast<std::int64_t>(id) * 10);
  return event;
}

class PartyLineTranscriptStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<PartyLineTranscriptionManager>(PartyLineTranscriptionManager::Dependencies{});
    service_ = MakePartyLineService(nullptr, nullptr);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = audio_worker::PartyLineService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    SetPartyLineTranscriptions(manager_);
  }
  void TearDown() override {
    SetPartyLineTranscriptions(nullptr);
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  std::shared_ptr<PartyLineTranscriptionManager> manager_;
  std::unique_ptr<grpc::Service> service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::PartyLineService::Stub> stub_;
};

// Segments keep coming (kept, then published, as a transcriber's do) while
// one subscriber after another joins: each sees every segment from the first
// of its backlog on, once, in order.
TEST_F(PartyLineTranscriptStreamsTest, ALateSubscriberMissesNothingAndGetsNothingTwice) {
  constexpr std::uint64_t kSegments = 1500;
  constexpr int kSubscribers = 20;
  std::atomic<std::uint64_t> published{0};
  std::thread publisher([&] {
    for (std::uint64_t id = 1; id <= kSegments; ++id) {
      manager_->Ingest(Segment(1, id));
      published = id;
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::vector<std::uint64_t>> seen(kSubscribers);
  std::vector<std::thread> subscribers;
  for (int s = 0; s < kSubscribers; ++s) {
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return published.load() >= 50u * (s + 1); }, 30s));
    subscribers.emplace_back([this, &ids = seen[s]] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 60s);
      audio_worker::StreamPartyLineTranscriptsRequest request;
      request.add_party_line_ids(1);
      request.set_backlog_seconds(300);
      auto reader = stub_->StreamPartyLineTranscripts(&context, request);
      PartyLineTranscriptEvent event;
      while (reader->Read(&event)) {
        if (!event.has_segment()) continue;
        ids.push_back(event.segment().segment().segment_id());
        if (ids.back() == kSegments) break;
      }
      context.TryCancel();
      reader->Finish();
    });
  }
  publisher.join();
  for (auto& subscriber : subscribers) subscriber.join();
  for (int s = 0; s < kSubscribers; ++s) {
    const auto& ids = seen[s];
    ASSERT_FALSE(ids.empty()) << s;
    EXPECT_EQ(ids.front(), 1u) << "the backlog holds every segment";
    EXPECT_EQ(ids.back(), kSegments) << s;
    for (std::size_t i = 1; i < ids.size(); ++i)
      ASSERT_EQ(ids[i], ids[i - 1] + 1) << "subscriber " << s << " at " << i;
  }
}

TEST_F(PartyLineTranscriptStreamsTest, FiltersAndRefusals) {
  audio_worker::PartyLineTranscription on;
  on.set_enabled(true);
  manager_->Configure(3, on);
  manager_->Configure(4, on);
  manager_->Ingest(Segment(3, 1));
  grpc::ClientContext context;
  audio_worker::StreamPartyLineTranscriptsRequest request;
  request.add_party_line_ids(3);
  request.set_backlog_seconds(600);
  auto reader = stub_->StreamPartyLineTranscripts(&context, request);
  PartyLineTranscriptEvent event;
  ASSERT_TRUE(reader->Read(&event));
  EXPECT_EQ(event.status().party_line_id(), 3u) << "line 3's status first, never line 4's";
  ASSERT_TRUE(reader->Read(&event));
  EXPECT_EQ(event.segment().segment().segment_id(), 1u);
  // Live: a partial, line 4's final and status, then line 3's final.
  manager_->Ingest(Segment(3, 2, false));
  manager_->Ingest(Segment(4, 3));
  manager_->Forget(4);
  manager_->Ingest(Segment(3, 4));
  // The reconcile thread may publish line 3's status again after the stream
  // read it; nothing of line 4 and no partial may come before the final.
  ASSERT_TRUE(reader->Read(&event));
  while (event.has_status() && event.status().party_line_id() == 3u) ASSERT_TRUE(reader->Read(&event));
  EXPECT_EQ(event.segment().segment().segment_id(), 4u) << event.ShortDebugString();
  context.TryCancel();
  reader->Finish();

  const struct {
    bool attached;
    std::string uuid;
    grpc::StatusCode code;
    std::string message;
  } peers[] = {{false, "u", grpc::StatusCode::UNAVAILABLE, "party line transcription is not available on this core"},
               {true, "", grpc::StatusCode::NOT_FOUND, "this core does not share that party line"},
               {true, "unknown", grpc::StatusCode::NOT_FOUND, "this core does not share that party line"}};
  for (const auto& peer : peers) {
    SetPartyLineTranscriptions(peer.attached ? manager_ : nullptr);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::StreamPeerPartyLineTranscriptsRequest ask;
    ask.set_line_uuid(peer.uuid);
    auto peer_reader = stub_->StreamPeerPartyLineTranscripts(&call, ask);
    EXPECT_FALSE(peer_reader->Read(&event));
    const grpc::Status status = peer_reader->Finish();
    EXPECT_EQ(status.error_code(), peer.code) << peer.uuid;
    EXPECT_EQ(status.error_message(), peer.message);
  }
  SetPartyLineTranscriptions(nullptr);
  grpc::ClientContext call;
  auto none = stub_->StreamPartyLineTranscripts(&call, request);
  EXPECT_FALSE(none->Read(&event));
  EXPECT_EQ(none->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Another core's stream of a shared line's transcripts follows the line's
// uuid: once the line is added again under another number and the old one
// removed, the new line's events are told to it, the old number's no more.
TEST_F(PartyLineTranscriptStreamsTest, APeersStreamFollowsTheLineThatCarriesTheUuidNow) {
  auto lines = std::make_shared<PartyLineManager>(nullptr, nullptr);
  MeshPartyLines::Hooks hooks;
  hooks.is_shared = [](std::uint32_t) { return true; };
  MeshPartyLines::Instance().Configure(lines, std::move(hooks));
  const auto line = [&](std::uint32_t id) {
    ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(id, "L" + std::to_string(id), "", {}), {}));
    ASSERT_TRUE(lines->SetMeshLineUuid(id, "stage"));
  };
  line(11);
  const std::int32_t self = MeshIdentity::Instance().CoreId();
  manager_->Ingest(Segment(11, 1, true, self));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  audio_worker::StreamPeerPartyLineTranscriptsRequest request;
  request.set_line_uuid("stage");
  request.set_backlog_seconds(300);
  auto reader = stub_->StreamPeerPartyLineTranscripts(&context, request);
  const auto next_segment = [&] {
    PartyLineTranscriptEvent event;
    while (reader->Read(&event))
      if (event.has_segment()) return event.segment();
    return audio_worker::PartyLineTranscriptSegment();
  };
  // The stream is open once its first segment, from the backlog, comes.
  EXPECT_EQ(next_segment().party_line_id(), 11u);
  line(12);
  ASSERT_TRUE(lines->RemovePartyLine(11));
  manager_->Ingest(Segment(11, 2, true, self));
  manager_->Ingest(Segment(12, 3, true, self));
  const auto told = next_segment();
  EXPECT_EQ(told.party_line_id(), 12u) << told.ShortDebugString();
  EXPECT_EQ(told.segment().segment_id(), 3u);
  context.TryCancel();
  reader->Finish();
  MeshPartyLines::Instance().Reset();
}

}  // namespace party_line_transcript_streams_test
