#include "http/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <iterator>
#include <list>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/SourceBudget.h"
#include "http/RequestHead.h"
#include "http/WorkerPool.h"
#include "system/BoundedFileRead.h"

namespace orvex::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::size_t ServerOptions::DefaultStandingWorkers() {
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) return 8;
  return std::max<std::size_t>(8, hardware - 1);
}

struct RouteEntry {
  std::string method;
  std::optional<std::string> exact;
  std::optional<std::regex> pattern;
  Server::Handler handler;

  // Whether the route serves the request taken as one of the method.
  bool matches(const Request& request, const std::string& as_method) const {
    if (as_method != method) return false;
    if (exact) return request.path == *exact;
    return std::regex_match(request.path, *pattern);
  }
};

namespace {

std::shared_ptr<ssl::context> MakeTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  // TLS 1.2 offers only forward-secret AEAD suites, as the gRPC TLS port
  // does: no CBC suite (TLS 1.3's suites are all AEAD).
  SSL_CTX_set_cipher_list(context->native_handle(),
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  return context;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// How long accepting pauses when the process or the system is out of
// descriptors or memory and no spare descriptor could refuse the connection.
constexpr int kAcceptPauseMs = 100;

// A body or message that opens an array or object and nests it too deeply.
bool NestedTooDeeply(std::string_view text, std::size_t limit) {
  if (limit == 0) return false;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '[' && text[first] != '{')) return false;
  return !JsonDepthWithin(text, limit);
}

// The address of an accepted peer as text, an IPv4-mapped one as IPv4.
std::string PeerAddressText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address))
      ::inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &address, text, sizeof text);
  }
  return text;
}

// Runs the connection's own I/O until the operation started before it ends.
void RunIo(net::io_context& io) {
  io.restart();
  io.run();
}

// The protocol of an accepted descriptor, from its own address.
tcp ProtocolOf(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
}

}  // namespace

// The TCP stream under a TLS session that begins on the head threads: the
// handshake and the first request head run over it there, then its socket
// moves to a worker's own I/O context, and the session (keys, records read
// but not yet taken) goes with the TLS stream above it, untouched. The TLS
// stream's own two timers (on which a read waits for a write of the session's
// in flight, or the other way round) keep the context they were made on, the
// head threads', which lives as long as the server; a wait on one of them
// completes on the worker's context, whose work it holds meanwhile. Outside
// the unnamed namespace, as the server's Impl holds streams of it.
class HandOverStream {
 public:
  using executor_type = net::any_io_executor;
  using lowest_layer_type = beast::tcp_stream::socket_type;

  explicit HandOverStream(beast::tcp_stream&& stream) : stream_(std::make_unique<beast::tcp_stream>(std::move(stream))) {}
  HandOverStream(HandOverStream&&) = default;
  HandOverStream& operator=(HandOverStream&&) = default;

  executor_type get_executor() { return stream_->get_executor(); }
  beast::tcp_stream& next_layer() { return *stream_; }
  lowest_layer_type& lowest_layer() { return stream_->socket(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_->async_write_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return stream_->read_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return stream_->write_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return stream_->read_some(buffers);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return stream_->write_some(buffers);
  }

  // Takes the descriptor off the context it was read on (nothing may be
  // pending on it); -1 when it cannot be.
  int detach() {
    beast::error_code ec;
    const int fd = stream_->socket().release(ec);
    return ec ? -1 : fd;
  }
  // Serves the descriptor (taken from detach) on io from now on; false (the
  // descriptor still the caller's) when it cannot be.
  bool attach(net::io_context& io, int fd) {
    auto moved = std::make_unique<beast::tcp_stream>(io);
    beast::error_code ec;
    moved->socket().assign(ProtocolOf(fd), fd, ec);
    if (ec) return false;
    stream_ = std::move(moved);
    return true;
  }

 private:
  std::unique_ptr<beast::tcp_stream> stream_;
};

using SecureStream = beast::ssl_stream<HandOverStream>;

namespace {

// The name of the first header of an answer that cannot be sent as it
// stands, or empty. The writer copies header text onto the wire unchecked,
// so a line break (or a NUL) in a value taken from a request, a stored
// setting or a peer would end that header and begin others of its choosing.
std::string UnsendableHeader(const Response& response) {
  const auto unsafe = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  for (const auto& [name, value] : response.headers) {
    if (!name.empty() && !unsafe(name) && !unsafe(value) && name.find_first_of(" \t:") == std::string::npos) continue;
    if (name.empty()) return "(unnamed)";
    std::string shown = name;
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
  }
  if (unsafe(response.contentType)) return "Content-Type";
  return {};
}

// After an answer to a request that could not be read: the rest of what the
// client sent is read and dropped for a moment (at most kLingerBytes, for at
// most kLingerTime) before the close, since closing a socket with unread
// bytes resets the connection and the client may lose the answer.
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{500};

void LingerAndClose(net::io_context& io, beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char scratch[4096];
  std::size_t dropped = 0;
  stream.expires_after(kLingerTime);
  while (!ec && dropped < kLingerBytes) {
    stream.async_read_some(net::buffer(scratch), [&](beast::error_code error, std::size_t n) {
      ec = error;
      dropped += n;
    });
    RunIo(io);
  }
  stream.socket().close(ec);
}

// Why a request's Transfer-Encoding makes its length uncertain: more than one
// such field, or codings that do not end in "chunked" alone (this server
// decodes no other); empty when it has none or just "chunked".
std::string TransferEncodingProblem(const bhttp::request<bhttp::string_body>& message) {
  std::size_t fields = 0;
  std::string_view value;
  for (const auto& field : message) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    ++fields;
    value = std::string_view(field.value().data(), field.value().size());
  }
  if (fields == 0) return {};
  if (fields > 1) return "the request has " + std::to_string(fields) + " Transfer-Encoding fields";
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!EqualsIgnoringCase(value, "chunked"))
    return "the request's Transfer-Encoding is not \"chunked\"";
  return {};
}

// A TLS handshake that ended because the peer stopped or went (rather than
// because what it sent was not TLS).
bool BrokeOff(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset;
}

}  // namespace

// What waits to be written to the server's websockets together, and how many
// are open: shared with each socket, which may outlive the server (a
// broadcast's copy lets it go later).
struct WebSocketOutput {
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> open{0};
};

// What the server sees of each of its websockets: whether a route bound it to
// a session.
class ServerSocket : public WebSocket {
 public:
  void setBound(bool bound) override { bound_ = bound; }
  bool bound() const { return bound_; }

 private:
  std::atomic<bool> bound_{false};
};

struct Server::Impl {
  explicit Impl(ServerOptions opts)
      : options(std::move(opts)),
        pool(options.standingWorkers, options.maxWorkers, options.idleWorkerExit),
        logBudget({options.errorLogBurst, options.errorLogWindow, options.errorLogBurst, options.errorLogWindow, 1}) {}

  // One admitted connection's place in the counts, given back once: when the
  // connection ends, or earlier when it gives way to a newer one.
  struct Place {
    Place(Impl& owner, std::string peer) : impl(owner), address(std::move(peer)) {}
    void giveBack() {
      if (held.exchange(false)) impl.release(address);
    }
    Impl& impl;
    const std::string address;
    std::atomic<bool> held{true};
  };
  using PlacePtr = std::shared_ptr<Place>;

  // One connection being served; stop() aborts it through abort.
  struct Live {
    net::io_context* io = nullptr;
    std::function<void()> abort;
    PlacePtr place;
    // Set from the moment a keep-alive connection's answer is handed to its
    // socket until its next request has come (guarded by liveMutex, as
    // abort is): once the client can hold its answer, the connection is idle.
    // Also set while the first request's body is still coming: its head came
    // whole, but a client that sends the rest slowly or never holds the
    // connection as one sending no head would, and gives way as idle does.
    bool idle = false;
    std::chrono::steady_clock::time_point idleSince{};
    // With idle: what it waits for is the rest of its first request.
    bool awaitingBody = false;
    // Set while that answer is still being written: a connection that gives
    // way meanwhile closes once the answer is out (gaveWay), not part-way.
    bool answering = false;
    bool gaveWay = false;
  };

  ServerOptions options;
  std::vector<RouteEntry> routes;
  std::vector<std::pair<std::string, SocketHandler>> socketRoutes;
  PreRouting preRouting;
  PostRouting postRouting;
  PlainResponder plainResponder;
  ErrorLogger errorLogger;
  Handler nestedBodyAnswer;
  ErrorBody errorBody;

  bool isTls = false;
  bool isValid = true;
  mutable std::mutex tlsMutex;
  std::shared_ptr<ssl::context> tlsContext;

  net::io_context listenIo;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t boundPort = 0;
  int wakeFd = -1;
  // Held open so that a connection can still be accepted and closed (refused
  // at once, not left waiting) when the process is out of descriptors.
  int spareFd = -1;
  std::atomic<bool> stopping{false};

  std::mutex liveMutex;
  std::condition_variable liveEnded;
  std::set<Live*> live;

  // Accepted connections not yet ended, by peer address and in all.
  std::mutex countMutex;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::size_t connections = 0;
  // The most connections open at once since the allocator was last trimmed.
  std::size_t peakConnections = 0;
  // Set when a websocket that held a lot of memory ended.
  std::atomic<bool> heavyEnded{false};
  const std::shared_ptr<WebSocketOutput> socketOutput = std::make_shared<WebSocketOutput>();
  enum class Admission { kAdmitted, kAddressFull, kServerFull };
  // Nothing counted unless admitted.
  Admission admit(const std::string& address);
  // With the server full, the connection waiting longest for its first
  // request head gives way: its count goes at once, and it is closed on its
  // strand. False when none waits.
  bool evictOldestWaiting();
  // With the server full and no connection waiting for its head (or every
  // worker busy and no connection idle), a websocket not bound to a session
  // gives way, the oldest of the address holding the most connections: its
  // count goes at once, and it is closed with 1013. False when every
  // websocket is bound.
  bool evictOldestUnbound(const char* why = "too many connections in all");
  // The same for the keep-alive connection waiting longest for its next
  // request, or the one waiting longest for the rest of its first request;
  // it is closed on its own I/O context.
  bool evictOldestIdle(const char* why = "too many connections in all");
  // With every request worker busy and a connection queued for one, the
  // connection waiting longest for a request gives way (evictOldestIdle).
  void makeWorkerFree();
  // Ends one connection's count; once a burst of connections (or one that
  // held a lot of memory) is gone, gives the allocator's free memory back to
  // the system, which glibc keeps otherwise.
  void release(const std::string& address);

  // The open websockets, each with its connection's place, oldest first.
  struct OpenSocket {
    std::weak_ptr<ServerSocket> socket;
    PlacePtr place;
    // When its upgrade was asked: the list is kept in this order, so that a
    // handshake finished late on a busy host does not make it look newer.
    std::uint64_t asked = 0;
  };
  std::mutex socketsMutex;
  std::list<OpenSocket> sockets;  // oldest upgrade first
  std::uint64_t upgradesAsked = 0;  // under socketsMutex

  WorkerPool pool;

  mutable SourceBudget logBudget;

  // The accepted connections waiting for their first request head, on the
  // head threads; declared last, so that a connection still waiting when the
  // server goes finds the counts it releases.
  struct Waiting;
  std::mutex headMutex;  // guards the head threads' start and stop
  net::io_context headIo;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> headWork;
  std::vector<std::thread> headThreads;
  std::mutex waitingMutex;
  std::unordered_map<Waiting*, std::weak_ptr<Waiting>> waiting;

  void logError(const std::string& text, const Request* request) const {
    if (!errorLogger) return;
    const SourceBudget::Verdict verdict = logBudget.Take("");
    if (!verdict.allowed) return;
    const std::uint64_t skipped = verdict.left_out;
    try {
      if (skipped > 0) errorLogger("left out " + std::to_string(skipped) + " connection error line(s)", nullptr);
      errorLogger(text, request);
    } catch (...) {
    }
  }

  std::shared_ptr<ssl::context> currentTls() const {
    std::lock_guard hold(tlsMutex);
    return tlsContext;
  }

  // A connection whose TLS handshake and first request head came on the
  // head threads, on its way to a worker.
  struct SecureStart {
    std::shared_ptr<ssl::context> context;  // the session's certificate and key
    std::unique_ptr<SecureStream> stream;   // detached from the head threads
    int fd = -1;
    std::string plain;  // what came over TLS so far, the request head first
    SecureStart() = default;
    SecureStart(const SecureStart&) = delete;
    SecureStart& operator=(const SecureStart&) = delete;
    ~SecureStart() {
      stream.reset();
      if (fd >= 0) ::close(fd);
    }
  };

  // Serves one accepted descriptor (it owns it), early the bytes already read
  // from it; nothing it throws leaves.
  void serveGuarded(int fd, const std::string& early, const PlacePtr& place) noexcept;
  void serve(int fd, const std::string& early, const PlacePtr& place);
  // Serves a connection whose TLS session the head threads began; nothing it
  // throws leaves.
  void serveSecureGuarded(SecureStart& start, const PlacePtr& place) noexcept;
  void serveSecure(SecureStart& start, const PlacePtr& place);
  // HTTP over an established TLS session, then its close.
  void serveOverTls(net::io_context& io, Live& self, SecureStream& secure, beast::flat_buffer& buffer,
                    const std::string& remote, const std::string& local);
  // Queues an admitted connection for a worker; false (nothing queued, the
  // descriptor still the caller's) when it cannot be.
  bool submit(int fd, const std::string& address, std::string early);
  // The same for a connection with its TLS session begun; false (nothing
  // queued) when it cannot be.
  bool submitSecure(std::shared_ptr<SecureStart> start, const std::string& address);
  // Holds an admitted connection (it takes the descriptor and the count)
  // until its first request head has come, then submits it.
  void await(int fd, const std::string& address);
  // Starts the head threads (none when the server stops); false when not one
  // could be started.
  bool startHeadThreads();
  // Closes every waiting connection and joins the head threads.
  void stopWaiting();
  // accept4 failed with error on the listening descriptor.
  void acceptFailed(int listenFd, int error);
  // False when a websocket took the stream over (it is moved from then).
  template <typename Stream>
  bool serveHttp(net::io_context& io, Live& self, Stream& stream, beast::flat_buffer& buffer, const std::string& remote,
                 const std::string& local);
  template <typename Stream>
  void serveWebSocket(net::io_context& io, Live& self, Stream&& stream, bhttp::request<bhttp::string_body>&& request,
                      const Request& view, const SocketHandler& handler);
  void answerPlain(net::io_context& io, beast::tcp_stream& stream, beast::flat_buffer& buffer);
  void dispatch(const Request& request, Response& response) const;
};

// One accepted connection before its first request head has come whole, on
// a strand of the head threads. It waits for bytes without a buffer and reads
// what has come without blocking; on a TLS port a connection that opens with
// a handshake record runs its whole handshake here (OpenSSL never waits: its
// reads and writes go through the strand's own I/O), then reads its first
// request head over TLS. It is closed when the read timeout passes first; the
// connection's count is released when it goes, unless a worker took it over.
struct Server::Impl::Waiting : std::enable_shared_from_this<Waiting> {
  Waiting(Impl& owner, std::string peer)
      : impl(owner), strand(net::make_strand(owner.headIo)), socket(strand), deadline(strand), address(std::move(peer)) {}
  ~Waiting() {
    {
      std::lock_guard hold(impl.waitingMutex);
      impl.waiting.erase(this);
    }
    if (countHeld.exchange(false)) impl.release(address);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  void start() {
    deadline.expires_after(impl.options.readTimeout);
    deadline.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->timedOut = true;
      self->finish();
    });
    awaitBytes();
  }

  void finish() {
    beast::error_code ignored;
    deadline.cancel();
    if (secure) {
      beast::get_lowest_layer(*secure).socket().close(ignored);
    } else {
      socket.close(ignored);
    }
  }

 private:
  void awaitBytes() {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) { self->readable(ec); });
  }

  void readable(beast::error_code ec) {
    if (ec) {
      finish();
      return;
    }
    char chunk[4096];
    const std::size_t room = std::min(sizeof chunk, impl.options.headLimit - bytes.size());
    const std::size_t n = socket.read_some(net::buffer(chunk, room), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      awaitBytes();
      return;
    }
    if (ec) {
      // Ended after some bytes: a worker judges (and logs) what came.
      if (ec == net::error::eof && !bytes.empty()) {
        handOff();
      } else {
        finish();
      }
      return;
    }
    const std::size_t before = bytes.size();
    bytes.append(chunk, n);
    if (impl.isTls && static_cast<unsigned char>(bytes.front()) == 0x16) {
      beginTls();
      return;
    }
    if (HeadEnded(bytes, before)) {
      handOff();
      return;
    }
    awaitBytes();
  }

  // The head has ended (or cannot be one, or has reached the head limit):
  // the bytes of text before `before` were looked at already.
  bool HeadEnded(const std::string& text, std::size_t before) const {
    if (text.size() >= impl.options.headLimit) return true;
    const std::string_view fresh = std::string_view(text).substr(before >= 3 ? before - 3 : 0);
    if (fresh.find("\r\n\r\n") == std::string_view::npos && fresh.find("\n\n") == std::string_view::npos)
      return false;
    return ReadRequestHead(text, impl.options.headLimit).state != RequestHead::State::kPartial;
  }

  // The handshake, over the socket's bytes from here on, the ones read
  // already first.
  void beginTls() {
    context = impl.currentTls();
    secure = std::make_unique<SecureStream>(HandOverStream(beast::tcp_stream(std::move(socket))), *context);
    secure->async_handshake(ssl::stream_base::server, net::buffer(bytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->handshaken(ec); });
  }

  void handshaken(beast::error_code ec) {
    if (ec) {
      if (!impl.stopping) {
        const std::string why = timedOut ? std::string("no whole handshake within the time for a request head")
                                         : ec.message();
        impl.logError("TLS handshake with " + address + (timedOut || BrokeOff(ec) ? " broke off: " : " failed: ") + why,
                      nullptr);
      }
      finish();
      return;
    }
    bytes.clear();
    readSecure();
  }

  void readSecure() {
    const std::size_t room = std::min(sizeof chunk_, impl.options.headLimit - plain.size());
    secure->async_read_some(net::buffer(chunk_, room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->readSecureDone(ec, n);
    });
  }

  void readSecureDone(beast::error_code ec, std::size_t n) {
    if (ec) {
      // Ended after part of a head: a worker judges (and logs) what came.
      if (!timedOut && !impl.stopping && !plain.empty() && BrokeOff(ec) && ec != net::error::operation_aborted) {
        handOffSecure();
      } else {
        finish();
      }
      return;
    }
    const std::size_t before = plain.size();
    plain.append(chunk_, n);
    if (HeadEnded(plain, before)) {
      handOffSecure();
      return;
    }
    readSecure();
  }

  void handOff() {
    beast::error_code ec;
    deadline.cancel();
    const int fd = socket.release(ec);
    if (ec || fd < 0) return;
    // Given way to a newer connection meanwhile: its count is gone already.
    if (!countHeld.exchange(false)) {
      ::close(fd);
      return;
    }
    if (!impl.submit(fd, address, std::move(bytes))) {
      impl.release(address);
      ::close(fd);
    }
  }

  void handOffSecure() {
    deadline.cancel();
    auto carried = std::make_shared<SecureStart>();
    carried->fd = secure->next_layer().detach();
    if (carried->fd < 0) {
      finish();
      return;
    }
    carried->context = std::move(context);
    carried->stream = std::move(secure);
    carried->plain = std::move(plain);
    // Given way meanwhile, or not queued: the descriptor closes with what was carried.
    if (!countHeld.exchange(false)) return;
    if (!impl.submitSecure(std::move(carried), address)) impl.release(address);
  }

 public:
  Impl& impl;
  net::strand<net::io_context::executor_type> strand;
  tcp::socket socket;
  net::steady_timer deadline;
  const std::string address;
  const std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
  std::string bytes;
  // The entry holds its connection's count until a worker takes it over, the
  // entry goes, or it gives way to a newer connection (whichever comes first
  // releases it).
  std::atomic<bool> countHeld{true};
  bool timedOut = false;
  // On a TLS port once the client's handshake has begun.
  std::shared_ptr<ssl::context> context;
  std::unique_ptr<SecureStream> secure;
  std::string plain;  // the request head read over TLS so far
  char chunk_[4096];
};

// A websocket on one connection's I/O context; every operation on the stream
// runs on that context, which only the owning worker runs.
template <typename Stream>
class SocketImpl final : public ServerSocket, public std::enable_shared_from_this<SocketImpl<Stream>> {
 public:
  SocketImpl(net::io_context& io, Stream&& stream, const ServerOptions& options, std::string remote,
             Server::ErrorLogger logger, std::atomic<bool>& heavyEnded, std::shared_ptr<WebSocketOutput> output)
      : heavyEnded_(heavyEnded),
        output_(std::move(output)),
        io_(&io),
        context_(io),
        ws_(std::in_place, std::move(stream)),
        timer_(std::in_place, io),
        closeGuard_(std::in_place, io),
        options_(options),
        remote_(std::move(remote)),
        logger_(std::move(logger)) {
    output_->open.fetch_add(1);
  }
  ~SocketImpl() override {
    output_->queued.fetch_sub(queued_);
    output_->open.fetch_sub(1);
  }

  websocket::stream<Stream>& stream() { return *ws_; }

  void run(const TextHandler& onText) override {
    if (ran_) return;
    ran_ = true;
    auto self = this->shared_from_this();
    onText_ = onText;
    // Only the answer to this side's own ping is a sign of life: a pong
    // nobody asked for (or an old one) is not.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && !pingPayload_.empty() && payload == pingPayload_) missed_ = 0;
    });
    ws_->read_message_max(options_.maxMessageBytes);
    readNext();
    schedulePing();
    RunIo(context_);
    // A handler may hold the socket it was given: let go of it, or the two
    // would keep each other alive.
    onText_ = nullptr;
    onBinary_ = nullptr;
    std::lock_guard hold(mutex_);
    io_ = nullptr;
    // Nothing runs on the context any more, and it ends after this: what
    // was made on it goes now, on its own thread.
    closeGuard_.reset();
    timer_.reset();
    ws_.reset();
  }

  void send(std::string text) override {
    std::vector<std::string> texts;
    texts.push_back(std::move(text));
    sendTogether(std::move(texts));
  }

  // The messages leave in the order of the calls, from whichever threads:
  // they are lined up here, and the context takes what is lined up when it
  // gets to it. (A handler the socket's own thread posts reaches the context
  // only after that thread's present handler, so one another thread posts
  // meanwhile would overtake it.)
  void sendTogether(std::vector<std::string> texts) override {
    if (texts.empty()) return;
    std::lock_guard hold(mutex_);
    if (!io_) return;
    lined_up_.push_back({std::move(texts), std::nullopt});
    postTake();
  }

  // In line with the sends: those before it are written first, those after
  // it dropped.
  void close(std::uint16_t code, std::string reason) override {
    std::lock_guard hold(mutex_);
    if (!io_) return;
    lined_up_.push_back({{}, CloseAsked{code, std::move(reason)}});
    postTake();
  }

  std::string remoteAddress() const override { return remote_; }

  // Before run, on the thread that runs it.
  void setBinaryHandler(BinaryHandler handler) override {
    if (!ran_) onBinary_ = std::move(handler);
  }

  void setMessageLimit(std::size_t bytes) override {
    std::lock_guard hold(mutex_);
    if (!io_) return;
    net::post(*io_, [self = this->shared_from_this(), bytes] { self->ws_->read_message_max(bytes); });
  }

  // On the context: the server stops.
  void abortNow(std::uint16_t code, const std::string& reason) { startClose(code, reason); }

 private:
  void readNext() {
    ws_->async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->finish();
        return;
      }
      if (self->ws_->got_text() && self->onText_) {
        const std::string text = beast::buffers_to_string(self->buffer_.data());
        if (NestedTooDeeply(text, self->options_.maxJsonDepth)) {
          self->logger_("websocket message from " + self->remote_ + " nests JSON deeper than " +
                            std::to_string(self->options_.maxJsonDepth) + " levels; dropped",
                        nullptr);
        } else {
          try {
            self->onText_(text);
          } catch (...) {
            self->logger_("websocket message handler failed", nullptr);
          }
        }
      } else if (!self->ws_->got_text() && self->onBinary_) {
        try {
          self->onBinary_(self->buffer_.size());
        } catch (...) {
          self->logger_("websocket binary message handler failed", nullptr);
        }
      }
      self->buffer_.consume(self->buffer_.size());
      // After the answers the handler lined up, which the context takes
      // first: they count before the next read.
      net::post(self->context_, [self] { self->readOn(); });
    });
  }

  // The next message is read unless more than readPauseBytes wait for the
  // peer; then writeNext reads on once the peer has taken them below it. A
  // closing socket always reads, for the peer's close frame or its end.
  void readOn() {
    if (ended_) return;
    if (!closing_ && queued_ > options_.readPauseBytes) {
      readPaused_ = true;
      return;
    }
    readPaused_ = false;
    readNext();
  }

  void resumeReading() {
    if (readPaused_) readOn();
  }

  void schedulePing() {
    if (ended_ || closing_) return;
    timer_->expires_after(options_.pingInterval);
    timer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_ || self->closing_) return;
      if (self->missed_ >= self->options_.maxMissedPings) {
        self->logger_("websocket peer " + self->remote_ + " left " + std::to_string(self->missed_) +
                          " pings unanswered; closing it",
                      nullptr);
        self->startClose(websocket::close_code::going_away, "ping timeout");
        return;
      }
      ++self->missed_;
      if (!self->pinging_) {
        self->pinging_ = true;
        self->pingPayload_ = std::to_string(++self->pingsSent_);
        // The stream keeps a ping waiting behind a write, and keeps it when
        // the connection ends first: the waiting handler holds no socket.
        self->ws_->async_ping(websocket::ping_data(self->pingPayload_), [weak = self->weak_from_this()](beast::error_code) {
          if (const auto held = weak.lock()) held->pinging_ = false;
        });
      }
      self->schedulePing();
    });
  }

  void writeNext() {
    if (outbox_.empty() || closing_ || ended_) {
      writing_ = false;
      cork(false);
      if (closeAfterWrites_ && !closing_ && !ended_) startClose(closeCode_, closeReason_);
      return;
    }
    writing_ = true;
    ws_->text(true);
    ws_->async_write(net::buffer(outbox_.front()), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->unqueue(self->outbox_.front().size());
      self->outbox_.pop_front();
      if (++self->written_ >= self->corkedThrough_) self->cork(false);
      if (ec) {
        self->writing_ = false;
        // A read on the broken connection ends the socket.
        if (self->readPaused_) {
          self->readPaused_ = false;
          self->readNext();
        }
        return;
      }
      self->resumeReading();
      self->writeNext();
    });
  }

  // TCP_CORK on the connection: while on, the kernel holds partial segments
  // (200 ms at most) so that the writes in between leave together.
  void cork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    const int value = on ? 1 : 0;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (socket.is_open()) ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // The application's close: what it sent before goes out first (a refusal
  // followed by the close, say), then the close frame; whatever it sends
  // after is dropped. A peer that stops reading meanwhile is cut off at the
  // close guard as after any close.
  void closeAfterWrites(std::uint16_t code, const std::string& reason) {
    if (ended_ || closing_ || closeAfterWrites_) return;
    if (outbox_.empty()) {
      startClose(code, reason);
      return;
    }
    closeAfterWrites_ = true;
    closeCode_ = code;
    closeReason_ = reason;
    timer_->cancel();
    closeGuard_->expires_after(options_.readTimeout);
    closeGuard_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->hardClose();
    });
    if (!writing_) writeNext();
  }

  void startClose(std::uint16_t code, const std::string& reason) {
    if (ended_ || closing_ || !ws_) return;
    closing_ = true;
    resumeReading();
    cork(false);
    timer_->cancel();
    // A peer that never answers the close frame is cut off.
    closeGuard_->expires_after(options_.readTimeout);
    closeGuard_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->hardClose();
    });
    auto closeFrame = [self = this->shared_from_this(), code, reason] {
      // The read loop ends once the peer's close arrives or the socket goes;
      // like a ping, a close waiting behind a write holds no socket.
      self->ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                            [](beast::error_code) {});
    };
    // Messages not yet begun are dropped; the close frame follows the one
    // being written.
    if (outbox_.size() > 1) {
      for (auto message = outbox_.begin() + 1; message != outbox_.end(); ++message) unqueue(message->size());
      outbox_.erase(outbox_.begin() + 1, outbox_.end());
    }
    closeFrame();
  }

  struct CloseAsked {
    std::uint16_t code;
    std::string reason;
  };
  // One send's messages, or a close.
  struct LinedUp {
    std::vector<std::string> texts;
    std::optional<CloseAsked> close;
  };

  // With mutex_ held.
  void postTake() {
    if (take_posted_) return;
    take_posted_ = true;
    net::post(*io_, [self = this->shared_from_this()] { self->takeLinedUp(); });
  }

  // On the context: what was lined up so far, in its order.
  void takeLinedUp() {
    std::deque<LinedUp> taken;
    {
      std::lock_guard hold(mutex_);
      taken.swap(lined_up_);
      take_posted_ = false;
    }
    for (LinedUp& entry : taken) {
      if (entry.close)
        closeAfterWrites(entry.close->code, entry.close->reason);
      else
        queueTogether(std::move(entry.texts));
    }
  }

  // The socket is corked from the first of the messages to the end of the
  // last one's write, so the kernel sends them as one stream of segments.
  void queueTogether(std::vector<std::string> texts) {
    if (ended_ || closing_ || closeAfterWrites_) return;
    std::size_t bytes = 0;
    for (const std::string& text : texts) bytes += text.size();
    if (queued_ + bytes > options_.maxQueuedBytes) {
      logger_("websocket peer " + remote_ + " reads too slowly: more than " + std::to_string(options_.maxQueuedBytes) +
                  " bytes wait for it; closing it",
              nullptr);
      startClose(websocket::close_code::policy_error, "too much output waiting");
      return;
    }
    // With the websockets' output in all at its bound, a socket holding more
    // than its share gives way; one within it is given its output.
    const std::size_t share = options_.maxQueuedBytesInAll / std::max<std::size_t>(1, output_->open.load());
    if (output_->queued.load() + bytes > options_.maxQueuedBytesInAll && queued_ + bytes > share) {
      logger_("websocket peer " + remote_ + " reads too slowly: the websockets' output in all is at its bound of " +
                  std::to_string(options_.maxQueuedBytesInAll) + " bytes and more than its share of " +
                  std::to_string(share) + " bytes waits for it; closing it",
              nullptr);
      startClose(websocket::close_code::policy_error, "too much output waiting");
      return;
    }
    if (texts.size() > 1) {
      cork(true);
      corkedThrough_ = written_ + outbox_.size() + texts.size();
    }
    queued_ += bytes;
    output_->queued.fetch_add(bytes);
    mostQueued_ = std::max(mostQueued_, queued_);
    for (std::string& text : texts) outbox_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void unqueue(std::size_t bytes) {
    queued_ -= bytes;
    output_->queued.fetch_sub(bytes);
  }

  void hardClose() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  void finish() {
    ended_ = true;
    if (mostQueued_ >= kHeavyBytes || buffer_.capacity() >= kHeavyBytes) heavyEnded_ = true;
    timer_->cancel();
    closeGuard_->cancel();
    hardClose();
  }

  // A socket that queued or read this much is worth trimming the allocator for.
  static constexpr std::size_t kHeavyBytes = 1024 * 1024;
  std::atomic<bool>& heavyEnded_;
  const std::shared_ptr<WebSocketOutput> output_;
  std::size_t mostQueued_ = 0;
  std::mutex mutex_;  // guards io_, lined_up_ and take_posted_ for the senders on other threads
  // Cleared once the socket has ended: later sends and closes do nothing.
  net::io_context* io_;
  // Sends and closes not yet taken by the context, in the order of the calls.
  std::deque<LinedUp> lined_up_;
  bool take_posted_ = false;
  net::io_context& context_;
  // The stream and the timers belong to the connection's I/O context, which
  // ends with its worker: they go with it (see run), while the socket itself
  // may be let go later by a thread that still held it (a broadcast's copy).
  std::optional<websocket::stream<Stream>> ws_;
  std::optional<net::steady_timer> timer_;
  std::optional<net::steady_timer> closeGuard_;
  const ServerOptions& options_;
  const std::string remote_;
  Server::ErrorLogger logger_;
  TextHandler onText_;
  BinaryHandler onBinary_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::size_t queued_ = 0;  // bytes in outbox_
  std::uint64_t written_ = 0;  // messages whose write ended
  std::uint64_t corkedThrough_ = 0;  // the written_ count that ends the cork
  bool corked_ = false;
  std::string pingPayload_;  // of the ping in flight, which its pong must echo
  std::uint64_t pingsSent_ = 0;
  unsigned missed_ = 0;
  bool writing_ = false;
  bool pinging_ = false;
  bool closing_ = false;
  // The application asked to close once the outbox is written.
  bool closeAfterWrites_ = false;
  std::uint16_t closeCode_ = 1000;
  std::string closeReason_;
  bool ended_ = false;
  bool ran_ = false;
  // Nothing is read while the peer has more than readPauseBytes to take.
  bool readPaused_ = false;
};

void Server::Impl::dispatch(const Request& request, Response& response) const {
  if (preRouting && preRouting(request, response)) return;
  for (const auto& entry : routes) {
    if (!entry.matches(request, request.method)) continue;
    entry.handler(request, response);
    return;
  }
  // HEAD is GET without the body (which the writer leaves out): a resource
  // a GET serves is there for a HEAD too, not a 404.
  if (request.method == "HEAD") {
    for (const auto& entry : routes) {
      if (!entry.matches(request, "GET")) continue;
      entry.handler(request, response);
      return;
    }
  }
  response.status = 404;
  response.setContent("Not Found", "text/plain");
}

void Server::Impl::answerPlain(net::io_context& io, beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  // The request head: up to the empty line, at most the head limit, or what
  // came within the read timeout.
  auto headEnd = [&] {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    return seen.find("\r\n\r\n") != std::string_view::npos || buffer.size() >= options.headLimit;
  };
  stream.expires_after(options.readTimeout);
  beast::error_code ec;
  while (!headEnd() && !ec) {
    auto space = buffer.prepare(options.headLimit - buffer.size());
    stream.async_read_some(space, [&](beast::error_code error, std::size_t n) {
      ec = error;
      buffer.commit(n);
    });
    RunIo(io);
  }
  const std::string head(static_cast<const char*>(buffer.data().data()),
                         std::min(buffer.size(), options.headLimit));
  const std::string answer = plainResponder ? plainResponder(head) : std::string();
  if (!answer.empty()) {
    stream.expires_after(options.readTimeout);
    net::async_write(stream, net::buffer(answer), [&](beast::error_code, std::size_t) {});
    RunIo(io);
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

template <typename Stream>
void Server::Impl::serveWebSocket(net::io_context& io, Live& self, Stream&& stream,
                                  bhttp::request<bhttp::string_body>&& request, const Request& view,
                                  const SocketHandler& handler) {
  beast::get_lowest_layer(stream).expires_never();
  auto socket = std::make_shared<SocketImpl<std::decay_t<Stream>>>(io, std::move(stream), options, view.remoteAddress,
                                                                   [this](const std::string& text, const Request* r) {
                                                                     logError(text, r);
                                                                   },
                                                                   heavyEnded, socketOutput);
  auto& ws = socket->stream();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.readTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  std::uint64_t asked = 0;
  {
    std::lock_guard hold(socketsMutex);
    asked = ++upgradesAsked;
  }
  beast::error_code ec;
  ws.async_accept(request, [&](beast::error_code error) { ec = error; });
  RunIo(io);
  if (ec) {
    logError("websocket handshake failed: " + ec.message(), &view);
    return;
  }
  {
    std::lock_guard hold(liveMutex);
    self.abort = [socket] { socket->abortNow(websocket::close_code::going_away, "server stopping"); };
  }
  // Listed (it may give way to a newer connection) while it is open.
  struct Listed {
    Impl& impl;
    std::list<OpenSocket>::iterator entry;
    ~Listed() {
      std::lock_guard hold(impl.socketsMutex);
      impl.sockets.erase(entry);
    }
  };
  const Listed listed{*this, [&] {
                        std::lock_guard hold(socketsMutex);
                        auto at = sockets.end();
                        while (at != sockets.begin() && std::prev(at)->asked > asked) --at;
                        return sockets.insert(at, OpenSocket{socket, self.place, asked});
                      }()};
  if (stopping) {
    socket->abortNow(websocket::close_code::going_away, "server stopping");
    socket->run({});
    return;
  }
  try {
    handler(view, socket);
  } catch (...) {
    logError("websocket route failed", &view);
  }
  // A handler that returns without running the socket still ends it cleanly.
  socket->close(websocket::close_code::normal, "");
  socket->run({});
}

template <typename Stream>
bool Server::Impl::serveHttp(net::io_context& io, Live& self, Stream& stream, beast::flat_buffer& buffer,
                             const std::string& remote, const std::string& local) {
  // Answers a request that cannot be served and closes the connection.
  const auto refuse = [&](int status, const char* error, const std::string& detail) {
    Response unread;
    unread.status = status;
    unread.setContent(error, "text/plain");
    if (errorBody) {
      try {
        errorBody(unread, error, detail);
      } catch (const std::exception& failure) {
        logError(std::string("the error body failed: ") + failure.what(), nullptr);
        unread.setContent(error, "text/plain");
      }
    }
    if (!UnsendableHeader(unread).empty()) {
      unread = Response{};
      unread.status = status;
      unread.setContent(error, "text/plain");
    }
    bhttp::response<bhttp::string_body> answer{static_cast<bhttp::status>(unread.status), 11};
    for (const auto& [name, value] : unread.headers) answer.insert(name, value);
    answer.set(bhttp::field::content_type, unread.contentType);
    answer.set(bhttp::field::connection, "close");
    answer.body() = std::move(unread.body);
    answer.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(options.readTimeout);
    bhttp::async_write(stream, answer, [](beast::error_code, std::size_t) {});
    RunIo(io);
    LingerAndClose(io, beast::get_lowest_layer(stream));
  };
  bool first = true;
  while (!stopping) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.headLimit));
    parser.body_limit(options.bodyLimit);
    beast::get_lowest_layer(stream).expires_after(first ? options.readTimeout : options.keepAliveTimeout);
    if (first) {
      std::lock_guard hold(liveMutex);
      self.idle = true;
      self.awaitingBody = true;
      self.idleSince = std::chrono::steady_clock::now();
    }
    beast::error_code ec;
    bhttp::async_read(stream, buffer, parser, [&](beast::error_code error, std::size_t) { ec = error; });
    RunIo(io);
    bool gaveWayWaiting = false;
    {
      std::lock_guard hold(liveMutex);
      self.idle = false;
      self.awaitingBody = false;
      gaveWayWaiting = self.place && !self.place->held.load();
    }
    // Given way to a newer connection while it waited: its close is on its
    // way, so what came meanwhile is not answered.
    if (gaveWayWaiting) return true;
    if (ec) {
      const bool quiet = ec == bhttp::error::end_of_stream || (ec == beast::error::timeout && buffer.size() == 0) ||
                         ec == net::error::operation_aborted || ec == net::ssl::error::stream_truncated;
      if (!quiet) {
        logError("reading a request from " + remote + " failed: " + ec.message(), nullptr);
        const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
        if (malformed) {
          const bool headTooLarge = ec == bhttp::error::header_limit;
          const bool bodyTooLarge = ec == bhttp::error::body_limit;
          refuse(headTooLarge ? 431 : bodyTooLarge ? 413 : 400,
                 headTooLarge   ? "Request Header Fields Too Large"
                 : bodyTooLarge ? "Payload Too Large"
                                : "Bad Request",
                 ec.message());
        }
      }
      return true;
    }
    first = false;
    auto message = parser.release();
    // A request whose length the server and a proxy in front of it could read
    // differently: refused, and the connection closed, since what follows
    // on it cannot be told apart from the body.
    if (const std::string problem = TransferEncodingProblem(message); !problem.empty()) {
      logError("refused a request from " + remote + ": " + problem, nullptr);
      refuse(400, "Bad Request", problem);
      return true;
    }

    Request request;
    request.method = std::string(message.method_string());
    SetRequestTarget(request, std::string_view(message.target().data(), message.target().size()));
    for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    request.remoteAddress = remote;
    request.localAddress = local;
    const bool nested = NestedTooDeeply(request.body, options.maxJsonDepth);

    Response response;
    // An upgrade passes the same gate as any request (an authorisation, say):
    // refused, it is answered like one and never becomes a websocket.
    bool refused_upgrade = false;
    if (!nested && websocket::is_upgrade(message)) {
      const auto found = std::find_if(socketRoutes.begin(), socketRoutes.end(),
                                      [&](const auto& entry) { return entry.first == request.path; });
      if (found != socketRoutes.end()) {
        try {
          refused_upgrade = preRouting && preRouting(request, response);
        } catch (const std::exception& error) {
          logError(std::string("pre-routing failed: ") + error.what(), &request);
          response = Response{};
          response.status = 500;
          response.setContent("Internal Server Error", "text/plain");
          refused_upgrade = true;
        }
        if (!refused_upgrade) {
          serveWebSocket(io, self, std::move(stream), std::move(message), request, found->second);
          return false;
        }
      }
    }

    try {
      if (refused_upgrade) {
        // The gate's answer stands.
      } else if (nested) {
        logError("the request body nests JSON deeper than " + std::to_string(options.maxJsonDepth) + " levels",
                 &request);
        if (nestedBodyAnswer) {
          nestedBodyAnswer(request, response);
        } else {
          response.status = 400;
          response.setContent("Request body nested too deeply", "text/plain");
        }
      } else {
        dispatch(request, response);
      }
    } catch (const std::exception& error) {
      logError(std::string("route failed: ") + error.what(), &request);
      response = Response{};
      response.status = 500;
      response.setContent("Internal Server Error", "text/plain");
    }
    if (postRouting) {
      try {
        postRouting(request, response);
      } catch (const std::exception& error) {
        logError(std::string("post-routing failed: ") + error.what(), &request);
      }
    }
    if (const std::string unsendable = UnsendableHeader(response); !unsendable.empty()) {
      logError("the answer's header " + unsendable + " holds a line break: answered 500 instead", &request);
      response = Response{};
      response.status = 500;
      response.setContent("Internal Server Error", "text/plain");
    }
    bhttp::response<bhttp::string_body> answer{static_cast<bhttp::status>(response.status), message.version()};
    for (const auto& [name, value] : response.headers) answer.insert(name, value);
    if (!response.contentType.empty()) answer.set(bhttp::field::content_type, response.contentType);
    answer.body() = std::move(response.body);
    const bool closeAfter = stopping || !message.keep_alive() ||
                            EqualsIgnoringCase(response.header("Connection"), "close");
    answer.keep_alive(!closeAfter);
    answer.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(options.readTimeout);
    // Between requests, a keep-alive connection may give way to a new one:
    // from before its answer is written, since the client may have the
    // answer and send nothing more before this worker comes back to read.
    if (!closeAfter) {
      std::lock_guard hold(liveMutex);
      self.idle = true;
      self.idleSince = std::chrono::steady_clock::now();
      self.answering = true;
    }
    if (message.method() == bhttp::verb::head) {
      // The answer to HEAD is the head alone, its length that of the body it
      // leaves out: body bytes on a kept connection would be read as the
      // start of the next answer.
      bhttp::response_serializer<bhttp::string_body> head{answer};
      bhttp::async_write_header(stream, head, [&](beast::error_code error, std::size_t) { ec = error; });
    } else {
      bhttp::async_write(stream, answer, [&](beast::error_code error, std::size_t) { ec = error; });
    }
    RunIo(io);
    bool gaveWay = false;
    {
      std::lock_guard hold(liveMutex);
      self.answering = false;
      gaveWay = self.gaveWay;
      if (ec) self.idle = false;
    }
    if (ec) {
      logError("writing the answer to " + remote + " failed: " + ec.message(), &request);
      return true;
    }
    if (closeAfter || gaveWay) break;
  }
  return true;
}

void Server::Impl::serveGuarded(int fd, const std::string& early, const PlacePtr& place) noexcept {
  try {
    serve(fd, early, place);
  } catch (const std::exception& error) {
    logError(std::string("serving a connection failed: ") + error.what(), nullptr);
  } catch (...) {
    logError("serving a connection failed", nullptr);
  }
}

namespace {

// One connection registered as being served (stop() aborts it), also when
// serving it throws.
template <typename Entry>
class LiveEntry {
 public:
  LiveEntry(std::mutex& mutex, std::condition_variable& ended, std::set<Entry*>& live, Entry* entry)
      : mutex_(mutex), ended_(ended), live_(live), entry_(entry) {
    std::lock_guard hold(mutex_);
    live_.insert(entry_);
  }
  ~LiveEntry() {
    std::lock_guard hold(mutex_);
    live_.erase(entry_);
    ended_.notify_all();
  }
  LiveEntry(const LiveEntry&) = delete;
  LiveEntry& operator=(const LiveEntry&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable& ended_;
  std::set<Entry*>& live_;
  Entry* entry_;
};

}  // namespace

void Server::Impl::serve(int fd, const std::string& early, const PlacePtr& place) {
  // The descriptor is closed here until the stream owns it.
  struct Owned {
    int fd;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  // An I/O context needs descriptors of its own (epoll, eventfd, timerfd):
  // out of them, its constructor throws and the connection is closed.
  net::io_context io(1);
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.socket().assign(ProtocolOf(fd), fd, ec);
  if (ec) return;
  owned.fd = -1;
  Live self{&io, {}, place};
  self.abort = [&stream] {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  };
  const LiveEntry registration(liveMutex, liveEnded, live, &self);
  const std::string remote = EndpointText(stream.socket().remote_endpoint(ec));
  const std::string localText = EndpointText(stream.socket().local_endpoint(ec));
  beast::flat_buffer buffer;
  if (!early.empty()) {
    const auto space = buffer.prepare(early.size());
    std::memcpy(space.data(), early.data(), early.size());
    buffer.commit(early.size());
  }

  if (!isTls) {
    serveHttp(io, self, stream, buffer, remote, localText);
    return;
  }
  // A TLS port: plain HTTP gets the plain responder's answer; a handshake
  // runs here only when the head threads did not take the connection.
  stream.expires_after(options.readTimeout);
  bool looksTls = false;
  beast::async_detect_ssl(stream, buffer, [&](beast::error_code error, bool result) {
    ec = error;
    looksTls = result;
  });
  RunIo(io);
  if (!ec && !looksTls && buffer.size() > 0) {
    answerPlain(io, stream, buffer);
  } else if (!ec && looksTls) {
    const auto context = currentTls();
    SecureStream secure(HandOverStream(std::move(stream)), *context);
    {
      std::lock_guard hold(liveMutex);
      self.abort = [&secure] {
        beast::error_code ignored;
        beast::get_lowest_layer(secure).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(secure).socket().close(ignored);
      };
    }
    beast::get_lowest_layer(secure).expires_after(options.readTimeout);
    std::size_t used = 0;
    secure.async_handshake(ssl::stream_base::server, buffer.data(), [&](beast::error_code error, std::size_t n) {
      ec = error;
      used = n;
    });
    RunIo(io);
    if (ec) {
      logError("TLS handshake with " + remote + (BrokeOff(ec) ? " broke off: " : " failed: ") + ec.message(), nullptr);
    } else {
      buffer.consume(used);
      serveOverTls(io, self, secure, buffer, remote, localText);
    }
    // The stream's abort refers to secure: it must not outlive it.
    std::lock_guard hold(liveMutex);
    self.abort = nullptr;
  } else if (ec && (buffer.size() > 0 || (ec != beast::error::timeout && ec != bhttp::error::end_of_stream))) {
    // Closed or stalled after the first bytes of a handshake.
    logError("TLS handshake with " + remote + " broke off: " + ec.message(), nullptr);
  }
}

void Server::Impl::serveOverTls(net::io_context& io, Live& self, SecureStream& secure, beast::flat_buffer& buffer,
                                const std::string& remote, const std::string& local) {
  const bool kept = serveHttp(io, self, secure, buffer, remote, local);
  if (kept && beast::get_lowest_layer(secure).socket().is_open()) {
    beast::get_lowest_layer(secure).expires_after(std::chrono::milliseconds(500));
    secure.async_shutdown([](beast::error_code) {});
    RunIo(io);
  }
}

void Server::Impl::serveSecure(SecureStart& start, const PlacePtr& place) {
  net::io_context io(1);
  // Once attached, the stream lives on io: it ends before io does, also when
  // serving throws.
  struct EndsFirst {
    std::unique_ptr<SecureStream>& stream;
    ~EndsFirst() { stream.reset(); }
  } endsFirst{start.stream};
  SecureStream& secure = *start.stream;
  if (!secure.next_layer().attach(io, start.fd)) return;
  start.fd = -1;
  Live self{&io, {}, place};
  self.abort = [&secure] {
    beast::error_code ignored;
    beast::get_lowest_layer(secure).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(secure).socket().close(ignored);
  };
  const LiveEntry registration(liveMutex, liveEnded, live, &self);
  beast::error_code ec;
  const std::string remote = EndpointText(beast::get_lowest_layer(secure).socket().remote_endpoint(ec));
  const std::string localText = EndpointText(beast::get_lowest_layer(secure).socket().local_endpoint(ec));
  beast::flat_buffer buffer;
  if (!start.plain.empty()) {
    const auto space = buffer.prepare(start.plain.size());
    std::memcpy(space.data(), start.plain.data(), start.plain.size());
    buffer.commit(start.plain.size());
  }
  serveOverTls(io, self, secure, buffer, remote, localText);
  // The abort refers to the stream, which goes with start (after this).
  std::lock_guard hold(liveMutex);
  self.abort = nullptr;
}

void Server::Impl::serveSecureGuarded(SecureStart& start, const PlacePtr& place) noexcept {
  try {
    serveSecure(start, place);
  } catch (const std::exception& error) {
    logError(std::string("serving a connection failed: ") + error.what(), nullptr);
  } catch (...) {
    logError("serving a connection failed", nullptr);
  }
}

Server::Impl::Admission Server::Impl::admit(const std::string& address) {
  std::lock_guard hold(countMutex);
  auto& count = perAddress[address];
  if (count >= options.maxConnectionsPerAddress || connections >= options.maxConnections) {
    const bool addressFull = count >= options.maxConnectionsPerAddress;
    if (count == 0) perAddress.erase(address);
    return addressFull ? Admission::kAddressFull : Admission::kServerFull;
  }
  ++count;
  ++connections;
  peakConnections = std::max(peakConnections, connections);
  return Admission::kAdmitted;
}

bool Server::Impl::evictOldestWaiting() {
  // The entries are held past the list's lock: a reference taken here can be
  // an entry's last once its strand lets go, and the last one's ~Waiting
  // takes that lock itself.
  std::vector<std::shared_ptr<Waiting>> held;
  {
    std::lock_guard list(waitingMutex);
    held.reserve(waiting.size());
    for (const auto& [raw, weak] : waiting)
      if (auto entry = weak.lock()) held.push_back(std::move(entry));
  }
  std::shared_ptr<Waiting> oldest;
  for (const auto& entry : held)
    if (entry->countHeld.load() && (!oldest || entry->born < oldest->born)) oldest = entry;
  if (!oldest || !oldest->countHeld.exchange(false)) return false;
  release(oldest->address);
  net::post(oldest->strand, [oldest] { oldest->finish(); });
  return true;
}

bool Server::Impl::evictOldestIdle(const char* why) {
  std::lock_guard hold(liveMutex);
  Live* oldest = nullptr;
  for (Live* connection : live) {
    if (!connection->idle || !connection->place || !connection->place->held.load()) continue;
    if (!oldest || connection->idleSince < oldest->idleSince) oldest = connection;
  }
  if (!oldest) return false;
  oldest->idle = false;
  oldest->place->giveBack();
  logError(std::string(why) + "; the " +
               (oldest->awaitingBody ? "connection waiting longest for the rest of its request ("
                                     : "keep-alive connection idle longest (") +
               oldest->place->address + ") gave way",
           nullptr);
  // Runs on the connection's own context while it is served (a connection
  // that ends first drops it unrun): closes whatever the connection is then.
  net::post(*oldest->io, [this, oldest] {
    std::function<void()> abort;
    {
      std::lock_guard hold(liveMutex);
      // Its answer still being written: it closes once the answer is out.
      if (oldest->answering) {
        oldest->gaveWay = true;
        return;
      }
      abort = oldest->abort;
    }
    if (abort) abort();
  });
  return true;
}

bool Server::Impl::evictOldestUnbound(const char* why) {
  std::shared_ptr<ServerSocket> oldest;
  {
    std::lock_guard hold(socketsMutex);
    // The oldest of the address holding the most connections: sockets
    // opened from many addresses give way among themselves, and a client's
    // one long-lived socket (a controller subscribed since the start) does
    // not go first for being the oldest.
    PlacePtr place;
    {
      std::lock_guard count(countMutex);
      std::size_t most = 0;
      for (const OpenSocket& open : sockets) {
        if (!open.place || !open.place->held.load()) continue;
        auto socket = open.socket.lock();
        if (!socket || socket->bound()) continue;
        const auto found = perAddress.find(open.place->address);
        const std::size_t held = found == perAddress.end() ? 0 : found->second;
        if (oldest && held <= most) continue;
        most = held;
        oldest = std::move(socket);
        place = open.place;
      }
    }
    if (place) place->giveBack();
  }
  if (!oldest) return false;
  logError(std::string(why) + "; the oldest websocket without a session (" + oldest->remoteAddress() + ") gave way",
           nullptr);
  oldest->close(websocket::close_code::try_again_later, "too many connections");
  return true;
}

// A burst worth trimming the allocator for once it is gone: this many
// connections at once, three quarters of them ended.
constexpr std::size_t kTrimBurst = 64;

void Server::Impl::release(const std::string& address) {
  bool trim = false;
  {
    std::lock_guard hold(countMutex);
    const auto found = perAddress.find(address);
    if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
    if (connections > 0) --connections;
    const bool burstGone = peakConnections >= kTrimBurst && connections * 4 <= peakConnections;
    trim = heavyEnded.exchange(false) || burstGone;
    if (trim) peakConnections = connections;
  }
  if (trim) ::malloc_trim(0);
}

void Server::Impl::makeWorkerFree() {
  // Every worker busy and none more to start: the connection waiting longest
  // for a request (an idle keep-alive one, or one whose body is still coming)
  // gives way, so that the queued one is served once it has closed rather
  // than when some client's time runs out; with none, a websocket without a
  // session does (each holds a worker for its life, so a crowd of them from
  // a few addresses would otherwise keep every newcomer out).
  if (pool.full() && !evictOldestIdle("every request worker busy")) evictOldestUnbound("every request worker busy");
}

bool Server::Impl::submit(int fd, const std::string& address, std::string early) {
  try {
    auto place = std::make_shared<Place>(*this, address);
    const bool queued = pool.submit([this, fd, place = std::move(place), early = std::move(early)] {
      serveGuarded(fd, early, place);
      place->giveBack();
    });
    if (queued) makeWorkerFree();
    return queued;
  } catch (const std::exception& error) {
    logError(std::string("a connection could not be queued: ") + error.what(), nullptr);
    return false;
  }
}

bool Server::Impl::submitSecure(std::shared_ptr<SecureStart> start, const std::string& address) {
  try {
    auto place = std::make_shared<Place>(*this, address);
    const bool queued = pool.submit([this, start = std::move(start), place = std::move(place)] {
      serveSecureGuarded(*start, place);
      place->giveBack();
    });
    if (queued) makeWorkerFree();
    return queued;
  } catch (const std::exception& error) {
    logError(std::string("a connection could not be queued: ") + error.what(), nullptr);
    return false;
  }
}

void Server::Impl::await(int fd, const std::string& address) {
  bool threads = false;
  {
    std::lock_guard hold(headMutex);
    threads = !headThreads.empty();
  }
  if (!threads || stopping) {
    // Without a head thread, a worker waits for the head itself.
    if (!submit(fd, address, {})) {
      release(address);
      ::close(fd);
    }
    return;
  }
  std::shared_ptr<Waiting> entry;
  try {
    entry = std::make_shared<Waiting>(*this, address);
  } catch (const std::exception& error) {
    logError(std::string("a connection could not be set up: ") + error.what(), nullptr);
    release(address);
    ::close(fd);
    return;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  beast::error_code ec;
  entry->socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    // Its count goes with the entry.
    logError("a connection could not be set up: " + ec.message(), nullptr);
    ::close(fd);
    return;
  }
  entry->socket.non_blocking(true, ec);
  {
    std::lock_guard hold(waitingMutex);
    waiting.emplace(entry.get(), entry);
  }
  // stop() may have taken its list of waiting connections before this one.
  if (ec || stopping) {
    net::post(entry->strand, [entry] { entry->finish(); });
    return;
  }
  net::post(entry->strand, [entry] { entry->start(); });
}

bool Server::Impl::startHeadThreads() {
  std::lock_guard hold(headMutex);
  if (stopping || !headThreads.empty()) return !headThreads.empty();
  headWork.emplace(headIo.get_executor());
  const std::size_t wanted = std::max<std::size_t>(1, options.headThreads);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      headThreads.emplace_back([this] {
        for (;;) {
          try {
            headIo.run();
            return;
          } catch (const std::exception& error) {
            logError(std::string("waiting for a request head failed: ") + error.what(), nullptr);
          } catch (...) {
            logError("waiting for a request head failed", nullptr);
          }
        }
      });
    } catch (const std::system_error& error) {
      logError(std::string("a head thread could not be started: ") + error.what(), nullptr);
      break;
    }
  }
  if (headThreads.empty()) headWork.reset();
  return !headThreads.empty();
}

void Server::Impl::stopWaiting() {
  std::lock_guard hold(headMutex);
  {
    std::vector<std::shared_ptr<Waiting>> all;
    {
      std::lock_guard list(waitingMutex);
      for (const auto& [raw, weak] : waiting)
        if (auto held = weak.lock()) all.push_back(std::move(held));
    }
    for (const auto& entry : all) net::post(entry->strand, [entry] { entry->finish(); });
  }
  headWork.reset();
  for (auto& thread : headThreads)
    if (thread.joinable()) thread.join();
  headThreads.clear();
}

void Server::Impl::acceptFailed(int listenFd, int error) {
  if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO) return;
  const bool outOfDescriptors = error == EMFILE || error == ENFILE;
  bool refused = false;
  // Another thread may have taken the spare's slot the last time: retry.
  if (spareFd < 0) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (outOfDescriptors && spareFd >= 0) {
    // The spare descriptor makes room for one accept: the connection is
    // closed at once, so its client sees a refusal rather than a hang.
    ::close(spareFd);
    spareFd = -1;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      refused = true;
    }
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  logError(std::string("accepting a connection failed: ") + std::strerror(error) +
               (refused ? "; the connection was closed" : "; accepting pauses briefly"),
           nullptr);
  if (refused) return;
  // Without a spare descriptor the waiting connection would wake the poll at
  // once again: pause, still woken by stop().
  pollfd wake{wakeFd, POLLIN, 0};
  ::poll(&wake, 1, kAcceptPauseMs);
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::Server(const std::string& certificateFile, const std::string& keyFile, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->isTls = true;
  // Read as regular files of a certificate's size at most, then loaded from
  // memory: a named pipe or a device in their place holds no thread.
  std::string certificatePem;
  std::string keyPem;
  if (ReadFileBounded(certificateFile, orvex::kMaxCertificateFileBytes, certificatePem) != BoundedRead::kOk ||
      ReadFileBounded(keyFile, orvex::kMaxCertificateFileBytes, keyPem) != BoundedRead::kOk) {
    impl_->isValid = false;
    return;
  }
  try {
    auto context = MakeTlsContext();
    context->use_certificate_chain(net::buffer(certificatePem));
    context->use_private_key(net::buffer(keyPem), ssl::context::pem);
    impl_->isValid = SSL_CTX_check_private_key(context->native_handle()) == 1;
    impl_->tlsContext = std::move(context);
  } catch (const std::exception&) {
    impl_->isValid = false;
  }
  ERR_clear_error();
}

Server::~Server() {
  stop();
  if (impl_->acceptor) {
    beast::error_code ignored;
    impl_->acceptor->close(ignored);
  }
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
  if (impl_->spareFd >= 0) ::close(impl_->spareFd);
}

bool Server::valid() const { return impl_->isValid; }
bool Server::tls() const { return impl_->isTls; }

void Server::get(std::string path, Handler handler) {
  impl_->routes.push_back({"GET", std::move(path), std::nullopt, std::move(handler)});
}
void Server::post(std::string path, Handler handler) {
  impl_->routes.push_back({"POST", std::move(path), std::nullopt, std::move(handler)});
}
void Server::options(std::string path, Handler handler) {
  impl_->routes.push_back({"OPTIONS", std::move(path), std::nullopt, std::move(handler)});
}
void Server::route(std::string method, std::regex path, Handler handler) {
  impl_->routes.push_back({std::move(method), std::nullopt, std::move(path), std::move(handler)});
}
void Server::webSocket(std::string path, SocketHandler handler) {
  impl_->socketRoutes.emplace_back(std::move(path), std::move(handler));
}
void Server::setPreRouting(PreRouting handler) { impl_->preRouting = std::move(handler); }
void Server::setPostRouting(PostRouting handler) { impl_->postRouting = std::move(handler); }
void Server::setPlainResponder(PlainResponder responder) { impl_->plainResponder = std::move(responder); }
void Server::setErrorLogger(ErrorLogger logger) { impl_->errorLogger = std::move(logger); }
void Server::setNestedBodyAnswer(Handler handler) { impl_->nestedBodyAnswer = std::move(handler); }
void Server::setErrorBody(ErrorBody formatter) { impl_->errorBody = std::move(formatter); }

bool Server::bind(const std::string& host, std::uint16_t port) {
  beast::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec) return false;
  tcp::acceptor acceptor(impl_->listenIo);
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (address.is_v6() && address.to_v6().is_unspecified()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return false;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return false;
  impl_->boundPort = acceptor.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acceptor));
  if (impl_->wakeFd < 0) impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->spareFd < 0) impl_->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return impl_->wakeFd >= 0;
}

std::uint16_t Server::port() const { return impl_->boundPort; }

void Server::run() {
  if (!impl_->acceptor) return;
  impl_->startHeadThreads();
  const int listenFd = impl_->acceptor->native_handle();
  while (!impl_->stopping) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (impl_->stopping || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      impl_->acceptFailed(listenFd, errno);
      continue;
    }
    const std::string address = PeerAddressText(peer);
    Impl::Admission admission = impl_->admit(address);
    // Full: the connection waiting longest for its first head gives way, or
    // else the keep-alive one idle longest, or else the oldest websocket
    // bound to no session, so that no set of addresses can hold the whole
    // server with connections that send nothing, idle or never sign in.
    if (admission == Impl::Admission::kServerFull &&
        (impl_->evictOldestWaiting() || impl_->evictOldestIdle() || impl_->evictOldestUnbound()))
      admission = impl_->admit(address);
    if (admission != Impl::Admission::kAdmitted) {
      impl_->logError(admission == Impl::Admission::kAddressFull
                          ? "too many connections from " + address + "; closed one"
                          : "too many connections in all, none of them waiting for a request head; closed one from " +
                                address,
                      nullptr);
      ::close(fd);
      continue;
    }
    impl_->await(fd, address);
  }
  // Frees the port at once, before the open connections have ended.
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->wakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(impl_->wakeFd, &one, sizeof one);
  }
  {
    std::unique_lock lock(impl_->liveMutex);
    for (Impl::Live* connection : impl_->live) {
      if (!connection->abort) continue;
      net::post(*connection->io, connection->abort);
    }
  }
  impl_->stopWaiting();
  impl_->pool.shutdown();
}

bool Server::updateCertificatesPem(const std::string& certificatePem, const std::string& keyPem) {
  if (!impl_->isTls) return false;
  try {
    auto context = MakeTlsContext();
    context->use_certificate_chain(net::buffer(certificatePem));
    context->use_private_key(net::buffer(keyPem), ssl::context::pem);
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
      ERR_clear_error();
      return false;
    }
    std::lock_guard hold(impl_->tlsMutex);
    impl_->tlsContext = std::move(context);
    impl_->isValid = true;
    return true;
  } catch (const std::exception&) {
    ERR_clear_error();
    return false;
  }
}

}  // namespace orvex::http
