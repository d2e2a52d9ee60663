#pragma once

// orvex::CertificateStore: the engine's own TLS certificates. Two slots, the
// core's certificate (the gRPC listener and the engine's other TLS listeners)
// and the browser panel's own one, each kept as versioned copies of
// certificate, key and CA bundle under the data folder's "certs" with a
// "current" link to the active version that the settings name. It installs
// uploaded material, issues certificates from a local CA, makes signing
// requests, reports what is installed, and watches the files: after every
// change it tells the registered TLS listeners and keeps the condition
// "certificates/restart" naming those that still need a restart.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/EngineConfigs.h"

#include "system/BoundedFileRead.h"

namespace orvex {

enum class CertificateSlot : int32_t { Core = 0, WebPanel = 1 };

// The numbers of the API's CertificateSource.
enum class CertificateSource : int32_t { None = 0, External = 1, Uploaded = 2, Generated = 3 };

struct CertificateInfo {
  std::string subject;  // RFC 2253
  std::string issuer;   // RFC 2253
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> uris;
  std::string serial;  // normalized
  int64_t not_before_unix_ms = 0;
  int64_t not_after_unix_ms = 0;
  std::string sha256_fingerprint;  // upper-case hex pairs joined by ":"
  bool self_signed = false;
  bool is_ca = false;
};

class CertificateStore {
 public:
  // The most a certificate, key or CA file named in the settings may hold.
  // Only regular files are read.
  static constexpr std::uint64_t kMaxFileBytes = kMaxCertificateFileBytes;
  // The most a certificate chain, key or CA bundle the store installs or
  // makes may hold, as PEM text: one bound whether it is sent or generated.
  static constexpr std::size_t kMaxPemBytes = 1048576;
  // Such a file's bytes, as every reader of them takes them: empty when the
  // path is empty, not a regular file (a pipe holds no thread) or too large.
  static std::string ReadFile(const std::string& path);

  // The CA that peers are verified against (certificates.ca_cert_file), as
  // every path that verifies one reads it. A file that is named but cannot be
  // read (or reads empty) verifies nobody: given no roots, a TLS library
  // would verify the peer against its own default ones instead. Nor does a
  // damaged one (a certificate block that does not read, or none at all):
  // read as the certificates before the damage, it would refuse the peers of
  // the others without a word, and the TLS library takes none of it when the
  // damage comes first.
  struct VerifyingCa {
    std::string path;  // empty: no CA is configured
    std::string pem;   // empty when unreadable or damaged
    std::string damage;  // what is wrong with a file that reads: "" when none
    bool configured() const { return !path.empty(); }
    bool unreadable() const { return configured() && pem.empty(); }
    // The roots to hand a TLS client: the CA's text or, when it is
    // unreadable, a root made for this process whose key is gone, which
    // no peer's chain ends at.
    const std::string& ClientRoots() const;
    // Why no peer is verified, naming the file; empty unless unreadable.
    std::string Refusal() const;
    // The file's state as the certificate status and conditions tell it:
    // "could not be read" or "is damaged (...)"; empty unless unreadable.
    std::string Problem() const;
  };
  static VerifyingCa ReadVerifyingCa(const std::string& path);

  struct Paths {
    std::string certificate_file;
    std::string private_key_file;
    std::string ca_cert_file;
  };

  struct Status {
    CertificateSource source = CertificateSource::None;
    std::string certificate_file;
    std::string private_key_file;
    std::string ca_cert_file;
    std::optional<CertificateInfo> certificate;
    std::vector<CertificateInfo> ca_certificates;
    std::string error;
    bool grpc_tls = false;
    bool grpc_hot_reload = false;
    std::vector<std::string> restart_required;
  };

  struct WebPanelStatus {
    bool has_own_certificate = false;
    CertificateSource source = CertificateSource::None;
    std::string certificate_file;
    std::string private_key_file;
    std::optional<CertificateInfo> certificate;
    std::string error;
    bool restart_required = false;
  };

  struct Result {
    bool ok = false;
    std::string error;
    std::vector<std::string> warnings;
    std::string ca_certificate_pem;
    std::string csr_pem;
  };

  struct GenerateOptions {
    std::string common_name;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    int32_t validity_days = 0;  // 0 or less: the default
    bool new_ca = false;
  };

  // A TLS listener of the engine other than gRPC.
  struct Listener {
    bool tls = false;
    // Reloads the certificate and key its settings name; empty text on
    // success, else why not. Runs with the store mutex held.
    std::function<std::string()> reload;
    // Without reload: the digest of the core's certificate and key when it
    // registered, which it serves until it starts again.
    std::string loaded;
  };

  // The material an active core hands to its failover standby (the names of
  // the matching security bundle fields). The core's own certificate and key
  // are never part of it, except as the panel's pair.
  struct Replicable {
    std::string ca_certificates_pem;  // the trusted CA bundle, canonical
    std::string local_ca_certificate_pem;  // the local CA, only when trusted
    std::string local_ca_private_key_pem;
    std::string panel_certificate_chain_pem;  // the browser panel's effective pair, as stored
    std::string panel_private_key_pem;
  };

  // Lifetime of the local CA and of issued certificates, in days.
  static constexpr int32_t kCaDays = 3650;
  static constexpr int32_t kMaxCertificateDays = 824;
  // How often the engine's watch thread looks at the files, in seconds.
  static constexpr unsigned kWatchPeriodSeconds = 60;
  static constexpr char kRestartCondition[] = "certificates/restart";
  // Raised at start when a slot's active version is damaged: a WARNING when an
  // earlier good version took its place, an ALARM when none could.
  static constexpr char kDamagedCondition[] = "certificates/damaged";
  // Raised while a listener's certificate or key file is there but makes no
  // TLS pair (not PEM, a key that does not belong): a restart would serve
  // that listener without TLS, so no restart is asked for it.
  static constexpr char kUnusableCondition[] = "certificates/unusable";
  // Raised when a file of the local CA ("certs/local-ca") was found damaged:
  // a WARNING when its last good generation took its place, an ALARM when
  // none could (no certificate is issued from it until a new CA is asked for).
  static constexpr char kLocalCaKeyCondition[] = "certificates/stored_local_ca_key";
  static constexpr char kLocalCaCertificateCondition[] = "certificates/stored_local_ca_certificate";
  // The same for the key of the latest signing request ("certs/pending.key").
  static constexpr char kPendingKeyCondition[] = "certificates/stored_pending_key";

  static CertificateStore& Instance();
  ~CertificateStore();

  void UseConfigs(EngineConfigs configs);

  std::string Directory() const;
  std::string CurrentDirectory() const;
  std::string PendingKeyPath() const;
  std::string SlotDirectory(CertificateSlot slot) const;
  std::string SlotCurrentDirectory(CertificateSlot slot) const;

  Paths CorePaths() const;
  Paths PanelPaths() const;
  // Why a listener started with the pair would serve no TLS with it (a file
  // not there, one holding no PEM certificate or key, a chain certificate
  // that does not read, a key of another certificate); empty when the pair
  // makes a TLS identity.
  static std::string PairProblem(const Paths& paths);
  // The certificate blocks of a PEM text, readable or not: a reader that
  // takes fewer (it stops at the first that does not read) holds a damaged
  // text, not a shorter chain or bundle.
  static std::size_t CertificateBlockCount(const std::string& pem);
  // Whether the API's TCP port takes the pair for TLS at its start: a
  // certificate or key named that reads as nothing (not there, not a regular
  // file, over kMaxFileBytes, unreadable by the engine's user, or empty) has
  // it serve plaintext; files that read are served with TLS or, when they
  // make no pair, keep the port shut. The port and the store's conditions
  // judge it here alike.
  static bool PairReadsForTls(const std::string& certificate_file, const std::string& private_key_file);
  std::string FileSignature() const;

  static std::optional<CertificateInfo> Describe(const std::string& pem);
  static std::vector<CertificateInfo> DescribeAll(const std::string& pem);
  static std::string CanonicalBundle(const std::string& pem);

  Status GetStatus() const;
  // What cannot be read (unreadable files, a local CA key that does not
  // match) is left empty.
  Replicable ReplicableMaterial() const;
  WebPanelStatus GetWebPanelStatus() const;

  Result Install(const std::string& certificate_chain_pem, const std::string& private_key_pem,
                 const std::string& ca_certificates_pem, CertificateSlot slot);
  Result Generate(const GenerateOptions& options, CertificateSlot slot);
  // The browser panel goes back to the core's certificate; ok also when it had none of its own.
  Result ClearWebPanel();
  Result CreateSigningRequest(const GenerateOptions& options);

  // A failover standby taking the active core's material; each returns an
  // error text, empty on success or when nothing had to change.
  // The trusted CA bundle, kept beside this core's own certificate and key.
  std::string ReplaceTrust(const std::string& ca_bundle_pem);
  // The browser panel's own pair; with either text empty the panel goes back
  // to the core's certificate.
  std::string ReplaceWebPanel(const std::string& certificate_chain_pem, const std::string& private_key_pem);
  // The local CA's certificate and key; nothing happens when either is empty.
  std::string ReplaceLocalCa(const std::string& certificate_pem, const std::string& private_key_pem);
  // Issues this core a certificate from the local CA when the core trusts
  // that CA and its certificate is missing, doesn't name the core, ends
  // within 30 days or doesn't chain to the CA.
  std::string IssueFromLocalCaIfNeeded();

  void RegisterListener(const std::string& name, bool tls, std::function<std::string()> reload);
  void UnregisterListener(const std::string& name);
  void SetGrpcListener(bool tls, const std::string& certificate_file, const std::string& private_key_file,
                       const std::string& ca_cert_file);
  void ConfigurationChanged();
  // Checks the active version of each slot whose settings name its "current"
  // files: the files match the digests written with the version, the chain
  // and the key parse whole and the key belongs to the leaf. A damaged active
  // version is left as it is and "current" moves to the newest good earlier
  // version; with none, "current" stays and the slot's paths read as none
  // (as without certificates) until a version is activated. Raises or clears kDamagedCondition.
  void CheckActiveVersions();
  // True when the slot's active version was refused at start and no version
  // has been activated since. Takes no lock.
  bool Refused(CertificateSlot slot) const;
  // Starts the watch thread unless it runs; period in seconds.
  void WatchFiles(unsigned period_seconds);
  // The same with a shorter period (tests).
  void WatchFilesEvery(std::chrono::milliseconds period);

  // Forgets the settings, listeners and restart verdicts and stops the watch
  // thread (tests; the engine's store lives until the process ends).
  void ResetForTesting();

 private:
  CertificateStore() = default;

  Result Activate(const std::string& chain, const std::string& key, const std::string& ca, CertificateSource source,
                  std::vector<std::string> warnings, CertificateSlot slot);
  // The members of the same names without taking the store mutex: for
  // callers that hold it.
  Paths CorePathsLocked() const;
  Paths PanelPathsLocked() const;
  std::string FileSignatureLocked() const;
  // The digest of the contents of a certificate and key pair's files.
  std::string PairDigestLocked(const Paths& paths) const;
  void ApplyToListeners();
  void StopWatch();
  // CheckActiveVersions with the lock held; watching keeps the findings of
  // the slots it finds good.
  void CheckActiveVersionsLocked(bool watching);
  void WatchLoop(std::chrono::milliseconds period);

  mutable std::mutex mutex_;
  std::map<std::string, Listener> listeners_;
  std::thread watch_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
  std::set<std::string> restart_required_;
  bool grpc_tls_ = false;
  Paths grpc_paths_;
  // The API's TCP port has said what it serves: until then it serves nothing,
  // neither an old certificate nor plaintext, and asks for no restart.
  bool grpc_registered_ = false;
  std::optional<EngineConfigs> configs_;
  // Per slot: its active version was found damaged with no good one to take
  // its place, so its paths read as none until a version is activated. Read
  // without the store mutex (the listeners' reloads look at it while it is held).
  std::atomic<bool> refused_[2] = {false, false};
  // Per slot: what the start-up check found damaged in it, empty when nothing
  // (or when a version has been activated since). Guarded by the store mutex.
  std::string damage_findings_[2];
  // Raises kDamagedCondition with the findings left, or clears it when none is.
  void RaiseDamageLocked();
};

}  // namespace orvex
