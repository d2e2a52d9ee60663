#include "automation/ReflectionSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include "auth/GrpcAuth.h"
#include "auth/UnverifiedTlsCredentials.h"

namespace orvex::automation::reflection {

namespace {

void* const kTag = reinterpret_cast<void*>(1);

// The metadata entries a call sends, in ascending key order.
std::vector<std::pair<std::string, std::string>> Entries(const std::map<std::string, std::string>& metadata,
                                                         const AuthorizationHeader& authorization) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [configured, value] : metadata) {
    const std::string key = LowerAscii(Trimmed(configured));
    if (key.empty() || (key == "authorization" && authorization)) continue;
    entries.emplace_back(key, value);
  }
  if (authorization) entries.emplace_back("authorization", *authorization);
  return entries;
}

// Whether both paths name one existing file (links followed).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::string Trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string MetadataRefusal(const std::string& key, const std::string& value) {
  const bool key_ok = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (!key_ok) return "metadata key '" + key + "' is not a valid gRPC metadata key";
  if (key.ends_with("-bin")) return {};
  const bool value_ok = std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7e;
  });
  if (!value_ok) return "metadata '" + key + "' holds a line break, NUL or other byte gRPC metadata cannot carry";
  return {};
}

std::string OwnLocalSocketRefusal(const std::string& target) {
  std::string_view path = target;
  const std::string scheme = LowerAscii(std::string(path.substr(0, std::min<std::size_t>(path.size(), 7))));
  if (scheme.starts_with("unix://")) {
    path.remove_prefix(7);
  } else if (scheme.starts_with("unix:")) {
    path.remove_prefix(5);
  } else {
    return {};
  }
  const std::string own = orvex::GrpcAuth::Instance().LocalSocketPath();
  if (own.empty()) return {};
  // gRPC reads the target as a URI: the path ends where a query ("?") or a
  // fragment ("#") begins, and "unix:grpc.sock?x" is grpc.sock.
  path = path.substr(0, path.find_first_of("?#"));
  // gRPC reads a path given as a URI with its escapes ("%2F") decoded.
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      decoded += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  if (!SameFile(decoded, own) && !SameFile(std::string(path), own)) return {};
  return "the target is this engine's own local socket, where every call has every right; call this engine over its "
         "API port with credentials holding the rights the action needs";
}

std::string RefusedMetadata(const std::map<std::string, std::string>& metadata,
                            const AuthorizationHeader& authorization) {
  for (const auto& [key, value] : Entries(metadata, authorization))
    if (std::string refusal = MetadataRefusal(key, value); !refusal.empty()) return refusal;
  return {};
}

std::shared_ptr<grpc::Channel> MakeChannel(const GrpcReflectionConnection& connection) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (!connection.use_tls) {
    credentials = grpc::InsecureChannelCredentials();
  } else if (connection.skip_tls_verify) {
    credentials = orvex::UnverifiedTlsChannelCredentials();
  } else {
    credentials = grpc::SslCredentials(grpc::SslCredentialsOptions{});
  }
  grpc::ChannelArguments arguments;
  arguments.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel(connection.target, credentials, arguments);
}

void PrepareContext(grpc::ClientContext& context, const GrpcReflectionConnection& connection,
                    const std::map<std::string, std::string>& metadata, const AuthorizationHeader& authorization) {
  const int timeout_ms = connection.timeout_ms > 0 ? connection.timeout_ms : 5000;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));
  for (const auto& [key, value] : Entries(metadata, authorization)) context.AddMetadata(key, value);
}

ReflectionSession::ReflectionSession(const GrpcReflectionConnection& connection,
                                     const AuthorizationHeader& authorization, const std::string& method_path)
    : channel_(MakeChannel(connection)), stub_(std::make_unique<grpc::GenericStub>(channel_)) {
  PrepareContext(context_, connection, connection.metadata, authorization);
  if (connection.cut_off) {
    cut_off_.emplace(*connection.cut_off, [this] { context_.TryCancel(); });
    if (!*cut_off_) context_.TryCancel();
  }
  stream_ = stub_->PrepareCall(&context_, method_path, &queue_);
  if (!stream_) return;
  stream_->StartCall(kTag);
  started_ = Wait();
}

ReflectionSession::~ReflectionSession() {
  if (stream_ && !finished_) {
    context_.TryCancel();
    grpc::Status discarded;
    stream_->Finish(&discarded, kTag);
    Wait();
  }
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool ReflectionSession::Wait() {
  void* tag = nullptr;
  bool ok = false;
  return queue_.Next(&tag, &ok) && ok;
}

Expected<orvex::reflection_wire::ServerReflectionResponse> ReflectionSession::Exchange(
    const orvex::reflection_wire::ServerReflectionRequest& request) {
  if (!stream_ || !started_) return std::unexpected(Finish());
  const std::string bytes = request.SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer out(&slice, 1);
  stream_->Write(out, kTag);
  if (!Wait()) return std::unexpected(Finish());
  grpc::ByteBuffer in;
  stream_->Read(&in, kTag);
  if (!Wait()) return std::unexpected(Finish());
  std::vector<grpc::Slice> slices;
  std::string joined;
  if (in.Dump(&slices).ok())
    for (const grpc::Slice& part : slices) joined.append(reinterpret_cast<const char*>(part.begin()), part.size());
  orvex::reflection_wire::ServerReflectionResponse response;
  if (!response.ParseFromString(joined)) return std::unexpected(Failure{13, "the reflection response could not be parsed"});
  responded_ = true;
  return response;
}

Failure ReflectionSession::Finish() {
  if (!stream_) return Failure{14, "the reflection call could not be created"};
  if (finished_) return final_;
  grpc::Status status;
  stream_->Finish(&status, kTag);
  Wait();
  finished_ = true;
  final_ = status.ok() ? Failure{2, "the server closed the reflection stream"}
                       : Failure{static_cast<std::int32_t>(status.error_code()), status.error_message()};
  return final_;
}

}  // namespace orvex::automation::reflection
