#pragma once

// One server-reflection stream: a request and its response at a time, on a
// channel, context and completion queue of its own. The session ends by
// cancelling the call when it has not finished; the client never half-closes.
// Each wait has no limit of its own: the context's deadline ends a stalled call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include "automation/CutOffExchanges.h"
#include "automation/GrpcReflection.h"
#include "reflection_wire.pb.h"

namespace orvex::automation::reflection {

// A gRPC status code and a message: how the steps of a reflection
// conversation report trouble.
struct Failure {
  std::int32_t code = 0;
  std::string message;
};

template <class T>
using Expected = std::expected<T, Failure>;

// The text without blanks (space, tab, line feed, vertical tab, form feed,
// carriage return) at either end.
std::string Trimmed(std::string_view text);
std::string LowerAscii(std::string text);

// A new channel that shares no connection with any other.
std::shared_ptr<grpc::Channel> MakeChannel(const GrpcReflectionConnection& connection);

// The deadline, the metadata (keys trimmed and lowered, empty keys dropped,
// "authorization" dropped when a header is given) and the header last.
void PrepareContext(grpc::ClientContext& context, const GrpcReflectionConnection& connection,
                    const std::map<std::string, std::string>& metadata, const AuthorizationHeader& authorization);

// Why the target may not be called, empty when it may: a unix-socket target
// that reaches this engine's own local socket (by any spelling of its path,
// a link or a path relative to the working folder), whose callers hold every
// right, would hand whoever may write a rule the rights of an administrator.
std::string OwnLocalSocketRefusal(const std::string& target);

// The first entry gRPC would refuse (see MetadataRefusal), empty when all can
// be sent.
std::string RefusedMetadata(const std::map<std::string, std::string>& metadata,
                            const AuthorizationHeader& authorization);

class ReflectionSession {
 public:
  ReflectionSession(const GrpcReflectionConnection& connection, const AuthorizationHeader& authorization,
                    const std::string& method_path);
  ~ReflectionSession();
  ReflectionSession(const ReflectionSession&) = delete;
  ReflectionSession& operator=(const ReflectionSession&) = delete;

  Expected<orvex::reflection_wire::ServerReflectionResponse> Exchange(
      const orvex::reflection_wire::ServerReflectionRequest& request);
  // The final status as a failure (an OK status is "the server closed the
  // reflection stream"), kept and given again by later calls.
  Failure Finish();
  bool responded() const { return responded_; }

 private:
  bool Wait();

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  // Cancels context_ when the owner stops; gone before context_ is.
  std::optional<CutOffExchanges::Held> cut_off_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericStub> stub_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  bool started_ = false;
  bool finished_ = false;
  bool responded_ = false;
  Failure final_;
};

}  // namespace orvex::automation::reflection
