#pragma once

// An HTTP/1.1 server, plain or TLS, with websockets, for the engine's web
// servers (the browser panel, the NMOS APIs). Routes are matched on the path,
// exactly or by a regular expression, in the order registered; a pre-routing
// handler may answer a request before them; a request that nothing answers
// gets 404. A new connection waits without a thread of its own (a few
// threads wait for all of them) until its first request head has come whole
// (on a TLS port the whole handshake runs there too, without blocking, and
// the head is read over it), and is closed when that takes longer than the
// read timeout; it is then served on a worker of the server's pool, and a
// websocket keeps its worker for its whole life.
//
// A TLS server looks at the first bytes of each connection: one that does not
// open with a TLS handshake is answered by the plain responder (from its
// request head) and closed. Its certificate can be replaced while it runs:
// handshakes already begun finish with the old one.
//
// No exception leaves a server thread: a connection that cannot be set up
// (out of descriptors, memory or threads) is logged and closed, and the
// server accepts on. The error logger is called at most a few times a second,
// lines beyond that are counted and summed up later.
//
// Lifecycle: register routes, bind(), then run() on a thread of its own until
// stop() (from any thread), which closes the listening socket at once, ends
// every open connection and websocket and waits for the workers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "http/HttpMessage.h"
#include "http/JsonDepth.h"
#include "http/WebSocket.h"

namespace orvex::http {

struct ServerOptions {
  // Standing request workers; the pool grows to maxWorkers under load.
  std::size_t standingWorkers = DefaultStandingWorkers();
  std::size_t maxWorkers = 1024;
  std::chrono::milliseconds idleWorkerExit{3000};
  // Websocket pings, and how many may go unanswered before the socket closes.
  std::chrono::milliseconds pingInterval{20000};
  unsigned maxMissedPings = 3;
  // The largest websocket message read (a longer one closes the socket with
  // 1009); a route may lower or raise it per socket (WebSocket::setMessageLimit).
  std::size_t maxMessageBytes = 64 * 1024;
  // A websocket whose queued output stays above this is closed: a peer that
  // asks and never reads must not grow the engine's memory.
  std::size_t maxQueuedBytes = 4 * 1024 * 1024;
  // While more than this waits to be written to a websocket peer, nothing
  // more is read from it (its messages wait in its own connection, as TCP
  // holds them): a peer that sends requests and never reads their answers
  // makes the server hold this much and the answers of one message, not
  // maxQueuedBytes on each of its connections. Reading goes on once the peer
  // has taken its output below it.
  std::size_t readPauseBytes = 256 * 1024;
  // What may wait to be written to all the server's websockets together.
  // Past it, a socket given more while it holds more than its share (this
  // over the open websockets) is closed as one past maxQueuedBytes is, so
  // that many peers that never read cannot hold maxQueuedBytes each, and a
  // peer that reads keeps its output.
  std::size_t maxQueuedBytesInAll = 256 * 1024 * 1024;
  // A request head must arrive within this time; the first request's head
  // (on a TLS port with the handshake before it) is counted from the accept.
  std::chrono::milliseconds readTimeout{5000};
  // Threads that hold the accepted connections not yet served: they wait for
  // a connection's first request head (on a TLS port, run its handshake and
  // read the head over it), so that an idle or stalled connection holds no
  // request worker.
  std::size_t headThreads = 2;
  // An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds keepAliveTimeout{5000};
  // Open connections (websockets included) from one peer address, and in
  // all; one more is closed at once when it is accepted, so its client sees
  // the end rather than a wait. With all of them open, the connection waiting
  // longest for its first request head gives way to the new one, or else the
  // keep-alive connection idle longest between requests, or else the oldest
  // websocket not bound to a session (WebSocket::setBound).
  std::size_t maxConnectionsPerAddress = 64;
  std::size_t maxConnections = 2048;
  std::size_t headLimit = 8192;
  std::size_t bodyLimit = 1 << 20;
  // A body or websocket text that opens with '[' or '{' and nests JSON deeper
  // than this is refused before any route sees it; 0 turns the check off.
  std::size_t maxJsonDepth = kMaxJsonDepth;
  // A burst of errorLogBurst connection error lines, then one for each
  // errorLogWindow; the rest are counted and their number logged with the
  // next line let through.
  unsigned errorLogBurst = 10;
  std::chrono::milliseconds errorLogWindow{1000};

  // max(8, hardware threads - 1); 8 when the count is unknown.
  static std::size_t DefaultStandingWorkers();
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  // True when it answered the request; the routes are then not looked at.
  using PreRouting = std::function<bool(const Request&, Response&)>;
  // Sees every answer last, whoever made it (pre-routing, a route, the 404).
  using PostRouting = std::function<void(const Request&, Response&)>;
  using SocketHandler = std::function<void(const Request&, const WebSocketPtr&)>;
  // The raw bytes sent back on a TLS port to a connection that is not TLS,
  // from the request head it sent.
  using PlainResponder = std::function<std::string(std::string_view head)>;
  // One connection-level failure; request is set when it belongs to one.
  using ErrorLogger = std::function<void(const std::string& text, const Request* request)>;
  // Writes the body of an answer the server gives a request it could not
  // read (a malformed request line or header, a head above the head limit, a
  // bad Content-Length, a body above the body limit), which no route or
  // post-routing handler sees: response holds the status and, as plain text,
  // the error (the status's reason); detail says what was wrong.
  using ErrorBody = std::function<void(Response& response, std::string_view error, std::string_view detail)>;

  // A plain-HTTP server.
  explicit Server(ServerOptions options = {});
  // A TLS server over the PEM certificate chain and key files; check valid().
  Server(const std::string& certificateFile, const std::string& keyFile, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A TLS server whose certificate and key could be loaded, or a plain server.
  bool valid() const;
  bool tls() const;

  void get(std::string path, Handler handler);
  void post(std::string path, Handler handler);
  void options(std::string path, Handler handler);
  // A HEAD that no route takes as HEAD is served by the GET route of its path.
  void route(std::string method, std::regex path, Handler handler);
  void webSocket(std::string path, SocketHandler handler);
  void setPreRouting(PreRouting handler);
  void setPostRouting(PostRouting handler);
  void setPlainResponder(PlainResponder responder);
  void setErrorLogger(ErrorLogger logger);
  // Answers a request whose body nests too deeply (see maxJsonDepth); without
  // one it gets 400 "Request body nested too deeply" as plain text.
  void setNestedBodyAnswer(Handler handler);
  // This listener's form of the answers to requests it could not read;
  // without one they are plain text.
  void setErrorBody(ErrorBody formatter);

  // Listens on host (an address literal; "::" takes IPv4 too) and port (0: any
  // free port). False when the address cannot be bound.
  bool bind(const std::string& host, std::uint16_t port);
  // The port bound; 0 before bind.
  std::uint16_t port() const;
  // Accepts connections until stop().
  void run();
  void stop();

  // Replaces the certificate and key for new connections; false (the old
  // pair stays) when the texts do not make a usable pair.
  bool updateCertificatesPem(const std::string& certificatePem, const std::string& keyPem);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::http
