/*
 * Makes one asynchronous unary call and waits for it on a private completion queue, so the caller
 * blocks until a status arrives or the deadline passes.
 */
#include "ApiProbe.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "common/UnixSocketTarget.h"

namespace orvex::launcher {

bool ApiProbe::probe(const std::filesystem::path& socket, std::chrono::milliseconds deadline) {
  grpc::ChannelArguments arguments;
  // A connection of its own each time, never one an earlier probe made.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const auto channel =
      grpc::CreateCustomChannel(orvex::UnixSocketTarget::Of(socket.string()), grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  // google.protobuf.Empty is no bytes at all.
  grpc::ByteBuffer request;
  // A default ByteBuffer holds no buffer at all; one empty slice makes it a valid message of zero
  // length.
  grpc::Slice nothing("");
  request = grpc::ByteBuffer(&nothing, 1);
  grpc::ByteBuffer answer;
  grpc::Status status;
  grpc::CompletionQueue queue;
  auto call = stub.PrepareUnaryCall(&context, "/audio_worker.SystemService/GetServerInfo", request, &queue);
  call->StartCall();
  call->Finish(&answer, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Finish writes status and answer only by the time its tag comes out here, so neither is read
  // earlier.
  queue.Next(&tag, &ok);
  // gRPC requires a queue to be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return status.error_code() != grpc::StatusCode::UNAVAILABLE &&
         status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED;
}

}  // namespace orvex::launcher
