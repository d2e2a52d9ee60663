// The system event service on a loopback gRPC server with a real client:
// the unary calls, the snapshot that opens a stream, live changes without
// gaps or repeats while writers publish, and the cut-off of a client that
// does not read, and a stream opened while the engine stops.

#include "RpcServer/system/SystemEventServiceFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "RpcServer/reactors/OpenServerStreams.h"
#include "events/SystemEventManager.h"
#include "support/CapturingLogSink.h"
#include "system_events.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Severity = SystemEventManager::Severity;
using Category = SystemEventManager::Category;

class SystemEventServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemEventManager::Instance().ResetForTesting();
    service_ = MakeSystemEventService({});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = audio_worker::SystemEventService::NewStub(Channel());
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    server_.reset();
    service_.reset();
    OpenServerStreams::Instance().ResetForTesting();
    SystemEventManager::Instance().ResetForTesting();
  }

  // A channel whose stream windows stay at their initial size, so that a
  // client that does not read holds the server's writes back.
  std::shared_ptr<grpc::Channel> Channel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(),
                                     args);
  }

  static void Raise(const std::string& id, Severity severity, const std::string& detail = "") {
    SystemEventManager::Instance().Raise(id, severity, Category::kHost, "title", detail);
  }

  // Reads until SNAPSHOT_COMPLETE; what came before it.
  static std::vector<audio_worker::SystemEvent> ReadSnapshot(
      grpc::ClientReader<audio_worker::SystemEvent>& stream, audio_worker::SystemEvent& end) {
    std::vector<audio_worker::SystemEvent> before;
    while (stream.Read(&end) && end.kind() != audio_worker::SYSTEM_EVENT_KIND_SNAPSHOT_COMPLETE) {
      before.push_back(end);
    }
    return before;
  }

  orvex::testing::CapturingLogSink log_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::SystemEventService::Stub> stub_;
  int port_ = 0;
};

TEST_F(SystemEventServiceTest, UnaryCallsAnswerFromTheStore) {
  audio_worker::GetActiveConditionsResponse active;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub_->GetActiveConditions(&context, {}, &active).ok());
  }
  EXPECT_EQ(active.conditions_size(), 0);
  EXPECT_EQ(active.sequence(), 1u) << "the monitor's start event";
  EXPECT_EQ(active.boot_id(), SystemEventManager::Instance().BootId());

  Raise("a/warning", Severity::kWarning);
  Raise("b/alarm", Severity::kAlarm);
  Raise("c/info", Severity::kInfo);
  audio_worker::GetActiveConditionsRequest warning_and_up;
  warning_and_up.set_min_severity(audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
  {
    grpc::ClientContext context;
    ASSERT_TRUE(stub_->GetActiveConditions(&context, warning_and_up, &active).ok());
  }
  ASSERT_EQ(active.conditions_size(), 2);
  EXPECT_EQ(active.conditions(0).condition_id(), "b/alarm");
  EXPECT_EQ(active.conditions(0).kind(), audio_worker::SYSTEM_EVENT_KIND_ACTIVE);
  EXPECT_EQ(active.conditions(1).condition_id(), "a/warning");
  EXPECT_EQ(active.sequence(), 4u);

  struct Case {
    std::uint32_t limit;
    std::vector<std::uint64_t> sequences;
  };
  for (const Case& c : {Case{3, {2, 3, 4}}, Case{0, {1, 2, 3, 4}}}) {
    audio_worker::GetRecentEventsRequest request;
    request.set_limit(c.limit);
    audio_worker::GetRecentEventsResponse recent;
    grpc::ClientContext context;
    ASSERT_TRUE(stub_->GetRecentEvents(&context, request, &recent).ok());
    std::vector<std::uint64_t> sequences;
    for (const auto& e : recent.events()) sequences.push_back(e.sequence());
    EXPECT_EQ(sequences, c.sequences) << "limit " << c.limit;
    EXPECT_EQ(recent.boot_id(), SystemEventManager::Instance().BootId());
  }
}

// More conditions of long texts than the 4 MiB answer a client receives: the
// most severe are listed, as far as the answer holds, and the rest counted.
TEST_F(SystemEventServiceTest, ConditionsBeyondOneAnswerAreListedMostSevereFirstAndCounted) {
  const std::string detail(8000, 'd');
  for (int i = 0; i < 600; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "x/%03d", i);
    Raise(id, i % 2 == 0 ? Severity::kWarning : Severity::kAlarm, detail);
  }
  audio_worker::GetActiveConditionsResponse active;
  grpc::ClientContext context;
  const grpc::Status status = stub_->GetActiveConditions(&context, {}, &active);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_GT(active.conditions_left_out(), 0u);
  EXPECT_EQ(active.conditions_size() + active.conditions_left_out(), 600u);
  EXPECT_GT(active.conditions_size(), 300) << "every alarm fits";
  for (int i = 0; i < 300; ++i) EXPECT_EQ(active.conditions(i).severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
  EXPECT_EQ(active.sequence(), 601u);
}

TEST_F(SystemEventServiceTest, StreamOpensWithReplayAndSnapshotThenCarriesWatchedChanges) {
  Raise("host/memory", Severity::kWarning, "91%");
  Raise("host/cpu", Severity::kInfo);
  audio_worker::StreamSystemEventsRequest request;
  request.set_min_severity(audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
  request.set_boot_id(SystemEventManager::Instance().BootId());
  request.set_replay_after_sequence(1);
  grpc::ClientContext context;
  auto stream = stub_->StreamSystemEvents(&context, request);
  audio_worker::SystemEvent end;
  const auto before = ReadSnapshot(*stream, end);
  ASSERT_EQ(end.kind(), audio_worker::SYSTEM_EVENT_KIND_SNAPSHOT_COMPLETE);
  EXPECT_EQ(end.sequence(), 3u);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].kind(), audio_worker::SYSTEM_EVENT_KIND_RAISED) << "replayed change 2";
  EXPECT_EQ(before[0].sequence(), 2u);
  EXPECT_EQ(before[1].kind(), audio_worker::SYSTEM_EVENT_KIND_ACTIVE);
  EXPECT_EQ(before[1].condition_id(), "host/memory");
  EXPECT_EQ(before[1].sequence(), 3u);

  Raise("host/cpu", Severity::kInfo, "changed");
  Raise("host/memory", Severity::kAlarm, "99%");
  audio_worker::SystemEvent live;
  ASSERT_TRUE(stream->Read(&live));
  EXPECT_EQ(live.sequence(), 5u) << "the INFO change is not watched";
  EXPECT_EQ(live.kind(), audio_worker::SYSTEM_EVENT_KIND_RAISED);
  EXPECT_EQ(live.detail(), "99%");
  context.TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(SystemEventServiceTest, ChangesPublishedWhileStreamsOpenArriveOnceInOrder) {
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    for (int i = 0; !stop.load(); ++i) {
      SystemEventManager::Instance().Raise("load/" + std::to_string(i % 5), Severity::kWarning,
                                           Category::kHost, "t", std::to_string(i));
      // Well below what a reading client takes, so that no stream overflows.
      std::this_thread::sleep_for(20us);
    }
  });
  for (int round = 0; round < 5; ++round) {
    grpc::ClientContext context;
    auto stream = stub_->StreamSystemEvents(&context, {});
    audio_worker::SystemEvent end;
    const auto before = ReadSnapshot(*stream, end);
    for (const auto& e : before) EXPECT_LE(e.sequence(), end.sequence());
    std::uint64_t expected = end.sequence() + 1;
    for (int n = 0; n < 200; ++n) {
      audio_worker::SystemEvent live;
      ASSERT_TRUE(stream->Read(&live));
      ASSERT_EQ(live.sequence(), expected) << "round " << round << ": no change lost or repeated";
      ++expected;
    }
    context.TryCancel();
    stream->Finish();
  }
  stop = true;
  writer.join();
}

// A client that reads nothing while the store publishes is cut off once more
// events than the queue holds pile up, or, for events of long details, once
// they take more bytes than a stream may hold (each row's burst is followed by
// a marker event: a stream not cut off reaches it). Others are still served.
TEST_F(SystemEventServiceTest, AClientThatDoesNotReadIsCutOffAndOthersAreStillServed) {
  struct Row {
    std::size_t events;
    std::size_t detail_bytes;
  };
  const Row rows[] = {
      {kSystemEventQueueLimit + 2000, 200},
      // 16 MB of events, fewer than the queue's count.
      {2000, SystemEventManager::kDetailBytes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.events) + " events of " + std::to_string(row.detail_bytes) + " bytes");
    grpc::ClientContext context;
    auto stream = stub_->StreamSystemEvents(&context, {});
    audio_worker::SystemEvent end;
    ReadSnapshot(*stream, end);
    ASSERT_EQ(end.kind(), audio_worker::SYSTEM_EVENT_KIND_SNAPSHOT_COMPLETE);

    const std::string detail(row.detail_bytes, 'x');
    for (std::size_t i = 0; i < row.events; ++i) {
      SystemEventManager::Instance().Note(Severity::kInfo, Category::kSystem, "burst", detail);
    }
    SystemEventManager::Instance().Note(Severity::kInfo, Category::kSystem, "marker", "");
    std::size_t received = 0;
    audio_worker::SystemEvent event;
    while (stream->Read(&event)) {
      if (event.title() == "marker") {
        context.TryCancel();
        break;
      }
      ++received;
    }
    const grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "Client is not reading system events");
    EXPECT_LT(received, row.events) << "the overflowing events were dropped";
  }

  audio_worker::SystemEvent end;
  audio_worker::GetActiveConditionsResponse active;
  grpc::ClientContext other;
  EXPECT_TRUE(stub_->GetActiveConditions(&other, {}, &active).ok());
  grpc::ClientContext second;
  auto next = stub_->StreamSystemEvents(&second, {});
  ReadSnapshot(*next, end);
  EXPECT_EQ(end.kind(), audio_worker::SYSTEM_EVENT_KIND_SNAPSHOT_COMPLETE);
  second.TryCancel();
  next->Finish();
}

// The reactor registers with the open streams' registry once its backlog is
// queued; a stream opened after the engine began to stop is ended inside
// that registration, which takes the reactor's mutex: it answers at once
// with the stopping status instead of holding a server thread for good.
TEST_F(SystemEventServiceTest, AStreamOpenedWhileTheEngineStopsIsEndedAtOnce) {
  Raise("host/memory", Severity::kWarning, "91%");
  OpenServerStreams::Instance().EndAll();
  audio_worker::StreamSystemEventsRequest request;
  request.set_min_severity(audio_worker::SYSTEM_EVENT_SEVERITY_INFO);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = stub_->StreamSystemEvents(&context, request);
  audio_worker::SystemEvent event;
  while (stream->Read(&event)) {
  }
  const grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_EQ(status.error_message(), kEngineStoppingMessage);
  EXPECT_EQ(OpenServerStreams::Instance().Count(), 0u);
}

// Writers put in names and paths they did not make (a folder named in
// Latin-1, a mesh peer's label): a change whose texts are not UTF-8 must
// still reach every client, which refuses a message that carries such a
// string.
TEST_F(SystemEventServiceTest, TextsThatAreNotUtf8StillReachEveryClient) {
  const std::string latin1 = "/srv/caf\xe9";
  SystemEventManager::Instance().Raise("host/disk/" + latin1, Severity::kAlarm, Category::kHost,
                                       "Disk " + latin1 + " is nearly full", "cut \xe2\x82");
  SystemEventManager::Instance().Note(Severity::kWarning, Category::kIntermesh, "peer \xff joined", "\xc0\xaf");
  const std::string shown = "/srv/caf\xef\xbf\xbd";
  {
    audio_worker::GetActiveConditionsResponse active;
    grpc::ClientContext context;
    const grpc::Status status = stub_->GetActiveConditions(&context, {}, &active);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(active.conditions_size(), 1);
    EXPECT_EQ(active.conditions(0).condition_id(), "host/disk/" + shown);
    EXPECT_EQ(active.conditions(0).title(), "Disk " + shown + " is nearly full");
  }
  {
    audio_worker::GetRecentEventsResponse recent;
    grpc::ClientContext context;
    const grpc::Status status = stub_->GetRecentEvents(&context, {}, &recent);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(recent.events_size(), 3);
    EXPECT_EQ(recent.events(2).title(), "peer \xef\xbf\xbd joined");
  }
  grpc::ClientContext context;
  audio_worker::StreamSystemEventsRequest request;
  request.set_boot_id(SystemEventManager::Instance().BootId());
  auto stream = stub_->StreamSystemEvents(&context, request);
  audio_worker::SystemEvent end;
  const auto before = ReadSnapshot(*stream, end);
  EXPECT_EQ(end.kind(), audio_worker::SYSTEM_EVENT_KIND_SNAPSHOT_COMPLETE) << "the stream did not break";
  EXPECT_EQ(before.size(), 4u) << "three replayed changes and the active condition";
  // The clear of the condition finds it under the id it was raised with.
  SystemEventManager::Instance().Clear("host/disk/" + latin1);
  audio_worker::SystemEvent cleared;
  ASSERT_TRUE(stream->Read(&cleared));
  EXPECT_EQ(cleared.kind(), audio_worker::SYSTEM_EVENT_KIND_CLEARED);
  EXPECT_EQ(cleared.condition_id(), "host/disk/" + shown);
  context.TryCancel();
}

}  // namespace
