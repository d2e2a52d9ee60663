// The speech-to-text service over an in-process server and the real
// transcriber manager: a transcript stream the server ends itself, because
// its client stopped reading, while a transcriber's thread keeps feeding it;
// a backlog longer than a stream's queue; a peer's fetch of a model file.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <string>
#include <thread>

#include "RpcServer/reactors/OpenServerStreams.h"
#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "RpcServer/speech/SpeechToTextServiceFactory.h"
#include "SpeechToText/SpeechModelFixtures.h"
#include "SpeechToText/TranscriberManager.h"
#include "speech_to_text.grpc.pb.h"
#include "support/WaitUntil.h"

namespace speech_to_text_service_test {

using namespace std::chrono_literals;
using orvex::stt::TranscriberManager;

// The service over a real transcriber manager on a store, served on
// loopback, and a client's stub.
struct ServedSpeech {
  explicit ServedSpeech(std::shared_ptr<orvex::stt::SpeechModelStore> store) {
    TranscriberManager::Dependencies dependencies;
    dependencies.model_store = std::move(store);
    manager = std::make_shared<TranscriberManager>(std::move(dependencies), audio_worker::SpeechToTextSettings());
    service = MakeSpeechToTextService(manager);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    stub = audio_worker::SpeechToTextService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~ServedSpeech() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 2s);
  }
  std::shared_ptr<TranscriberManager> manager;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<audio_worker::SpeechToTextService::Stub> stub;
};

// Every round the client reads one event and then nothing: the writer's
// queue fills and the server ends the stream; gRPC deletes the writer while
// the feeding thread is, most of the time, inside the writer's listener.
TEST(SpeechTranscriptStreams, AStreamTheServerEndsWhileATranscriberFeedsIt) {
  orvex::stt::testing::StoreFolder folder;
  ServedSpeech served(folder.store);
  ASSERT_TRUE(served.server);
  const auto& manager = served.manager;
  const auto& stub = served.stub;

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> fed{0};
  std::thread transcriber([&] {
    audio_worker::TranscriptEvent event;
    event.mutable_segment()->set_session_id(5);
    event.mutable_segment()->set_is_final(false);  // partials: not kept in the backlog
    event.mutable_segment()->set_text(std::string(2048, 'a'));
    while (!stop) {
      manager->OnEvent(event);
      ++fed;
    }
  });
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::size_t open_before = OpenServerStreams::Instance().Count();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    audio_worker::StreamTranscriptsRequest request;
    request.set_include_partials(true);
    auto reader = stub->StreamTranscripts(&context, request);
    audio_worker::TranscriptEvent first;
    ASSERT_TRUE(reader->Read(&first));
    EXPECT_EQ(first.segment().session_id(), 5u);
    // Far more than its queue and the transport's windows hold: by then the
    // server has ended the stream itself. The client reads what was queued
    // and the status; gRPC then deletes the writer while the transcriber
    // keeps feeding.
    const std::uint64_t from = fed.load();
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return fed.load() > from + 200000; }, 60s));
    audio_worker::TranscriptEvent rest;
    while (reader->Read(&rest)) {
    }
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_EQ(status.error_message(), kClientNotReadingMessage);
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] { return OpenServerStreams::Instance().Count() == open_before; }, 10s));
  }
  stop = true;
  transcriber.join();
  EXPECT_GT(fed.load(), 0u);
}

// A subscriber asking for the backlog gets all of it, also when it holds
// more events than the stream's queue: 5001 final segments of three
// transcribers (each within its share of the backlog), then a live one.
TEST(SpeechTranscriptStreams, ABacklogLongerThanTheQueueArrivesWhole) {
  orvex::stt::testing::StoreFolder folder;
  ServedSpeech served(folder.store);
  ASSERT_TRUE(served.server);
  constexpr int kKept = 5001;
  static_assert(kKept / 3 + 1 <= orvex::stt::TranscriberManager::kBacklogPerTranscriber);
  for (int i = 0; i < kKept; ++i) {
    audio_worker::TranscriptEvent event;
    event.mutable_segment()->set_session_id(5 + static_cast<std::uint32_t>(i % 3));
    event.mutable_segment()->set_segment_id(static_cast<std::uint64_t>(i) + 1);
    event.mutable_segment()->set_is_final(true);
    served.manager->OnEvent(event);
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  audio_worker::StreamTranscriptsRequest request;
  request.set_backlog_seconds(300);
  auto reader = served.stub->StreamTranscripts(&context, request);
  audio_worker::TranscriptEvent event;
  int read = 0;
  while (read < kKept && reader->Read(&event)) {
    ++read;
    EXPECT_EQ(event.segment().segment_id(), static_cast<std::uint64_t>(read));
  }
  ASSERT_EQ(read, kKept) << reader->Finish().error_message();
  audio_worker::TranscriptEvent live;
  live.mutable_segment()->set_session_id(5);
  live.mutable_segment()->set_segment_id(kKept + 1);
  live.mutable_segment()->set_is_final(true);
  served.manager->OnEvent(live);
  ASSERT_TRUE(reader->Read(&event)) << reader->Finish().error_message();
  EXPECT_EQ(event.segment().segment_id(), static_cast<std::uint64_t>(kKept) + 1);
  context.TryCancel();
  while (reader->Read(&event)) {
  }
  reader->Finish();
}

// A peer's fetch of a model file, from the start and resumed: the digest it
// carries is the one the model's record kept at install, so the file is not
// hashed again per call. The file is changed behind the store's back to show
// that: its content is served, the installed digest is still the one sent.
TEST(SpeechModelFetch, TheDigestComesFromTheModelsRecordAtEveryOffset) {
  orvex::stt::testing::StoreFolder folder;
  const std::string content(3 * 262144 + 1000, 'x');
  orvex::stt::testing::Install(*folder.store,
                               orvex::stt::testing::ModelRecord("fetched", audio_worker::SPEECH_ENGINE_SHERPA_ONNX,
                                                                audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
                               {{"model.onnx", content}});
  const auto record = folder.store->Get("fetched");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->files_size(), 1);
  const std::string installed = record->files(0).sha256();
  ASSERT_EQ(installed.size(), 64u);
  std::string changed = content;
  changed[10] = 'y';
  orvex::stt::testing::WriteBytes(folder.store->Folder("fetched") / "model.onnx", changed);

  ServedSpeech served(folder.store);
  ASSERT_TRUE(served.server);
  const auto& stub = served.stub;
  const long long size = static_cast<long long>(content.size());
  for (const long long offset : {0LL, 262144LL, size - 7, size}) {
    SCOPED_TRACE(offset);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::FetchSpeechModelFileRequest request;
    request.set_model_id("fetched");
    request.set_file_name("model.onnx");
    request.set_offset(offset);
    auto reader = stub->FetchSpeechModelFile(&context, request);
    audio_worker::FetchSpeechModelFileResponse response;
    std::string received;
    bool first = true;
    while (reader->Read(&response)) {
      if (first) {
        EXPECT_EQ(response.total_size(), size);
        EXPECT_EQ(response.sha256(), installed);
        first = false;
      }
      received += response.data();
    }
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_FALSE(first);
    EXPECT_EQ(received, changed.substr(static_cast<std::size_t>(offset)));
  }
}

}  // namespace speech_to_text_service_test
