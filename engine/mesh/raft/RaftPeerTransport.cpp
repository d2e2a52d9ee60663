#include "mesh/raft/RaftPeerTransport.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <type_traits>

#include "auth/CertificateStore.h"
#include "auth/GrpcAuth.h"
#include "auth/RpcPeer.h"
#include "mesh/raft/PeerEndpoint.h"
#include "logging/Log.h"
#include "raft_peer.grpc.pb.h"

namespace {

// How long a consensus message may take; the library resends what is lost.
constexpr auto kConsensusDeadline = std::chrono::seconds(2);
// A node message waits for its answer: a forwarded proposal for its commit.
constexpr auto kNodeDeadline = std::chrono::seconds(6);
// The flow-control window of a connection between cores, fixed: gRPC's probes
// of the bandwidth-delay product cost a ping and its answer for every burst
// read, which on a stream of small consensus messages are as many again.
constexpr int kWindowBytes = 4 << 20;
// What an envelope holds besides its body, at most: a body larger than one
// gRPC message less this goes in pieces.
constexpr std::size_t kEnvelopeRoom = 64u << 10;

// How long a peer found without the stream gets calls before the stream is
// tried again (it may have been upgraded meanwhile).
constexpr auto kStreamRetry = std::chrono::seconds(30);

// A connection to a core that no longer answers is closed and dialled again:
// a cut network drops what TCP sends, whose retransmissions then back off to
// minutes, and every new stream and call would wait on that connection long
// after the network is back. The connection is pinged every kPingEveryMs and
// ends when a ping has no answer within kPingAnswerMs (time for the answer to
// come behind what the connection's window lets the peer read first on a slow
// link). An attempt to connect lasts at most kDialMs, so the first made after
// a cut is soon followed by another rather than waiting on the kernel's
// backed-off retries of its SYN.
constexpr int kPingEveryMs = 1000;
constexpr int kPingAnswerMs = 5000;
constexpr int kDialMs = 3000;

// Whether the port's listener takes IPv6 connections: a socket of that port
// for IPv6 alone can then not be bound beside it. gRPC listens on IPv4 alone
// for "[::]" where the host has no IPv6 loopback (IPv6 switched off there),
// without telling its caller; empty when it does, else why not.
std::string NoIpv6Listener(int port) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::string("no IPv6 socket: ") + std::strerror(errno);
  const int on = 1;
  (void)::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(static_cast<std::uint16_t>(port));
  const bool taken = ::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 && errno == EADDRINUSE;
  ::close(probe);
  return taken ? std::string() : "the system gave [::]:" + std::to_string(port) + " no IPv6 listener";
}

}  // namespace

struct RaftPeerTransport::TlsMaterial {
  std::string certificate;
  std::string key;
  std::string ca;
  ~TlsMaterial() { OPENSSL_cleanse(key.data(), key.size()); }
  bool Whole() const { return !certificate.empty() && !key.empty() && !ca.empty(); }
};

std::shared_ptr<const RaftPeerTransport::TlsMaterial> RaftPeerTransport::LoadTls() {
  auto material = std::make_shared<TlsMaterial>();
  material->certificate = orvex::CertificateStore::ReadFile(tls_->cert_file);
  material->key = orvex::CertificateStore::ReadFile(tls_->key_file);
  material->ca = orvex::CertificateStore::ReadFile(tls_->ca_file);
  std::lock_guard lock(tls_lock_);
  if (material->Whole()) {
    last_good_tls_ = material;
    return material;
  }
  LOG(ERROR) << "RaftWorker: could not load the TLS certificate, key or CA for the Raft port"
             << (last_good_tls_ ? "; the files last read whole stay in use" : "");
  // A connection made with an empty key or certificate would not stand; the
  // last whole set keeps the port and the peers speaking until the files
  // are mended.
  return last_good_tls_ ? last_good_tls_ : material;
}

namespace {

RaftPeerTransport::Caller CallerOf(const grpc::ServerContextBase& context) {
  RaftPeerTransport::Caller caller;
  caller.address = RaftPeerTransport::SourceAddress(context.peer());
  if (const auto auth = context.auth_context(); auth && auth->IsPeerAuthenticated()) {
    caller.tls = true;
    for (const auto& uri : auth->FindPropertyValues(GRPC_PEER_URI_PROPERTY_NAME)) {
      caller.uris.emplace_back(uri.data(), uri.size());
    }
    for (const auto& pem : auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME)) {
      caller.certificate_serial = orvex::GrpcAuth::SerialOf(std::string(pem.data(), pem.size()));
      break;
    }
  }
  return caller;
}

}  // namespace

class RaftPeerTransport::Service final
    : public audio_worker::RaftPeer::WithCallbackMethod_CarryBatches<
          audio_worker::RaftPeer::WithCallbackMethod_Carry<audio_worker::RaftPeer::Service>> {
 public:
  // Made before the server starts; gRPC's threads, which may have served an
  // earlier server of the process, call it after gRPC's own (hidden)
  // hand-over: this release, acquired first in each method, states that
  // order where a race detector sees it.
  explicit Service(Handlers handlers) : handlers_(std::move(handlers)) { made_.store(true, std::memory_order_release); }

  grpc::ServerReadReactor<audio_worker::RaftPeerEnvelope>* Carry(grpc::CallbackServerContext* context,
                                                                 audio_worker::RaftPeerAnswer* answer) override;
  grpc::ServerReadReactor<audio_worker::RaftPeerBatch>* CarryBatches(grpc::CallbackServerContext* context,
                                                                     audio_worker::RaftPeerAnswer* answer) override;
  // Consensus messages heard together, to the node in one hand-over.
  void Hand(std::vector<Consensus> messages) const {
    if (messages.empty()) return;
    if (handlers_.consensus_batch) return handlers_.consensus_batch(std::move(messages));
    if (!handlers_.consensus) return;
    for (Consensus& message : messages)
      handlers_.consensus(message.from, std::move(message.address), std::move(message.body));
  }
  // Ends every stream and refuses new ones: a peer's stream never ends by
  // itself, and the server's shutdown would wait out its deadline for it.
  void EndStreams();

  grpc::Status Deliver(grpc::ServerContext* context, const audio_worker::RaftPeerEnvelope* request,
                       audio_worker::RaftPeerAnswer* answer) override {
    (void)made_.load(std::memory_order_acquire);
    const Caller caller = CallerOf(*context);
    // The admission check logs what it refuses.
    if (handlers_.admit && !handlers_.admit(request->from_id(), caller, request->kind())) {
      answer->set_accepted(false);
      return grpc::Status::OK;
    }
    if (request->kind() == kConsensusMessage) {
      std::vector<Consensus> heard;
      heard.push_back({request->from_id(), request->from_address(), request->body()});
      Hand(std::move(heard));
      answer->set_accepted(true);
      return grpc::Status::OK;
    }
    if (request->kind() != kNodeMessage || !handlers_.node) {
      answer->set_accepted(false);
      return grpc::Status::OK;
    }
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    handlers_.node(request->from_id(), caller, request->body(), [promise](std::string reply) {
      try {
        promise->set_value(std::move(reply));
      } catch (const std::future_error&) {
      }
    });
    if (future.wait_for(kNodeDeadline) != std::future_status::ready) {
      answer->set_accepted(false);
      return grpc::Status::OK;
    }
    answer->set_accepted(true);
    answer->set_body(future.get());
    return grpc::Status::OK;
  }

 private:
  template <class Message>
  friend class CarryReadReactor;
  // Counts a stream from the address; false when it or the server holds its
  // share, or the streams are ending.
  bool StreamBegins(ReadStream* reader, const std::string& address);
  // Whether the reader may go now; otherwise EndStreams lets it go.
  bool StreamEnded(ReadStream* reader, const std::string& address);

  // Takes room for bytes of a message whose pieces are still coming; false
  // when the port holds kPiecedBytes of them already.
  bool TakePieced(std::size_t bytes) {
    std::size_t held = pieced_.load();
    do {
      if (bytes > kPiecedBytes - held) return false;
    } while (!pieced_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void GivePieced(std::size_t bytes) { pieced_.fetch_sub(bytes); }

  const Handlers handlers_;
  std::atomic<std::size_t> pieced_{0};
  std::mutex streams_lock_;
  std::map<std::string, int> streams_;
  std::set<ReadStream*> readers_;
  bool ending_ = false;
  std::atomic<bool> made_{false};
};

// A stream of consensus messages on this server, as the service counts and
// ends it whatever it carries.
class RaftPeerTransport::ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Finishes the stream once, from a reaction or from EndStreams.
  virtual void End(const grpc::Status& status) = 0;

  // Under the service's streams lock: EndStreams is about to end it, or
  // gRPC is done with it while EndStreams still was.
  int busy = 0;
  bool orphaned = false;
};

// One peer's stream of consensus messages on this server, single ones
// (Carry, from a core of an earlier release) or batches (CarryBatches):
// every message's sender is checked as a call's would be, then what a read
// brought is handed on at once; the reactor ends itself once gRPC is done
// with it.
template <class Message>
class RaftPeerTransport::CarryReadReactor final : public ReadStream, public grpc::ServerReadReactor<Message> {
 public:
  CarryReadReactor(Service& service, const grpc::CallbackServerContext& context)
      : service_(service), caller_(CallerOf(context)) {
    counted_ = service_.StreamBegins(this, caller_.address);
    if (!counted_) {
      End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many Raft streams"));
      return;
    }
    this->StartRead(&message_);
  }

  void End(const grpc::Status& status) override {
    if (!finished_.exchange(true)) this->Finish(status);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      End(grpc::Status::OK);
      return;
    }
    // The messages before one refused are heard; the refused one ends the stream.
    std::vector<Consensus> heard;
    grpc::Status refused = grpc::Status::OK;
    const auto take = [&](audio_worker::RaftPeerEnvelope& envelope) {
      if (envelope.kind() != kConsensusMessage) {
        refused = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a Raft stream carries consensus messages only");
        return false;
      }
      // The admission check logs what it refuses.
      const Handlers& handlers = service_.handlers_;
      if (handlers.admit && !handlers.admit(envelope.from_id(), caller_, envelope.kind())) {
        refused = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not heard");
        return false;
      }
      // A message in pieces is heard once its last piece came.
      if (envelope.more() || !pieces_.empty()) {
        if (!pieces_.empty() && envelope.from_id() != pieces_from_) {
          refused = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a message's pieces come from one sender");
          return false;
        }
        if (!service_.TakePieced(envelope.body().size())) {
          refused = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many bytes of pieced Raft messages");
          return false;
        }
        pieced_bytes_ += envelope.body().size();
        pieces_from_ = envelope.from_id();
        pieces_ += envelope.body();
        if (envelope.more()) return true;
        envelope.set_body(std::move(pieces_));
        DropPieces();
      }
      heard.push_back({envelope.from_id(), std::move(*envelope.mutable_from_address()),
                       std::move(*envelope.mutable_body())});
      return true;
    };
    if constexpr (std::is_same_v<Message, audio_worker::RaftPeerBatch>) {
      heard.reserve(static_cast<std::size_t>(message_.messages_size()));
      for (audio_worker::RaftPeerEnvelope& envelope : *message_.mutable_messages())
        if (!take(envelope)) break;
    } else {
      take(message_);
    }
    service_.Hand(std::move(heard));
    if (!refused.ok()) {
      End(refused);
      return;
    }
    message_.Clear();
    this->StartRead(&message_);
  }

  void OnDone() override {
    DropPieces();
    if (service_.StreamEnded(this, counted_ ? caller_.address : std::string())) delete this;
  }

 private:
  // The pieces of a message that will not come whole give back their room.
  void DropPieces() {
    service_.GivePieced(pieced_bytes_);
    pieced_bytes_ = 0;
    pieces_.clear();
    pieces_.shrink_to_fit();
  }

  Service& service_;
  const Caller caller_;
  bool counted_ = false;
  std::atomic<bool> finished_{false};
  Message message_;
  // The pieces of a message come so far, its sender, and the port's room they take.
  std::string pieces_;
  std::uint64_t pieces_from_ = 0;
  std::size_t pieced_bytes_ = 0;
};

bool RaftPeerTransport::Service::StreamBegins(ReadStream* reader, const std::string& address) {
  std::lock_guard lock(streams_lock_);
  readers_.insert(reader);
  int& from_address = streams_[address];
  if (ending_ || readers_.size() > static_cast<std::size_t>(kCarryStreams) ||
      from_address >= kCarryStreamsPerAddress) {
    if (from_address == 0) streams_.erase(address);
    return false;
  }
  ++from_address;
  return true;
}

bool RaftPeerTransport::Service::StreamEnded(ReadStream* reader, const std::string& address) {
  std::lock_guard lock(streams_lock_);
  readers_.erase(reader);
  if (!address.empty())
    if (const auto it = streams_.find(address); it != streams_.end() && --it->second <= 0) streams_.erase(it);
  if (reader->busy == 0) return true;
  reader->orphaned = true;
  return false;
}

void RaftPeerTransport::Service::EndStreams() {
  std::vector<ReadStream*> ending;
  {
    std::lock_guard lock(streams_lock_);
    ending_ = true;
    for (ReadStream* reader : readers_) {
      ++reader->busy;
      ending.push_back(reader);
    }
  }
  for (ReadStream* reader : ending) reader->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the Raft port closes"));
  std::vector<ReadStream*> gone;
  {
    std::lock_guard lock(streams_lock_);
    for (ReadStream* reader : ending)
      if (--reader->busy == 0 && reader->orphaned) gone.push_back(reader);
  }
  for (ReadStream* reader : gone) delete reader;
}

grpc::ServerReadReactor<audio_worker::RaftPeerEnvelope>* RaftPeerTransport::Service::Carry(
    grpc::CallbackServerContext* context, audio_worker::RaftPeerAnswer*) {
  (void)made_.load(std::memory_order_acquire);
  return new CarryReadReactor<audio_worker::RaftPeerEnvelope>(*this, *context);
}

grpc::ServerReadReactor<audio_worker::RaftPeerBatch>* RaftPeerTransport::Service::CarryBatches(
    grpc::CallbackServerContext* context, audio_worker::RaftPeerAnswer*) {
  (void)made_.load(std::memory_order_acquire);
  return new CarryReadReactor<audio_worker::RaftPeerBatch>(*this, *context);
}

std::string RaftPeerTransport::SourceAddress(const std::string& text) {
  const orvex::RpcPeer peer = orvex::ParseRpcPeer(text);
  if (!peer.IsIp()) return {};
  // Members are named by address alone: a link-local caller's zone is dropped.
  return peer.address.substr(0, peer.address.find('%'));
}

// One stream of consensus messages to a peer. Its state is the transport's,
// under peers_lock_; gRPC is called only with that lock let go. The reactor
// holds the call open (a hold) until its writing ends: a write that failed, or
// the transport's shutdown while no write is in progress.
class RaftPeerTransport::CarryWriteReactor final : public grpc::ClientWriteReactor<audio_worker::RaftPeerBatch> {
 public:
  CarryWriteReactor(RaftPeerTransport& transport, Peer& peer) : transport_(transport), peer_(peer) {}

  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;
  // The messages waiting, oldest first, into the next write: at least one,
  // and more while they fit kCarryBatchBytes. Under the transport's lock.
  void TakeWaiting();

  grpc::ClientContext context;
  audio_worker::RaftPeerAnswer answer;
  // The messages being written, and those waiting behind them.
  audio_worker::RaftPeerBatch writing_now;
  std::deque<audio_worker::RaftPeerEnvelope> waiting;
  std::size_t waiting_bytes = 0;
  bool writing = false;
  std::chrono::steady_clock::time_point write_began;
  // No more writes: the last one failed, or the stream was given up.
  bool ended = false;
  bool held = true;
  bool done = false;
  // Threads about to call gRPC on it with the lock let go.
  int busy = 0;
  audio_worker::RaftPeer::Stub* stub = nullptr;

 private:
  RaftPeerTransport& transport_;
  Peer& peer_;
};

struct RaftPeerTransport::Peer {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<audio_worker::RaftPeer::Stub> stub;
  // The stream consensus messages go on, and earlier ones gRPC is not done with.
  std::unique_ptr<CarryWriteReactor> stream;
  std::vector<std::unique_ptr<CarryWriteReactor>> ended_streams;
  // The peer had no stream method: every message goes as a call until the
  // stream is tried again.
  bool calls_only = false;
  std::chrono::steady_clock::time_point calls_only_since;
  // Whether that was logged (once per peer, not at every retry).
  bool told_calls_only = false;
};

void RaftPeerTransport::CarryWriteReactor::OnWriteDone(bool ok) {
  bool release = false;
  bool next = false;
  {
    std::lock_guard lock(transport_.peers_lock_);
    if (!ok || transport_.shut_down_) ended = true;
    if (!ended && !waiting.empty()) {
      TakeWaiting();
      write_began = std::chrono::steady_clock::now();
      next = true;
    } else {
      writing = false;
      if (ended) {
        waiting.clear();
        waiting_bytes = 0;
        release = held;
        held = false;
      }
    }
  }
  // While writing is set only this reaction starts the next write.
  if (release) RemoveHold();
  if (next) StartWrite(&writing_now);
}

void RaftPeerTransport::CarryWriteReactor::TakeWaiting() {
  writing_now.Clear();
  std::size_t bytes = 0;
  while (!waiting.empty() &&
         (writing_now.messages_size() == 0 || bytes + waiting.front().body().size() <= kCarryBatchBytes)) {
    bytes += waiting.front().body().size();
    waiting_bytes -= waiting.front().body().size();
    *writing_now.add_messages() = std::move(waiting.front());
    waiting.pop_front();
  }
}

void RaftPeerTransport::CarryWriteReactor::OnDone(const grpc::Status& status) {
  std::lock_guard lock(transport_.peers_lock_);
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED && !peer_.calls_only) {
    peer_.calls_only = true;
    peer_.calls_only_since = std::chrono::steady_clock::now();
    LOG_IF(INFO, !std::exchange(peer_.told_calls_only, true))
        << "RaftWorker: a peer has no stream of consensus messages; they go to it one call each";
  }
  done = true;
  if (transport_.CallsDoneLocked()) transport_.calls_done_.notify_all();
}

RaftPeerTransport::RaftPeerTransport(std::uint64_t self_id, std::string self_address, std::optional<Tls> tls,
                                     Handlers handlers)
    : self_id_(self_id),
      self_address_(std::move(self_address)),
      tls_(std::move(tls)),
      service_(std::make_unique<Service>(std::move(handlers))),
      stream_retry_(std::chrono::duration_cast<std::chrono::milliseconds>(kStreamRetry)) {}

RaftPeerTransport::~RaftPeerTransport() { Shutdown(); }

void RaftPeerTransport::SetStreamRetry(std::chrono::milliseconds after) {
  std::lock_guard lock(peers_lock_);
  stream_retry_ = after;
}

bool RaftPeerTransport::Listen(int port, bool dual_stack) {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls_) {
    const auto material = LoadTls();
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = material->ca;
    options.pem_key_cert_pairs.push_back({material->key, material->certificate});
    credentials = grpc::SslServerCredentials(options);
    OPENSSL_cleanse(options.pem_key_cert_pairs[0].private_key.data(), options.pem_key_cert_pairs[0].private_key.size());
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  int bound = 0;
  const auto build = [&](const std::string& address) -> bool {
    grpc::ServerBuilder builder;
    bound = 0;
    builder.AddListeningPort(address, credentials, &bound);
    builder.RegisterService(service_.get());
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kWindowBytes);
    builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
    builder.SetMaxSendMessageSize(kMaxMessageBytes);
    // The other cores' pings come every kPingEveryMs, with or without a call
    // under way: the port takes them all rather than ending the connection
    // as one that pings too often.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kPingEveryMs / 2);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    // A message is judged once it is whole, and a caller may send any number
    // of them at once, each up to kMaxMessageBytes: what the port's
    // connections hold is bounded, and past it gRPC resets the streams that
    // hold most, rather than the engine holding whatever anyone sends.
    grpc::ResourceQuota quota("raft-port");
    quota.Resize(kHeldBytes);
    builder.SetResourceQuota(quota);
    server_ = builder.BuildAndStart();
    if (server_ && bound == 0) {
      server_->Shutdown();
      server_.reset();
    }
    return server_ != nullptr;
  };
  const std::string port_text = std::to_string(port);
  const bool listening = dual_stack && build("[::]:" + port_text);
  // gRPC may have bound "[::]" to IPv4 alone: that listener stays, said as such.
  const std::string fault = listening ? NoIpv6Listener(bound) : "could not listen on [::]:" + port_text;
  const bool both = listening && fault.empty();
  if (dual_stack && !both) LOG(WARNING) << "[NuRaft] IPv6 listener failed (" << fault << "), falling back to IPv4";
  if (!listening && !build("0.0.0.0:" + port_text)) return false;
  LOG(INFO) << "[NuRaft] Raft listener initiated, " << (tls_ ? "SSL ENABLED" : "UNSECURED") << ", "
            << (both ? "IPv6 and IPv4" : "IPv4");
  return true;
}

void RaftPeerTransport::Shutdown() {
  std::map<std::string, std::shared_ptr<Peer>> peers;
  {
    std::unique_lock lock(peers_lock_);
    shut_down_ = true;
    for (grpc::ClientContext* call : in_flight_) call->TryCancel();
    // A stream ends once cancelled and let go: one writing lets go when its
    // write fails, an idle one here.
    std::vector<CarryWriteReactor*> idle, cancelled;
    for (auto& [address, peer] : peers_) {
      std::vector<CarryWriteReactor*> streams;
      if (peer->stream) streams.push_back(peer->stream.get());
      for (auto& ended : peer->ended_streams) streams.push_back(ended.get());
      for (CarryWriteReactor* stream : streams) {
        stream->ended = true;
        cancelled.push_back(stream);
        if (stream->held && !stream->writing) {
          stream->held = false;
          idle.push_back(stream);
        }
      }
    }
    // The streams stay until this shutdown has seen them done.
    lock.unlock();
    for (CarryWriteReactor* stream : cancelled) stream->context.TryCancel();
    for (CarryWriteReactor* stream : idle) stream->RemoveHold();
    lock.lock();
    if (!calls_done_.wait_for(lock, kNodeDeadline + std::chrono::seconds(2), [this] { return CallsDoneLocked(); })) {
      LOG(WARNING) << "RaftWorker: " << in_flight_.size() << " Raft call(s) did not end after cancelling, "
                   << live_calls_ << " not destroyed yet";
    }
    peers.swap(peers_);
  }
  // The channels end here, on this thread, after every callback ran.
  peers.clear();
  if (server_) {
    service_->EndStreams();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_.reset();
  }
}

bool RaftPeerTransport::CallsDoneLocked() const {
  if (!in_flight_.empty() || live_calls_ != 0) return false;
  for (const auto& [address, peer] : peers_) {
    if (peer->stream && (!peer->stream->done || peer->stream->busy != 0)) return false;
    for (const auto& ended : peer->ended_streams)
      if (!ended->done || ended->busy != 0) return false;
  }
  return true;
}

void RaftPeerTransport::Finished(grpc::ClientContext* call) {
  std::lock_guard lock(peers_lock_);
  in_flight_.erase(call);
  if (CallsDoneLocked()) calls_done_.notify_all();
}

void RaftPeerTransport::CallEnded() {
  std::lock_guard lock(peers_lock_);
  --live_calls_;
  if (CallsDoneLocked()) calls_done_.notify_all();
}

std::shared_ptr<RaftPeerTransport::Peer> RaftPeerTransport::PeerFor(const std::string& address,
                                                                    grpc::ClientContext* call) {
  std::lock_guard lock(peers_lock_);
  if (shut_down_) return nullptr;
  in_flight_.insert(call);
  return PeerLocked(address);
}

std::shared_ptr<RaftPeerTransport::Peer> RaftPeerTransport::PeerLocked(const std::string& address) {
  auto& peer = peers_[address];
  if (peer) return peer;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls_) {
    const auto material = LoadTls();
    using grpc::experimental::IdentityKeyCertPair;
    auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        material->ca, std::vector<IdentityKeyCertPair>{{material->key, material->certificate}});
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_certificate_provider(provider);
    options.watch_root_certs();
    options.watch_identity_key_cert_pairs();
    // Trust comes from the CA alone: the chain is verified, no host name.
    options.set_verify_server_certs(true);
    options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
    credentials = grpc::experimental::TlsCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kDialMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kPingEveryMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kPingAnswerMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kWindowBytes);
  arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
  arguments.SetMaxSendMessageSize(kMaxMessageBytes);
  peer = std::make_shared<Peer>();
  peer->channel = grpc::CreateCustomChannel(ChannelTarget(address), credentials, arguments);
  peer->stub = audio_worker::RaftPeer::NewStub(peer->channel);
  return peer;
}

bool RaftPeerTransport::Carry(std::uint64_t to, const std::string& address, std::string& body) {
  // What to ask of gRPC once the lock is let go.
  CarryWriteReactor* open = nullptr;
  CarryWriteReactor* write = nullptr;
  CarryWriteReactor* cancel = nullptr;
  {
    std::lock_guard lock(peers_lock_);
    // After the shutdown the message is dropped, as a call's would fail.
    if (shut_down_) return true;
    const auto peer = PeerLocked(address);
    if (peer->calls_only) {
      if (std::chrono::steady_clock::now() - peer->calls_only_since < stream_retry_) return false;
      peer->calls_only = false;
    }
    std::erase_if(peer->ended_streams,
                  [](const std::unique_ptr<CarryWriteReactor>& ended) { return ended->done && ended->busy == 0; });
    CarryWriteReactor* stream = peer->stream.get();
    if (stream && !stream->ended && stream->writing &&
        std::chrono::steady_clock::now() - stream->write_began > kConsensusDeadline) {
      // The peer stopped reading: the stream is given up with what waits on it.
      stream->ended = true;
      stream->waiting.clear();
      stream->waiting_bytes = 0;
      cancel = stream;
    }
    if (!stream || stream->ended) {
      if (stream) peer->ended_streams.push_back(std::move(peer->stream));
      peer->stream = std::make_unique<CarryWriteReactor>(*this, *peer);
      stream = peer->stream.get();
      open = stream;
    }
    audio_worker::RaftPeerEnvelope envelope;
    envelope.set_from_id(self_id_);
    envelope.set_from_address(self_address_);
    envelope.set_to_id(to);
    envelope.set_kind(kConsensusMessage);
    // A message one gRPC message cannot carry goes in pieces, next to each
    // other: all of them wait, or none (it then waits alone, behind no other).
    std::vector<audio_worker::RaftPeerEnvelope> pieces;
    if (body.size() > kMaxMessageBytes - kEnvelopeRoom) {
      for (std::size_t at = 0; at < body.size(); at += kPieceBytes) {
        audio_worker::RaftPeerEnvelope& piece = pieces.emplace_back(envelope);
        piece.set_body(body.substr(at, kPieceBytes));
        piece.set_more(at + kPieceBytes < body.size());
      }
    }
    const std::size_t count = pieces.empty() ? 1 : pieces.size();
    if (!stream->writing || (stream->waiting.size() + count <= kCarryQueueMessages &&
                             (stream->waiting_bytes + body.size() <= kCarryQueueBytes ||
                              (!pieces.empty() && stream->waiting.empty())))) {
      if (pieces.empty()) {
        envelope.set_body(std::move(body));
        pieces.push_back(std::move(envelope));
      }
      std::size_t first = 0;
      if (!stream->writing) {
        stream->writing_now.Clear();
        *stream->writing_now.add_messages() = std::move(pieces.front());
        stream->writing = true;
        stream->write_began = std::chrono::steady_clock::now();
        write = stream;
        first = 1;
      }
      for (std::size_t i = first; i < pieces.size(); ++i) {
        stream->waiting_bytes += pieces[i].body().size();
        stream->waiting.push_back(std::move(pieces[i]));
      }
    }
    // Kept from being destroyed until gRPC has been asked.
    for (CarryWriteReactor* used : {open, write, cancel})
      if (used) ++used->busy;
    if (open) open->stub = peer->stub.get();
  }
  if (cancel) cancel->context.TryCancel();
  if (open) {
    open->stub->async()->CarryBatches(&open->context, &open->answer, open);
    open->AddHold();
  }
  // While writing is set no other thread starts a write on the stream.
  if (write) write->StartWrite(&write->writing_now);
  if (open) open->StartCall();
  std::lock_guard lock(peers_lock_);
  for (CarryWriteReactor* used : {open, write, cancel})
    if (used) --used->busy;
  if (CallsDoneLocked()) calls_done_.notify_all();
  return true;
}

void RaftPeerTransport::Send(std::uint64_t to, const std::string& address, std::uint32_t kind, std::string body,
                             std::function<void(std::optional<std::string>)> reply) {
  if (kind == kConsensusMessage && !reply && !address.empty() && Carry(to, address, body)) return;
  struct Call {
    grpc::ClientContext context;
    audio_worker::RaftPeerEnvelope request;
    audio_worker::RaftPeerAnswer answer;
    std::function<void(std::optional<std::string>)> reply;
    // Set before the call starts and read first in its callback: gRPC hands
    // the callback to its own thread by locks of its own, and this pair states
    // that order where a race detector can see it.
    std::atomic<bool> handed{false};
  };
  // The call's state ends where its last owner lets it go, mostly on the
  // gRPC thread that ran its callback: counted until then, so that Shutdown
  // releases the channels only after every context holding one is gone.
  {
    std::lock_guard lock(peers_lock_);
    ++live_calls_;
  }
  const std::shared_ptr<Call> call(new Call, [this](Call* ended) {
    delete ended;
    CallEnded();
  });
  const auto peer = address.empty() ? nullptr : PeerFor(address, &call->context);
  if (!peer) {
    if (reply) reply(std::nullopt);
    return;
  }
  call->reply = std::move(reply);
  call->request.set_from_id(self_id_);
  call->request.set_from_address(self_address_);
  call->request.set_to_id(to);
  call->request.set_kind(kind);
  call->request.set_body(std::move(body));
  call->context.set_deadline(std::chrono::system_clock::now() +
                             (kind == kConsensusMessage ? kConsensusDeadline : kNodeDeadline));
  // The callback holds no reference to the channel but the context's: the
  // transport keeps its own until Shutdown has seen the call's state destroyed.
  call->handed.store(true, std::memory_order_release);
  peer->stub->async()->Deliver(&call->context, &call->request, &call->answer, [this, call](grpc::Status status) {
    (void)call->handed.load(std::memory_order_acquire);
    if (call->reply) {
      if (status.ok() && call->answer.accepted()) {
        call->reply(call->answer.body());
      } else {
        call->reply(std::nullopt);
      }
    }
    Finished(&call->context);
  });
}
