#include "sip/SipUserAgent.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <re.h>

#include "audio/AudioChannel.h"
#include "audio/AudioFormatConverter.h"
#include "automation/AutomationManager.h"
#include "config/AudioTuning.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "net/LibreLoop.h"
#include "sip/SipLogLimiter.h"
#include "sip/SipText.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

constexpr std::uint64_t kOpusFormat = 256;
constexpr std::uint16_t kRtpPortMin = 10000;
constexpr std::uint16_t kRtpPortMax = 30000;
constexpr std::uint32_t kRegistrationExpirySeconds = 60;
// How long an answered call waits for its ACK. The 200 has then been sent four
// times (at 0, 0.5, 1.5 and 3.5 s): a caller that got none of them, or whose
// ACKs were all lost, has no working call, and the account's one call slot
// must not be held for the 32 s the 200 would be retransmitted (a sender
// that never ACKs would keep the account busy for ever).
constexpr std::uint64_t kAckWaitMs = 4000;
// Received audio lands this far ahead of the playout point, and is re-centred
// when the earliest packet of a one-second window leaves [kLeadMin, kLeadMax].
constexpr std::int32_t kLeadTarget = 1920;
constexpr std::int32_t kLeadMin = 960;
constexpr std::int32_t kLeadMax = 3840;
constexpr std::int64_t kPlacementWindowNs = 1'000'000'000;
// How far beyond the present a packet may lie and still be on time: the
// statistics' window reaches this far past the playout point and the playout
// delay. The band above is judged once a window, so a caller whose clock runs
// fast leaves it by up to a window's drift before it is re-centred; those
// packets lie within this and are heard.
constexpr std::uint32_t kPlacementHorizon = 3840;
// Every this many wake-ups the sending thread lets the receive statistics count overdue packets.
constexpr int kResolveEvery = 50;
constexpr std::uint8_t kNoPayload = 0xFF;

thread_local bool t_in_loop_work = false;

const std::array<float, SipUserAgent::kMaxOpusFrames> kSilence{};

std::string Text(const pl& p) { return p.p != nullptr ? std::string(p.p, p.l) : std::string(); }
// A caller's or callee's text as the call's records keep it: the incoming-call
// notification and the call's status carry it to clients as protobuf strings,
// which no client reads unless they are UTF-8, so a Latin-1 display name
// would end every client's stream it reached. A client answers by the Call-ID
// it was told, so the ringing call keeps that one too.
std::string PeerText(const pl& p) { return ValidUtf8Text(Text(p)); }

std::string ErrorText(int err) { return std::strerror(err); }

// Where a SIP message came from, as the registrar check compares it: its
// transport, address and port ("UDP 192.0.2.1:5060"). A TCP connection from
// the registrar's host whose port number is the registrar's UDP port is
// another sender.
std::string SourceOf(const sip_msg* message) {
  char address[64] = "";
  sa_ntop(&message->src, address, sizeof(address));
  return std::string(sip_transp_name(message->tp)) + " " + address + ":" + std::to_string(sa_port(&message->src));
}

// A time limit that the environment variable may set for the whole process
// (whole milliseconds, 1 to an hour), else the default.
std::chrono::milliseconds LimitFromEnvironment(const char* variable, std::chrono::milliseconds otherwise) {
  if (const char* text = std::getenv(variable)) {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0 && ms <= 3'600'000) return std::chrono::milliseconds(ms);
  }
  return otherwise;
}

// The ring limit every agent takes: kRingLimit, or what ORVEX_SIP_RING_MS says.
std::chrono::milliseconds ProcessRingLimit() {
  static const std::chrono::milliseconds limit = LimitFromEnvironment("ORVEX_SIP_RING_MS", SipUserAgent::kRingLimit);
  return limit;
}

// The media silence limit every agent takes: kMediaSilenceLimit, or what
// ORVEX_SIP_MEDIA_SILENCE_MS says.
std::chrono::milliseconds ProcessMediaSilenceLimit() {
  static const std::chrono::milliseconds limit =
      LimitFromEnvironment("ORVEX_SIP_MEDIA_SILENCE_MS", SipUserAgent::kMediaSilenceLimit);
  return limit;
}

// How long after a registrar granted no binding every agent asks again:
// kRegistrationRetry, or what ORVEX_SIP_REGISTER_RETRY_MS says.
std::chrono::milliseconds ProcessRegistrationRetry() {
  static const std::chrono::milliseconds retry =
      LimitFromEnvironment("ORVEX_SIP_REGISTER_RETRY_MS", SipUserAgent::kRegistrationRetry);
  return retry;
}

// The steady clock the PTP time is read against, so that the arrival times
// that place received audio advance with the media clock they are compared to.
std::int64_t SteadyNowNs() { return orvex::PtpClockSource::Current().SteadyNowNs(); }

// Normalised form of an allow-list text: angle brackets dropped, ASCII lower case.
std::string Normalise(const std::string& text) {
  std::string s = text;
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string UserPart(const std::string& text) {
  std::string s = Normalise(text);
  if (s.rfind("sip:", 0) == 0) {
    s = s.substr(4);
  } else if (s.rfind("sips:", 0) == 0) {
    s = s.substr(5);
  }
  const auto at = s.find('@');
  return at == std::string::npos ? s : s.substr(0, at);
}

std::string Digits(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// Whether two socket addresses are the same host, and with ports the same endpoint.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b, bool ports) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return (!ports || x.sin_port == y.sin_port) && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return (!ports || x.sin6_port == y.sin6_port) && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) { return SameAddress(a, b, true); }
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) { return SameAddress(a, b, false); }

sockaddr_storage ToStorage(const sa& address) {
  sockaddr_storage out{};
  std::memcpy(&out, &address.u, std::min<std::size_t>(address.len, sizeof(out)));
  return out;
}

// "address:port" of an endpoint ("[address]:port" for IPv6), "none" when unset.
std::string EndpointText(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = "";
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "none";
}

socklen_t StorageLength(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A message's body from where it began before the SIP stack read it.
std::string_view BodyFrom(const mbuf* body, std::size_t start) {
  if (body == nullptr || start >= body->end) return {};
  return {reinterpret_cast<const char*>(body->buf + start), body->end - start};
}

sdp_format* RemoteFormatNamed(const sdp_media* media, const char* name) {
  for (le* e = list_head(sdp_media_format_lst(media, false)); e != nullptr; e = e->next) {
    auto* format = static_cast<sdp_format*>(e->data);
    if (format->name != nullptr && str_casecmp(format->name, name) == 0) return format;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

std::array<std::uint8_t, 4> SipUserAgent::TelephoneEventPayload(std::uint8_t event, int k, std::uint32_t frames) {
  const bool ended = k >= 3;
  const std::uint32_t duration = static_cast<std::uint32_t>(std::min(k + 1, 3)) * frames;
  return {event, static_cast<std::uint8_t>(ended ? 0x8A : 0x0A), static_cast<std::uint8_t>((duration >> 8) & 0xFF),
          static_cast<std::uint8_t>(duration & 0xFF)};
}

std::optional<std::uint8_t> SipUserAgent::DtmfEventOf(char key) {
  if (key >= '0' && key <= '9') return static_cast<std::uint8_t>(key - '0');
  if (key == '*') return 10;
  if (key == '#') return 11;
  if (key >= 'A' && key <= 'D') return static_cast<std::uint8_t>(12 + key - 'A');
  if (key >= 'a' && key <= 'd') return static_cast<std::uint8_t>(12 + key - 'a');
  return std::nullopt;
}

char SipUserAgent::DtmfKeyOf(std::uint8_t event) {
  static constexpr char kKeys[] = "0123456789*#ABCD";
  return event < 16 ? kKeys[event] : '?';
}

bool SipUserAgent::CallerMatchesAllowList(const std::vector<std::string>& allow_list, const std::string& caller) {
  const std::string whole = Normalise(caller);
  const std::string caller_user = UserPart(caller);
  const std::string caller_digits = Digits(caller_user);
  for (const std::string& entry : allow_list) {
    if (entry.empty()) continue;
    if (Normalise(entry) == whole) return true;
    const std::string user = UserPart(entry);
    if (user.empty()) continue;
    if (user == caller_user) return true;
    const bool has_letter = std::any_of(user.begin(), user.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (has_letter) continue;
    const std::string digits = Digits(user);
    if (digits.empty() || caller_digits.empty() || caller_digits.size() < digits.size()) continue;
    if (caller_digits.compare(caller_digits.size() - digits.size(), digits.size(), digits) == 0) return true;
  }
  return false;
}

std::uint32_t SipUserAgent::TargetTimestamp(std::int64_t ptp_seconds, std::int64_t ptp_nanoseconds,
                                            std::uint32_t rate, std::uint32_t frames, std::int64_t delay_ms) {
  const std::uint32_t now = orvex::MediaClockIndex(PtpTime{ptp_seconds, ptp_nanoseconds}, rate);
  const std::uint64_t delay_samples = (static_cast<std::uint64_t>(std::max<std::int64_t>(delay_ms, 0)) * rate + 999) / 1000;
  const std::uint64_t delay_packets = (delay_samples + frames - 1) / frames;
  return (now / frames) * frames - static_cast<std::uint32_t>(frames * delay_packets);
}

void SipUserAgent::RunInLoop(const std::function<void()>& work) {
  orvex::LibreLoop& loop = orvex::LibreLoop::Instance();
  if (t_in_loop_work || loop.OnLoopThread()) {
    work();
    return;
  }
  loop.Call([&work] {
    const bool outer = t_in_loop_work;
    t_in_loop_work = true;
    work();
    t_in_loop_work = outer;
  });
}

std::string SipUserAgent::tag() const { return "[" + account_.username; }

// ---------------------------------------------------------------------------
// Construction and account

SipUserAgent::SipUserAgent(const SipAccountConfig& account, std::shared_ptr<orvex::AudioTuning> tuning)
    : account_(account), tuning_(std::move(tuning)), ring_limit_ms_(ProcessRingLimit().count()) {
  set_uris();
  ack_timer_ = new tmr{};
  tmr_init(ack_timer_);
  ring_timer_ = new tmr{};
  tmr_init(ring_timer_);
  media_timer_ = new tmr{};
  tmr_init(media_timer_);
  media_silence_limit_ms_ = ProcessMediaSilenceLimit().count();
  registration_timer_ = new tmr{};
  tmr_init(registration_timer_);
  registration_retry_timer_ = new tmr{};
  tmr_init(registration_retry_timer_);
  registration_retry_ms_ = static_cast<std::uint64_t>(ProcessRegistrationRetry().count());
  std::random_device random;
  ssrc_ = random();
  sequence_ = static_cast<std::uint16_t>(random());
  if (account_.skip_registration) {
    registration_state_ = kNoRegistrar;
    LOG(INFO) << tag() << "] peer-to-peer mode: registration skipped";
  }
}

SipUserAgent::~SipUserAgent() {
  if (!shutting_down_.load()) shutdown();
  release_receive_channels();
  delete ack_timer_;
  delete ring_timer_;
  delete media_timer_;
  delete registration_timer_;
  delete registration_retry_timer_;
}

void SipUserAgent::setIncomingCallCallback(IncomingCallCallback callback) {
  std::lock_guard hold(callback_lock_);
  incoming_callback_ = std::move(callback);
}

void SipUserAgent::setDtmfCallback(DtmfCallback callback) {
  std::lock_guard hold(callback_lock_);
  dtmf_callback_ = std::move(callback);
}

void SipUserAgent::setSendRoutesClearedCallback(SendRoutesClearedCallback callback) {
  std::lock_guard hold(callback_lock_);
  send_routes_cleared_callback_ = std::move(callback);
}

void SipUserAgent::set_uris() {
  uri_user_ = orvex::sip::UriUser(account_.username);
  sip_uri_ = "sip:" + uri_user_ + "@" + account_.domain;
  registrar_uri_ = "sip:" + account_.domain;
}

void SipUserAgent::setUsername(const std::string& username) {
  account_.username = username;
  set_uris();
}

void SipUserAgent::setPassword(const std::string& password) { account_.password = password; }

void SipUserAgent::setDomain(const std::string& domain) {
  account_.domain = domain;
  set_uris();
}

bool SipUserAgent::hasPendingCall() const {
  std::lock_guard hold(pending_lock_);
  return pending_call_ != nullptr;
}

std::string SipUserAgent::getPendingCallId() const {
  std::lock_guard hold(pending_lock_);
  return pending_call_ ? pending_call_->call_id : std::string();
}

bool SipUserAgent::getCallInfo(CallInfo& out) const {
  std::lock_guard hold(call_info_lock_);
  if (!call_info_ || call_session_.load() == nullptr || !call_info_->established) return false;
  out = *call_info_;
  return true;
}

// ---------------------------------------------------------------------------
// Start-up and registration (on the loop)

int SipUserAgent::initialize() {
  if (sip_stack_ == nullptr || session_socket_ == nullptr) {
    LOG(ERROR) << tag() << "] SIP stack or session socket not set. Call setSipStack() and setSessionSocket() first.";
    return EINVAL;
  }
  sa local{};
  if (const int err = net_default_source_addr_get(AF_INET, &local); err != 0) {
    LOG(ERROR) << tag() << "] local address error: " << ErrorText(err);
    return err;
  }
  sa_set_port(&local, 0);
  if (const int err = rtp_listen(&rtp_, IPPROTO_UDP, &local, kRtpPortMin, kRtpPortMax, true, &rtp_handler_static,
                                 &rtcp_handler_static, this);
      err != 0) {
    LOG(ERROR) << tag() << "] rtp listen error: " << err;
    return err;
  }
  rtp_fd_ = udp_sock_fd(static_cast<udp_sock*>(rtp_sock(rtp_)), AF_INET);
  const std::uint16_t rtp_port = sa_port(rtp_local(rtp_));
  LOG(INFO) << tag() << "] local RTP port is " << rtp_port;
  if (const int err = sdp_session_alloc(&sdp_, &local); err != 0) {
    LOG(ERROR) << tag() << "] sdp session error: " << ErrorText(err);
    return err;
  }
  if (const int err = sdp_media_add(&sdp_media_, sdp_, "audio", rtp_port, "RTP/AVP"); err != 0) {
    LOG(ERROR) << tag() << "] sdp media error: " << ErrorText(err);
    return err;
  }
  if (const int err = sdp_format_add(nullptr, sdp_media_, false, "96", "opus", kSampleRate, 2, nullptr, nullptr,
                                     nullptr, false, "useinbandfec=1");
      err != 0) {
    LOG(ERROR) << tag() << "] sdp format error: " << ErrorText(err);
    return err;
  }
  if (const int err = sdp_format_add(nullptr, sdp_media_, false, "101", "telephone-event", kSampleRate, 1, nullptr,
                                     nullptr, nullptr, false, "0-15");
      err != 0) {
    LOG(ERROR) << tag() << "] sdp telephone-event format error: " << ErrorText(err);
    return err;
  }
  if (const int err = sdp_format_add(nullptr, sdp_media_, false, "102", "telephone-event", kNarrowEventRate, 1,
                                     nullptr, nullptr, nullptr, false, "0-15");
      err != 0) {
    LOG(ERROR) << tag() << "] sdp telephone-event format error: " << ErrorText(err);
    return err;
  }
  return 0;
}

int SipUserAgent::registerAccount() {
  if (account_.skip_registration) {
    LOG(INFO) << tag() << "] registerAccount() skipped (peer-to-peer mode)";
    return 0;
  }
  {
    std::lock_guard hold(call_info_lock_);
    registration_state_ = kRegistering;
  }
  const int err = sipreg_register(&registration_, sip_stack_, registrar_uri_.c_str(), sip_uri_.c_str(), nullptr,
                                  sip_uri_.c_str(), kRegistrationExpirySeconds, uri_user_.c_str(), nullptr, 0,
                                  0, &auth_handler_static, this, false, &register_handler_static, this, nullptr,
                                  nullptr);
  if (err != 0) {
    LOG(ERROR) << tag() << "] register error: " << ErrorText(err);
    std::lock_guard hold(call_info_lock_);
    registration_state_ = kRegistrationFailed;
    return err;
  }
  LOG(INFO) << tag() << "] registering...";
  return 0;
}

int SipUserAgent::auth_handler_static(char** user, char** pass, const char* /*realm*/, void* arg) {
  auto* self = static_cast<SipUserAgent*>(arg);
  if (const int err = str_dup(user, self->account_.username.c_str()); err != 0) return err;
  return str_dup(pass, self->account_.password.c_str());
}

void SipUserAgent::register_handler_static(int err, const struct sip_msg* msg, void* arg) {
  auto* self = static_cast<SipUserAgent*>(arg);
  std::lock_guard hold(self->call_info_lock_);
  if (err != 0) {
    LOG(ERROR) << self->tag() << "] register error: " << ErrorText(err);
    self->registration_state_ = kRegistrationFailed;
    return;
  }
  const std::uint16_t code = msg != nullptr ? msg->scode : 0;
  LOG(INFO) << self->tag() << "] register reply: " << code;
  // Provisional answers leave the state as it is.
  if (code >= 100 && code < 200) return;
  if (code >= 200 && code < 300 && self->grants_no_binding(msg)) {
    LOG(ERROR) << self->tag() << "] the registrar accepted the REGISTER but granted the binding 0 s, so it keeps none; "
               << "asking again in " << static_cast<double>(self->registration_retry_ms_) / 1000.0 << " s";
    self->registration_state_ = kRegistrationFailed;
    tmr_cancel(self->registration_timer_);
    // The SIP stack has its refresh due at once: the client is released
    // from the loop, after this answer is handled.
    self->registration_given_up_ = true;
    tmr_start(self->registration_retry_timer_, 0, &registration_retry_static, self);
    return;
  }
  self->registration_state_ = code >= 200 && code < 300 ? kRegistered : kRegistrationFailed;
  if (code < 200 || code >= 300) return;
  self->registrar_address_ = SourceOf(msg);
  // The binding lasts as long as the registrar granted it; a refresh that is
  // never answered (the registrar gone) must not leave the account shown as
  // registered until the transaction times out long after.
  std::uint32_t granted = self->registration_ != nullptr ? sipreg_proxy_expires(self->registration_) : 0;
  if (granted == 0) granted = kRegistrationExpirySeconds;
  tmr_start(self->registration_timer_, std::uint64_t{granted} * 1000, &registration_lapsed_static, self);
}

void SipUserAgent::registration_retry_static(void* arg) {
  auto* self = static_cast<SipUserAgent*>(arg);
  if (self->shutting_down_.load()) return;
  if (self->registration_given_up_) {
    self->registration_given_up_ = false;
    if (self->registration_ != nullptr)
      self->registration_ = static_cast<struct sipreg*>(mem_deref(self->registration_));
    tmr_start(self->registration_retry_timer_, self->registration_retry_ms_, &registration_retry_static, self);
    return;
  }
  if (self->registration_ == nullptr) self->registerAccount();
}

// Whether a 2xx to our REGISTER lists our contact with an expiry of 0 (its
// expires parameter, else the answer's Expires header), as the SIP stack
// reads it to time its refresh.
bool SipUserAgent::grants_no_binding(const struct sip_msg* response) const {
  if (response == nullptr || registration_ == nullptr) return false;
  const sa* local = sipreg_laddr(registration_);
  if (local == nullptr) return false;
  // The contact the SIP stack registers: "sip:" user "@" local address, then its parameters.
  struct Search {
    std::string contact;
    bool none = false;
  } search{"sip:" + uri_user_ + "@" + EndpointText(ToStorage(*local))};
  sip_msg_hdr_apply(
      response, true, SIP_HDR_CONTACT,
      [](const struct sip_hdr* header, const struct sip_msg* message, void* arg) -> bool {
        auto* find = static_cast<Search*>(arg);
        sip_addr address{};
        if (sip_addr_decode(&address, &header->val) != 0) return false;
        const std::string_view uri(address.auri.p != nullptr ? address.auri.p : "", address.auri.l);
        if (uri.substr(0, find->contact.size()) != find->contact ||
            (uri.size() > find->contact.size() && uri[find->contact.size()] != ';'))
          return false;
        pl value{};
        if (msg_param_decode(&address.params, "expires", &value) == 0) {
          find->none = pl_u32(&value) == 0;
        } else {
          find->none = pl_isset(&message->expires) && pl_u32(&message->expires) == 0;
        }
        return true;
      },
      &search);
  return search.none;
}

void SipUserAgent::registration_lapsed_static(void* arg) {
  auto* self = static_cast<SipUserAgent*>(arg);
  std::lock_guard hold(self->call_info_lock_);
  if (self->registration_state_ != kRegistered) return;
  LOG(ERROR) << self->tag() << "] registration expired: the registrar accepted no refresh in time";
  self->registration_state_ = kRegistrationFailed;
}

bool SipUserAgent::fromRegistrar(const struct sip_msg* request) const {
  const std::string endpoint = SourceOf(request);
  std::lock_guard hold(call_info_lock_);
  return !registrar_address_.empty() && registrar_address_ == endpoint;
}

bool SipUserAgent::admitsInvite(const struct sip_msg* request) const {
  if (account_.skip_registration && account_.allow_list.empty()) return true;
  if (fromRegistrar(request)) return true;
  std::string from_uri = Text(request->from.auri);
  return !account_.allow_list.empty() && CallerMatchesAllowList(account_.allow_list, from_uri);
}

bool SipUserAgent::dialog_line(SipDialogLogBudget::Kind kind, std::string* note) {
  // Setting a call up logs each line once; what the peer sends afterwards in
  // the dialog is budgeted.
  if (!dialog_up_) {
    note->clear();
    return true;
  }
  return dialog_log_.Take(kind, SourceBudget::SteadyNowNs(), note);
}

// ---------------------------------------------------------------------------
// Outgoing calls

int SipUserAgent::call(const std::string& destination_uri) {
  if (const std::string refusal = orvex::sip::UriRefusal(destination_uri); !refusal.empty()) {
    LOG(ERROR) << tag() << "] not dialled: " << refusal;
    return EINVAL;
  }
  int result = 0;
  bool busy = false;
  RunInLoop([&] {
    if (call_session_.load() != nullptr) {
      busy = true;
      return;
    }
    mbuf* offer = nullptr;
    if (const int err = sdp_encode(&offer, sdp_, true); err != 0) {
      LOG(ERROR) << tag() << "] unable to encode SDP: " << ErrorText(err);
      result = err;
      return;
    }
    const std::string from_name =
        orvex::sip::QuotedText(account_.display_name.empty() ? account_.username : account_.display_name);
    // The record exists before the INVITE leaves: an answer handled on the
    // loop right after must find it, not be overwritten by it.
    {
      std::lock_guard hold(call_info_lock_);
      auto info = std::make_unique<CallInfo>();
      info->to_uri = destination_uri;
      info->from_uri = sip_uri_;
      info->from_display_name = account_.display_name;
      call_info_ = std::move(info);
    }
    sipsess* session = nullptr;
    result = sipsess_connect(&session, session_socket_, destination_uri.c_str(), from_name.c_str(), sip_uri_.c_str(),
                             uri_user_.c_str(), nullptr, 0, "application/sdp", offer, &auth_handler_static,
                             this, false, &offer_handler_static, &answer_handler_static, &progress_handler_static,
                             &establish_handler_static, nullptr, nullptr, &close_handler_static, this, nullptr);
    mem_deref(offer);
    if (result == 0) {
      call_session_.store(session);
      tmr_start(ring_timer_, static_cast<std::uint64_t>(ring_limit_ms_.load()), &ring_timeout_static, this);
    } else {
      std::lock_guard hold(call_info_lock_);
      call_info_.reset();
    }
  });
  if (busy) {
    LOG(WARNING) << tag() << "] call to " << EscapeForLog(destination_uri)
                 << " rejected: a call is already in progress";
    return EBUSY;
  }
  if (result != 0) {
    LOG(ERROR) << tag() << "] session connect error: " << ErrorText(result);
    return result;
  }
  if (invite_sent_hook_) invite_sent_hook_();
  LOG(INFO) << tag() << "] inviting <" << EscapeForLog(destination_uri) << ">...";
  return 0;
}

void SipUserAgent::progress_handler_static(const struct sip_msg* msg, void* arg) {
  auto* self = static_cast<SipUserAgent*>(arg);
  LOG(INFO) << self->tag() << "] session progress: " << (msg != nullptr ? msg->scode : 0);
}

int SipUserAgent::answer_handler_static(const struct sip_msg* msg, void* arg) {
  return static_cast<SipUserAgent*>(arg)->answer_handler(msg);
}

int SipUserAgent::answer_handler(const struct sip_msg* msg) {
  std::string note;
  const bool line = dialog_line(SipDialogLogBudget::Kind::kAnswer, &note);
  LOG_IF(INFO, line) << tag() << "] SDP answer received" << note;
  // The stack hands a 200 OK without a body here too: it would read as audio
  // refused (port 0), which the callee never said.
  if (msg->mb == nullptr || mbuf_get_left(msg->mb) == 0) {
    LOG_IF(ERROR, line) << tag() << "] the peer answered the call's offer without an SDP answer, ending the call";
    return EPROTO;
  }
  const std::size_t body_start = msg->mb->pos;
  if (const int err = decode_remote(msg->mb, false); err != 0) {
    LOG_IF(ERROR, line) << tag() << "] unable to decode SDP answer: " << ErrorText(err);
    return err;
  }
  if (const std::string why = orvex::sip::AudioProfileRefusal(BodyFrom(msg->mb, body_start)); !why.empty()) {
    LOG_IF(ERROR, line) << tag() << "] Remote peer's audio " << EscapeForLog(why) << ", ending the call";
    return EPROTONOSUPPORT;
  }
  if (const std::string why = unusable_remote_media(); !why.empty()) {
    LOG_IF(ERROR, line) << tag() << "] Remote peer's audio " << why << ", ending the call";
    return EAFNOSUPPORT;
  }
  if (RemoteFormatNamed(sdp_media_, "opus") != nullptr) {
    update_media();
    return 0;
  }
  LOG_IF(ERROR, line) << tag() << "] Remote peer did not accept Opus codec";
  return EPROTONOSUPPORT;
}

// ---------------------------------------------------------------------------
// Incoming calls

void SipUserAgent::handleIncomingInvite(const struct sip_msg* request) {
  if (shutting_down_.load()) {
    sip_treply(nullptr, sip_stack_, request, 480, "Temporarily Unavailable");
    return;
  }
  connect_handler(request);
}

int SipUserAgent::decode_remote(struct mbuf* body, bool offer) {
  // The SIP stack pairs the peer's formats with ours by name, clock rate and
  // channels as it decodes: an Opus format written other than opus/48000/2 is
  // put right before, or the call would be answered with its audio refused
  // (port 0) or set up carrying nothing, and shown in a call all the same.
  if (body == nullptr) return sdp_decode(sdp_, body, offer);
  const std::string_view sent(reinterpret_cast<const char*>(mbuf_buf(body)), mbuf_get_left(body));
  const std::string standard = orvex::sip::OpusRtpmapsAsStandard(sent);
  if (standard == sent) return sdp_decode(sdp_, body, offer);
  mbuf* copy = mbuf_alloc(standard.size());
  if (copy == nullptr) return ENOMEM;
  int err = mbuf_write_mem(copy, reinterpret_cast<const std::uint8_t*>(standard.data()), standard.size());
  if (err == 0) {
    mbuf_set_pos(copy, 0);
    err = sdp_decode(sdp_, copy, offer);
  }
  mem_deref(copy);
  return err;
}

bool SipUserAgent::remote_offers_opus() const { return RemoteFormatNamed(sdp_media_, "opus") != nullptr; }

// Call audio runs over the agent's one RTP socket, on the host's IPv4
// address: a peer whose audio is at an IPv6 address, or who refuses the audio
// stream (port 0), would be answered and shown in a call that carries nothing
// either way.
std::string SipUserAgent::unusable_remote_media() const {
  const sa* address = sdp_media_ != nullptr ? sdp_media_raddr(sdp_media_) : nullptr;
  if (address == nullptr) return {};
  if (sa_af(address) == AF_INET6)
    return "is at " + EndpointText(ToStorage(*address)) + ", an IPv6 address; calls carry audio over IPv4 only";
  if (sa_port(address) == 0) return "is refused (port 0), so the call would carry none";
  return {};
}

void SipUserAgent::connect_handler(const struct sip_msg* request) {
  std::string from_uri = PeerText(request->from.auri);
  if (from_uri.empty()) from_uri = "unknown";
  const std::string from_name = PeerText(request->from.dname);
  const std::string call_id = PeerText(request->callid);
  // Each peer gets a few INVITEs logged per window; what it sent is escaped.
  char peer[64] = "";
  sa_ntop(&request->src, peer, sizeof(peer));
  const SourceBudget::Verdict verdict = SipInviteLogBudget().Take(peer);
  LOG_IF(INFO, verdict.allowed) << tag() << "] Incoming INVITE received from " << EscapeForLog(from_uri)
                            << " (Call-ID: " << EscapeForLog(call_id) << ")" << SourceBudget::Note(verdict, "INVITE lines from this peer suppressed");
  sip_reply(sip_stack_, request, 100, "Trying");
  if (call_session_.load() != nullptr) {
    LOG_IF(WARNING, verdict.allowed) << tag() << "] Already have an active call, rejecting with 486 Busy Here";
    sip_treply(nullptr, sip_stack_, request, 486, "Busy Here");
    return;
  }
  {
    std::lock_guard hold(pending_lock_);
    if (pending_call_ != nullptr) {
      LOG_IF(WARNING, verdict.allowed) << tag() << "] Already have a pending call, rejecting with 486 Busy Here";
      sip_treply(nullptr, sip_stack_, request, 486, "Busy Here");
      return;
    }
  }
  if (account_.strict_allow_list && !CallerMatchesAllowList(account_.allow_list, from_uri)) {
    LOG_IF(INFO, verdict.allowed) << tag() << "] Rejecting INVITE (strict_allow_list): " << EscapeForLog(from_uri);
    sip_treply(nullptr, sip_stack_, request, 603, "Decline");
    return;
  }
  bool had_offer = false;
  if (request->mb != nullptr && mbuf_get_left(request->mb) > 0) {
    const std::size_t body_start = request->mb->pos;
    if (const int err = decode_remote(request->mb, true); err != 0) {
      LOG_IF(ERROR, verdict.allowed) << tag() << "] unable to decode SDP offer: " << ErrorText(err);
      sip_treply(nullptr, sip_stack_, request, 488, "Not Acceptable Here");
      return;
    }
    LOG_IF(INFO, verdict.allowed) << tag() << "] SDP offer decoded successfully";
    // Audio only over a profile calls don't carry (SRTP, say) reads to the
    // SIP stack as refused or without Opus: the line says what it is.
    if (const std::string why = orvex::sip::AudioProfileRefusal(BodyFrom(request->mb, body_start)); !why.empty()) {
      LOG_IF(WARNING, verdict.allowed) << tag() << "] Remote peer's audio " << EscapeForLog(why)
                                       << ", rejecting with 488";
      sip_treply(nullptr, sip_stack_, request, 488, "Not Acceptable Here");
      return;
    }
    if (!remote_offers_opus()) {
      LOG_IF(WARNING, verdict.allowed) << tag() << "] Remote peer did not offer Opus, rejecting with 488";
      sip_treply(nullptr, sip_stack_, request, 488, "Not Acceptable Here");
      return;
    }
    if (const std::string why = unusable_remote_media(); !why.empty()) {
      LOG_IF(WARNING, verdict.allowed) << tag() << "] Remote peer's audio " << why << ", rejecting with 488";
      sip_treply(nullptr, sip_stack_, request, 488, "Not Acceptable Here");
      return;
    }
    update_media();
    had_offer = true;
  }
  sipsess* session = nullptr;
  if (const int err = sipsess_accept(&session, session_socket_, request, 180, "Ringing", uri_user_.c_str(),
                                     "application/sdp", nullptr, &auth_handler_static, this, false,
                                     &offer_handler_static, &answer_handler_static, &establish_handler_static,
                                     nullptr, nullptr, &close_handler_static, this, nullptr);
      err != 0) {
    // A malformed INVITE (no Contact, say) fails here: one line per allowed INVITE, as above.
    LOG_IF(ERROR, verdict.allowed) << tag() << "] session accept (ringing) error: " << ErrorText(err);
    return;
  }
  call_session_.store(session);
  LOG(INFO) << tag() << "] Sending 180 Ringing, waiting for user to answer";
  {
    std::lock_guard hold(pending_lock_);
    pending_call_ = std::make_unique<PendingCall>(PendingCall{call_id, from_uri, from_name, had_offer});
  }
  // Nobody answering, or a caller that never cancels, holds the account's
  // one call until then at most: other callers get 486 meanwhile.
  tmr_start(ring_timer_, static_cast<std::uint64_t>(ring_limit_ms_.load()), &ring_timeout_static, this);
  // Auto-answer opens the account's microphone to the caller. A From header
  // is written by the sender, so a registered account answers only calls its
  // registrar puts through (the allow list, when there is one, then names
  // which); one that names an allow-listed caller but comes another way
  // rings, for someone to answer. A peer-to-peer account has no registrar:
  // it answers the callers its allow list names.
  const bool listed = CallerMatchesAllowList(account_.allow_list, from_uri);
  const bool trusted = account_.skip_registration
                           ? listed
                           : fromRegistrar(request) && (account_.allow_list.empty() || listed);
  if (account_.auto_answer && trusted) {
    LOG(INFO) << tag() << "] Auto-answering incoming call (Call-ID: " << EscapeForLog(call_id) << ")";
    if (answerCall(call_id)) return;
    LOG(ERROR) << tag() << "] Auto-answer failed for Call-ID: " << EscapeForLog(call_id);
  }
  IncomingCallCallback notify;
  {
    std::lock_guard hold(callback_lock_);
    notify = incoming_callback_;
  }
  if (notify) notify(account_.session_id, from_uri, from_name, call_id);
}

bool SipUserAgent::answerCall(const std::string& call_id) {
  PendingCall pending;
  {
    std::lock_guard hold(pending_lock_);
    if (pending_call_ == nullptr) {
      LOG(ERROR) << tag() << "] No pending call to answer";
      return false;
    }
    if (pending_call_->call_id != call_id) {
      LOG(ERROR) << tag() << "] Call ID mismatch. Expected: " << EscapeForLog(pending_call_->call_id)
                 << ", got: " << EscapeForLog(call_id);
      return false;
    }
    pending = *pending_call_;
  }
  const auto drop_pending = [this] {
    std::lock_guard hold(pending_lock_);
    pending_call_.reset();
  };
  sipsess* session = call_session_.load();
  if (session == nullptr) {
    LOG(ERROR) << tag() << "] No ringing session to answer (Call-ID: " << EscapeForLog(call_id) << ")";
    drop_pending();
    return false;
  }
  mbuf* body = nullptr;
  if (const int err = sdp_encode(&body, sdp_, !pending.had_offer); err != 0) {
    LOG(ERROR) << tag() << "] unable to encode SDP: " << ErrorText(err);
    drop_pending();
    return false;
  }
  const int err = sipsess_answer(session, 200, "OK", body, nullptr);
  mem_deref(body);
  if (err != 0) {
    LOG(ERROR) << tag() << "] session answer error: " << ErrorText(err);
    drop_pending();
    return false;
  }
  LOG(INFO) << tag() << "] Incoming call answered, waiting for ACK";
  tmr_cancel(ring_timer_);
  awaiting_ack_call_id_ = pending.call_id;
  tmr_start(ack_timer_, kAckWaitMs, &ack_timeout_static, this);
  {
    std::lock_guard hold(call_info_lock_);
    auto info = std::make_unique<CallInfo>();
    info->call_id = pending.call_id;
    info->from_uri = pending.from_uri;
    info->from_display_name = pending.from_display_name;
    info->to_uri = sip_uri_;
    info->to_display_name = account_.display_name;
    info->incoming = true;
    call_info_ = std::move(info);
  }
  drop_pending();
  return true;
}

int SipUserAgent::offer_handler_static(struct mbuf** desc, const struct sip_msg* msg, void* arg) {
  return static_cast<SipUserAgent*>(arg)->offer_handler(desc, msg);
}

int SipUserAgent::offer_handler(struct mbuf** desc, const struct sip_msg* msg) {
  // Offers come with every re-INVITE the peer sends: their lines are budgeted.
  std::string note;
  const bool line = dialog_line(SipDialogLogBudget::Kind::kOffer, &note);
  if (msg->mb == nullptr || mbuf_get_left(msg->mb) == 0) {
    LOG_IF(INFO, line) << tag() << "] sending SDP offer" << note;
    return sdp_encode(desc, sdp_, true);
  }
  const std::size_t body_start = msg->mb->pos;
  if (const int err = decode_remote(msg->mb, true); err != 0) {
    LOG_IF(ERROR, line) << tag() << "] unable to decode SDP offer: " << ErrorText(err) << note;
    return err;
  }
  LOG_IF(INFO, line) << tag() << "] SDP offer received" << note;
  if (const std::string why = orvex::sip::AudioProfileRefusal(BodyFrom(msg->mb, body_start)); !why.empty()) {
    LOG_IF(WARNING, line) << tag() << "] Remote peer's audio " << EscapeForLog(why) << ", rejecting the offer";
    return EPROTONOSUPPORT;
  }
  if (!remote_offers_opus()) {
    LOG_IF(WARNING, line) << tag() << "] Remote peer did not offer Opus, rejecting call";
    return EPROTONOSUPPORT;
  }
  if (const std::string why = unusable_remote_media(); !why.empty()) {
    LOG_IF(WARNING, line) << tag() << "] Remote peer's audio " << why << ", rejecting the offer";
    return EAFNOSUPPORT;
  }
  update_media();
  return sdp_encode(desc, sdp_, false);
}

void SipUserAgent::establish_handler_static(const struct sip_msg* msg, void* arg) {
  static_cast<SipUserAgent*>(arg)->establish_handler(msg);
}

void SipUserAgent::establish_handler(const struct sip_msg* msg) {
  tmr_cancel(ack_timer_);
  tmr_cancel(ring_timer_);
  LOG(INFO) << tag() << "] session established";
  LOG(INFO) << tag() << "] Ready to send/receive RTP on local port " << (rtp_ ? sa_port(rtp_local(rtp_)) : 0);
  setup_audio_format_from_sdp();
  {
    std::lock_guard hold(call_info_lock_);
    if (!call_info_) call_info_ = std::make_unique<CallInfo>();
    if (msg != nullptr) {
      const auto take = [](std::string& field, const pl& value) {
        if (value.p != nullptr && value.l > 0) field = PeerText(value);
      };
      take(call_info_->call_id, msg->callid);
      take(call_info_->to_uri, msg->to.auri);
      take(call_info_->to_display_name, msg->to.dname);
      take(call_info_->from_uri, msg->from.auri);
      take(call_info_->from_display_name, msg->from.dname);
    }
    call_info_->start_time = std::chrono::steady_clock::now();
    call_info_->established = true;
  }
  if (automation_) automation_->SipCallConnected(session_id());
  refresh_remote_addr();
  dialog_up_ = true;
  if (sending_thread_.joinable()) {
    LOG(WARNING) << tag() << "] session established again; sending thread already running";
    return;
  }
  last_heard_ms_ = tmr_jiffies();
  tmr_start(media_timer_, static_cast<std::uint64_t>(media_silence_limit_ms_.load()), &media_silence_static, this);
  start_sending();
}

void SipUserAgent::close_handler_static(int err, const struct sip_msg* msg, void* arg) {
  static_cast<SipUserAgent*>(arg)->close_handler(err, msg);
}

void SipUserAgent::close_handler(int err, const struct sip_msg* msg) {
  if (err != 0) {
    LOG(INFO) << tag() << "] session closed: " << ErrorText(err);
  } else {
    LOG(INFO) << tag() << "] session closed: " << (msg != nullptr ? msg->scode : 0);
  }
  {
    std::lock_guard hold(pending_lock_);
    pending_call_.reset();
  }
  // Every closed session ends a call for automation, also one that never
  // connected (cancelled, refused, unanswered).
  forget_call(true);
  reset_call_state();
}

void SipUserAgent::ack_timeout_static(void* arg) { static_cast<SipUserAgent*>(arg)->ack_timeout(); }

void SipUserAgent::ack_timeout() {
  if (call_session_.load() == nullptr) return;
  LOG(WARNING) << tag() << "] no ACK for the answered call (Call-ID: " << EscapeForLog(awaiting_ack_call_id_)
               << ") within " << kAckWaitMs / 1000 << " s: ending it";
  send_bye("the caller that sent no ACK");
  forget_call(true);
  reset_call_state();
}

// A BYE of our own, for a dialog the caller has not confirmed with its ACK:
// the SIP stack sends its BYE for such a session only once it gives up
// repeating the 200 OK (32 s). An established session needs none: releasing
// it sends the stack's one BYE (along the route set the INVITE brought,
// answering a challenge), and a BYE of ours as well was a second BYE in the
// dialog, repeated for good since the peer had already ended it with the first.
void SipUserAgent::send_bye(const char* to_whom) {
  if (sip_dialog* dialog = sipsess_dialog(call_session_.load()); dialog != nullptr) {
    const int err = sip_drequestf(nullptr, sip_stack_, true, "BYE", dialog, 0, nullptr, nullptr,
                                  [](int, const struct sip_msg*, void*) {}, nullptr, "Content-Length: 0\r\n\r\n");
    if (err != 0) LOG(WARNING) << tag() << "] BYE to " << to_whom << ": " << ErrorText(err);
  }
}

void SipUserAgent::media_silence_static(void* arg) { static_cast<SipUserAgent*>(arg)->media_silence(); }

void SipUserAgent::media_silence() {
  if (call_session_.load() == nullptr) return;
  const auto limit = static_cast<std::uint64_t>(media_silence_limit_ms_.load());
  // A peer whose description sends nothing (a call it holds: inactive or
  // recvonly, or the connection address 0.0.0.0 of RFC 2543's hold) owes no
  // RTP, and not every one sends RTCP: its silence counts from when it sends
  // again, unless it has sent RTCP in this call. RTCP goes on while a call is
  // held (RFC 3264 5.1), so such a peer that falls silent has gone (power cut,
  // network gone), and its held call would otherwise be shown for good with
  // every other caller answered 486. The SIP stack keeps the remote direction
  // as what it leaves us: a peer's sendonly reads as our recvonly, its
  // recvonly as our sendonly.
  const sa* address = sdp_media_ != nullptr ? sdp_media_raddr(sdp_media_) : nullptr;
  const bool held = sdp_media_ == nullptr || (sdp_media_rdir(sdp_media_) & SDP_RECVONLY) == 0 ||
                    address == nullptr || !sa_isset(address, SA_ADDR);
  if (held && !rtcp_heard_) last_heard_ms_ = tmr_jiffies();
  const std::uint64_t silent = tmr_jiffies() - last_heard_ms_;
  if (silent < limit) {
    tmr_start(media_timer_, limit - silent, &media_silence_static, this);
    return;
  }
  std::string call_id;
  {
    std::lock_guard hold(call_info_lock_);
    if (call_info_) call_id = call_info_->call_id;
  }
  LOG(WARNING) << tag() << "] nothing heard from the call's peer (Call-ID: " << EscapeForLog(call_id)
               << "), neither RTP nor RTCP, for " << static_cast<double>(silent) / 1000.0 << " s: ending the call";
  // Releasing the established session (below) sends its BYE and frees the
  // account for the next call at once.
  forget_call(true);
  reset_call_state();
}

void SipUserAgent::ring_timeout_static(void* arg) { static_cast<SipUserAgent*>(arg)->ring_timeout(); }

void SipUserAgent::ring_timeout() {
  sipsess* session = call_session_.load();
  if (session == nullptr) return;
  std::string callee;
  {
    std::lock_guard hold(call_info_lock_);
    if (call_info_ && !call_info_->incoming && !call_info_->established) callee = call_info_->to_uri;
  }
  if (!callee.empty()) {
    LOG(INFO) << tag() << "] " << EscapeForLog(callee) << " did not answer the call within "
              << static_cast<double>(ring_limit_ms_.load()) / 1000.0 << " s: cancelling it";
    // Releasing the session that has no final answer sends its CANCEL; the
    // account is free for the next call at once.
    forget_call(true);
    reset_call_state();
    return;
  }
  std::string call_id;
  {
    std::lock_guard hold(pending_lock_);
    if (pending_call_ != nullptr) call_id = pending_call_->call_id;
    pending_call_.reset();
  }
  LOG(INFO) << tag() << "] nobody answered the ringing call (Call-ID: " << EscapeForLog(call_id) << ") within "
            << static_cast<double>(ring_limit_ms_.load()) / 1000.0 << " s: ending it with 480";
  // The account is free before the caller hears the answer: the next INVITE
  // finds no call. The session lives on for the answer, then goes.
  mem_ref(session);
  forget_call(true);
  reset_call_state();
  if (const int err = sipsess_reject(session, 480, "Temporarily Unavailable", "Content-Length: 0\r\n\r\n"); err != 0)
    LOG(WARNING) << tag() << "] 480 to the caller nobody answered: " << ErrorText(err);
  mem_deref(session);
}

void SipUserAgent::forget_call(bool session_existed) {
  {
    std::lock_guard hold(call_info_lock_);
    call_info_.reset();
  }
  if (session_existed && automation_) automation_->SipCallDisconnected(session_id());
}

// ---------------------------------------------------------------------------
// Ending calls and the agent

void SipUserAgent::hangup() {
  bool session_existed = false;
  RunInLoop([this, &session_existed] {
    session_existed = call_session_.load() != nullptr;
    {
      std::lock_guard hold(pending_lock_);
      pending_call_.reset();
    }
    {
      std::lock_guard hold(call_info_lock_);
      call_info_.reset();
    }
    reset_call_state();
    std::lock_guard hold(receive_lock_);
    for (AudioChannel* channel : receive_channels_) channel->clear_buffer();
  });
  if (session_existed && automation_) automation_->SipCallDisconnected(session_id());
}

void SipUserAgent::reset_call_state() {
  tmr_cancel(ack_timer_);
  tmr_cancel(ring_timer_);
  tmr_cancel(media_timer_);
  awaiting_ack_call_id_.clear();
  dialog_up_ = false;
  if (const std::uint64_t unsaid = dialog_log_.Reset(); unsaid != 0)
    LOG(INFO) << tag() << "] " << unsaid << " more lines of the call's re-INVITEs, answers and DTMF were left out";
  media_active_ = false;
  stop_sending();
  {
    std::lock_guard hold(dtmf_lock_);
    dtmf_count_ = 0;
  }
  {
    std::lock_guard hold(remote_lock_);
    remote_ = Remote{};
  }
  {
    std::lock_guard hold(audio_.send_lock);
    for (SendList& list : audio_.send_channels) list.clear();
  }
  SendRoutesClearedCallback cleared;
  {
    std::lock_guard hold(callback_lock_);
    cleared = send_routes_cleared_callback_;
  }
  if (cleared) cleared(account_.session_id);
  if (sipsess* session = call_session_.exchange(nullptr); session != nullptr) mem_deref(session);
  codec_.decoder.reset();
  placed_ = false;
  dtmf_reported_ = false;
  last_dtmf_timestamp_ = 0;
  receive_stats_.reset();
  // The next call starts from the defaults, not from this call's format.
  sample_rate_ = kSampleRate;
  frames_per_packet_ = kFramesPer20Ms;
  drops_.reset();
  heard_sdp_source_ = false;
  rtcp_heard_ = false;
  foreign_source_logged_ = false;
  foreign_payload_logged_ = false;
  undecodable_logged_ = false;
  odd_length_logged_ = false;
  audio_source_known_ = false;
  audio_ssrc_ = 0;
  source_change_logged_ = false;
}

void SipUserAgent::terminate() {
  // A call cut off by the account's removal ends for automation like any other.
  const bool session_existed = call_session_.load() != nullptr;
  reset_call_state();
  {
    std::lock_guard hold(receive_lock_);
    for (AudioChannel* channel : receive_channels_) {
      channel->clear_buffer();
      channel->set_lost(true);
    }
  }
  forget_call(session_existed);
  tmr_cancel(registration_timer_);
  tmr_cancel(registration_retry_timer_);
  registration_given_up_ = false;
  if (registration_ != nullptr) {
    registration_ = static_cast<struct sipreg*>(mem_deref(registration_));
    std::lock_guard hold(call_info_lock_);
    if (!account_.skip_registration) registration_state_ = kNotRegistered;
  }
}

void SipUserAgent::shutdown() {
  if (shutting_down_.exchange(true)) return;
  RunInLoop([this] {
    terminate();
    sdp_ = static_cast<struct sdp_session*>(mem_deref(sdp_));
    sdp_media_ = nullptr;
    rtp_ = static_cast<struct rtp_sock*>(mem_deref(rtp_));
    rtp_fd_ = -1;
    session_socket_ = nullptr;
  });
}

// ---------------------------------------------------------------------------
// Negotiated media (on the loop)

// The call's audio format is the first common audio format, Opus: a peer may
// list telephone-event (whose 8 kHz clock the offer also has) first.
void SipUserAgent::update_media() {
  const sdp_format* format = sdp_media_rformat(sdp_media_, "opus");
  std::string note;
  const bool line = dialog_line(SipDialogLogBudget::Kind::kMedia, &note);
  if (format == nullptr) {
    LOG_IF(WARNING, line) << tag() << "] no common media format found" << note;
    return;
  }
  LOG_IF(INFO, line) << tag() << "] SDP media format: " << (format->name ? format->name : "NULL") << "/"
                     << format->srate << "/" << int{format->ch} << " (payload type: " << format->pt << ")" << note;
  setup_audio_format_from_sdp();
  refresh_remote_addr();
}

void SipUserAgent::setup_audio_format_from_sdp() {
  codec_.decoder.reset();
  const sdp_format* format = sdp_media_rformat(sdp_media_, "opus");
  if (format == nullptr) return;
  // Opus always runs its RTP clock at 48 kHz, whatever the rtpmap says.
  sample_rate_ = kSampleRate;
  channels_ = 1;
  const char* ptime = sdp_media_rattr(sdp_media_, "ptime");
  frames_per_packet_ = ptime != nullptr && std::strcmp(ptime, "10") == 0 ? kSampleRate * 10 / 1000
                                                                          : kSampleRate * 20 / 1000;
  std::string note;
  const bool line = dialog_line(SipDialogLogBudget::Kind::kFormat, &note);
  LOG_IF(INFO, line) << tag() << "] Audio format configured: Opus @ " << sample_rate_.load() << "Hz, "
                     << frames_per_packet_.load() << " frames/packet" << note;
}

void SipUserAgent::refresh_remote_addr() {
  const sa* address = sdp_media_ != nullptr ? sdp_media_raddr(sdp_media_) : nullptr;
  const sdp_format* opus = sdp_media_ != nullptr ? sdp_media_rformat(sdp_media_, "opus") : nullptr;
  const sdp_format* events = sdp_media_ != nullptr ? sdp_media_rformat(sdp_media_, "telephone-event") : nullptr;
  bool events_lost = false;
  {
    std::lock_guard hold(remote_lock_);
    const bool sdp_known = address != nullptr && sa_isset(address, SA_ALL);
    const sockaddr_storage sdp_address = sdp_known ? ToStorage(*address) : sockaddr_storage{};
    // A latch holds while the SDP's address stays what it was; a new address
    // gives the new peer its own chance.
    const bool same_sdp_address = sdp_known == remote_.sdp_known &&
                                  (!sdp_known || SameEndpoint(sdp_address, remote_.sdp_address));
    if (!same_sdp_address) heard_sdp_source_ = false;
    if (!remote_.latched || !same_sdp_address) {
      remote_.latched = false;
      remote_.address = sdp_address;
      remote_.known = sdp_known;
    }
    remote_.sdp_address = sdp_address;
    remote_.sdp_known = sdp_known;
    remote_.negotiated = opus != nullptr;
    // A peer that holds the call (its sendonly, or inactive) is sent nothing
    // until it takes the call back (RFC 3264 5.1, 8.4): the direction both
    // sides left us, as the stack keeps it.
    remote_.sends = sdp_media_ == nullptr || (sdp_media_dir(sdp_media_) & SDP_SENDONLY) != 0;
    remote_.opus_payload = opus != nullptr && opus->pt >= 0 && opus->pt < 128 ? static_cast<std::uint8_t>(opus->pt)
                                                                              : kOpusPayload;
    remote_.event_payload = events != nullptr && events->pt >= 0 && events->pt < 128
                                ? static_cast<std::uint8_t>(events->pt)
                                : kNoPayload;
    remote_.event_rate = events != nullptr && events->srate != 0 ? events->srate : kSampleRate;
    events_lost = remote_.event_payload == kNoPayload;
    std::string note;
    const bool line = dialog_line(SipDialogLogBudget::Kind::kPayloads, &note);
    LOG_IF(INFO, line) << tag() << "] negotiated payload types: opus " << int{remote_.opus_payload} << ", telephone-event "
              << (remote_.event_payload == kNoPayload ? std::string("none") : std::to_string(remote_.event_payload))
              << note;
  }
  // Keys queued for a peer that no longer takes telephone events would never leave.
  if (events_lost) {
    std::lock_guard hold(dtmf_lock_);
    dtmf_count_ = 0;
  }
}

void SipUserAgent::SetNegotiatedForTesting(const sockaddr_storage& remote, std::uint8_t opus_payload,
                                           std::uint8_t event_payload, std::uint32_t frames_per_packet,
                                           std::uint32_t event_rate) {
  frames_per_packet_ = frames_per_packet;
  std::lock_guard hold(remote_lock_);
  remote_.event_rate = event_rate;
  remote_.address = remote;
  remote_.known = true;
  remote_.negotiated = true;
  remote_.sdp_address = remote;
  remote_.sdp_known = true;
  remote_.latched = false;
  remote_.opus_payload = opus_payload;
  remote_.event_payload = event_payload;
}

// ---------------------------------------------------------------------------
// Receive path (on the loop)

void SipUserAgent::rtp_handler_static(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb,
                                      void* arg) {
  if (src == nullptr || hdr == nullptr || mb == nullptr) return;
  static_cast<SipUserAgent*>(arg)->HandleRtp(ToStorage(*src), hdr->m, hdr->pt, hdr->seq, hdr->ts, mbuf_buf(mb),
                                              mbuf_get_left(mb), hdr->ssrc);
}

// RTCP says only that the peer is still there (a held call sends no RTP):
// from the host of the call's RTP peer.
void SipUserAgent::rtcp_handler_static(const struct sa* src, struct rtcp_msg* /*msg*/, void* arg) {
  if (src == nullptr) return;
  static_cast<SipUserAgent*>(arg)->HandleRtcp(ToStorage(*src));
}

void SipUserAgent::HandleRtcp(const sockaddr_storage& from) {
  Remote remote;
  {
    std::lock_guard hold(remote_lock_);
    remote = remote_;
  }
  if ((remote.known && SameHost(from, remote.address)) || (remote.sdp_known && SameHost(from, remote.sdp_address))) {
    last_heard_ms_ = tmr_jiffies();
    rtcp_heard_ = true;
  }
}

void SipUserAgent::HandleRtp(const sockaddr_storage& from, bool /*marker*/, std::uint8_t payload_type,
                             std::uint16_t sequence, std::uint32_t timestamp, const std::uint8_t* payload,
                             std::size_t size, std::uint32_t ssrc) {
  Remote remote;
  {
    std::lock_guard hold(remote_lock_);
    remote = remote_;
  }
  if (!accept_sender(from, payload_type, remote)) return;
  last_heard_ms_ = tmr_jiffies();
  // Only the negotiated numbers: a peer's events are never decoded as Opus.
  const bool audio = payload_type == remote.opus_payload;
  const bool event = !audio && payload_type == remote.event_payload;
  if (event) {
    receive_stats_.markReceived(sequence);
    if (size < 4) return;
    const std::uint8_t code = payload[0];
    const bool ended = (payload[1] & 0x80) != 0;
    const std::uint32_t duration = (static_cast<std::uint32_t>(payload[2]) << 8) | payload[3];
    if (!ended) return;
    if (dtmf_reported_ && timestamp == last_dtmf_timestamp_) return;
    dtmf_reported_ = true;
    last_dtmf_timestamp_ = timestamp;
    dtmf_handler(code, duration, remote.event_rate);
    return;
  }
  if (!audio) {
    drops_.foreign_payload.fetch_add(1, std::memory_order_relaxed);
    if (!foreign_payload_logged_) {
      foreign_payload_logged_ = true;
      LOG(WARNING) << tag() << "] dropping RTP payload type " << int{payload_type} << " from " << EndpointText(from)
                   << ": not negotiated in this call; further such packets are only counted";
    }
    return;
  }
  // A peer that restarts its stream (a new SSRC, as when a PBX switches the
  // media it relays) brings its own sequence numbers and timestamps: the new
  // stream is placed and tracked afresh, or every packet of it would be
  // dropped as late or early until the placement window moved on. The decoder
  // is kept: a peer switching SSRCs on every packet costs no allocation.
  if (audio_source_known_ && ssrc != audio_ssrc_) {
    placed_ = false;
    receive_stats_.markDiscontinuity();
    if (!source_change_logged_) {
      source_change_logged_ = true;
      LOG(INFO) << tag() << "] RTP source changed from SSRC " << audio_ssrc_ << " to " << ssrc
                << ": placing the new stream afresh; not logged again in this call";
    }
  }
  audio_source_known_ = true;
  audio_ssrc_ = ssrc;
  process_incoming_audio(sequence, timestamp, payload, size);
}

bool SipUserAgent::accept_sender(const sockaddr_storage& from, std::uint8_t payload_type, Remote& remote) {
  const bool from_sdp = remote.sdp_known && SameEndpoint(from, remote.sdp_address);
  if (from_sdp) {
    heard_sdp_source_ = true;
    return true;
  }
  if (remote.latched && SameEndpoint(from, remote.address)) return true;
  // Nothing came from the SDP's address yet: the first source sending the
  // call's Opus number is the peer (behind NAT, or a relay), once per call.
  if (remote.negotiated && !remote.latched && !heard_sdp_source_ && payload_type == remote.opus_payload) {
    {
      std::lock_guard hold(remote_lock_);
      remote_.address = from;
      remote_.known = true;
      remote_.latched = true;
      remote = remote_;
    }
    LOG(INFO) << tag() << "] symmetric RTP: nothing came from the SDP's address "
              << EndpointText(remote.sdp_address) << ", latched onto " << EndpointText(from)
              << " for this call's RTP both ways";
    return true;
  }
  drops_.foreign_source.fetch_add(1, std::memory_order_relaxed);
  if (!foreign_source_logged_) {
    foreign_source_logged_ = true;
    LOG(WARNING) << tag() << "] dropping RTP from " << EndpointText(from) << ": not the call's peer "
                 << (remote.negotiated ? EndpointText(remote.address) : std::string("(no call)"))
                 << "; further packets from other senders are only counted";
  }
  return false;
}

void SipUserAgent::dtmf_handler(std::uint8_t event, std::uint32_t duration_samples, std::uint32_t event_rate) {
  const char key = DtmfKeyOf(event);
  const auto ms = static_cast<std::uint32_t>(std::uint64_t{duration_samples} * 1000 / std::max<std::uint32_t>(event_rate, 1));
  // Every key reaches the callback; the lines are budgeted from the first
  // (RTP may come before the ACK), since a peer can send ended events faster
  // than anyone dials.
  std::string note;
  const bool line = dialog_log_.Take(SipDialogLogBudget::Kind::kDtmf, SourceBudget::SteadyNowNs(), &note);
  LOG_IF(INFO, line) << tag() << "] DTMF: key '" << key << "' pressed (event=" << int{event} << ", duration=" << ms
                     << " ms)" << note;
  DtmfCallback notify;
  {
    std::lock_guard hold(callback_lock_);
    notify = dtmf_callback_;
  }
  if (notify) notify(account_.session_id, key, ms);
}

std::uint32_t SipUserAgent::playout_delay_samples(std::uint32_t rate) const {
  const std::int64_t ms = tuning_ ? std::max<std::int64_t>(tuning_->playoutDelay.load().count(), 0) : 0;
  return static_cast<std::uint32_t>(ms * rate / 1000);
}

void SipUserAgent::process_incoming_audio(std::uint16_t sequence, std::uint32_t timestamp,
                                          const std::uint8_t* payload, std::size_t size) {
  const std::int64_t arrival = SteadyNowNs();
  receive_stats_.notePacket(nullptr, 0, arrival);
  {
    std::lock_guard hold(receive_lock_);
    if (size == 0 || receive_channels_.empty()) return;
  }
  if (sample_rate_ != kSampleRate) {
    LOG_EVERY_N_SEC(WARNING, 10) << tag() << "] Unsupported audio format for sample rate " << sample_rate_.load();
    return;
  }
  if (!codec_.decoder) codec_.decoder = std::make_unique<AudioFormatConverter>(static_cast<std::int32_t>(sample_rate_.load()), channels_, false);
  const std::size_t n = codec_.decoder->ConvertFromFormat(payload, codec_.decode_buffer.data(), size,
                                                          kMaxOpusFrames, kOpusFormat);
  if (n == 0) {
    drops_.undecodable.fetch_add(1, std::memory_order_relaxed);
    if (!undecodable_logged_) {
      undecodable_logged_ = true;
      LOG(ERROR) << tag() << "] Failed to decode Opus audio; further such packets are only counted";
    }
    return;
  }
  if (n != kFramesPer20Ms && !odd_length_logged_) {
    odd_length_logged_ = true;
    LOG(WARNING) << tag() << "] Opus decoded " << n << " frames, expected " << kFramesPer20Ms
                 << "; not logged again in this call";
  }

  const auto u = static_cast<std::int32_t>(playout_delay_samples(kSampleRate));
  const orvex::RtpTimestamp now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kSampleRate);
  const std::int32_t v = orvex::RtpTimestampDiff(now, timestamp);
  // Sums on the media clock wrap at 32 bits as the timestamps do; a sender's
  // timestamp may put v anywhere in its range.
  const auto wrapped = [](std::uint32_t sum) { return static_cast<std::int32_t>(sum); };
  const auto lead = static_cast<std::uint32_t>(kLeadTarget);
  if (!placed_) {
    offset_ = wrapped(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(u) + lead);
    window_start_ns_ = arrival;
    window_min_ = v;
    placed_ = true;
  } else {
    if (static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(window_min_)) < 0)
      window_min_ = v;
    if (arrival - window_start_ns_ >= kPlacementWindowNs) {
      const std::int32_t d = wrapped(static_cast<std::uint32_t>(u) + static_cast<std::uint32_t>(offset_) -
                                     static_cast<std::uint32_t>(window_min_));
      if (d < kLeadMin || d > kLeadMax)
        offset_ = wrapped(static_cast<std::uint32_t>(window_min_) - static_cast<std::uint32_t>(u) + lead);
      window_start_ns_ = arrival;
      window_min_ = v;
    }
  }
  const orvex::RtpTimestamp place = timestamp + static_cast<std::uint32_t>(offset_);
  const orvex::RtpStreamStats::Placement placement = receive_stats_.notePlacement(
      sequence, place, static_cast<std::uint32_t>(n),
      orvex::RtpStreamStats::Deadline{now - static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u) + kPlacementHorizon});
  if (placement.kind != orvex::RtpStreamStats::PlacementKind::kPlaced) return;
  std::lock_guard hold(receive_lock_);
  if (placement.gap_frames > 0) {
    for (std::uint64_t written = 0; written < placement.gap_frames; written += n) {
      for (AudioChannel* channel : receive_channels_)
        channel->set_gap(placement.gap_start + static_cast<std::uint32_t>(written), kSilence.data(),
                         static_cast<unsigned>(n));
    }
  }
  for (std::size_t i = 0; i < channels_ && i < receive_channels_.size(); ++i) {
    receive_channels_[i]->set_lost(false);
    receive_channels_[i]->set_buffer(place, codec_.decode_buffer.data(), static_cast<unsigned>(n));
  }
}

// ---------------------------------------------------------------------------
// Sending thread

void SipUserAgent::start_sending() {
  {
    std::lock_guard hold(dtmf_lock_);
    dtmf_count_ = 0;
  }
  stop_ = false;
  exited_ = false;
  event_ = EventState{};
  wakeups_ = 0;
  sending_thread_ = std::thread([this] { sending_thread_func(); });
  media_active_ = true;
}

void SipUserAgent::stop_sending() {
  if (!sending_thread_.joinable()) return;
  stop_ = true;
  sending_thread_.join();
}

void SipUserAgent::sending_thread_func() {
  LOG(INFO) << tag() << "] Sending thread started";
  const std::uint32_t frames = frames_per_packet_;
  const std::uint32_t rate = sample_rate_;
  AudioFormatConverter encoder(static_cast<std::int32_t>(rate), channels_, false);
  {
    // Every packet mixes exactly its own frames: a 10 ms call's gain change
    // ramps over its one packet instead of stopping half-way and jumping.
    std::lock_guard hold(audio_.send_lock);
    audio_.mixer = AudioMixer(rate, frames);
  }
  const auto target = [&] {
    const PtpTime now = PtpWorker::GetPtpTime();
    const std::int64_t delay = tuning_ ? tuning_->playoutDelay.load().count() : 0;
    return TargetTimestamp(now.seconds, now.nanoseconds, rate, frames, delay);
  };
  next_timestamp_ = target();
  while (!stop_.load()) {
    send_due(target(), frames, rate, encoder);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  exited_ = true;
  LOG(INFO) << tag() << "] Sending thread stopped";
}

void SipUserAgent::send_due(std::uint32_t target, std::uint32_t frames, std::uint32_t /*rate*/,
                            AudioFormatConverter& encoder) {
  if (++wakeups_ % kResolveEvery == 0) receive_stats_.resolve(target);
  const std::int32_t gap = orvex::RtpTimestampDiff(target, next_timestamp_);
  const auto frames_signed = static_cast<std::int32_t>(frames);
  if (gap > kMaxBehindPackets * frames_signed || gap < -kMaxAheadPackets * frames_signed) {
    LOG(WARNING) << tag() << "] Sending clock off PTP by " << gap << " frames, resyncing";
    next_timestamp_ = target;
  } else if (gap < 0) {
    return;
  }
  for (int sent = 0; sent < kMaxBurst && !stop_.load(); ++sent) {
    float* mix = mix_buffer_.data();
    std::fill(mix, mix + frames * channels_, 0.0f);
    {
      std::lock_guard hold(audio_.send_lock);
      if (!audio_.send_channels.empty() && !audio_.send_channels[0].empty())
        audio_.mixer.MixAudioChannels(audio_.send_channels[0], next_timestamp_, mix, -1);
    }
    Remote remote;
    {
      std::lock_guard hold(remote_lock_);
      remote = remote_;
    }
    if (remote.known && remote.sends) {
      const std::size_t bytes = encoder.ConvertToFormat(mix, packet_buffer_.data() + 12, frames, kOpusFormat);
      if (bytes == 0) {
        LOG_EVERY_N_SEC(ERROR, 5) << tag() << "] Failed to encode audio to Opus";
      } else {
        send_rtp(remote, false, remote.opus_payload, next_timestamp_, nullptr, bytes);
      }
      if (!event_.active && remote.event_payload != kNoPayload) {
        std::lock_guard hold(dtmf_lock_);
        if (dtmf_count_ > 0) {
          event_ = EventState{true, dtmf_queue_[dtmf_head_], 0, next_timestamp_};
          dtmf_head_ = (dtmf_head_ + 1) % kDtmfQueueSize;
          --dtmf_count_;
        }
      }
      if (event_.active) {
        // Durations count on the events' own clock.
        const auto event_frames = static_cast<std::uint32_t>(std::uint64_t{frames} * remote.event_rate / kSampleRate);
        const auto body = TelephoneEventPayload(event_.code, event_.k, event_frames);
        send_rtp(remote, event_.k == 0, remote.event_payload, event_.timestamp, body.data(), body.size());
        if (++event_.k >= kEventPackets) event_.active = false;
      }
    }
    next_timestamp_ += frames;
    if (orvex::RtpTimestampDiff(target, next_timestamp_) < 0) break;
  }
}

// payload null: the payload already sits after the header room of the packet buffer.
void SipUserAgent::send_rtp(const Remote& remote, bool marker, std::uint8_t payload_type, std::uint32_t timestamp,
                            const std::uint8_t* payload, std::size_t size) {
  std::uint8_t* packet = packet_buffer_.data();
  if (payload != nullptr) std::memcpy(packet + 12, payload, size);
  const std::uint16_t sequence = sequence_++;
  packet[0] = 0x80;
  packet[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0x00) | (payload_type & 0x7F));
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence & 0xFF);
  for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(ssrc_ >> (24 - 8 * i));
  const std::size_t length = 12 + size;
  if (packet_sink_) {
    packet_sink_(packet, length, remote.address);
    return;
  }
  if (rtp_fd_ < 0) return;
  if (sendto(rtp_fd_, packet, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&remote.address),
             StorageLength(remote.address)) < 0) {
    if (payload_type == remote.event_payload) {
      LOG_EVERY_N_SEC(ERROR, 5) << tag() << "] Failed to send DTMF packet: " << ErrorText(errno);
    } else {
      LOG_EVERY_N_SEC(ERROR, 5) << tag() << "] rtp_send error: " << errno;
    }
  }
}

bool SipUserAgent::sendDtmf(char key, std::string* reason) {
  const auto refuse = [&](const std::string& why) {
    LOG(WARNING) << tag() << "] " << why;
    if (reason != nullptr) *reason = why;
    return false;
  };
  const auto event = DtmfEventOf(key);
  if (!event) return refuse(std::string("Invalid DTMF key: ") + key);
  if (!media_active_.load()) return refuse("No active call to send DTMF");
  {
    std::lock_guard hold(remote_lock_);
    if (remote_.event_payload == kNoPayload)
      return refuse("The peer negotiated no telephone-event in this call, so DTMF can't be sent");
  }
  std::lock_guard hold(dtmf_lock_);
  if (dtmf_count_ == kDtmfQueueSize) return refuse(std::string("DTMF queue full, key ") + key + " dropped");
  LOG(INFO) << tag() << "] Queueing DTMF: " << key;
  dtmf_queue_[(dtmf_head_ + dtmf_count_) % kDtmfQueueSize] = *event;
  ++dtmf_count_;
  return true;
}

// ---------------------------------------------------------------------------
// Send and receive channels

bool SipUserAgent::add_send_channel(unsigned index, AudioChannel* channel, float gain_db) {
  if (channel == nullptr || index >= channels_) return false;
  if (!channel->is_enabled()) return false;
  // A ring at the call's rate is made before the sending thread can read the source.
  if (channel->sample_rate() != sample_rate_) channel->add_required_sample_rate(sample_rate_);
  std::lock_guard hold(audio_.send_lock);
  if (audio_.send_channels.size() <= index) audio_.send_channels.resize(index + 1);
  SendList& list = audio_.send_channels[index];
  for (const auto& [gain, source] : list)
    if (source == channel) return false;
  list.emplace_back(gain_db, channel);
  return true;
}

bool SipUserAgent::remove_send_channel(unsigned index, AudioChannel* channel) {
  if (channel == nullptr) return false;
  std::lock_guard hold(audio_.send_lock);
  if (index >= audio_.send_channels.size()) return false;
  SendList& list = audio_.send_channels[index];
  const auto before = list.size();
  std::erase_if(list, [channel](const auto& entry) { return entry.second == channel; });
  return list.size() != before;
}

bool SipUserAgent::adjust_send_channel_gain(unsigned index, AudioChannel* channel, float gain_db) {
  if (channel == nullptr) return false;
  std::lock_guard hold(audio_.send_lock);
  if (index >= audio_.send_channels.size()) return false;
  for (auto& entry : audio_.send_channels[index]) {
    if (entry.second == channel) {
      entry.first = gain_db;
      return true;
    }
  }
  return false;
}

bool SipUserAgent::remove_send_source(const AudioChannel* channel) {
  std::lock_guard hold(audio_.send_lock);
  bool removed = false;
  for (SendList& list : audio_.send_channels)
    removed = std::erase_if(list, [channel](const auto& entry) { return entry.second == channel; }) > 0 || removed;
  return removed;
}

std::vector<SipUserAgent::SendList> SipUserAgent::get_send_channels() {
  std::lock_guard hold(audio_.send_lock);
  return audio_.send_channels;
}

void SipUserAgent::add_receive_channel(AudioChannel* channel) {
  std::lock_guard hold(receive_lock_);
  receive_channels_.push_back(channel);
}

std::vector<AudioChannel*> SipUserAgent::get_receive_channels() {
  std::lock_guard hold(receive_lock_);
  return receive_channels_;
}

void SipUserAgent::release_receive_channels() {
  std::vector<AudioChannel*> channels;
  {
    std::lock_guard hold(receive_lock_);
    channels.swap(receive_channels_);
  }
  for (AudioChannel* channel : channels) channel->disable();
}
