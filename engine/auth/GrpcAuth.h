#pragma once

// orvex::GrpcAuth: the process-wide gatekeeper of the gRPC API. For every call
// it works out who the caller is (the local socket, an API key sent as a
// bearer credential, or a client certificate naming a core or an
// administration application), reads which permissions the method requires and
// decides according to the mode: off (no checks), permissive (everything
// passes, would-be refusals are counted and reported, sensitive methods are
// still refused) or required. It also keeps the API keys, the revoked
// certificate serials and this core's id in the folder "auth".

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/SystemEventManager.h"
#include "auth/CredentialThrottle.h"
#include "auth/Permissions.h"
#include "common/AuthMode.h"

namespace orvex {

class SystemConfig;
template <typename T>
class ArcRwLock;

// The numbers of the API's AuthPrincipalKind.
enum class AuthPrincipalKind : int32_t { kAnonymous = 0, kApiKey = 1, kLocalSocket = 2, kCertificate = 3 };

// The caller of one gRPC call as resolved from its credential.
struct AuthPrincipal {
  AuthPrincipalKind kind = AuthPrincipalKind::kAnonymous;
  std::string id;    // API key id, or the core or admin id of the certificate URI
  std::string name;  // "local socket", the key's name, "core <id>", "admin <id>", "stream partner core <id>"
  AuthRole role = AuthRole::kNone;
  std::string certificate_serial;   // certificates: normalized serial
  std::string uri;                  // certificates: the URI that matched
  std::string partner_fingerprint;  // stream partners: the issuing partner CA
};

// What the TLS layer reports of a client certificate; empty when none.
struct PeerCertificate {
  std::vector<std::string> uris;
  std::string pem;
  // The rest of the chain the handshake verified (the client's intermediates
  // up to the root that ended it), as PEM blocks; empty when unknown.
  std::string chain;
};

struct ApiKeyRecord {
  std::string id;  // 16 lower-case hex digits
  std::string name;
  AuthRole role = AuthRole::kNone;
  int64_t created_unix_ms = 0;
  int64_t expires_unix_ms = 0;  // 0: never
  int64_t last_used_unix_ms = 0;
  bool revoked = false;
  std::string secret_sha256;  // 64 lower-case hex digits
};

struct RevokedCertificate {
  std::string serial;  // normalized
  std::string note;
  int64_t revoked_unix_ms = 0;
};

class GrpcAuth {
 public:
  // Two lower-case letters and an underscore, at the start of every API key.
  static constexpr std::string_view kKeyPrefix = "ox_";

  struct Decision {
    bool allowed = true;
    int32_t code = 0;
    std::string message;
    AuthPrincipal principal;
    // The credential presented was wrong, expired or revoked.
    bool bad_credential = false;
  };

  struct Created {
    std::string error;
    std::string api_key;
    ApiKeyRecord record;
  };

  // What Load needs of the engine's settings and data folder. The functions
  // are read at the moment of use; any of them may be empty.
  struct Setup {
    std::filesystem::path auth_folder;     // the data folder's "auth"
    std::filesystem::path partner_folder;  // the data folder's "stream_partners"
    AuthMode mode = AuthMode::Off;        // grpc_auth.mode
    std::function<int64_t()> token_lifetime_s;       // grpc_auth.token_lifetime_s
    std::function<std::string()> ca_cert_file;       // certificates.ca_cert_file
    std::function<bool(AuthMode)> save_mode;         // writes grpc_auth.mode, saves the ini
    // The grpc_auth.mode text when it could not be read as a mode (mode is
    // then required); raises the condition "grpc_auth/mode_invalid".
    std::string refused_mode;
  };

  // Wall-clock milliseconds since 1970 and the steady clock.
  struct Clock {
    std::function<int64_t()> unix_ms;
    std::function<std::chrono::steady_clock::time_point()> steady;
  };

  static GrpcAuth& Instance();

  static const char* ModeName(AuthMode mode);
  static bool ParseMode(std::string_view text, AuthMode& mode);
  static std::string NormalizeSerial(std::string_view serial);
  static bool IsActive(const ApiKeyRecord& record, int64_t now_unix_ms);

  // The setup of the running engine: the folders "auth" and "stream_partners"
  // of the data folder and the grpc_auth and certificates settings of the
  // cell, read under its shared lock (the mode saved under its exclusive lock).
  static Setup SetupFrom(const ArcRwLock<SystemConfig>& settings);

  // Reads the core id and both tables (replacing what is held), loads the
  // stream partners and the controller, and sets the mode.
  void Load(Setup setup);
  void Load(const ArcRwLock<SystemConfig>& settings) { Load(SetupFrom(settings)); }
  void SetClock(Clock clock);

  AuthPrincipal Principal(const std::string& authorization, const PeerCertificate& certificate, bool local,
                          bool& bad);
  AuthPrincipal Identify(const std::string& authorization, const PeerCertificate& certificate, bool local);
  AuthPrincipal Resolve(const std::string& authorization, bool& bad);
  AuthPrincipal FromCertificate(const PeerCertificate& certificate, bool& bad) const;
  bool Holds(const AuthPrincipal& principal, Permission permission) const;
  Decision Check(const std::string& method_path, const std::string& authorization,
                 const PeerCertificate& certificate, bool local);
  void ReportBadCredential(const std::string& method_path);
  // Whether a call of the method by this caller, admitted when it began,
  // would still be admitted now: its API key still active, its certificate
  // (when given, the one the call came with) still issued by a CA this core
  // trusts and not revoked, its role holding a permission the current mode
  // asks for. Counts and reports nothing.
  bool StillAdmits(const std::string& method_path, const AuthPrincipal& caller,
                   const PeerCertificate& certificate = {}) const;
  // Ends every open stream (ActiveRpcStreams) that StillAdmits no longer
  // admits; called after each change of the keys, revocations or the mode.
  std::size_t EndStreamsNoLongerAdmitted() const;
  // Reads the engine's CA file again (at Load and whenever the certificate
  // store sees certificate files change); the client-certificate check uses
  // the text read last. Changed, the open streams of certificates it no
  // longer admits are ended (on the key-use writer's thread).
  void ReloadOwnCa();
  // Waits until the background writer has saved every key use handed to it.
  void FlushKeyUseSave();
  void SetTransport(bool tls, bool client_certificates);
  // Where the API's TCP port listens when that is beyond loopback ("" when
  // only on loopback): unless access control is required, the condition
  // "grpc_auth/open_to_network" says so.
  void SetNetworkListenAddress(const std::string& address);
  // The same address at the port that serves now (a port change); nothing
  // while none is set (the API is not open to the network).
  void MoveNetworkListenAddress(const std::string& address);
  // The path of the local socket the listener serves, "" while it serves
  // none (switched off, could not be opened, shut down, or something else at
  // its path, which is left alone): the auth status names only a socket a
  // client can reach. The RPC listener sets it.
  void SetLocalSocketPath(const std::string& path);
  std::string LocalSocketPath() const;
  void UpdateTransportCondition();
  std::string SetMode(AuthMode mode, const AuthPrincipal& caller);

  Created CreateKey(const std::string& name, AuthRole role, int64_t lifetime_seconds);
  // Why an API key cannot hold the role of that number, or empty text: a key
  // is a viewer's, an operator's, an engineer's or an admin's, whether it is
  // made here, read from the key file or copied from the active core.
  static std::string KeyRoleProblem(int64_t role);
  std::vector<ApiKeyRecord> Keys() const;
  bool Revoke(const std::string& id);
  unsigned ActiveKeys(AuthRole role) const;
  std::string RevokeCertificate(const std::string& serial, const std::string& note);
  std::vector<RevokedCertificate> RevokedCertificates() const;
  // The normalized serial of a PEM certificate, or empty text when it holds none.
  static std::string SerialOf(const std::string& pem);
  // Whether a certificate of that normalized serial is revoked here: for the
  // peers' ports that verify the same certificates (the Raft port), asked at
  // every message. Never waits for a save of the files.
  bool SerialRevoked(const std::string& serial) const;
  std::string Replicate(AuthMode mode, const std::vector<ApiKeyRecord>& keys,
                        const std::vector<RevokedCertificate>& revoked);
  // The core whose mode, API keys and revoked certificates this engine holds
  // as a copy (as its failover standby or witness), 0 while they are its
  // own. Each copy replaces them whole, so a key made, a key or certificate
  // revoked or a mode set here meanwhile would be undone by the next one
  // (a revoked key admitted again): those are refused, naming the core.
  void SetCopiedFrom(std::int32_t core) { copied_from_.store(core); }
  // Why a change of the settings that copy holds is refused here, or empty text.
  std::string CopyRefusal(std::string_view change) const;

  AuthMode mode() const { return mode_.load(); }
  bool tls() const { return tls_.load(); }
  bool client_certificates() const { return client_certificates_.load(); }
  const std::string& core_id() const { return core_id_; }
  uint64_t would_refuse_count() const { return would_refuse_count_.load(); }
  uint64_t bad_credential_count() const { return bad_credential_count_.load(); }
  // Shuts out a connection that keeps presenting wrong credentials; the
  // listener's processors consult it around Check. Follows SetClock.
  CredentialThrottle& credential_throttle() { return credential_throttle_; }
  // The same by peer address, so that reconnecting buys no new guesses: its
  // window shuts out the address's connections that have not yet presented a
  // valid credential (those that have keep their own count alone).
  CredentialThrottle& address_throttle() { return address_throttle_; }
  static CredentialThrottle::Policy AddressThrottlePolicy();
  // While the engine stops, every new call is refused (UNAVAILABLE): a change
  // taken then would be answered but never saved. The RPC server sets it.
  void SetStopping(bool stopping) { stopping_.store(stopping); }
  bool stopping() const { return stopping_.load(); }
  // A mesh witness runs no audio and neither restores nor saves the stored
  // configuration: a change of its entities would be answered but never run
  // nor kept, so those calls are refused. The RPC server sets it at start.
  void SetWitness(bool witness) { witness_.store(witness); }
  bool witness() const { return witness_.load(); }

 private:
  GrpcAuth();

  // Writers of "api_keys.json" hold save_mutex_ before mutex_, so that an
  // older table never overwrites a newer one.
  bool SaveKeysLocked();
  void KeyUseWriter();
  // The soonest expiry of a key after the last pass that ended the streams
  // of expired keys; 0 when none is ahead.
  int64_t NextKeyExpiryLocked() const;
  // At the process's end (std::atexit): the last key uses written, the
  // writer stopped.
  void StopKeyUseWriter();
  bool SaveRevokedLocked();
  // Whether the role of the caller holds one of the method's permissions;
  // when it does not, the code and sentence of the refusal in the decision.
  static bool Grants(const std::vector<Permission>& permissions, const AuthPrincipal& principal, bool bad,
                     Decision& decision);
  void SaveModeSetting(AuthMode mode, const char* failure_line);
  int64_t NowUnixMs() const;
  std::chrono::steady_clock::time_point SteadyNow() const;
  void Raise(const std::string& id, SystemEventManager::Severity severity, const std::string& title, const std::string& detail);
  void ClearCondition(const std::string& id);
  void Note(SystemEventManager::Severity severity, const std::string& title, const std::string& detail);

  std::atomic<AuthMode> mode_{AuthMode::Off};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> witness_{false};
  std::atomic<std::int32_t> copied_from_{0};
  std::atomic<bool> tls_{false};
  std::atomic<bool> client_certificates_{false};
  std::string network_listen_address_;  // under mutex_
  std::string local_socket_path_;       // under mutex_
  std::string core_id_;
  std::filesystem::path auth_folder_;
  Setup setup_;
  Clock clock_;
  // The detail of the raised "grpc_auth/mode_invalid" condition; empty when clear.
  std::string mode_invalid_detail_;

  mutable std::mutex mutex_;
  std::map<std::string, ApiKeyRecord> keys_;
  // Records of the key file refused when it was read (a role no key may
  // hold), as JSON text by id: never accepted, and written back with the
  // table so that the file keeps them until they are mended by hand.
  std::map<std::string, std::string> refused_keys_;
  // Records of the revoked certificates file without a serial that reads, as
  // read: written back after the revocations until mended by hand.
  std::vector<std::string> unread_revocations_;
  std::map<std::string, RevokedCertificate> revoked_;
  // The serials of revoked_, published after each change (PublishRevokedLocked)
  // for readers that must not wait behind mutex_, held across file writes.
  void PublishRevokedLocked();
  mutable std::mutex revoked_serials_mutex_;
  std::shared_ptr<const std::set<std::string>> revoked_serials_ = std::make_shared<const std::set<std::string>>();
  std::string own_ca_pem_;
  // The key-use save runs on its own thread, at most once a minute.
  std::mutex save_mutex_;
  std::condition_variable key_use_wake_;
  std::condition_variable key_use_saved_;
  bool key_use_save_requested_ = false;
  bool key_use_save_running_ = false;
  // Set as the process ends: the writer makes a save asked for and stops,
  // before the statics its save uses (the log, the event manager) are gone.
  bool key_use_stopping_ = false;
  // The process that started the writer: a forked child has no writer thread.
  pid_t key_use_owner_ = ::getpid();
  // Counts the writes of the key file, so that a key-use save taken up
  // before another write of the file (a replication, a revocation) leaves
  // the file as that write made it.
  std::uint64_t keys_file_writes_ = 0;
  // The keys changed since the writer last worked out its wait; the wall
  // time of its last pass over streams of expired keys.
  bool keys_changed_ = false;
  // The own CA changed: the writer judges the open streams again.
  bool trust_changed_ = false;
  int64_t expiry_pass_unix_ms_ = 0;
  std::thread key_use_writer_;
  std::chrono::steady_clock::time_point last_key_save_{};
  std::chrono::steady_clock::time_point last_would_refuse_raise_{};
  std::chrono::steady_clock::time_point last_bad_credential_report_{};
  bool key_saved_once_ = false;
  bool would_refuse_raised_once_ = false;
  bool bad_credential_reported_once_ = false;

  std::atomic<uint64_t> would_refuse_count_{0};
  std::atomic<uint64_t> bad_credential_count_{0};
  CredentialThrottle credential_throttle_;
  CredentialThrottle address_throttle_;
};

}  // namespace orvex
