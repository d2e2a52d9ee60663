#pragma once

// MlkemKeyExchangeManager: keys every stream leg that uses ML-KEM encryption
// and keeps its keys fresh. Its one worker thread finds the legs in
// LegSecurityRegistry (never through the streams) and keeps a job per leg it
// keys actively: a unicast sender exchanges a fresh ML-KEM-768 key with its
// receiver every 60 s, a multicast sender rotates its group key, a multicast
// receiver fetches the group keys every 20 s, and legs holding a pairing code
// do the paired variants. Failures back off (1 s doubling to 30 s) and raise
// one condition per leg in the system event store.
//
// The same object answers the calls other engines make to this one
// (MlkemKeyExchangeService, on gRPC threads): unicast keys, group keys, paired
// requests and rekey requests.
//
// Locks: the job mutex guards jobs, rekey times and the unauthenticated-peer
// conditions; it is never held across a network call. Key-wanted ids have a
// mutex of their own, as receive threads add them.
// The pairing mutex and the owner mutex are never held with it. A leg's key
// ring has its own mutex, taken after the job mutex by the group rotation.
// The key-state listener runs with the job mutex held (on the worker thread,
// or on the call thread that reports a job's call).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/GrpcAuth.h"
#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "crypto/MeshGroupKeys.h"
#include "crypto/Pairing.h"

class LegSecurity;
class MlkemChannel;
class MlkemKeyRing;

namespace grpc {
class ChannelCredentials;
class Status;
}  // namespace grpc

namespace audio_worker {
class MlkemPublicKeyMessage;
class MlkemCiphertextMessage;
class MlkemGroupKeyRequest;
class MlkemGroupKeyResponse;
class MlkemWrappedGroupKey;
class PairedKeyRequest;
class PairedKeyResponse;
class MlkemRekeyRequest;
class MlkemRekeyResponse;
}  // namespace audio_worker

class MlkemKeyExchangeManager {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using KeyStateListener = std::function<void(const LegSecurity& leg, bool keyed)>;
  using VirtualIpOwner = std::function<bool(const std::string& address, const orvex::AuthPrincipal& caller)>;
  using GroupFilter = std::function<bool(const LegSecurity& leg)>;

  // The clocks the manager reads; tests inject both.
  struct Clock {
    std::function<SteadyTime()> steady;
    std::function<std::int64_t()> unix_ms;
  };

  struct Job {
    SteadyTime due{};
    std::chrono::nanoseconds backoff = kFirstBackoff;
    bool had_key = false;
    int key_state = 0;  // 0 not reported yet, 1 keyed, 2 failing
    std::weak_ptr<LegSecurity> leg;
    mesh_group_keys::Schedule group;
    // The channel a sending multicast leg seals with under group.current. Legs
    // of one stream to one group and port hold the same one (GroupLegsLocked).
    std::shared_ptr<MlkemChannel> group_channel;
    // The id of the condition the job raised, so that it is cleared with the
    // job even when the leg is already gone; empty while none is raised.
    std::string condition;
    // The failure it shows (while condition is not empty).
    std::string error;
    // Its run is a call on a call thread (the worker's own manager only).
    bool in_flight = false;
  };

  // Scheduling of the jobs.
  static constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(30);
  // A key-wanted request caps a failing job's back-off at this.
  static constexpr std::chrono::nanoseconds kWantedBackoff = std::chrono::seconds(5);
  static constexpr std::chrono::seconds kOutboundRefresh{60};
  static constexpr std::chrono::seconds kInboundRefresh{20};
  // The registry is examined at least this often.
  static constexpr std::chrono::seconds kPassInterval{1};
  // Every call to a peer engine ends within this.
  static constexpr std::chrono::seconds kCallDeadline{3};
  // A peer gets at most one rekey of a leg per this.
  static constexpr std::chrono::seconds kRekeyHoldOff{1};
  // The most calls to peers in flight at once. The worker thread never waits
  // on a peer itself: each job's call runs on a thread of its own, so a peer
  // that never answers holds its own job for the call's deadline and no other.
  static constexpr std::size_t kMaxCallsInFlight = 16;
  // The number of calls to peers in flight now.
  std::size_t CallsInFlight() const;

  // Paired requests.
  static constexpr std::int64_t kClockToleranceMs = 120000;
  // How far apart two Unix times in ms are, for any two 64-bit values.
  static std::uint64_t ClockDistanceMs(std::int64_t a, std::int64_t b);
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr int kMaxFailures = 20;
  static constexpr std::size_t kFailurePurgeSize = 4096;
  // The most callers whose failed pairing attempts are counted at one time.
  static constexpr std::size_t kFailureLimit = 4 * kFailurePurgeSize;
  // The number of callers whose failed pairing attempts are counted.
  std::size_t PairingFailuresKept();
  static constexpr std::chrono::seconds kNonceMemory{300};
  // The most nonces remembered for one pairing code: a peer holding a code
  // could otherwise make the engine keep (and scan at every request) a nonce
  // for every request it can send in kNonceMemory. Once they are there, its
  // further requests are refused until its oldest are forgotten; other codes'
  // peers are answered meanwhile. Legs keyed by a code ask about once a minute.
  static constexpr std::size_t kNoncesPerCode = 4096;
  // The number of nonces of answered paired requests remembered.
  std::size_t PairingNoncesKept();

  MlkemKeyExchangeManager(orvex::ArcRwLock<orvex::SystemConfig> settings, bool start);
  ~MlkemKeyExchangeManager();
  MlkemKeyExchangeManager(const MlkemKeyExchangeManager&) = delete;
  MlkemKeyExchangeManager& operator=(const MlkemKeyExchangeManager&) = delete;

  void SetKeyStateListener(KeyStateListener listener);
  void SetVirtualIpOwner(VirtualIpOwner check);
  // The callbacks the running engine left unset (the start-up's wiring
  // check): the virtual-IP owner check always, the key-state listener when
  // the engine has automation to tell.
  std::vector<std::string> Unset(bool with_automation);
  // Before the worker runs (a manager made with start false).
  void SetClock(Clock clock);
  // A receiver could not open packets of that leg.
  void KeyWanted(std::uint64_t leg_id);

  // One pass of the worker loop (synchronisation, wanted legs, due jobs);
  // the time the next pass is due. The worker thread calls it in a loop; a
  // manager made with start false is driven by calling it, and then makes
  // each pass's calls one after another within the pass.
  SteadyTime RunOnce();

  static bool NeedsJob(const LegSecurity& leg);
  static std::string ConditionId(const LegSecurity& leg);
  // The leg's job run: an error text, empty on success.
  std::string Work(const std::shared_ptr<LegSecurity>& leg);
  // Whether a job exists for the leg id, and when it is due.
  std::optional<SteadyTime> JobDue(std::uint64_t leg_id) const;

  // The calling side.
  std::string Target(const LegSecurity& leg) const;
  // The leg's peer at this engine's own gRPC port (engines of one installation
  // serve it on the same port); empty for a group or a leg without an address.
  std::string SenderTarget(const LegSecurity& leg) const;
  std::shared_ptr<grpc::ChannelCredentials> Credentials(const LegSecurity& leg, std::string& error) const;
  static std::shared_ptr<grpc::ChannelCredentials> PeerChannelCredentials(
      const orvex::SystemConfigCertificates& certificates);
  // Whether PeerChannelCredentials authenticate the peer (an identity and a
  // CA file are configured); otherwise they are plaintext.
  static bool PeerChannelAuthenticates(const orvex::SystemConfigCertificates& certificates);
  std::string ExchangeUnicast(LegSecurity& leg);
  std::string FetchGroup(LegSecurity& leg);
  static void InstallGroupKeys(MlkemKeyRing& ring, const mesh_group_keys::GroupKey& current,
                               const std::optional<mesh_group_keys::GroupKey>& next);
  void AskForRekey(LegSecurity& leg);

  // The paired exchange.
  std::string ExchangePaired(LegSecurity& leg, const stream_keys::pairing::Code& code);
  std::string FetchPairedGroup(LegSecurity& leg, const stream_keys::pairing::Code& code);
  static std::vector<std::uint8_t> PairedRequestTranscript(const audio_worker::PairedKeyRequest& request);
  static std::vector<std::uint8_t> PairedResponseTranscript(const std::vector<std::uint8_t>& request_transcript,
                                                            const audio_worker::PairedKeyResponse& response);
  bool PairedThrottled(const std::string& peer_address);
  void PairedFailed(const std::string& peer_address);

  // The answering side (gRPC threads).
  grpc::Status Respond(const orvex::AuthPrincipal& caller, const std::string& peer,
                       const audio_worker::MlkemPublicKeyMessage& request,
                       audio_worker::MlkemCiphertextMessage* response);
  grpc::Status RespondGroup(const orvex::AuthPrincipal& caller, const std::string& peer,
                            const audio_worker::MlkemGroupKeyRequest& request,
                            audio_worker::MlkemGroupKeyResponse* response);
  grpc::Status RespondPaired(const std::string& peer, const audio_worker::PairedKeyRequest& request,
                             audio_worker::PairedKeyResponse* response);
  grpc::Status RespondRekey(const std::string& peer, const audio_worker::MlkemRekeyRequest& request,
                            audio_worker::MlkemRekeyResponse* response);
  bool SenderAllowed(const LegSecurity& leg, const std::string& peer_address, const orvex::AuthPrincipal& caller);
  bool GroupKeysFor(const std::string& group_address, std::uint32_t port, const GroupFilter& filter,
                    mesh_group_keys::GroupKey& current, mesh_group_keys::GroupKey& next, SteadyTime& due);
  // The caller's address in gRPC's peer text ("ipv4:10.0.0.1:5000" ->
  // "10.0.0.1", "ipv6:%5B::1%5D:5000" -> "::1"), read by orvex::ParseRpcPeer.
  static std::string PeerAddress(const std::string& peer);
  // Whether a leg's address names the one asked about (the caller's, or the
  // group a receiver names from its own settings): the same text, or the same
  // IP address written otherwise.
  static bool SameAddress(const std::string& leg_address, const std::string& caller_address);

  // The number of legs whose last granted rekey time is kept (bounded by the jobs).
  std::size_t RekeyTimesKept() const;

 private:
  void Run();
  SteadyTime PassLocked(std::unique_lock<std::mutex>& lock);
  // Runs body on a call thread of its own; when it returns, ended (when
  // given) runs under the job mutex and the call is counted out. False when
  // no thread could be made.
  bool LaunchCallLocked(std::function<void()> body, std::function<void()> ended);
  // Runs a job's call on a call thread, which reports it when it ends.
  // False when no thread could be made.
  bool StartCallLocked(std::uint64_t id, Job& job, std::shared_ptr<LegSecurity> leg);
  // Asks for a rekey on a call thread; false when kMaxCallsInFlight are in flight.
  bool StartRekeyRequestLocked(std::shared_ptr<LegSecurity> leg);
  // Joins the call threads that have ended.
  void ReapCallsLocked();
  void SyncJobsLocked();
  // Drops a job with what it raised (its condition, its unauthenticated
  // condition, its rekey time); every path that drops a job comes here.
  std::map<std::uint64_t, Job>::iterator EraseJobLocked(std::map<std::uint64_t, Job>::iterator it);
  // A sending multicast leg's run. Legs of one stream that send to one group
  // and port with the same settings (the group on two networks, through two
  // interfaces) seal with one group key: the receivers on either network ask
  // by group and port alone, and are given the keys of the first. The leg
  // with the lowest id rotates and hands its channel to the others at once;
  // one channel, so that its counter never gives two packets one nonce.
  std::string RotateGroupLocked(std::uint64_t id, LegSecurity& leg, Job& job);
  void Report(LegSecurity& leg, Job& job, const std::string& error);
  // Raises the job's condition with its failure (job.condition, job.error).
  void RaiseLocked(const LegSecurity& leg, const Job& job);
  // Shows the condition as its legs stand: legs of one stream to one address
  // and port (two protocols) share its id, so it is raised while any of them
  // (but the leg `except`, whose job goes; 0 for none) fails, with the
  // failure of one that never had a key first, and cleared once none fails.
  void ShowConditionLocked(const std::string& id, std::uint64_t except);
  SteadyTime SteadyNow() const;
  std::int64_t UnixMsNow() const;
  orvex::SystemConfigCertificates CertificatesNow() const;
  // Raises (or clears) the leg's condition that it was keyed with a peer that
  // no certificate authenticated.
  // weak: the leg's reference when the caller holds one, else the job's is used.
  void NoteAuthentication(const LegSecurity& leg, std::weak_ptr<LegSecurity> weak, bool authenticated,
                          const std::string& detail);
  void ClearAuthenticationLocked(std::uint64_t leg_id);
  // The unauthenticated-peer condition one leg no longer shows: cleared
  // unless another leg of the same id still shows it.
  void ReleaseAuthenticationLocked(const std::string& id, std::uint64_t leg_id);
  void RaiseAuthenticationLocked(const std::string& id, const LegSecurity& leg, const std::string& detail);
  // The channel of a same-administration or partner call, or an error text.
  std::shared_ptr<grpc::ChannelCredentials> CallCredentials(const LegSecurity& leg, std::string& error,
                                                            bool& authenticated) const;
  static void FillWrapped(const mesh_group_keys::WrappedKey& key, audio_worker::MlkemWrappedGroupKey* out);
  static std::optional<mesh_group_keys::GroupKey> UnwrapMessage(const mesh_group_keys::Secret& secret,
                                                                const audio_worker::MlkemWrappedGroupKey& key);
  grpc::Status RefusePaired(const std::string& caller_address, grpc::Status refusal);
  static bool DrawKeyId(std::uint32_t& key_id);

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  Clock clock_;

  mutable std::mutex job_mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Job> jobs_;
  // Key-wanted requests come from receive threads: they take only this mutex,
  // which guards nothing else and is never held across anything slow. The
  // worker swaps the list with its own, so neither side allocates while the
  // lists keep their capacity.
  std::mutex wanted_mutex_;
  std::vector<std::uint64_t> wanted_;
  std::vector<std::uint64_t> wanted_taken_;
  std::atomic<bool> wanted_pending_{false};
  std::map<std::uint64_t, SteadyTime> rekey_times_;
  // Legs keyed with an unauthenticated peer: their conditions, cleared when the
  // peer is authenticated again, the job goes or the leg goes.
  struct Unauthenticated {
    std::weak_ptr<LegSecurity> leg;
    std::string condition_id;
    std::string detail;
  };
  std::map<std::uint64_t, Unauthenticated> unauthenticated_;
  KeyStateListener listener_;
  bool running_ = true;
  // Calls run on call threads (the worker's manager), not within the pass.
  bool call_threads_ = false;
  struct CallThread {
    std::thread thread;
    bool ended = false;
  };
  std::vector<std::unique_ptr<CallThread>> calls_;
  std::size_t calls_in_flight_ = 0;
  // A rekey request made a job due: the worker runs a pass at once.
  bool poke_ = false;

  std::mutex pairing_mutex_;
  struct FailureWindow {
    SteadyTime start{};
    int count = 0;
  };
  std::map<std::string, FailureWindow> failures_;
  struct SeenNonce {
    SteadyTime first{};
    std::vector<std::uint8_t> pairing_id;
  };
  std::map<std::vector<std::uint8_t>, SeenNonce> seen_nonces_;
  // How many of seen_nonces_ each pairing id has.
  std::map<std::vector<std::uint8_t>, std::size_t> nonces_per_code_;
  void ForgetNonceLocked(std::map<std::vector<std::uint8_t>, SeenNonce>::iterator it);

  std::mutex owner_mutex_;
  VirtualIpOwner owner_;

  std::thread worker_;
};
