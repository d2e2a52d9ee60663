/*
 * Holds one relay allocation on a TURN server through libre's client and passes packets between
 * the owner and its peers. Open builds the socket, an arrival helper and the client in that order,
 * and Release takes them down. An incoming packet meets NoteArrival first, then the TURN client,
 * and reaches OnReceive last, which hands relayed data to the owner. Meanwhile a timer sends STUN
 * binding requests to the server and reports a timeout through the allocation handler when a
 * server that used to answer falls silent. No locks guard this state: calls belong on the thread
 * that runs libre's loop.
 */
#include "net/TurnAllocation.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <re.h>

namespace orvex {

namespace {

// Head room in front of a sent packet, as libre's TURN client expects it.
constexpr std::size_t kHeadRoom = 64;
// The largest packet the send buffer takes without growing.
constexpr std::size_t kBufferBytes = kHeadRoom + 2048;
// The socket helper layer below the TURN client's (which Open gives layer 0).
constexpr int kArrivalLayer = -10;
// A STUN message's header: type, length, magic cookie, transaction id.
constexpr std::size_t kStunHeaderBytes = 20;
// Held in host order; the probe code splits these values into network-order bytes itself.
constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;
// Nothing heard from the server across this many probes in a row: it is gone.
constexpr int kSilentProbes = 3;

// An absent or unset address gives an empty TurnAddress, as when an allocation failed and there is
// no relay.
TurnAddress AddressOf(const struct sa* address) {
  TurnAddress result;
  if (address == nullptr || !sa_isset(address, SA_ADDR)) return result;
  char text[64] = {};
  if (sa_ntop(address, text, sizeof(text)) != 0) return result;
  result.address = text;
  result.port = sa_port(address);
  return result;
}

// An address with an IPv4 form is sent as IPv4, so the client sees the AF_INET family; anything
// else goes in as its 16 bytes.
void ToSa(const IpAddr& peer, std::uint16_t port, struct sa& out) {
  sa_init(&out, AF_UNSPEC);
  if (auto v4 = peer.asIpv4()) {
    sockaddr_storage storage{};
    IpAddr(*v4).toSockaddr(port, storage);
    sa_set_sa(&out, reinterpret_cast<const sockaddr*>(&storage));
    return;
  }
  sa_set_in6(&out, peer.bytes().data(), port);
}

}  // namespace

TurnAllocation::TurnAllocation() = default;
TurnAllocation::~TurnAllocation() {
  // The timers point back at this object, so each must be cancelled before its memory goes.
  // Release cancels the liveness timer, which is why that one is freed after it.
  CancelRun();
  timer_ = static_cast<tmr*>(mem_deref(timer_));
  Release();
  liveness_timer_ = static_cast<tmr*>(mem_deref(liveness_timer_));
}

// Holds a single job: a second call before the first has run replaces the job and restarts the
// delay.
void TurnAllocation::RunAfter(std::uint64_t ms, std::function<void()> job) {
  if (timer_ == nullptr) {
    timer_ = static_cast<tmr*>(mem_zalloc(sizeof(tmr), nullptr));
    if (timer_ == nullptr) return;
    tmr_init(timer_);
  }
  job_ = std::move(job);
  tmr_start(
      timer_, ms,
      [](void* arg) {
        auto* self = static_cast<TurnAllocation*>(arg);
        // Moved out before it runs, so that the job can call RunAfter again without overwriting
        // itself. Nothing touches self after the job.
        std::function<void()> job = std::move(self->job_);
        self->job_ = nullptr;
        if (job) job();
      },
      this);
}

void TurnAllocation::CancelRun() {
  if (timer_ != nullptr) tmr_cancel(timer_);
  job_ = nullptr;
}

TurnAllocation::OpenResult TurnAllocation::Open(const std::string& server_ip, std::uint16_t server_port,
                                                const std::string& user, const std::string& password,
                                                std::uint32_t lifetime_s, unsigned char dscp, const char* owner,
                                                AllocatedHandler allocated, DataHandler data) {
  // Opening again starts from nothing: the old client, socket and grants go first.
  Release();
  allocated_ = std::move(allocated);
  data_ = std::move(data);
  struct sa server;
  if (const int err = sa_set_str(&server, server_ip.c_str(), server_port); err != 0) {
    Release();
    return {Step::kServerAddress, err};
  }
  // The socket is of the server's family: one of the other family cannot
  // reach it at all.
  struct sa local;
  sa_init(&local, sa_af(&server));
  if (const int err = udp_listen(&socket_, &local, &TurnAllocation::OnReceive, this); err != 0) {
    socket_ = nullptr;
    return {Step::kUdpListen, err};
  }
  if (!arrived_from_) arrived_from_ = std::make_unique<struct sa>();
  sa_init(arrived_from_.get(), AF_UNSPEC);
  // The helper sits below the client's layer, so it records the packet's real source before the
  // client can rewrite it.
  if (const int err = udp_register_helper(&arrival_, socket_, kArrivalLayer, nullptr, &TurnAllocation::NoteArrival,
                                          this);
      err != 0) {
    arrival_ = nullptr;
    Release();
    return {Step::kUdpListen, err};
  }
  // Marked before the client exists, so that its first request already carries the DSCP value.
  MarkSocket(marking_, udp_sock_fd(socket_, sa_af(&server)), dscp, &server.u.sa, owner);
  const int rc = turnc_alloc(&client_, nullptr, IPPROTO_UDP, socket_, 0, &server, user.c_str(), password.c_str(),
                             lifetime_s, &TurnAllocation::OnAllocated, this);
  if (rc != 0) {
    client_ = nullptr;
    Release();
    return {Step::kAlloc, rc};
  }
  buffer_ = mbuf_alloc(kBufferBytes);
  if (!server_) server_ = std::make_unique<struct sa>();
  *server_ = server;
  // Comes after server_ is set, because a tick without it returns and does not re-arm the timer.
  StartLiveness();
  return {};
}

void TurnAllocation::StartLiveness() {
  if (liveness_timer_ == nullptr) {
    liveness_timer_ = static_cast<tmr*>(mem_zalloc(sizeof(tmr), nullptr));
    if (liveness_timer_ == nullptr) return;
    tmr_init(liveness_timer_);
  }
  // Read once per start, so a changed interval takes effect at the next Open. Zero or less turns
  // probing off.
  const std::int64_t interval = liveness_interval_ms_.load();
  liveness_interval_ = interval > 0 ? static_cast<std::uint64_t>(interval) : 0;
  answers_probes_ = false;
  heard_ = false;
  silent_probes_ = 0;
  if (liveness_interval_ != 0) tmr_start(liveness_timer_, liveness_interval_, &TurnAllocation::OnLivenessTimer, this);
}

void TurnAllocation::OnLivenessTimer(void* arg) {
  auto* self = static_cast<TurnAllocation*>(arg);
  if (self->client_ == nullptr || self->socket_ == nullptr || !self->server_) return;
  // Counted in probes, not in time: a loop held up for a while misses one
  // tick, never three.
  self->silent_probes_ = self->heard_ ? 0 : self->silent_probes_ + 1;
  self->heard_ = false;
  // Silence counts only against a server that has answered a probe on this allocation; one that
  // ignores binding requests is not reported. After a tick that heard something, three silent
  // ticks count 1, 2, 3, and the third reports.
  if (self->answers_probes_ && self->silent_probes_ >= kSilentProbes) {
    // Reported once; the owner allocates again or is made again.
    if (self->allocated_)
      self->allocated_(ETIMEDOUT, 0,
                       "the TURN server stopped answering (" + std::to_string(kSilentProbes) + " probes " +
                           std::to_string(self->liveness_interval_) + " ms apart went unanswered)",
                       {}, {});
    // Leaves the timer stopped; StartLiveness arms it again.
    return;
  }
  // The zeroed array leaves the length field in bytes 2 and 3 at 0, as the probe has no
  // attributes. The cookie fills bytes 4 to 7 and the transaction id follows from byte 8.
  std::array<std::uint8_t, kStunHeaderBytes> request{};
  request[0] = kBindingRequest >> 8;
  request[1] = kBindingRequest & 0xff;
  for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  // A fresh id for each probe, so that a late answer to an earlier one does not match in
  // NoteArrival.
  rand_bytes(self->probe_id_.data(), self->probe_id_.size());
  std::copy(self->probe_id_.begin(), self->probe_id_.end(), request.begin() + 8);
  // Straight to the socket: the TURN client's helper must not wrap it.
  const int fd = udp_sock_fd(self->socket_, sa_af(self->server_.get()));
  // The result is ignored: a probe that was not sent simply brings no answer. MSG_DONTWAIT keeps a
  // full socket buffer from blocking the loop.
  if (fd >= 0)
    ::sendto(fd, request.data(), request.size(), MSG_DONTWAIT, &self->server_->u.sa, self->server_->len);
  tmr_start(self->liveness_timer_, self->liveness_interval_, &TurnAllocation::OnLivenessTimer, self);
}

int TurnAllocation::AddPermission(const IpAddr& peer, std::uint16_t port, std::function<void()> granted) {
  if (client_ == nullptr) return EINVAL;
  struct sa address;
  ToSa(peer, port, address);
  if (!granted) return turnc_add_perm(client_, &address, nullptr, nullptr);
  // The client gets a pointer to the stored function, so it must stay at the same address until
  // Release, also while further grants are added.
  grants_.push_back(std::move(granted));
  const int err = turnc_add_perm(
      client_, &address,
      [](void* arg) {
        auto* job = static_cast<std::function<void()>*>(arg);
        if (*job) (*job)();
      },
      &grants_.back());
  // The client did not take the request, so its callback is not needed.
  if (err != 0) grants_.pop_back();
  return err;
}

int TurnAllocation::Send(const IpAddr& peer, std::uint16_t port, const std::uint8_t* data, std::size_t size) {
  if (client_ == nullptr || buffer_ == nullptr) return EINVAL;
  struct sa address;
  ToSa(peer, port, address);
  mbuf_rewind(buffer_);
  // Position and end both start at 64, so the payload is written behind the head room. For 1200
  // bytes the end becomes 1264, and setting the position back to 64 makes the client send just the
  // payload, with room to put its header in front.
  mbuf_set_end(buffer_, kHeadRoom);
  mbuf_set_pos(buffer_, kHeadRoom);
  if (const int err = mbuf_write_mem(buffer_, data, size); err != 0) return err;
  mbuf_set_pos(buffer_, kHeadRoom);
  return turnc_send(client_, &address, buffer_);
}

void TurnAllocation::Release() {
  if (liveness_timer_ != nullptr) tmr_cancel(liveness_timer_);
  answers_probes_ = false;
  // The client goes first, while the helper and socket it works on still exist. mem_deref accepts
  // null and returns null, so Release can run on a half-built or already released allocation.
  client_ = static_cast<turnc*>(mem_deref(client_));
  arrival_ = static_cast<udp_helper*>(mem_deref(arrival_));
  socket_ = static_cast<udp_sock*>(mem_deref(socket_));
  buffer_ = static_cast<mbuf*>(mem_deref(buffer_));
  marking_.Release();
  grants_.clear();  // their permissions went with the client
}

void TurnAllocation::OnAllocated(int err, std::uint16_t scode, const char* reason, const struct sa* relay,
                                 const struct sa* mapped, const struct stun_msg* msg, void* arg) {
  auto* self = static_cast<TurnAllocation*>(arg);
  // The server's refusal of a permission arrives through this same handler. It goes to its own
  // callback, so the owner does not take it for the loss of the allocation.
  if (err == 0 && scode != 0 && msg != nullptr && stun_msg_method(msg) == STUN_METHOD_CREATEPERM) {
    if (self->permission_refused_)
      self->permission_refused_(scode, reason != nullptr ? std::string(reason) : std::string());
    return;
  }
  if (self->allocated_)
    self->allocated_(err, scode, reason != nullptr ? std::string(reason) : std::string(), AddressOf(relay),
                     AddressOf(mapped));
}

bool TurnAllocation::NoteArrival(struct sa* source, struct mbuf* mb, void* arg) {
  auto* self = static_cast<TurnAllocation*>(arg);
  *self->arrived_from_ = *source;
  if (!self->server_ || !sa_cmp(source, self->server_.get(), SA_ALL)) return false;
  // Any packet from the server's address and port counts as a sign of life, relayed data included,
  // not just answers to probes.
  self->heard_ = true;
  if (mb == nullptr || mbuf_get_left(mb) < kStunHeaderBytes) return false;
  const std::uint8_t* bytes = mbuf_buf(mb);
  const std::uint16_t type = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
  // An error response counts as well: it also shows that the server answers binding requests.
  if (type != kBindingSuccess && type != kBindingError) return false;
  // The 20-byte minimum above keeps this read inside the packet. An answer with another id is left
  // to the TURN client.
  if (!std::equal(self->probe_id_.begin(), self->probe_id_.end(), bytes + 8)) return false;
  self->answers_probes_ = true;
  return true;  // the probe's answer: nothing for the TURN client
}

void TurnAllocation::OnReceive(const struct sa* source, struct mbuf* mb, void* arg) {
  auto* self = static_cast<TurnAllocation*>(arg);
  if (!self->data_ || source == nullptr || mb == nullptr) return;
  // The TURN client puts the peer's address in place of the relay's when it
  // unwraps a Data indication; a source it left alone came straight here.
  if (sa_cmp(source, self->arrived_from_.get(), SA_ALL)) return;
  std::optional<IpAddr> peer;
  if (sa_af(source) == AF_INET || sa_af(source) == AF_INET6) peer = IpAddr::fromSockaddr(&source->u.sa);
  if (!peer) return;
  // The handler gets a pointer into libre's buffer and must copy what it needs beyond the call.
  self->data_(*peer, sa_port(source), mbuf_buf(mb), mbuf_get_left(mb));
}

}  // namespace orvex
