// The ceiling of benchmarks/api_tail.py: a bare gRPC server of the party-line
// service answering GetPartyLines and UpdatePartyLines with replies read from
// files (the engine's own replies to the same requests, taken by the script),
// so both servers send the same bytes. No listener of the engine's, no access
// control, no interceptors, no logging: what the library alone costs.
// Given a level message too, it serves DiagnosticService/StreamAudioDbLevels
// as the engine paces it: every open stream is sent that message each 100 ms
// tick, or once its write in flight is done when the tick found one.
//
//   api_tail_bare_server PORT GET_REPLY UPDATE_REPLY [LEVELS_REPLY] [CERTIFICATE KEY]
//
// With a certificate and key the port serves TLS. Prints "serving PORT" once
// it accepts calls, and serves until its standard input ends.

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic_tools.grpc.pb.h"
#include "partyline.grpc.pb.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BarePartyLines final : public audio_worker::PartyLineService::CallbackService {
 public:
  BarePartyLines(audio_worker::GetPartyLinesResponse get, audio_worker::UpdatePartyLinesResponse update)
      : get_(std::move(get)), update_(std::move(update)) {}

  grpc::ServerUnaryReactor* GetPartyLines(grpc::CallbackServerContext* context, const audio_worker::GetPartyLinesRequest*,
                                          audio_worker::GetPartyLinesResponse* response) override {
    *response = get_;
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* UpdatePartyLines(grpc::CallbackServerContext* context,
                                             const audio_worker::UpdatePartyLinesRequest* request,
                                             audio_worker::UpdatePartyLinesResponse* response) override {
    *response = update_;
    response->set_user_data(request->user_data());
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const audio_worker::GetPartyLinesResponse get_;
  const audio_worker::UpdatePartyLinesResponse update_;
};

// The level streams: one message, written to every open stream each tick.
class BareLevels final : public audio_worker::DiagnosticService::CallbackService {
 public:
  explicit BareLevels(audio_worker::StreamAudioDbLevelsResponse levels)
      : levels_(std::move(levels)), ticker_([this] { Tick(); }) {}

  ~BareLevels() override {
    {
      std::lock_guard hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    ticker_.join();
  }

  grpc::ServerWriteReactor<audio_worker::StreamAudioDbLevelsResponse>* StreamAudioDbLevels(
      grpc::CallbackServerContext*, const google::protobuf::Empty*) override {
    auto* writer = new Writer(*this);
    std::lock_guard hold(mutex_);
    writers_.push_back(writer);
    return writer;
  }

 private:
  class Writer final : public grpc::ServerWriteReactor<audio_worker::StreamAudioDbLevelsResponse> {
   public:
    explicit Writer(BareLevels& owner) : owner_(owner) {}

    // With the owner's lock held.
    void TickLocked() {
      if (finished_) return;
      if (in_flight_) {
        pending_ = true;
        return;
      }
      WriteLocked();
    }

    void OnWriteDone(bool ok) override {
      std::lock_guard hold(owner_.mutex_);
      in_flight_ = false;
      if (ok && pending_ && !finished_) WriteLocked();
      if (!ok) FinishLocked(grpc::Status::OK);
    }

    void OnCancel() override {
      std::lock_guard hold(owner_.mutex_);
      FinishLocked(grpc::Status::CANCELLED);
    }

    void OnDone() override {
      {
        std::lock_guard hold(owner_.mutex_);
        std::erase(owner_.writers_, this);
      }
      delete this;
    }

   private:
    void WriteLocked() {
      in_flight_ = true;
      pending_ = false;
      StartWrite(&owner_.levels_);
    }

    void FinishLocked(grpc::Status status) {
      std::erase(owner_.writers_, this);
      if (finished_) return;
      finished_ = true;
      Finish(std::move(status));
    }

    BareLevels& owner_;
    bool in_flight_ = false;
    bool pending_ = false;
    bool finished_ = false;
  };

  void Tick() {
    std::unique_lock hold(mutex_);
    while (!wake_.wait_for(hold, std::chrono::milliseconds(100), [this] { return stop_; }))
      for (Writer* writer : writers_) writer->TickLocked();
  }

  const audio_worker::StreamAudioDbLevelsResponse levels_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<Writer*> writers_;
  std::thread ticker_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    std::fprintf(stderr, "usage: %s PORT GET_REPLY UPDATE_REPLY [LEVELS_REPLY] [CERTIFICATE KEY]\n", argv[0]);
    return 2;
  }
  audio_worker::GetPartyLinesResponse get;
  audio_worker::UpdatePartyLinesResponse update;
  if (!get.ParseFromString(ReadAll(argv[2])) || !update.ParseFromString(ReadAll(argv[3]))) {
    std::fprintf(stderr, "the reply files do not hold the replies\n");
    return 2;
  }
  const bool with_levels = argc == 5 || argc == 7;
  audio_worker::StreamAudioDbLevelsResponse levels;
  if (with_levels && !levels.ParseFromString(ReadAll(argv[4]))) {
    std::fprintf(stderr, "the level file does not hold a level message\n");
    return 2;
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (argc >= 6) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({ReadAll(argv[argc - 1]), ReadAll(argv[argc - 2])});
    credentials = grpc::SslServerCredentials(options);
  }
  BarePartyLines service(std::move(get), std::move(update));
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("0.0.0.0:") + argv[1], credentials);
  builder.RegisterService(&service);
  std::unique_ptr<BareLevels> level_service;
  if (with_levels) {
    level_service = std::make_unique<BareLevels>(std::move(levels));
    builder.RegisterService(level_service.get());
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "could not listen on port %s\n", argv[1]);
    return 1;
  }
  std::printf("serving %s\n", argv[1]);
  std::fflush(stdout);
  std::thread stop([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->Shutdown();
  });
  server->Wait();
  stop.join();
  return 0;
}
