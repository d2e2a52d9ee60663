#include "auth/GrpcAuthCredentials.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/slice.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "auth/RpcPeer.h"
#include "auth/RpcPeerNames.h"
#include "logging/Log.h"

namespace orvex {
namespace {

constexpr std::string_view kAuthorizationKey = "authorization";
constexpr std::string_view kPathKey = ":path";

// A call with more than one authorization value is refused where a credential
// is checked (the permissive and required modes, methods that are not PUBLIC):
// the check and the handler (CallerOf) must see the same credential.
constexpr char kSeveralCredentials[] =
    "several authorization values were sent; send exactly one credential";

constexpr std::array<std::string_view, 5> kSafeModeOpenPrefixes = {
    "/audio_worker.SystemEventService/", "/audio_worker.AuthService/", "/audio_worker.CertificateService/",
    "/grpc.reflection.", "/grpc.health.",
};

constexpr std::array<std::string_view, 11> kSafeModeOpenMethods = {
    "/audio_worker.SystemService/GetServerInfo",       "/audio_worker.SystemService/GetSystemVersion",
    "/audio_worker.SystemService/GetSystemSettings",   "/audio_worker.SystemService/SetSystemSettings",
    "/audio_worker.SystemService/GetWebPanelStatus",   "/audio_worker.SystemService/GetHeartbeatStream",
    "/audio_worker.SystemService/GetSystemInfoStream", "/audio_worker.SystemService/GetWebPanelSettings",
    "/audio_worker.SystemService/SetWebPanelSettings", "/audio_worker.SystemService/GetNetworkInterfaces",
    "/audio_worker.DiagnosticService/StreamLogs",
};

void RefuseInSafeMode(const std::string& path, const std::string& reason, GrpcAuth::Decision& decision) {
  if (!decision.allowed || reason.empty()) return;
  for (auto prefix : kSafeModeOpenPrefixes) {
    if (std::string_view(path).substr(0, prefix.size()) == prefix) return;
  }
  for (auto method : kSafeModeOpenMethods) {
    if (path == method) return;
  }
  decision.allowed = false;
  decision.code = 9;
  decision.message = "Orvex Core is in safe mode: " + reason;
}

// The services of the entities a witness neither runs nor keeps, and the
// calls that apply, replace or clear the stored configuration as a whole; of
// the entity services only the calls that change something are refused (a
// peer's calls and the reads are answered).
constexpr std::array<std::string_view, 20> kWitnessEntityServices = {
    "/audio_worker.AudioFileService/",     "/audio_worker.AudioRecordingService/",
    "/audio_worker.ChannelService/",       "/audio_worker.DuplexStreamService/",
    "/audio_worker.InboundStreamService/", "/audio_worker.InputDeviceAudioService/",
    "/audio_worker.OutboundAudioService/", "/audio_worker.OutputDeviceAudioService/",
    "/audio_worker.PacketForwardingService/", "/audio_worker.PanelService/",
    "/audio_worker.PartyLineService/",     "/audio_worker.StreamRoutingService/",
    "/audio_worker.ToneChannelService/",   "/audio_worker.VideoDeviceService/",
    "/audio_worker.VideoFileService/",     "/audio_worker.VideoRecordingService/",
    "/audio_worker.VideoStreamService/",   "/audio_worker.SipUserAgentService/",
    "/audio_worker.AutomationService/",    "/audio_worker.SpeechToTextService/",
};

constexpr std::array<std::string_view, 4> kWitnessRefusedMethods = {
    "/audio_worker.SystemService/FullConfiguration",
    "/audio_worker.SystemService/ApplyConfigurationChanges",
    "/audio_worker.SystemService/ReinitializeSystem",
    "/audio_worker.SystemService/ClearConfiguration",
};

constexpr char kWitnessRefusal[] =
    "this core is a mesh witness (witness in intramesh.ini), which runs no audio and keeps no configuration";

bool ChangesWhatAWitnessDoesNotKeep(const std::string& path) {
  for (auto method : kWitnessRefusedMethods)
    if (path == method) return true;
  for (auto prefix : kWitnessEntityServices) {
    if (std::string_view(path).substr(0, prefix.size()) != prefix) continue;
    for (auto permission : MethodPermissions(path))
      if (permission == Permission::kConfigure || permission == Permission::kOperate) return true;
    return false;
  }
  return false;
}

void RefuseOnAWitness(const std::string& path, GrpcAuth::Decision& decision) {
  if (!decision.allowed || !GrpcAuth::Instance().witness() || !ChangesWhatAWitnessDoesNotKeep(path)) return;
  decision.allowed = false;
  decision.code = 9;
  decision.message = kWitnessRefusal;
}

bool IsPublicMethod(const std::string& path) {
  for (auto permission : MethodPermissions(path)) {
    if (permission == Permission::kPublic) return true;
  }
  return false;
}

// The auth check is handed no peer address, only the connection's auth
// context: the first call on a connection gives that context an id of the
// engine's own, which names the connection to the credential throttle. Every
// non-local processor call asks for the id before anything else reads the
// context, so the one write happens before any reader of that connection.
constexpr char kConnectionIdProperty[] = "orvex_connection";
std::mutex connection_id_mutex;
uint64_t next_connection_id = 1;  // guarded by connection_id_mutex

// What the check knows of a connection: the engine's id of it and whether it
// proved a credential.
struct ConnectionMark {
  std::string id;
  bool proven = false;
};

// The connections that presented a valid credential: the window of their
// address no longer shuts them out (their own count still does). Ids are
// never reused; the oldest of a full set is forgotten, which only makes that
// connection wait out its address's window like a new one. Kept here rather
// than as a property of the connection's auth context, which handlers read
// without this file's lock once the first call is through.
class ProvenConnections {
 public:
  bool Contains(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.contains(id);
  }
  void Add(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ids_.insert(id).second) return;
    order_.push_back(id);
    if (order_.size() > kMax) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kMax = 4096;
  std::mutex mutex_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

// Never destroyed: gRPC's threads run the auth check until the library's own
// shutdown, which may come after this file's statics are destroyed at exit
// (a thread gRPC keeps for itself is not joined before exit), so the set must
// outlive every call of the check.
ProvenConnections& Proven() {
  static ProvenConnections* const proven = new ProvenConnections;
  return *proven;
}

ConnectionMark MarkOf(std::string id) {
  ConnectionMark mark;
  mark.proven = !id.empty() && Proven().Contains(id);
  mark.id = std::move(id);
  return mark;
}

std::string ConnectionIdOf(grpc_auth_context* context) {
  if (context == nullptr) return {};
  std::lock_guard<std::mutex> lock(connection_id_mutex);
  grpc_auth_property_iterator found = grpc_auth_context_find_properties_by_name(context, kConnectionIdProperty);
  if (const grpc_auth_property* property = grpc_auth_property_iterator_next(&found)) {
    return std::string(property->value, property->value_length);
  }
  std::string id = std::to_string(next_connection_id++);
  grpc_auth_context_add_cstring_property(context, kConnectionIdProperty, id.c_str());
  return id;
}

std::string ConnectionIdOf(grpc::AuthContext* context) {
  if (context == nullptr) return {};
  std::lock_guard<std::mutex> lock(connection_id_mutex);
  auto values = context->FindPropertyValues(kConnectionIdProperty);
  if (!values.empty()) return std::string(values.front().data(), values.front().size());
  std::string id = std::to_string(next_connection_id++);
  context->AddProperty(kConnectionIdProperty, id);
  return id;
}

// Counts a checked credential for its connection and its address; true when
// it was valid (the connection is then proven).
bool NoteCredentialOutcome(GrpcAuth& auth, const std::string& connection, const std::string& address,
                           const GrpcAuth::Decision& decision) {
  CredentialThrottle& throttle = auth.credential_throttle();
  if (decision.bad_credential) {
    CredentialThrottle::Failure failure = throttle.Failed(connection);
    if (failure.burst_started) {
      LOG(WARNING) << "gRPC auth: " << failure.failures << " failed credentials in a row on connection "
                   << connection << "; its credential checks are refused for " << failure.window.count()
                   << " s, the window doubling up to " << throttle.policy().longest_window.count()
                   << " s while the failures go on";
    }
    if (!address.empty()) {
      CredentialThrottle& by_address = auth.address_throttle();
      CredentialThrottle::Failure from = by_address.Failed(address);
      if (from.burst_started) {
        LOG(WARNING) << "gRPC auth: " << from.failures << " failed credentials from " << address
                     << "; its connections without a valid credential are refused for " << from.window.count()
                     << " s, the window doubling up to " << by_address.policy().longest_window.count()
                     << " s while the failures go on";
      }
    }
    return false;
  }
  if (decision.principal.kind == AuthPrincipalKind::kAnonymous) return false;
  // A valid credential clears its connection, not its address: a client
  // that proves itself does not buy a guesser beside it new guesses.
  throttle.Succeeded(connection);
  return true;
}

GrpcAuth::Decision Refused(int code, std::string message) {
  GrpcAuth::Decision decision;
  decision.allowed = false;
  decision.code = code;
  decision.message = std::move(message);
  return decision;
}

// The decision for one call from its metadata: the last ":path", the one
// "authorization" value (several refuse a call whose credential is checked).
// A connection in its throttle window is refused before its API key is looked
// at, whatever the method, and so is a connection that has not proved a
// credential while its address is in its window; a call without a key is
// never throttled (a client certificate is fixed for its connection: guessing
// one takes a new handshake). proven is set when the call proved a credential.
GrpcAuth::Decision Decide(const std::string& path, const std::string& authorization, int authorization_count,
                          const PeerCertificate& certificate, bool local, const std::string& reason,
                          const ConnectionMark& connection, const std::string& address, bool& proven) {
  GrpcAuth& auth = GrpcAuth::Instance();
  GrpcAuth::Decision decision;
  proven = false;
  if (auth.stopping()) return Refused(14, "The engine is stopping.");
  bool throttled = !local && !connection.id.empty() && authorization_count > 0 && auth.mode() != AuthMode::Off;
  if (throttled) {
    CredentialThrottle::Admission admission = auth.credential_throttle().Admit(connection.id);
    if (admission.refused) {
      return Refused(8, "too many failed credentials on this connection; retry in " +
                            std::to_string(admission.retry_after.count()) + " s");
    }
    if (!address.empty() && !connection.proven) {
      admission = auth.address_throttle().Admit(address);
      if (admission.refused) {
        return Refused(8, "too many failed credentials from this address; retry in " +
                              std::to_string(admission.retry_after.count()) + " s");
      }
    }
  }
  if (authorization_count > 1 && !local && auth.mode() != AuthMode::Off && !IsPublicMethod(path)) {
    decision = Refused(16, kSeveralCredentials);
  } else {
    decision = auth.Check(path, authorization, certificate, local);
    if (throttled) proven = NoteCredentialOutcome(auth, connection.id, address, decision);
  }
  RefuseInSafeMode(path, reason, decision);
  RefuseOnAWitness(path, decision);
  return decision;
}

// Made before the credentials go to gRPC, read by its threads only. gRPC
// hands it over under its own locks, which ThreadSanitizer cannot see in
// Debian's uninstrumented library: the flag's release and acquire (plain
// moves on x86) show it that order.
struct InsecureState {
  InsecureState(bool is_local, std::string safe_mode_reason, PeerAddressSource address_source,
                PeerIdentitySource identity_source = {})
      : local(is_local),
        reason(std::move(safe_mode_reason)),
        peer_address(std::move(address_source)),
        identity(std::move(identity_source)) {
    published.store(true, std::memory_order_release);
  }
  const InsecureState& Read() const {
    [[maybe_unused]] const bool made = published.load(std::memory_order_acquire);
    return *this;
  }
  const bool local;
  const std::string reason;
  const PeerAddressSource peer_address;
  // Set for connections whose TLS the engine read: address and certificate.
  const PeerIdentitySource identity;
  std::atomic<bool> published{false};
};

std::string AddressFrom(const PeerAddressSource& source) { return source ? source() : std::string(); }

std::string_view SliceView(const grpc_slice& slice) {
  return std::string_view(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)), GRPC_SLICE_LENGTH(slice));
}

void ProcessC(void* state, grpc_auth_context* context, const grpc_metadata* md, size_t num_md,
              grpc_process_auth_metadata_done_cb cb, void* user_data) {
  const auto* self = &static_cast<const InsecureState*>(state)->Read();
  const ConnectionMark connection = self->local ? ConnectionMark() : MarkOf(ConnectionIdOf(context));
  std::string path;
  std::string authorization;
  int authorization_count = 0;
  for (size_t i = 0; i < num_md; ++i) {
    std::string_view key = SliceView(md[i].key);
    if (key == kAuthorizationKey) {
      authorization = std::string(SliceView(md[i].value));
      ++authorization_count;
    } else if (key == kPathKey) {
      path = std::string(SliceView(md[i].value));
    }
  }
  PeerIdentity identity;
  if (self->identity) {
    identity = self->identity();
  } else if (!self->local) {
    identity.address = AddressFrom(self->peer_address);
  }
  bool proven = false;
  GrpcAuth::Decision decision = Decide(path, authorization, authorization_count, identity.certificate, self->local,
                                       self->reason, connection, identity.address, proven);
  if (proven && !connection.proven) Proven().Add(connection.id);
  if (decision.allowed) {
    cb(user_data, nullptr, 0, nullptr, 0, GRPC_STATUS_OK, nullptr);
  } else {
    cb(user_data, nullptr, 0, nullptr, 0, static_cast<grpc_status_code>(decision.code), decision.message.c_str());
  }
}

void DestroyState(void* state) { delete static_cast<InsecureState*>(state); }

// TLS port: the same decision with the client certificate of the connection.
// Made before the credentials go to gRPC and read by its threads only: the
// flag shows that hand-over as InsecureState's does.
class Processor : public grpc::AuthMetadataProcessor {
 public:
  Processor(std::string reason, PeerAddressSource peer_address)
      : reason_(std::move(reason)), peer_address_(std::move(peer_address)) {
    published_.store(true, std::memory_order_release);
  }

  bool IsBlocking() const override { return false; }

  grpc::Status Process(const InputMetadata& auth_metadata, grpc::AuthContext* context,
                       OutputMetadata* /*consumed*/, OutputMetadata* /*response*/) override {
    [[maybe_unused]] const bool made = published_.load(std::memory_order_acquire);
    const ConnectionMark connection = MarkOf(ConnectionIdOf(context));
    std::string path;
    std::string authorization;
    int authorization_count = 0;
    for (const auto& [key, value] : auth_metadata) {
      std::string_view k(key.data(), key.size());
      if (k == kAuthorizationKey) {
        authorization.assign(value.data(), value.size());
        ++authorization_count;
      } else if (k == kPathKey) {
        path.assign(value.data(), value.size());
      }
    }
    PeerCertificate certificate = context != nullptr ? PeerCertificateOf(*context) : PeerCertificate();
    bool proven = false;
    GrpcAuth::Decision decision = Decide(path, authorization, authorization_count, certificate, false, reason_,
                                         connection, AddressFrom(peer_address_), proven);
    if (proven && !connection.proven) Proven().Add(connection.id);
    if (decision.allowed) return grpc::Status::OK;
    return grpc::Status(static_cast<grpc::StatusCode>(decision.code), decision.message);
  }

 private:
  std::string reason_;
  PeerAddressSource peer_address_;
  std::atomic<bool> published_{false};
};

// Gives the gRPC server a core credentials object that already carries the
// processor; the engine's processor cannot be replaced.
class AuthenticatedCredentials : public grpc::ServerCredentials {
 public:
  explicit AuthenticatedCredentials(grpc_server_credentials* credentials) : credentials_(credentials) {}
  ~AuthenticatedCredentials() override { grpc_server_credentials_release(credentials_); }

  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), credentials_);
  }

  grpc_server_credentials* credentials_;
};

}  // namespace

std::shared_ptr<grpc::ServerCredentials> AuthenticatedInsecureCredentials(bool local,
                                                                          const std::string& safe_mode_reason,
                                                                          PeerAddressSource peer_address) {
  grpc_server_credentials* credentials = grpc_insecure_server_credentials_create();
  grpc_auth_metadata_processor processor;
  processor.process = &ProcessC;
  processor.destroy = &DestroyState;
  processor.state = new InsecureState(local, safe_mode_reason, std::move(peer_address));
  grpc_server_credentials_set_auth_metadata_processor(credentials, processor);
  return std::make_shared<AuthenticatedCredentials>(credentials);
}

std::shared_ptr<grpc::ServerCredentials> RelayedTlsCredentials(const std::string& safe_mode_reason,
                                                               PeerIdentitySource identity) {
  grpc_server_credentials* credentials = grpc_insecure_server_credentials_create();
  grpc_auth_metadata_processor processor;
  processor.process = &ProcessC;
  processor.destroy = &DestroyState;
  processor.state = new InsecureState(false, safe_mode_reason, {}, std::move(identity));
  grpc_server_credentials_set_auth_metadata_processor(credentials, processor);
  return std::make_shared<AuthenticatedCredentials>(credentials);
}

void AttachGrpcAuth(const std::shared_ptr<grpc::ServerCredentials>& tls_credentials,
                    const std::string& safe_mode_reason, PeerAddressSource peer_address) {
  tls_credentials->SetAuthMetadataProcessor(std::make_shared<Processor>(safe_mode_reason, std::move(peer_address)));
}

PeerCertificate PeerCertificateOf(const grpc::AuthContext& context) {
  PeerCertificate certificate;
  auto pems = context.FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (!pems.empty()) certificate.pem.assign(pems.front().data(), pems.front().size());
  // The chain the client sent (its leaf first): links for the caller check.
  auto chain = context.FindPropertyValues(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
  if (!chain.empty()) certificate.chain.assign(chain.front().data(), chain.front().size());
  for (const auto& uri : context.FindPropertyValues(GRPC_PEER_URI_PROPERTY_NAME)) {
    certificate.uris.emplace_back(uri.data(), uri.size());
  }
  return certificate;
}

PeerCertificate PeerCertificateOf(const grpc::ServerContextBase& context) {
  if (auto relayed = RpcPeerNames::Instance().CertificateOf(context.peer())) return std::move(*relayed);
  PeerCertificate certificate;
  if (auto auth_context = context.auth_context()) certificate = PeerCertificateOf(*auth_context);
  return certificate;
}

AuthPrincipal CallerOf(const grpc::ServerContextBase& context) {
  std::string authorization;
  const auto& metadata = context.client_metadata();
  // lower_bound: the first entry of the key (the processor refuses several).
  if (auto found = metadata.lower_bound(kAuthorizationKey.data());
      found != metadata.end() && found->first == kAuthorizationKey.data()) {
    authorization.assign(found->second.data(), found->second.size());
  }
  const bool local = ParseRpcPeer(orvex::PeerOf(context)).IsLocalSocket();
  return GrpcAuth::Instance().Identify(authorization, PeerCertificateOf(context), local);
}

bool CallerHolds(const grpc::ServerContextBase& context, Permission permission) {
  auto& auth = GrpcAuth::Instance();
  if (auth.mode() != AuthMode::Required) return true;
  return auth.Holds(CallerOf(context), permission);
}

}  // namespace orvex
