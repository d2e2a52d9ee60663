#include "stream_security/key_exchange/MlkemKeyExchangeManager.h"

#include "auth/RpcPeer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <system_error>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "stream_security/LegSecurity.h"
#include "stream_security/LegSecurityRegistry.h"
#include "stream_security/key_exchange/KeyExchangeChannel.h"
#include "events/SystemEventManager.h"
#include "auth/RpcPeer.h"
#include "auth/CertificateStore.h"
#include "auth/StreamPartners.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "config/HostText.h"
#include "config/IpAddr.h"
#include "crypto/MlkemChannel.h"
#include "crypto/MlkemKeyRing.h"
#include "key_exchange.grpc.pb.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"

namespace {

using namespace std::chrono_literals;
using Secret = MlkemChannel::Secret;
using audio_worker::MlkemKeyExchangeService;

constexpr int kSameAdmin = 0;
constexpr int kPairing = 1;
constexpr int kPartnerCertificate = 2;
constexpr int kMlkem = 2;

constexpr std::string_view kRequestLabel = "orvex paired key request v1";
constexpr std::string_view kResponseLabel = "orvex paired key response v1";

std::string KeyIdText(std::uint32_t key_id) { return std::to_string(key_id); }

bool IsOutbound(const LegSecurity& leg) { return leg.direction() == LegSecurity::Direction::Outbound; }

void Wipe(Secret& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

std::string BytesOf(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

void AppendLv(std::vector<std::uint8_t>& out, const std::string& bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendNum(std::vector<std::uint8_t>& out, std::uint64_t value) {
  out.insert(out.end(), {0, 0, 0, 8});
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendWrapped(std::vector<std::uint8_t>& out, bool present, const audio_worker::MlkemWrappedGroupKey& key) {
  AppendNum(out, present ? key.key_id() : 0);
  AppendLv(out, present ? key.nonce() : std::string());
  AppendLv(out, present ? key.sealed() : std::string());
}

std::vector<std::uint8_t> BytesVector(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

bool ForwarderLeg(const LegSecurity& leg) { return leg.owner() == LegSecurity::Owner::PacketForwarding; }

// The subject of a leg's condition titles.
std::string ConditionSubject(const LegSecurity& leg) {
  const bool outbound = IsOutbound(leg);
  if (leg.session_id() != 0) {
    if (ForwarderLeg(leg)) return "Packet forwarding stream " + std::to_string(leg.session_id());
    return std::string(outbound ? "Outbound stream session " : "Inbound stream session ") +
           std::to_string(leg.session_id());
  }
  return std::string(outbound ? "Stream " : "Stream from ") + leg.label();
}

int ConditionEntity(const LegSecurity& leg) {
  if (leg.session_id() == 0) return 0;           // ENTITYTYPE_UNKNOWN
  if (ForwarderLeg(leg)) return 16;              // ENTITYTYPE_PACKET_FORWARDING_CHANNEL
  return IsOutbound(leg) ? 8 : 9;                // ENTITYTYPE_OUTBOUND_CHANNEL, ENTITYTYPE_INBOUND_CHANNEL
}

std::shared_ptr<grpc::ChannelCredentials> UnverifiedTlsCredentials() {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(options);
}

void SetDeadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + MlkemKeyExchangeManager::kCallDeadline);
}

// A call to the peer's key exchange endpoint, dialled under the
// address-family policy; an endpoint the policy refuses is not dialled and
// the call fails with the reason.
template <typename Request, typename Response>
grpc::Status CallAt(const std::string& endpoint, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
                    grpc::Status (MlkemKeyExchangeService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                                         Response*),
                    const Request& request, Response* response) {
  const orvex::key_exchange::ChannelTarget target = orvex::key_exchange::ResolvedTarget(endpoint);
  if (!target.refusal.empty()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, target.refusal);
  grpc::ClientContext context;
  SetDeadline(context);
  return (*MlkemKeyExchangeService::NewStub(orvex::key_exchange::ChannelTo(target, credentials)).*method)(
      &context, request, response);
}

// A call to an engine whose certificate nothing here can verify (a paired
// engine, or a PUBLIC method whose answer proves nothing): over TLS without
// verification, and once more in plaintext when that is UNAVAILABLE and its
// TLS connection did not stand (an UNAVAILABLE given over TLS is the far
// service's answer).
template <typename Request, typename Response>
grpc::Status UnverifiedCall(const std::string& endpoint,
                            grpc::Status (MlkemKeyExchangeService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                                                 Response*),
                            const Request& request, Response* response) {
  const orvex::key_exchange::ChannelTarget target = orvex::key_exchange::ResolvedTarget(endpoint);
  if (!target.refusal.empty()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, target.refusal);
  grpc::Status status;
  {
    const auto channel = orvex::key_exchange::ChannelTo(target, UnverifiedTlsCredentials());
    grpc::ClientContext context;
    SetDeadline(context);
    status = (*MlkemKeyExchangeService::NewStub(channel).*method)(&context, request, response);
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && channel->GetState(false) == GRPC_CHANNEL_READY)
      return status;
  }
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return status;
  response->Clear();
  grpc::ClientContext context;
  SetDeadline(context);
  return (*MlkemKeyExchangeService::NewStub(orvex::key_exchange::ChannelTo(target, grpc::InsecureChannelCredentials()))
               .*method)(&context, request, response);
}

}  // namespace

MlkemKeyExchangeManager::MlkemKeyExchangeManager(orvex::ArcRwLock<orvex::SystemConfig> settings, bool start)
    : settings_(std::move(settings)) {
  clock_.steady = [] { return std::chrono::steady_clock::now(); };
  clock_.unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  wanted_.reserve(64);
  wanted_taken_.reserve(64);
  call_threads_ = start;
  if (start) worker_ = std::thread([this] { Run(); });
}

MlkemKeyExchangeManager::~MlkemKeyExchangeManager() {
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  // Calls in flight end within their deadline; none reports any more.
  std::vector<std::unique_ptr<CallThread>> calls;
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    calls.swap(calls_);
  }
  for (auto& call : calls)
    if (call->thread.joinable()) call->thread.join();
}

std::size_t MlkemKeyExchangeManager::CallsInFlight() const {
  std::lock_guard<std::mutex> lock(job_mutex_);
  return calls_in_flight_;
}

void MlkemKeyExchangeManager::ReapCallsLocked() {
  std::erase_if(calls_, [](const std::unique_ptr<CallThread>& call) {
    if (!call->ended) return false;
    // It has only to leave its function: it holds no lock any more.
    if (call->thread.joinable()) call->thread.join();
    return true;
  });
}

bool MlkemKeyExchangeManager::LaunchCallLocked(std::function<void()> body, std::function<void()> ended) {
  calls_.push_back(std::make_unique<CallThread>());
  CallThread* call = calls_.back().get();
  try {
    call->thread = std::thread([this, call, body = std::move(body), ended = std::move(ended)] {
      body();
      {
        std::lock_guard<std::mutex> lock(job_mutex_);
        if (ended) ended();
        --calls_in_flight_;
        call->ended = true;
        poke_ = true;
      }
      wake_.notify_all();
    });
  } catch (const std::system_error&) {
    calls_.pop_back();
    return false;
  }
  ++calls_in_flight_;
  return true;
}

bool MlkemKeyExchangeManager::StartCallLocked(std::uint64_t id, Job& job, std::shared_ptr<LegSecurity> leg) {
  auto error = std::make_shared<std::string>();
  const bool started = LaunchCallLocked([this, leg, error] { *error = Work(leg); },
                                        [this, id, leg, error] {
                                          if (!running_) return;
                                          if (const auto it = jobs_.find(id); it != jobs_.end()) {
                                            it->second.in_flight = false;
                                            Report(*leg, it->second, *error);
                                          }
                                        });
  if (started) job.in_flight = true;
  return started;
}

bool MlkemKeyExchangeManager::StartRekeyRequestLocked(std::shared_ptr<LegSecurity> leg) {
  if (calls_in_flight_ >= kMaxCallsInFlight) return false;
  return LaunchCallLocked([this, leg = std::move(leg)] { AskForRekey(*leg); }, {});
}

void MlkemKeyExchangeManager::SetKeyStateListener(KeyStateListener listener) {
  std::lock_guard<std::mutex> lock(job_mutex_);
  listener_ = std::move(listener);
}

void MlkemKeyExchangeManager::SetVirtualIpOwner(VirtualIpOwner check) {
  std::lock_guard<std::mutex> lock(owner_mutex_);
  owner_ = std::move(check);
}

std::vector<std::string> MlkemKeyExchangeManager::Unset(bool with_automation) {
  bool owner = false;
  {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    owner = bool(owner_);
  }
  bool listener = false;
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    listener = bool(listener_);
  }
  return orvex::WiringReport::Unset({{"virtual_ip_owner", owner}, {"key_state_listener", listener || !with_automation}});
}

void MlkemKeyExchangeManager::SetClock(Clock clock) { clock_ = std::move(clock); }

MlkemKeyExchangeManager::SteadyTime MlkemKeyExchangeManager::SteadyNow() const { return clock_.steady(); }
std::int64_t MlkemKeyExchangeManager::UnixMsNow() const { return clock_.unix_ms(); }

orvex::SystemConfigCertificates MlkemKeyExchangeManager::CertificatesNow() const {
  return settings_.read()->data.certificates;
}

void MlkemKeyExchangeManager::KeyWanted(std::uint64_t leg_id) {
  {
    std::lock_guard<std::mutex> lock(wanted_mutex_);
    wanted_.push_back(leg_id);
  }
  wanted_pending_.store(true);
  wake_.notify_all();
}

bool MlkemKeyExchangeManager::NeedsJob(const LegSecurity& leg) {
  return leg.method() == kMlkem && (IsOutbound(leg) || leg.multicast());
}

std::string MlkemKeyExchangeManager::ConditionId(const LegSecurity& leg) {
  const bool outbound = IsOutbound(leg);
  // A forwarder's numbers are not the outbound streams': forwarder 7 and
  // outbound stream 7 sending to one address and port are two conditions.
  if (leg.session_id() != 0)
    return std::string(ForwarderLeg(leg) ? "encryption/forwarding/"
                                         : (outbound ? "encryption/outbound/" : "encryption/inbound/")) +
           std::to_string(leg.session_id()) + "/" + leg.peer_address() + ":" + std::to_string(leg.port());
  return std::string(outbound ? "encryption/send/" : "encryption/receive/") + std::to_string(leg.leg_id());
}

std::optional<MlkemKeyExchangeManager::SteadyTime> MlkemKeyExchangeManager::JobDue(std::uint64_t leg_id) const {
  std::lock_guard<std::mutex> lock(job_mutex_);
  const auto it = jobs_.find(leg_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.due;
}

std::size_t MlkemKeyExchangeManager::RekeyTimesKept() const {
  std::lock_guard<std::mutex> lock(job_mutex_);
  return rekey_times_.size();
}

// ---- The worker ----

void MlkemKeyExchangeManager::Run() {
  std::unique_lock<std::mutex> lock(job_mutex_);
  while (running_) {
    const SteadyTime deadline = PassLocked(lock);
    if (!running_) break;
    // Key-wanted and rekey requests wake the thread early.
    wake_.wait_until(lock, deadline, [this] { return !running_ || poke_ || wanted_pending_.load(); });
  }
}

MlkemKeyExchangeManager::SteadyTime MlkemKeyExchangeManager::RunOnce() {
  std::unique_lock<std::mutex> lock(job_mutex_);
  return PassLocked(lock);
}

MlkemKeyExchangeManager::SteadyTime MlkemKeyExchangeManager::PassLocked(std::unique_lock<std::mutex>& lock) {
  poke_ = false;
  ReapCallsLocked();
  SyncJobsLocked();
  SteadyTime now = SteadyNow();

  {
    std::lock_guard<std::mutex> wanted_lock(wanted_mutex_);
    wanted_taken_.clear();
    std::swap(wanted_, wanted_taken_);
    wanted_pending_.store(false);
  }
  if (!wanted_taken_.empty()) {
    const std::vector<std::uint64_t>& wanted = wanted_taken_;
    std::vector<std::shared_ptr<LegSecurity>> ask;
    std::vector<std::shared_ptr<LegSecurity>> alive;
    bool alive_read = false;
    for (const std::uint64_t id : wanted) {
      const auto it = jobs_.find(id);
      if (it != jobs_.end()) {
        it->second.due = std::min(it->second.due, now);
        it->second.backoff = std::min(it->second.backoff, kWantedBackoff);
        continue;
      }
      if (!alive_read) {
        alive = LegSecurityRegistry::Instance().Alive();
        alive_read = true;
      }
      for (const auto& leg : alive) {
        if (leg->leg_id() == id && !IsOutbound(*leg) && !leg->multicast() &&
            std::find(ask.begin(), ask.end(), leg) == ask.end())
          ask.push_back(leg);
      }
    }
    alive.clear();
    if (!ask.empty() && call_threads_) {
      // More than the calls in flight allow are dropped: the receiver asks
      // again (once a second at most) while its packets still fail to open.
      for (auto& leg : ask)
        if (!StartRekeyRequestLocked(std::move(leg))) break;
      ask.clear();
    } else if (!ask.empty()) {
      lock.unlock();
      for (const auto& leg : ask) AskForRekey(*leg);
      ask.clear();
      lock.lock();
      if (!running_) return now;
      now = SteadyNow();
    }
  }

  SteadyTime deadline = now + kPassInterval;
  std::vector<std::uint64_t> due;
  for (const auto& [id, job] : jobs_) {
    if (job.in_flight) continue;  // its call thread reports it
    if (job.due <= now)
      due.push_back(id);
    else
      deadline = std::min(deadline, job.due);
  }

  for (const std::uint64_t id : due) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) continue;
    std::shared_ptr<LegSecurity> leg = it->second.leg.lock();
    if (!leg) {
      // Its stream went while another job's call was in flight.
      EraseJobLocked(it);
      continue;
    }
    std::string error;
    if (IsOutbound(*leg) && leg->multicast()) {
      error = RotateGroupLocked(id, *leg, it->second);
    } else if (call_threads_) {
      // The call does not hold the pass: a peer that never answers keeps
      // only this job waiting, for the call's deadline. A job left due while
      // the calls in flight are at their bound runs when one of them ends.
      if (calls_in_flight_ < kMaxCallsInFlight && StartCallLocked(id, it->second, leg)) continue;
      if (calls_in_flight_ != 0) continue;
      lock.unlock();
      error = Work(leg);
      lock.lock();
    } else {
      lock.unlock();
      error = Work(leg);
      lock.lock();
    }
    if (!running_) return deadline;
    it = jobs_.find(id);
    if (it != jobs_.end()) {
      Report(*leg, it->second, error);
      deadline = std::min(deadline, it->second.due);
    }
  }
  return deadline;
}

void MlkemKeyExchangeManager::SyncJobsLocked() {
  std::map<std::uint64_t, std::shared_ptr<LegSecurity>> kept;
  for (auto& leg : LegSecurityRegistry::Instance().Alive())
    if (NeedsJob(*leg)) kept.emplace(leg->leg_id(), std::move(leg));

  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (kept.count(it->first)) {
      ++it;
      continue;
    }
    it = EraseJobLocked(it);
  }
  const SteadyTime now = SteadyNow();
  for (const auto& [id, leg] : kept) {
    if (jobs_.count(id)) continue;
    Job job;
    job.due = now;
    job.leg = leg;
    jobs_.emplace(id, std::move(job));
  }
  for (auto it = unauthenticated_.begin(); it != unauthenticated_.end();) {
    if (it->second.leg.expired()) {
      const std::string id = it->second.condition_id;
      const std::uint64_t leg_id = it->first;
      it = unauthenticated_.erase(it);
      ReleaseAuthenticationLocked(id, leg_id);
    } else {
      ++it;
    }
  }
}

std::map<std::uint64_t, MlkemKeyExchangeManager::Job>::iterator MlkemKeyExchangeManager::EraseJobLocked(
    std::map<std::uint64_t, Job>::iterator it) {
  if (const auto leg = it->second.leg.lock()) ShowConditionLocked(ConditionId(*leg), it->first);
  if (!it->second.condition.empty()) ShowConditionLocked(it->second.condition, it->first);
  ClearAuthenticationLocked(it->first);
  // Rekey times are kept only for legs with a job, so they never outgrow the jobs.
  rekey_times_.erase(it->first);
  return jobs_.erase(it);
}

std::string MlkemKeyExchangeManager::Work(const std::shared_ptr<LegSecurity>& leg) {
  if (!leg || leg->method() != kMlkem) return {};
  std::optional<stream_keys::pairing::Code> code;
  if (leg->settings().trust == kPairing) {
    code = stream_keys::pairing::Decode(leg->settings().pairing_code);
    if (!code) return "the pairing code is not valid";
  }
  std::string error;
  if (!IsOutbound(*leg)) {
    if (!leg->multicast())
      error.clear();
    else if (code)
      error = FetchPairedGroup(*leg, *code);
    else
      error = FetchGroup(*leg);
  } else if (!leg->multicast()) {
    error = code ? ExchangePaired(*leg, *code) : ExchangeUnicast(*leg);
  }
  if (code) OPENSSL_cleanse(code->pairing_secret.data(), code->pairing_secret.size());
  return error;
}

namespace {

// Whether two sending legs are one stream's legs to one group and port.
bool SameGroupSender(const LegSecurity& a, const LegSecurity& b) {
  return a.session_id() != 0 && a.session_id() == b.session_id() && a.owner() == b.owner() && IsOutbound(a) &&
         IsOutbound(b) && a.multicast() && b.multicast() && a.port() == b.port() && a.settings() == b.settings() &&
         MlkemKeyExchangeManager::SameAddress(a.peer_address(), b.peer_address());
}

}  // namespace

std::string MlkemKeyExchangeManager::RotateGroupLocked(std::uint64_t id, LegSecurity& leg, Job& job) {
  const Job* lead = nullptr;
  std::vector<std::pair<std::shared_ptr<LegSecurity>, Job*>> after;
  for (auto& [other_id, other] : jobs_) {
    if (other_id == id) continue;
    auto other_leg = other.leg.lock();
    if (!other_leg || !SameGroupSender(leg, *other_leg)) continue;
    if (other_id < id) {
      if (!lead) lead = &other;  // the map's order: the lowest id comes first
    } else {
      after.emplace_back(std::move(other_leg), &other);
    }
  }
  if (lead && lead->group_channel) {
    job.group = lead->group;
    job.group_channel = lead->group_channel;
    if (leg.key_ring().Current() != job.group_channel) leg.key_ring().Install(job.group_channel);
    return {};
  }
  if (!job.group.Rotate()) return "the group key could not be generated";
  job.group_channel = std::make_shared<MlkemChannel>(job.group.current.key, job.group.current.key_id);
  leg.key_ring().Install(job.group_channel);
  LOG(INFO) << "MlkemKeyExchange: " << leg.label() << " sends with group key " << job.group.current.key_id;
  for (auto& [other_leg, other] : after) {
    other->group = job.group;
    other->group_channel = job.group_channel;
    other_leg->key_ring().Install(job.group_channel);
  }
  return {};
}

void MlkemKeyExchangeManager::Report(LegSecurity& leg, Job& job, const std::string& error) {
  const bool keyed = error.empty();
  const int state = keyed ? 1 : 2;
  if (state != job.key_state) {
    job.key_state = state;
    if (listener_) listener_(leg, keyed);
  }
  const SteadyTime now = SteadyNow();
  const bool outbound = IsOutbound(leg);
  // A leg's condition id names its session, which its stream may give it
  // after the leg was made (an inbound stream learns its leg from the port
  // registry): a condition raised under the id it had before goes too.
  const std::string condition = ConditionId(leg);
  const std::string earlier = job.condition != condition ? job.condition : std::string();
  if (keyed) {
    job.had_key = true;
    job.backoff = kFirstBackoff;
    job.due = now + (outbound ? std::chrono::duration_cast<std::chrono::nanoseconds>(kOutboundRefresh)
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(kInboundRefresh));
    job.condition.clear();
    job.error.clear();
  } else {
    job.due = now + job.backoff;
    job.backoff = std::min(job.backoff * 2, kMaxBackoff);
    job.condition = condition;
    job.error = error;
  }
  if (!earlier.empty()) ShowConditionLocked(earlier, 0);
  ShowConditionLocked(condition, 0);
}

void MlkemKeyExchangeManager::RaiseLocked(const LegSecurity& leg, const Job& job) {
  std::string status;
  if (IsOutbound(leg))
    status = job.had_key ? ": encryption rekey failing" : ": no encryption key, nothing is sent";
  else
    status = job.had_key ? ": encryption keys not refreshed" : ": no encryption key, its audio can't be played";
  SystemEventManager::Instance().Raise(
      job.condition, job.had_key ? SystemEventManager::Severity::kWarning : SystemEventManager::Severity::kAlarm,
      SystemEventManager::Category::kStreams, ConditionSubject(leg) + status, job.error, ConditionEntity(leg),
      leg.session_id());
}

void MlkemKeyExchangeManager::ShowConditionLocked(const std::string& id, std::uint64_t except) {
  // Of the legs that fail under the id, one that never had a key (nothing is
  // sent there at all) is shown before one whose rekey fails.
  const Job* shown = nullptr;
  std::shared_ptr<LegSecurity> shown_leg;
  for (const auto& [leg_id, job] : jobs_) {
    if (leg_id == except || job.condition != id) continue;
    auto leg = job.leg.lock();
    if (!leg) continue;
    if (!shown || (shown->had_key && !job.had_key)) {
      shown = &job;
      shown_leg = std::move(leg);
    }
  }
  if (shown)
    RaiseLocked(*shown_leg, *shown);
  else
    SystemEventManager::Instance().Clear(id);
}

void MlkemKeyExchangeManager::NoteAuthentication(const LegSecurity& leg, std::weak_ptr<LegSecurity> weak,
                                                 bool authenticated, const std::string& detail) {
  std::lock_guard<std::mutex> lock(job_mutex_);
  if (authenticated) {
    ClearAuthenticationLocked(leg.leg_id());
    return;
  }
  if (weak.expired()) {
    // A job's own run: the job holds the leg's reference.
    const auto job = jobs_.find(leg.leg_id());
    if (job != jobs_.end()) weak = job->second.leg;
  }
  const std::string id = ConditionId(leg) + "/unauthenticated";
  std::string earlier;
  if (const auto raised = unauthenticated_.find(leg.leg_id());
      raised != unauthenticated_.end() && raised->second.condition_id != id)
    earlier = raised->second.condition_id;  // raised under the leg's earlier id
  unauthenticated_[leg.leg_id()] = Unauthenticated{std::move(weak), id, detail};
  if (!earlier.empty()) ReleaseAuthenticationLocked(earlier, leg.leg_id());
  RaiseAuthenticationLocked(id, leg, detail);
}

void MlkemKeyExchangeManager::RaiseAuthenticationLocked(const std::string& id, const LegSecurity& leg,
                                                        const std::string& detail) {
  SystemEventManager::Instance().Raise(id, SystemEventManager::Severity::kWarning,
                                       SystemEventManager::Category::kStreams,
                                       ConditionSubject(leg) + ": encryption peer not authenticated", detail,
                                       ConditionEntity(leg), leg.session_id());
}

void MlkemKeyExchangeManager::ClearAuthenticationLocked(std::uint64_t leg_id) {
  const auto it = unauthenticated_.find(leg_id);
  if (it == unauthenticated_.end()) return;
  const std::string id = it->second.condition_id;
  unauthenticated_.erase(it);
  ReleaseAuthenticationLocked(id, leg_id);
}

void MlkemKeyExchangeManager::ReleaseAuthenticationLocked(const std::string& id, std::uint64_t leg_id) {
  for (const auto& [other_id, other] : unauthenticated_) {
    if (other_id == leg_id || other.condition_id != id) continue;
    if (const auto other_leg = other.leg.lock()) {
      RaiseAuthenticationLocked(id, *other_leg, other.detail);
      return;
    }
  }
  SystemEventManager::Instance().Clear(id);
}

bool MlkemKeyExchangeManager::DrawKeyId(std::uint32_t& key_id) {
  // A random source that keeps failing gives no key id at all: a predictable
  // one would let an observer tell exchanges apart.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint8_t bytes[4];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) continue;
    key_id = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
             bytes[3];
    if (key_id != 0) return true;
  }
  return false;
}

// ---- The calling side ----

std::string MlkemKeyExchangeManager::Target(const LegSecurity& leg) const {
  std::string endpoint = leg.settings().KeyExchangeEndpoint();
  if (!endpoint.empty()) return endpoint;
  return SenderTarget(leg);
}

std::string MlkemKeyExchangeManager::SenderTarget(const LegSecurity& leg) const {
  if (leg.multicast() || leg.peer_address().empty()) return {};
  const std::uint16_t port = settings_.read()->data.base.rpc_port;
  return orvex::formatHostPort(leg.peer_address(), port);
}

bool MlkemKeyExchangeManager::PeerChannelAuthenticates(const orvex::SystemConfigCertificates& certificates) {
  return certificates.tls && certificates.ca_cert_file && !certificates.ca_cert_file->empty();
}

std::shared_ptr<grpc::ChannelCredentials> MlkemKeyExchangeManager::PeerChannelCredentials(
    const orvex::SystemConfigCertificates& certificates) {
  if (!PeerChannelAuthenticates(certificates)) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  // A CA that cannot be read makes a channel whose every handshake fails:
  // callers that always get a channel back still verify nobody by it.
  options.pem_root_certs =
      orvex::CertificateStore::ReadVerifyingCa(certificates.ca_cert_file->string()).ClientRoots();
  std::string chain = orvex::CertificateStore::ReadFile(certificates.tls->certificate_file.string());
  std::string key = orvex::CertificateStore::ReadFile(certificates.tls->private_key_file.string());
  if (!chain.empty() && !key.empty()) {
    options.pem_cert_chain = std::move(chain);
    options.pem_private_key = std::move(key);
  }
  auto credentials = grpc::SslCredentials(options);
  OPENSSL_cleanse(options.pem_private_key.data(), options.pem_private_key.size());
  return credentials;
}

std::shared_ptr<grpc::ChannelCredentials> MlkemKeyExchangeManager::Credentials(const LegSecurity& leg,
                                                                               std::string& error) const {
  bool authenticated = false;
  return CallCredentials(leg, error, authenticated);
}

std::shared_ptr<grpc::ChannelCredentials> MlkemKeyExchangeManager::CallCredentials(const LegSecurity& leg,
                                                                                   std::string& error,
                                                                                   bool& authenticated) const {
  const orvex::SystemConfigCertificates certificates = CertificatesNow();
  if (leg.settings().trust != kPartnerCertificate) {
    authenticated = PeerChannelAuthenticates(certificates);
    // Said on the leg rather than left to a handshake that fails.
    if (authenticated) {
      error = orvex::CertificateStore::ReadVerifyingCa(certificates.ca_cert_file->string()).Refusal();
      if (!error.empty()) return nullptr;
    }
    return PeerChannelCredentials(certificates);
  }
  // A partner is always verified against its own CA: this trust never falls
  // back to an unauthenticated channel.
  authenticated = true;
  const std::string& fingerprint = leg.settings().partner_fingerprint;
  const auto pem = orvex::StreamPartners::Instance().PemOf(fingerprint);
  if (!pem) {
    error = "partner certificate " + fingerprint + " is not in this core's stream partner store";
    return nullptr;
  }
  if (!certificates.tls) {
    error = "this core has no certificate to show the partner core";
    return nullptr;
  }
  std::string chain = orvex::CertificateStore::ReadFile(certificates.tls->certificate_file.string());
  std::string key = orvex::CertificateStore::ReadFile(certificates.tls->private_key_file.string());
  if (chain.empty() || key.empty()) {
    OPENSSL_cleanse(key.data(), key.size());
    error = "this core's certificate or private key could not be read";
    return nullptr;
  }
  std::vector<grpc::experimental::IdentityKeyCertPair> identity{{key, chain}};
  OPENSSL_cleanse(key.data(), key.size());
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(*pem, identity);
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(true);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(options);
}

namespace {

// The detail of the condition of a leg keyed over a channel that did not
// authenticate the peer.
std::string UnauthenticatedDetail(const std::string& what, const std::string& target) {
  return what + " " + target +
         " over a channel that does not authenticate the peer (no CA certificate is configured in "
         "certificates.ca_cert_file), so a host on the path could have taken the key";
}

}  // namespace

std::string MlkemKeyExchangeManager::ExchangeUnicast(LegSecurity& leg) {
  const std::string target = Target(leg);
  if (target.empty()) return "no key exchange endpoint for " + leg.label();
  std::string error;
  bool authenticated = false;
  const auto credentials = CallCredentials(leg, error, authenticated);
  if (!credentials) return error;
  const auto pair = MlkemChannel::KeyPair::Generate();
  if (!pair) return "ML-KEM key generation failed";
  std::uint32_t key_id = 0;
  if (!DrawKeyId(key_id)) return "no randomness for the key id";

  audio_worker::MlkemPublicKeyMessage request;
  request.set_session_id(leg.session_id());
  request.set_public_key(BytesOf(pair->public_key(), MlkemChannel::KeyPair::kPublicKeyBytes));
  request.set_destination_port(static_cast<std::uint32_t>(leg.port()));
  request.set_key_id(key_id);
  audio_worker::MlkemCiphertextMessage response;
  const grpc::Status status =
      CallAt(target, credentials, &MlkemKeyExchangeService::Stub::InitiateKeyExchange, request, &response);
  if (!status.ok()) return "key exchange with " + target + " failed: " + status.error_message();
  auto secret = pair->Decapsulate(reinterpret_cast<const std::uint8_t*>(response.ciphertext().data()),
                                  response.ciphertext().size());
  if (!secret) return "the receiver's ML-KEM ciphertext did not decapsulate";
  leg.key_ring().Install(std::make_shared<MlkemChannel>(*secret, key_id));
  Wipe(*secret);
  LOG(INFO) << "MlkemKeyExchange: " << leg.label() << " keyed with " << target << " (key id " << KeyIdText(key_id)
            << ")";
  NoteAuthentication(leg, {}, authenticated, UnauthenticatedDetail("keyed with", target));
  return {};
}

std::string MlkemKeyExchangeManager::FetchGroup(LegSecurity& leg) {
  const std::string target = Target(leg);
  if (target.empty()) return "no sender to ask for the group key (set security.key_exchange_endpoint)";
  std::string error;
  bool authenticated = false;
  const auto credentials = CallCredentials(leg, error, authenticated);
  if (!credentials) return error;
  const auto pair = MlkemChannel::KeyPair::Generate();
  if (!pair) return "ML-KEM key generation failed";

  audio_worker::MlkemGroupKeyRequest request;
  request.set_group_address(leg.peer_address());
  request.set_port(static_cast<std::uint32_t>(leg.port()));
  request.set_public_key(BytesOf(pair->public_key(), MlkemChannel::KeyPair::kPublicKeyBytes));
  audio_worker::MlkemGroupKeyResponse response;
  const grpc::Status status =
      CallAt(target, credentials, &MlkemKeyExchangeService::Stub::RequestGroupKeys, request, &response);
  if (!status.ok()) return "group key request to " + target + " failed: " + status.error_message();
  auto secret = pair->Decapsulate(reinterpret_cast<const std::uint8_t*>(response.ciphertext().data()),
                                  response.ciphertext().size());
  if (!secret) return "the sender's ML-KEM ciphertext did not decapsulate";
  auto current = UnwrapMessage(*secret, response.current());
  std::optional<mesh_group_keys::GroupKey> next;
  bool next_failed = false;
  if (response.has_next()) {
    next = UnwrapMessage(*secret, response.next());
    next_failed = !next;
  }
  Wipe(*secret);
  if (!current || next_failed) {
    if (current) mesh_group_keys::Wipe(*current);
    if (next) mesh_group_keys::Wipe(*next);
    return "the sender's group key did not authenticate";
  }
  InstallGroupKeys(leg.key_ring(), *current, next);
  mesh_group_keys::Wipe(*current);
  if (next) mesh_group_keys::Wipe(*next);
  NoteAuthentication(leg, {}, authenticated, UnauthenticatedDetail("group keys fetched from", target));
  return {};
}

void MlkemKeyExchangeManager::InstallGroupKeys(MlkemKeyRing& ring, const mesh_group_keys::GroupKey& current,
                                               const std::optional<mesh_group_keys::GroupKey>& next) {
  const auto held = ring.Current();
  const std::uint32_t held_id = held ? held->key_id() : 0;
  if (next && next->key_id == held_id) return;
  if (current.key_id != held_id) ring.Install(std::make_shared<MlkemChannel>(current.key, current.key_id));
  if (next) ring.Install(std::make_shared<MlkemChannel>(next->key, next->key_id));
}

void MlkemKeyExchangeManager::AskForRekey(LegSecurity& leg) {
  // A paired receiver's code names this engine's own endpoint (its sender
  // calls it there), so its sender is asked at the sender's address on the
  // port engines serve gRPC on, over a channel as paired calls make it: the
  // method is PUBLIC and the sender matches the request by address alone.
  const bool paired = leg.settings().trust == kPairing;
  const std::string target = paired ? SenderTarget(leg) : Target(leg);
  if (target.empty()) return;
  audio_worker::MlkemRekeyRequest request;
  request.set_destination_port(static_cast<std::uint32_t>(leg.port()));
  audio_worker::MlkemRekeyResponse response;
  grpc::Status status;
  if (paired) {
    status = UnverifiedCall(target, &MlkemKeyExchangeService::Stub::RequestRekey, request, &response);
  } else {
    std::string error;
    const auto credentials = Credentials(leg, error);
    if (!credentials) return;
    status = CallAt(target, credentials, &MlkemKeyExchangeService::Stub::RequestRekey, request, &response);
  }
  if (!status.ok()) {
    LOG(WARNING) << "MlkemKeyExchange: " << leg.label() << " has no key and " << target
                 << " did not rekey: " << status.error_message();
  } else {
    LOG(INFO) << "MlkemKeyExchange: " << leg.label() << " has no key; asked " << target << " to rekey";
  }
}

std::optional<mesh_group_keys::GroupKey> MlkemKeyExchangeManager::UnwrapMessage(
    const mesh_group_keys::Secret& secret, const audio_worker::MlkemWrappedGroupKey& key) {
  return mesh_group_keys::Unwrap(secret, key.key_id(), reinterpret_cast<const std::uint8_t*>(key.nonce().data()),
                                 key.nonce().size(), reinterpret_cast<const std::uint8_t*>(key.sealed().data()),
                                 key.sealed().size());
}

void MlkemKeyExchangeManager::FillWrapped(const mesh_group_keys::WrappedKey& key,
                                          audio_worker::MlkemWrappedGroupKey* out) {
  out->set_key_id(key.key_id);
  out->set_nonce(BytesOf(key.nonce.data(), key.nonce.size()));
  out->set_sealed(BytesOf(key.sealed.data(), key.sealed.size()));
}

// ---- The paired exchange ----

std::vector<std::uint8_t> MlkemKeyExchangeManager::PairedRequestTranscript(
    const audio_worker::PairedKeyRequest& request) {
  std::vector<std::uint8_t> out(kRequestLabel.begin(), kRequestLabel.end());
  AppendLv(out, request.pairing_id());
  AppendLv(out, request.public_key());
  AppendNum(out, request.key_id());
  AppendNum(out, request.destination_port());
  AppendLv(out, request.group_address());
  AppendNum(out, request.port());
  AppendLv(out, request.nonce());
  AppendNum(out, static_cast<std::uint64_t>(request.timestamp_ms()));
  return out;
}

std::vector<std::uint8_t> MlkemKeyExchangeManager::PairedResponseTranscript(
    const std::vector<std::uint8_t>& request_transcript, const audio_worker::PairedKeyResponse& response) {
  std::vector<std::uint8_t> out = request_transcript;
  AppendLv(out, std::string(kResponseLabel));
  AppendLv(out, response.ciphertext());
  AppendWrapped(out, response.has_current(), response.current());
  AppendWrapped(out, response.has_next(), response.next());
  AppendNum(out, response.rotate_in_ms());
  return out;
}

namespace {

// One paired call as the initiator makes it: over TLS that does not verify the
// server (the pairing proof authenticates it), and once more in plaintext when
// the endpoint does not speak TLS. An UNAVAILABLE that the service itself gave
// over a TLS connection that stands (the group key not made yet) is its
// answer: a plaintext call to a TLS port would only replace it with the
// port's refusal.
grpc::Status PairedCall(const std::string& endpoint, const audio_worker::PairedKeyRequest& request,
                        audio_worker::PairedKeyResponse* response) {
  return UnverifiedCall(endpoint, &MlkemKeyExchangeService::Stub::PairedKeyExchange, request, response);
}

}  // namespace

std::string MlkemKeyExchangeManager::ExchangePaired(LegSecurity& leg, const stream_keys::pairing::Code& code) {
  const std::string& endpoint = code.endpoint;
  if (endpoint.empty()) return "the pairing code names no key exchange endpoint";
  const auto pair = MlkemChannel::KeyPair::Generate();
  if (!pair) return "ML-KEM key generation failed";
  std::uint32_t key_id = 0;
  if (!DrawKeyId(key_id)) return "no randomness for the pairing request";
  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return "no randomness for the pairing request";

  audio_worker::PairedKeyRequest request;
  request.set_pairing_id(BytesOf(code.pairing_id.data(), code.pairing_id.size()));
  request.set_public_key(BytesOf(pair->public_key(), MlkemChannel::KeyPair::kPublicKeyBytes));
  request.set_key_id(key_id);
  request.set_destination_port(static_cast<std::uint32_t>(leg.port()));
  request.set_nonce(BytesOf(nonce, sizeof(nonce)));
  request.set_timestamp_ms(UnixMsNow());
  const auto transcript = PairedRequestTranscript(request);
  request.set_proof(BytesOf(
      stream_keys::pairing::Proof(code.pairing_secret, stream_keys::pairing::kInitiatorRole, transcript).data(), 32));

  audio_worker::PairedKeyResponse response;
  const grpc::Status status = PairedCall(endpoint, request, &response);
  if (!status.ok()) return "paired key exchange with " + endpoint + " failed: " + status.error_message();
  if (!stream_keys::pairing::ProofMatches(code.pairing_secret, stream_keys::pairing::kResponderRole,
                                          PairedResponseTranscript(transcript, response),
                                          BytesVector(response.proof())))
    return "the core at " + endpoint + " does not hold this pairing code";
  auto shared = pair->Decapsulate(reinterpret_cast<const std::uint8_t*>(response.ciphertext().data()),
                                  response.ciphertext().size());
  if (!shared) return "the receiver's ML-KEM ciphertext did not decapsulate";
  auto secret = stream_keys::pairing::Mix(*shared, code.pairing_secret);
  Wipe(*shared);
  if (!secret) return "the paired key could not be derived";
  leg.key_ring().Install(std::make_shared<MlkemChannel>(*secret, key_id));
  Wipe(*secret);
  LOG(INFO) << "MlkemKeyExchange: " << leg.label() << " keyed by pairing "
            << stream_keys::pairing::PairingIdText(code.pairing_id) << " with " << endpoint << " (key id "
            << KeyIdText(key_id) << ")";
  return {};
}

std::string MlkemKeyExchangeManager::FetchPairedGroup(LegSecurity& leg, const stream_keys::pairing::Code& code) {
  const std::string& endpoint = code.endpoint;
  if (endpoint.empty()) return "the pairing code names no key exchange endpoint";
  const auto pair = MlkemChannel::KeyPair::Generate();
  if (!pair) return "ML-KEM key generation failed";
  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return "no randomness for the pairing request";

  audio_worker::PairedKeyRequest request;
  request.set_pairing_id(BytesOf(code.pairing_id.data(), code.pairing_id.size()));
  request.set_public_key(BytesOf(pair->public_key(), MlkemChannel::KeyPair::kPublicKeyBytes));
  request.set_group_address(leg.peer_address());
  request.set_port(static_cast<std::uint32_t>(leg.port()));
  request.set_nonce(BytesOf(nonce, sizeof(nonce)));
  request.set_timestamp_ms(UnixMsNow());
  const auto transcript = PairedRequestTranscript(request);
  request.set_proof(BytesOf(
      stream_keys::pairing::Proof(code.pairing_secret, stream_keys::pairing::kInitiatorRole, transcript).data(), 32));

  audio_worker::PairedKeyResponse response;
  const grpc::Status status = PairedCall(endpoint, request, &response);
  if (!status.ok()) return "paired group key request to " + endpoint + " failed: " + status.error_message();
  if (!stream_keys::pairing::ProofMatches(code.pairing_secret, stream_keys::pairing::kResponderRole,
                                          PairedResponseTranscript(transcript, response),
                                          BytesVector(response.proof())))
    return "the core at " + endpoint + " does not hold this pairing code";
  auto shared = pair->Decapsulate(reinterpret_cast<const std::uint8_t*>(response.ciphertext().data()),
                                  response.ciphertext().size());
  if (!shared) return "the sender's ML-KEM ciphertext did not decapsulate";
  auto secret = stream_keys::pairing::Mix(*shared, code.pairing_secret);
  Wipe(*shared);
  if (!secret) return "the paired key could not be derived";
  auto current = UnwrapMessage(*secret, response.current());
  std::optional<mesh_group_keys::GroupKey> next;
  bool next_failed = false;
  if (response.has_next()) {
    next = UnwrapMessage(*secret, response.next());
    next_failed = !next;
  }
  Wipe(*secret);
  std::string error;
  if (!current || next_failed)
    error = "the sender's group key did not authenticate";
  else
    InstallGroupKeys(leg.key_ring(), *current, next);
  if (current) mesh_group_keys::Wipe(*current);
  if (next) mesh_group_keys::Wipe(*next);
  return error;
}

bool MlkemKeyExchangeManager::PairedThrottled(const std::string& peer_address) {
  std::lock_guard<std::mutex> lock(pairing_mutex_);
  const auto it = failures_.find(peer_address);
  if (it == failures_.end()) return false;
  if (SteadyNow() - it->second.start <= kFailureWindow) return it->second.count >= kMaxFailures;
  failures_.erase(it);
  return false;
}

void MlkemKeyExchangeManager::PairedFailed(const std::string& peer_address) {
  std::lock_guard<std::mutex> lock(pairing_mutex_);
  const SteadyTime now = SteadyNow();
  if (failures_.size() > kFailurePurgeSize) {
    std::erase_if(failures_, [&](const auto& entry) { return now - entry.second.start > kFailureWindow; });
  }
  // Callers from very many addresses within one window (an IPv6 prefix holds
  // plenty) must not grow the map without end: the oldest window goes.
  if (failures_.size() >= kFailureLimit && !failures_.count(peer_address)) {
    const auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
      return a.second.start < b.second.start;
    });
    failures_.erase(oldest);
  }
  FailureWindow& window = failures_[peer_address];
  if (window.count == 0 || now - window.start > kFailureWindow) {
    window.start = now;
    window.count = 0;
  }
  ++window.count;
}

void MlkemKeyExchangeManager::ForgetNonceLocked(std::map<std::vector<std::uint8_t>, SeenNonce>::iterator it) {
  if (const auto count = nonces_per_code_.find(it->second.pairing_id); count != nonces_per_code_.end())
    if (--count->second == 0) nonces_per_code_.erase(count);
  seen_nonces_.erase(it);
}

std::size_t MlkemKeyExchangeManager::PairingNoncesKept() {
  std::lock_guard<std::mutex> lock(pairing_mutex_);
  return seen_nonces_.size();
}

std::size_t MlkemKeyExchangeManager::PairingFailuresKept() {
  std::lock_guard<std::mutex> lock(pairing_mutex_);
  return failures_.size();
}

grpc::Status MlkemKeyExchangeManager::RefusePaired(const std::string& caller_address, grpc::Status refusal) {
  PairedFailed(caller_address);
  LOG(WARNING) << "MlkemKeyExchange: refused a paired request from " << caller_address << ": "
               << refusal.error_message();
  return refusal;
}

// How far apart two Unix times are. The caller's time can be any 64-bit value,
// so the difference is taken unsigned: a signed one would overflow for times
// far apart, and a request dated hundreds of millions of years away passed.
std::uint64_t MlkemKeyExchangeManager::ClockDistanceMs(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

grpc::Status MlkemKeyExchangeManager::RespondPaired(const std::string& peer,
                                                    const audio_worker::PairedKeyRequest& request,
                                                    audio_worker::PairedKeyResponse* response) {
  const std::string caller = PeerAddress(peer);
  if (PairedThrottled(caller))
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "too many failed pairing attempts; try again in a minute");
  if (request.pairing_id().size() != 16 || request.nonce().size() != 16)
    return RefusePaired(caller, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "malformed pairing request"));
  if (ClockDistanceMs(UnixMsNow(), request.timestamp_ms()) > static_cast<std::uint64_t>(kClockToleranceMs))
    return RefusePaired(caller, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                             "the request's clock is more than two minutes off this core's"));
  const bool group = !request.group_address().empty();
  if (!group && request.key_id() == 0)
    return RefusePaired(caller, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "key_id must not be 0"));

  const auto transcript = PairedRequestTranscript(request);
  const auto proof = BytesVector(request.proof());
  bool held = false;
  std::optional<stream_keys::pairing::Code> matched_code;
  std::vector<std::shared_ptr<LegSecurity>> matched;
  for (const auto& leg : LegSecurityRegistry::Instance().Alive()) {
    if (leg->method() != kMlkem || leg->settings().trust != kPairing) continue;
    auto code = stream_keys::pairing::Decode(leg->settings().pairing_code);
    if (!code) continue;
    const bool same_id = std::equal(code->pairing_id.begin(), code->pairing_id.end(),
                                    reinterpret_cast<const std::uint8_t*>(request.pairing_id().data()));
    bool take = false;
    if (same_id) {
      held = true;
      const bool fits = group ? (IsOutbound(*leg) && leg->multicast() && SameAddress(leg->peer_address(), request.group_address()) &&
                                 static_cast<std::uint32_t>(leg->port()) == request.port())
                              : (!IsOutbound(*leg) && !leg->multicast() &&
                                 static_cast<std::uint32_t>(leg->port()) == request.destination_port());
      take = fits && stream_keys::pairing::ProofMatches(code->pairing_secret, stream_keys::pairing::kInitiatorRole,
                                                        transcript, proof);
    }
    if (take) {
      if (!matched_code) matched_code = *code;
      matched.push_back(leg);
    }
    OPENSSL_cleanse(code->pairing_secret.data(), code->pairing_secret.size());
    if (take && group) break;
  }
  const auto forget_code = [&] {
    if (matched_code) OPENSSL_cleanse(matched_code->pairing_secret.data(), matched_code->pairing_secret.size());
  };
  if (matched.empty()) {
    if (!held) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no stream here holds that pairing code (yet)");
    return RefusePaired(caller, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the pairing proof is wrong"));
  }

  // The nonce is held from here on, so that the same request arriving twice
  // at once is answered once. A request answered without keys (the group key
  // not made yet, a public key that does not encapsulate) gave nothing away:
  // its nonce is let go, and the initiator's retry of it is judged anew.
  const auto nonce = BytesVector(request.nonce());
  const auto pairing_id = BytesVector(request.pairing_id());
  {
    std::lock_guard<std::mutex> lock(pairing_mutex_);
    const SteadyTime now = SteadyNow();
    for (auto it = seen_nonces_.begin(); it != seen_nonces_.end();) {
      const auto here = it++;
      if (now - here->second.first > kNonceMemory) ForgetNonceLocked(here);
    }
    if (seen_nonces_.count(nonce)) {
      forget_code();
      return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "replayed pairing request");
    }
    if (const auto held = nonces_per_code_.find(pairing_id);
        held != nonces_per_code_.end() && held->second >= kNoncesPerCode) {
      forget_code();
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "too many pairing requests with this code; try again in a few minutes");
    }
    seen_nonces_.emplace(nonce, SeenNonce{now, pairing_id});
    ++nonces_per_code_[pairing_id];
  }
  const auto unanswered = [&](grpc::StatusCode status, const char* message) {
    forget_code();
    {
      std::lock_guard<std::mutex> lock(pairing_mutex_);
      if (const auto it = seen_nonces_.find(nonce); it != seen_nonces_.end()) ForgetNonceLocked(it);
    }
    return grpc::Status(status, message);
  };

  std::uint8_t ciphertext[MlkemChannel::KeyPair::kCiphertextBytes];
  Secret shared{};
  if (!MlkemChannel::Encapsulate(reinterpret_cast<const std::uint8_t*>(request.public_key().data()),
                                 request.public_key().size(), ciphertext, shared.data())) {
    return unanswered(grpc::StatusCode::INVALID_ARGUMENT, "not an ML-KEM-768 public key");
  }
  auto secret = stream_keys::pairing::Mix(shared, matched_code->pairing_secret);
  Wipe(shared);
  if (!secret) {
    return unanswered(grpc::StatusCode::INTERNAL, "the paired key could not be derived");
  }
  response->set_ciphertext(BytesOf(ciphertext, sizeof(ciphertext)));
  const std::string id_text = stream_keys::pairing::PairingIdText(matched_code->pairing_id);

  if (group) {
    const std::uint64_t leg_id = matched.front()->leg_id();
    mesh_group_keys::GroupKey current;
    mesh_group_keys::GroupKey next;
    SteadyTime due{};
    const bool found = GroupKeysFor(
        request.group_address(), request.port(), [leg_id](const LegSecurity& leg) { return leg.leg_id() == leg_id; },
        current, next, due);
    if (!found) {
      Wipe(*secret);
      response->Clear();
      return unanswered(grpc::StatusCode::UNAVAILABLE, "the group key is not ready yet");
    }
    const auto wrapped_current = mesh_group_keys::Wrap(*secret, current);
    const auto wrapped_next = mesh_group_keys::Wrap(*secret, next);
    mesh_group_keys::Wipe(current);
    mesh_group_keys::Wipe(next);
    if (!wrapped_current || !wrapped_next) {
      Wipe(*secret);
      response->Clear();
      return unanswered(grpc::StatusCode::INTERNAL, "the group keys could not be sealed");
    }
    FillWrapped(*wrapped_current, response->mutable_current());
    FillWrapped(*wrapped_next, response->mutable_next());
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(due - SteadyNow()).count();
    response->set_rotate_in_ms(static_cast<std::uint32_t>(std::max<std::int64_t>(0, until)));
    LOG(INFO) << "MlkemKeyExchange: gave the group keys for " << request.group_address() << ":" << request.port()
              << " to " << caller << " by pairing " << id_text;
  } else {
    // A channel of its own for each leg, as Respond installs them.
    for (const auto& leg : matched) leg->key_ring().Install(std::make_shared<MlkemChannel>(*secret, request.key_id()));
    LOG(INFO) << "MlkemKeyExchange: " << matched.front()->label() << " keyed by " << caller << " by pairing "
              << id_text << " (key id " << KeyIdText(request.key_id()) << ")";
  }
  Wipe(*secret);
  const auto signature = stream_keys::pairing::Proof(matched_code->pairing_secret, stream_keys::pairing::kResponderRole,
                                                     PairedResponseTranscript(transcript, *response));
  response->set_proof(BytesOf(signature.data(), signature.size()));
  forget_code();
  return grpc::Status::OK;
}

// ---- The answering side ----

std::string MlkemKeyExchangeManager::PeerAddress(const std::string& peer) { return orvex::ParseRpcPeer(peer).address; }

bool MlkemKeyExchangeManager::SameAddress(const std::string& leg_address, const std::string& caller_address) {
  if (leg_address == caller_address) return true;
  // A leg may write its address in another form than the peer text or the
  // other engine's settings do ("0::1", "FF3E::1", a zone by interface name):
  // the same address is the same caller or group.
  const auto caller = orvex::IpAddr::parse(caller_address);
  if (!caller) return false;
  if (const auto leg = orvex::IpAddr::parse(leg_address)) return *leg == *caller;
  // A leg naming its peer by a host name made before the name had an answer
  // keeps the name: judge the caller by the name's addresses now (the
  // resolver's cache, never waiting), else the leg refuses its own sender for
  // as long as it lives.
  if (leg_address.empty() || leg_address.find_first_of("%[]") != std::string::npos) return false;
  for (const auto& address :
       orvex::ResolveHostAddresses(leg_address, orvex::HostResolver::Instance().NonBlockingLookup()))
    if (address == *caller) return true;
  return false;
}

bool MlkemKeyExchangeManager::SenderAllowed(const LegSecurity& leg, const std::string& peer_address,
                                            const orvex::AuthPrincipal& caller) {
  if (leg.peer_address().empty() || SameAddress(leg.peer_address(), peer_address)) return true;
  VirtualIpOwner owner;
  {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    owner = owner_;
  }
  return owner && owner(leg.peer_address(), caller);
}

namespace {

// Whether a caller showed anything that authenticates it: a certificate, an
// API key or the local socket. Without one, a same-administration leg is keyed
// (ML-KEM keeps the key from listeners) but the leg says so in a condition.
bool CallerAuthenticated(const orvex::AuthPrincipal& caller) {
  return caller.kind != orvex::AuthPrincipalKind::kAnonymous;
}

// Whether the caller is the stream partner a partner leg names. The caller's
// fingerprint is the store's; the leg's is as the operator wrote it ("AB:12:..."
// as openssl prints it names the same certificate as "ab12...").
bool PartnerIs(const orvex::AuthPrincipal& caller, const LegSecurity& leg) {
  return !caller.partner_fingerprint.empty() &&
         caller.partner_fingerprint == orvex::StreamPartners::CanonicalFingerprint(leg.settings().partner_fingerprint);
}

}  // namespace

grpc::Status MlkemKeyExchangeManager::Respond(const orvex::AuthPrincipal& caller, const std::string& peer,
                                              const audio_worker::MlkemPublicKeyMessage& request,
                                              audio_worker::MlkemCiphertextMessage* response) {
  if (request.key_id() == 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "key_id must not be 0");
  const std::string address = PeerAddress(peer);
  std::vector<std::shared_ptr<LegSecurity>> legs;
  for (const auto& leg : LegSecurityRegistry::Instance().Alive()) {
    if (IsOutbound(*leg) || leg->multicast() || leg->method() != kMlkem ||
        static_cast<std::uint32_t>(leg->port()) != request.destination_port())
      continue;
    bool admitted = false;
    switch (leg->settings().trust) {
      case kPartnerCertificate:
        admitted = PartnerIs(caller, *leg);
        break;
      case kSameAdmin:
        admitted = caller.partner_fingerprint.empty() &&
                   orvex::GrpcAuth::Instance().Holds(caller, orvex::Permission::kPeer) &&
                   SenderAllowed(*leg, address, caller);
        break;
      default:
        break;
    }
    if (admitted) legs.push_back(leg);
  }
  const std::string port = std::to_string(request.destination_port());
  if (legs.empty()) {
    LOG(WARNING) << "MlkemKeyExchange: refused a key from " << address
                 << (caller.partner_fingerprint.empty() ? std::string()
                                                        : " (partner " + caller.partner_fingerprint + ")")
                 << " for port " << port << ": no ML-KEM stream from that sender";
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "no ML-KEM stream from " + address + " on port " + port);
  }
  std::uint8_t ciphertext[MlkemChannel::KeyPair::kCiphertextBytes];
  Secret shared{};
  if (!MlkemChannel::Encapsulate(reinterpret_cast<const std::uint8_t*>(request.public_key().data()),
                                 request.public_key().size(), ciphertext, shared.data()))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not an ML-KEM-768 public key");
  // A channel of its own for each leg: the port's receiver gives every leg
  // its own copy of each packet, and one channel's replay window, shared,
  // would refuse each copy after the first as a replay.
  for (const auto& leg : legs) leg->key_ring().Install(std::make_shared<MlkemChannel>(shared, request.key_id()));
  Wipe(shared);
  LOG(INFO) << "MlkemKeyExchange: " << legs.front()->label() << " keyed by " << address << " (key id "
            << KeyIdText(request.key_id()) << ")";
  for (const auto& leg : legs) {
    if (leg->settings().trust == kSameAdmin)
      NoteAuthentication(*leg, leg, CallerAuthenticated(caller),
                         "keyed by " + address + ", a caller that showed no certificate or key, so a host on the "
                         "path could have given this key");
  }
  response->set_session_id(request.session_id());
  response->set_ciphertext(BytesOf(ciphertext, sizeof(ciphertext)));
  return grpc::Status::OK;
}

bool MlkemKeyExchangeManager::GroupKeysFor(const std::string& group_address, std::uint32_t port,
                                           const GroupFilter& filter, mesh_group_keys::GroupKey& current,
                                           mesh_group_keys::GroupKey& next, SteadyTime& due) {
  std::lock_guard<std::mutex> lock(job_mutex_);
  for (const auto& [id, job] : jobs_) {
    if (job.group.current.key_id == 0) continue;
    const auto leg = job.leg.lock();
    if (!leg || !IsOutbound(*leg) || !leg->multicast() || !SameAddress(leg->peer_address(), group_address) ||
        static_cast<std::uint32_t>(leg->port()) != port)
      continue;
    if (filter && !filter(*leg)) continue;
    current = job.group.current;
    next = job.group.next;
    due = job.due;
    return true;
  }
  return false;
}

grpc::Status MlkemKeyExchangeManager::RespondGroup(const orvex::AuthPrincipal& caller, const std::string& peer,
                                                   const audio_worker::MlkemGroupKeyRequest& request,
                                                   audio_worker::MlkemGroupKeyResponse* response) {
  const std::string address = PeerAddress(peer);
  const std::string where = request.group_address() + ":" + std::to_string(request.port());
  std::shared_ptr<LegSecurity> given;
  const GroupFilter filter = [&caller](const LegSecurity& leg) {
    switch (leg.settings().trust) {
      case kPartnerCertificate:
        return PartnerIs(caller, leg);
      case kSameAdmin:
        return caller.partner_fingerprint.empty() && orvex::GrpcAuth::Instance().Holds(caller, orvex::Permission::kPeer);
      default:
        return false;
    }
  };
  mesh_group_keys::GroupKey current;
  mesh_group_keys::GroupKey next;
  SteadyTime due{};
  std::uint64_t leg_id = 0;
  const GroupFilter noting = [&](const LegSecurity& leg) {
    if (!filter(leg)) return false;
    leg_id = leg.leg_id();
    return true;
  };
  if (!GroupKeysFor(request.group_address(), request.port(), noting, current, next, due)) {
    LOG(WARNING) << "MlkemKeyExchange: refused group keys to " << address << " for " << where
                 << ": no ML-KEM multicast stream there that this caller may receive";
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "no ML-KEM multicast stream to " + where + " for this caller");
  }
  std::uint8_t ciphertext[MlkemChannel::KeyPair::kCiphertextBytes];
  Secret shared{};
  if (!MlkemChannel::Encapsulate(reinterpret_cast<const std::uint8_t*>(request.public_key().data()),
                                 request.public_key().size(), ciphertext, shared.data())) {
    mesh_group_keys::Wipe(current);
    mesh_group_keys::Wipe(next);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not an ML-KEM-768 public key");
  }
  const auto wrapped_current = mesh_group_keys::Wrap(shared, current);
  const auto wrapped_next = mesh_group_keys::Wrap(shared, next);
  Wipe(shared);
  mesh_group_keys::Wipe(current);
  mesh_group_keys::Wipe(next);
  if (!wrapped_current || !wrapped_next)
    return grpc::Status(grpc::StatusCode::INTERNAL, "the group keys could not be sealed");
  response->set_ciphertext(BytesOf(ciphertext, sizeof(ciphertext)));
  FillWrapped(*wrapped_current, response->mutable_current());
  FillWrapped(*wrapped_next, response->mutable_next());
  const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(due - SteadyNow()).count();
  response->set_rotate_in_ms(static_cast<std::uint32_t>(std::max<std::int64_t>(0, until)));
  LOG(INFO) << "MlkemKeyExchange: gave the group keys for " << where << " to " << address;
  if (!CallerAuthenticated(caller)) {
    for (const auto& leg : LegSecurityRegistry::Instance().Alive()) {
      if (leg->leg_id() != leg_id || leg->settings().trust != kSameAdmin) continue;
      NoteAuthentication(*leg, leg, false,
                         "gave the group keys to " + address + ", a caller that showed no certificate or key");
    }
  }
  return grpc::Status::OK;
}

grpc::Status MlkemKeyExchangeManager::RespondRekey(const std::string& peer,
                                                   const audio_worker::MlkemRekeyRequest& request,
                                                   audio_worker::MlkemRekeyResponse* response) {
  const std::string address = PeerAddress(peer);
  std::uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    const SteadyTime now = SteadyNow();
    for (auto& [id, job] : jobs_) {
      const auto leg = job.leg.lock();
      if (!leg || !IsOutbound(*leg) || leg->multicast() ||
          static_cast<std::uint32_t>(leg->port()) != request.destination_port() || !SameAddress(leg->peer_address(), address))
        continue;
      ++count;
      // A caller is only identified by its address, so each leg is rekeyed at
      // most once a second however often it asks.
      const auto granted = rekey_times_.find(id);
      if (granted != rekey_times_.end() && now - granted->second < kRekeyHoldOff) continue;
      rekey_times_[id] = now;
      job.due = now;
      job.backoff = kFirstBackoff;
    }
    if (count != 0) poke_ = true;
  }
  const std::string port = std::to_string(request.destination_port());
  if (count == 0)
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no ML-KEM stream to " + address + " on port " + port);
  LOG(INFO) << "MlkemKeyExchange: " << address << " asked for new keys on port " << port;
  wake_.notify_all();
  response->set_legs(count);
  return grpc::Status::OK;
}
