// The ceiling of benchmarks/api_tail.py: a bare gRPC server of the party-line
// service answering GetPartyLines and UpdatePartyLines with replies read from
// files (the engine's own replies to the same requests, taken by the script),
// so both servers send the same bytes. No listener of the engine's, no access
// control, no interceptors, no logging: what the library alone costs.
//
//   api_tail_bare_server PORT GET_REPLY UPDATE_REPLY [CERTIFICATE KEY]
//
// With a certificate and key the port serves TLS. Prints "serving PORT" once
// it accepts calls, and serves until its standard input ends.

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s PORT GET_REPLY UPDATE_REPLY [CERTIFICATE KEY]\n", argv[0]);
    return 2;
  }
  audio_worker::GetPartyLinesResponse get;
  audio_worker::UpdatePartyLinesResponse update;
  if (!get.ParseFromString(ReadAll(argv[2])) || !update.ParseFromString(ReadAll(argv[3]))) {
    std::fprintf(stderr, "the reply files do not hold the replies\n");
    return 2;
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (argc == 6) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({ReadAll(argv[5]), ReadAll(argv[4])});
    credentials = grpc::SslServerCredentials(options);
  }
  BarePartyLines service(std::move(get), std::move(update));
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("0.0.0.0:") + argv[1], credentials);
  builder.RegisterService(&service);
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
