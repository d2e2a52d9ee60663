// The HTTP(S) and websocket server layer on loopback, judged by curl, openssl
// and python3-websocket: the https redirect rules, plain HTTP on the TLS port,
// a certificate replaced while running, bad input that costs one log line and
// nothing else, websocket pings and a stop with sockets open.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpServer.h"
#include "http/JsonDepth.h"
#include "http/HttpsRedirect.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace http_server_test {

using namespace std::chrono_literals;
using orvex::testing::RunShellCommand;

TEST(HttpsRedirectTest, LocationsFollowTheHostRules) {
  struct Case {
    const char* host;
    const char* local;
    std::uint16_t port;
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"core:80", "10.0.0.1", 8443, "/x?y=1", "https://core:8443/x?y=1"},
      {"core:80", "10.0.0.1", 443, "/x?y=1", "https://core/x?y=1"},
      {"[fe80::1]:80", "10.0.0.1", 443, "/", "https://[fe80::1]/"},
      {"fe80::1", "10.0.0.1", 443, "/", "https://[fe80::1]/"},
      {"", "192.168.1.5", 443, "/", "https://192.168.1.5/"},
      {"co re", "192.168.1.5", 443, "/", "https://192.168.1.5/"},
      {"", "fe80::1%en0", 443, "/", "https://localhost/"},
      {"[fe80::1", "", 443, "/", "https://localhost/"},
      {"core", "", 8080, "/a\r\nSet-Cookie: x", "https://core:8080/"},
      {"core", "", 8080, "relative", "https://core:8080/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orvex::HttpsRedirectLocation(c.host, c.local, c.port, c.target), c.location) << c.host << " " << c.target;
  EXPECT_EQ(orvex::RedirectHostOnly(""), "");
  EXPECT_EQ(orvex::RedirectHostOnly("core:8443"), "core");
}

TEST(HttpsRedirectTest, SamePortLocationsReadTheRawHead) {
  struct Case {
    const char* head;
    std::uint16_t port;
    const char* location;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nhost:  core:8443 \r\n\r\n", 8443, "https://core:8443/a"},
      {"GET /a HTTP/1.1\r\n\r\n", 8443, "https://localhost:8443/a"},
      {"GET /a HTTP/1.1\r\n\r\n", 443, "https://localhost:443/a"},
      {"GET", 8443, "https://localhost:8443/"},
      {"GET \r\n", 8443, "https://localhost:8443/"},
      {"GET /b HTTP/1.1\r\nHost: one\r\nHOST: two:9\r\n\r\n", 8443, "https://two:9/b"},
      {"GET /b HTTP/1.1\r\nHost: bad host\r\n\r\n", 8443, "https://localhost:8443/b"},
      {"GET /b HTTP/1.1\r\nX-Host: evil\r\n\r\nHost: late\r\n", 8443, "https://localhost:8443/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(orvex::SamePortHttpsLocation(c.head, c.port), c.location) << c.head;
  EXPECT_EQ(orvex::SamePortHttpsRedirectResponse("GET /a HTTP/1.1\r\n\r\n", 8443),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost:8443/a\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

// Raw bytes to 127.0.0.1:port, then everything the server sends until it closes.
std::string Exchange(int port, const std::string& bytes, bool halfClose = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // A server with a route and a websocket that echoes, on a port of its own.
  void Start(bool tls, orvex::http::ServerOptions options = {}) {
    options.standingWorkers = 2;
    if (tls) {
      first_ = orvex::testing::MakeSelfSignedCertificate(folder_.path().string(), "first", "first.test");
      server_ = std::make_unique<orvex::http::Server>(first_.certificate, first_.key, options);
      server_->setPlainResponder([this](std::string_view head) {
        return orvex::SamePortHttpsRedirectResponse(head, server_->port());
      });
    } else {
      server_ = std::make_unique<orvex::http::Server>(options);
    }
    ASSERT_TRUE(server_->valid());
    server_->get("/hello", [](const orvex::http::Request& request, orvex::http::Response& response) {
      response.setContent("hello " + request.header("x-name"), "text/plain");
    });
    server_->post("/size", [](const orvex::http::Request& request, orvex::http::Response& response) {
      response.setContent(std::to_string(request.body.size()), "text/plain");
    });
    server_->webSocket("/echo", [this](const orvex::http::Request&, const orvex::http::WebSocketPtr& socket) {
      {
        std::lock_guard hold(mutex_);
        last_socket_ = socket;
      }
      // The handler holds its socket, as the engine's handlers may.
      socket->run([socket](const std::string& text) { socket->send(text); });
    });
    // Asked anything: three messages of 64 kB and a last word, then the close.
    server_->webSocket("/words", [](const orvex::http::Request&, const orvex::http::WebSocketPtr& socket) {
      socket->run([socket](const std::string&) {
        for (int i = 0; i < 3; ++i) socket->send(std::string(64 * 1024, 'w'));
        socket->send("refused");
        socket->close(4001, "refused");
        socket->send("after the close");
      });
    });
    // 200 messages of 64 kB at once, to a peer that may not read them.
    server_->webSocket("/flood", [](const orvex::http::Request&, const orvex::http::WebSocketPtr& socket) {
      for (int i = 0; i < 200; ++i) socket->send(std::string(64 * 1024, 'f'));
      socket->run([](const std::string&) {});
    });
    server_->setErrorLogger([this](const std::string& text, const orvex::http::Request*) {
      std::lock_guard hold(mutex_);
      errors_.push_back(text);
    });
    if (configure_) configure_(*server_);
    ASSERT_TRUE(server_->bind("127.0.0.1", 0));
    thread_ = std::thread([this] { server_->run(); });
  }
  // Stops the server, as before a new Start.
  void Stop() {
    server_->stop();
    thread_.join();
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> errors() {
    std::lock_guard hold(mutex_);
    return errors_;
  }
  std::string Curl(const std::string& arguments) {
    return RunShellCommand("curl -sk --max-time 10 " + arguments).out;
  }
  std::string Url(const std::string& scheme, const std::string& path) {
    return scheme + "://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  orvex::testing::ShellCommandResult Peer(const std::string& arguments) {
    return RunShellCommand("/usr/bin/python3 " + std::string(ORVEX_TESTS_DIR) + "/http/ws_peer.py " + arguments, 30s);
  }

  orvex::testing::TempFolder folder_;
  orvex::testing::CertificateFiles first_;
  std::unique_ptr<orvex::http::Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
  std::weak_ptr<orvex::http::WebSocket> last_socket_;  // the echo route's latest socket
  // Registers more on the next server before it binds.
  std::function<void(orvex::http::Server&)> configure_;
};

TEST_F(HttpServerTest, TlsPortAnswersPlainHttpWithTheRedirectAndTakesANewCertificateLive) {
  Start(true);
  EXPECT_EQ(Curl("-H 'X-Name: tls' " + Url("https", "/hello")), "hello tls");
  EXPECT_EQ(Exchange(server_->port(), "GET /a?b=1 HTTP/1.1\r\nHost: core:8443\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: https://core:8443/a?b=1\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // curl follows it to https on the same port.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code} %{redirect_url}' " + Url("http", "/hello")),
            "301 https://127.0.0.1:" + std::to_string(server_->port()) + "/hello");
  EXPECT_EQ(orvex::testing::ServedCommonName(server_->port()), "first.test");

  const auto second = orvex::testing::MakeSelfSignedCertificate(folder_.path().string(), "second", "second.test");
  const auto read = [](const std::string& path) {
    return RunShellCommand("cat '" + path + "'").out;
  };
  EXPECT_FALSE(server_->updateCertificatesPem("not a certificate", read(second.key)));
  EXPECT_FALSE(server_->updateCertificatesPem(read(second.certificate), read(first_.key)));
  EXPECT_EQ(orvex::testing::ServedCommonName(server_->port()), "first.test");
  EXPECT_TRUE(server_->updateCertificatesPem(read(second.certificate), read(second.key)));
  EXPECT_EQ(orvex::testing::ServedCommonName(server_->port()), "second.test");
  EXPECT_EQ(Curl(Url("https", "/hello")), "hello ");
}

// A certificate or key named by a pipe nobody writes, a device that never
// ends or a file larger than any certificate makes no TLS server, at once:
// the file is read without waiting on it and no further than the limit.
TEST_F(HttpServerTest, CertificateFilesThatCannotBeReadMakeNoServerAndHoldNoThread) {
  const auto good = orvex::testing::MakeSelfSignedCertificate(folder_.path().string(), "good", "good.test");
  const std::string pipe = folder_.file("pipe.pem");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string huge = folder_.file("huge.pem");
  {
    std::ofstream out(huge, std::ios::binary);
    out << std::ifstream(good.certificate, std::ios::binary).rdbuf() << std::string(5 << 20, '\n');
  }
  struct Case {
    std::string certificate;
    std::string key;
  };
  for (const Case& c : {Case{pipe, good.key}, Case{good.certificate, pipe}, Case{"/dev/zero", good.key},
                        Case{good.certificate, "/dev/zero"}, Case{huge, good.key}}) {
    SCOPED_TRACE(c.certificate + " " + c.key);
    auto made = std::async(std::launch::async, [&] {
      return std::make_unique<orvex::http::Server>(c.certificate, c.key)->valid();
    });
    if (made.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "making the server waits on the file";
      std::quick_exit(1);  // the reader can never end
    }
    EXPECT_FALSE(made.get());
  }
  EXPECT_TRUE(std::make_unique<orvex::http::Server>(good.certificate, good.key)->valid());
}

TEST_F(HttpServerTest, BadInputCostsOneLogLineEachAndTheServerKeepsServing) {
  Start(true);
  const int port = server_->port();
  struct Case {
    const char* what;
    std::string bytes;
    const char* logged;
  };
  const Case cases[] = {
      // A client hello record with nothing sensible in it.
      {"broken handshake", std::string("\x16\x03\x01\x00\x30\x01\x00\x00\x2c", 9) + std::string(44, '\xff'),
       "TLS handshake with 127.0.0.1 failed"},
      // The first bytes of a handshake, then the end.
      {"handshake cut short", std::string("\x16\x03\x01", 3), "TLS handshake with 127.0.0.1 broke off"},
  };
  for (const Case& c : cases) {
    const std::size_t before = errors().size();
    Exchange(port, c.bytes, true);
    orvex::testing::WaitUntil([&] { return errors().size() > before; }, 5s);
    const auto now = errors();
    ASSERT_EQ(now.size(), before + 1) << c.what;
    EXPECT_NE(now.back().find(c.logged), std::string::npos) << c.what << ": " << now.back();
  }
  // Garbage that is not TLS is plain HTTP to this port: it gets the redirect.
  EXPECT_NE(Exchange(port, "\x01\x02garbage\r\n\r\n").find("301 Moved Permanently"), std::string::npos);
  EXPECT_EQ(Curl(Url("https", "/hello")), "hello ");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("https", "/nowhere")), "404");

  // Over TLS: a head above 8 KiB and a malformed request line.
  const std::size_t before = errors().size();
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'X-Big: " + std::string(9000, 'a') + "' " + Url("https", "/hello")),
            "431");
  EXPECT_EQ(RunShellCommand("printf 'NOT A REQUEST\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
                            std::to_string(port) + " 2>/dev/null | head -1")
                .out.substr(0, 24),
            "HTTP/1.1 400 Bad Request");
  orvex::testing::WaitUntil([&] { return errors().size() >= before + 2; }, 5s);
  const auto now = errors();
  ASSERT_EQ(now.size(), before + 2);
  EXPECT_NE(now[before].find("header limit exceeded"), std::string::npos) << now[before];
  EXPECT_NE(now[before + 1].find("reading a request from 127.0.0.1 failed"), std::string::npos) << now[before + 1];
  EXPECT_EQ(Curl(Url("https", "/hello")), "hello ");
}

TEST_F(HttpServerTest, SilentWebSocketPeerIsClosedAtItsThirdMissedPing) {
  orvex::http::ServerOptions options;
  options.pingInterval = 100ms;
  options.readTimeout = 500ms;
  Start(false, options);
  // Six ping intervals without reading: three pings unanswered, then the close.
  const auto silent = Peer("silent " + Url("ws", "/echo") + " 0.6");
  EXPECT_EQ(silent.code, 0) << silent.err;
  EXPECT_NE(silent.out.find("1001 ping timeout"), std::string::npos) << silent.out << silent.err;
  const auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("left 3 pings unanswered"), std::string::npos) << logged[0];
  // The closed socket is freed, although its handler held it and a ping
  // was still waiting when it ended.
  const auto freed = [this] {
    std::lock_guard hold(mutex_);
    return last_socket_.expired();
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!freed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(freed());

  // A peer that answers is never closed for it.
  std::thread holder([&] { EXPECT_NE(Peer("hold " + Url("ws", "/echo")).out.find("1001 server stopping"), std::string::npos); });
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(errors().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  server_->stop();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  holder.join();
  // The port is free at once.
  orvex::http::Server again(options);
  EXPECT_TRUE(again.bind("127.0.0.1", server_->port()));
}

// A route that puts text from outside into a header (a redirect to an
// address a peer or the query gave): a line break in it never reaches the
// wire as a header of its own; the answer is a 500 and one log line.
TEST_F(HttpServerTest, AHeaderHoldingALineBreakIsNeverSent) {
  configure_ = [](orvex::http::Server& server) {
    server.get("/to", [](const orvex::http::Request& request, orvex::http::Response& response) {
      response.status = 302;
      response.setHeader(request.queryParameter("name").value_or("Location"), request.queryParameter("v").value_or(""));
    });
  };
  Start(false);
  const auto head = [&](const std::string& query) {
    return Curl("-D - -o /dev/null '" + Url("http", "/to?" + query) + "'");
  };
  struct Case {
    const char* query;
    const char* status;
  };
  const Case cases[] = {
      {"v=https://core.test/", "HTTP/1.1 302"},
      {"v=https://core.test/%0d%0aSet-Cookie:%20evil=1", "HTTP/1.1 500"},
      {"v=https://core.test/%0aSet-Cookie:%20evil=1", "HTTP/1.1 500"},
      {"v=https://core.test/%0dSet-Cookie:%20evil=1", "HTTP/1.1 500"},
      {"v=https://core.test/%00", "HTTP/1.1 500"},
      {"name=Set-Cookie:%20evil=1%0d%0aX&v=1", "HTTP/1.1 500"},
      {"name=Location:%20x&v=1", "HTTP/1.1 500"},
  };
  for (const Case& c : cases) {
    const std::size_t before = errors().size();
    const std::string answer = head(c.query);
    EXPECT_EQ(answer.substr(0, 12), c.status) << c.query << ": " << answer;
    EXPECT_EQ(answer.find("evil"), std::string::npos) << c.query << ": " << answer;
    if (std::string(c.status) == "HTTP/1.1 500") {
      orvex::testing::WaitUntil([&] { return errors().size() > before; }, 5s);
      ASSERT_EQ(errors().size(), before + 1) << c.query;
      EXPECT_NE(errors().back().find("holds a line break"), std::string::npos) << errors().back();
    }
  }
  // The connection's server serves on.
  EXPECT_EQ(Curl(Url("http", "/hello")), "hello ");
}

TEST(JsonDepthTest, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  };
  const Case cases[] = {
      {"", 1, true},
      {"{}", 1, true},
      {"[[]]", 1, false},
      {"[[]]", 2, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"({"a":"[[[[[[[["})", 1, true},                 // inside a string
      {R"({"a":"\"[[[[[["})", 1, true},                 // after an escaped quote
      {R"({"a":"\\"}[[)", 2, true},                      // an escaped backslash ends the string
      {R"({"a":"\\"}[[[)", 2, false},
      {"]]]]][[", 2, true},                               // stray closers do not lend depth
      {std::string(64, '[') + std::string(64, ']'), 64, true},
      {std::string(65, '[') + std::string(65, ']'), 64, false},
      {std::string(100000, '['), 64, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orvex::http::JsonDepthWithin(c.text, c.limit), c.within) << c.text.substr(0, 40) << " / " << c.limit;
}

TEST_F(HttpServerTest, DeeplyNestedJsonIsRefusedBeforeTheRoutesAndTheConnectionServesOn) {
  Start(false);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string body = "{\"type\":\"offer\",\"sdp\":" + deep + "}";
  struct Case {
    const char* what;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"shallow JSON reaches the route", R"({"a":[[1]]})", "200 11"},
      {"64 levels reach the route", std::string(64, '[') + std::string(64, ']'), "200 128"},
      {"65 levels are refused", std::string(65, '[') + std::string(65, ']'), "400 Request body nested too deeply"},
      {"100,000 levels are refused", body, "400 Request body nested too deeply"},
      {"a text body is not JSON's business", "x" + deep, "200 200001"},
  };
  for (const Case& c : cases) {
    const std::string file = folder_.file("body");
    {
      std::ofstream(file, std::ios::binary) << c.body;
    }
    const std::string out = Curl("-w ' %{http_code}' --data-binary @" + file + " " + Url("http", "/size"));
    const auto space = out.rfind(' ');
    EXPECT_EQ(out.substr(space + 1) + " " + out.substr(0, space), c.answer) << c.what;
  }
  // The panel's routes answer such a body their own way (registered before the server runs).
  Stop();
  configure_ = [](orvex::http::Server& server) {
    server.setNestedBodyAnswer([](const orvex::http::Request&, orvex::http::Response& response) {
      response.status = 400;
      response.setContent(R"({"status":"error"})", "application/json");
    });
  };
  Start(false);
  {
    std::ofstream(folder_.file("body"), std::ios::binary) << body;
  }
  EXPECT_EQ(Curl("--data-binary @" + folder_.file("body") + " " + Url("http", "/size")), R"({"status":"error"})");

  // A websocket message as deep is dropped; the socket carries the next one.
  const auto peer = Peer("echo " + Url("ws", "/echo") + " first @deep '[[1]]'");
  EXPECT_EQ(peer.code, 0) << peer.err;
  EXPECT_EQ(peer.out, "first\nnone\n[[1]]\n");
  bool logged = false;
  for (const auto& line : errors()) logged = logged || line.find("nests JSON deeper than 64 levels; dropped") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(Curl("-H 'X-Name: after' " + Url("http", "/hello")), "hello after");
}

// Requests the server cannot read get its own answer, which no route sees:
// plain text, or in the form the listener gives them, its headers kept.
TEST_F(HttpServerTest, UnreadableRequestsAreAnsweredInTheListenersForm) {
  // Sent after a request that must end the connection: never answered.
  const std::string kNext = "GET /hello HTTP/1.1\r\nHost: core\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* status;
    const char* detail;
  };
  const Case cases[] = {
      {"a malformed request line", "NOT A REQUEST\r\n\r\n", "400 Bad Request", "bad version"},
      {"a head above 8 KiB", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "header limit exceeded"},
      {"a Content-Length that is no number", "POST /size HTTP/1.1\r\nContent-Length: ten\r\n\r\n",
       "400 Bad Request", "bad Content-Length"},
      {"a body above the body limit", "POST /size HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
       "413 Payload Too Large", "body limit exceeded"},
      // A length a proxy in front could read otherwise: the request after it
      // on the connection is never served, the connection is closed.
      {"two Transfer-Encoding fields, chunked twice",
       "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kNext,
       "400 Bad Request", "bad Transfer-Encoding"},
      {"two Transfer-Encoding fields, the last chunked",
       "POST /size HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kNext,
       "400 Bad Request", "the request has 2 Transfer-Encoding fields"},
      {"a Transfer-Encoding that is not chunked",
       "POST /size HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + kNext, "400 Bad Request",
       "the request's Transfer-Encoding is not \"chunked\""},
  };
  // The body of an answer: what follows the empty line.
  const auto body = [](const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
  };
  for (const bool formatted : {false, true}) {
    SCOPED_TRACE(formatted ? "formatted" : "plain");
    if (formatted) {
      Stop();
      configure_ = [](orvex::http::Server& server) {
        server.setErrorBody([](orvex::http::Response& response, std::string_view error, std::string_view detail) {
          response.setContent(std::to_string(response.status) + "|" + std::string(error) + "|" + std::string(detail),
                              "application/json");
          response.setHeader("X-Form", "listener");
        });
      };
    }
    Start(false);
    for (const Case& c : cases) {
      const std::string answer = Exchange(server_->port(), c.bytes);
      EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << c.what << ": " << answer;
      EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.what << ": one answer, then closed: " << answer;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what;
      const std::string reason = std::string(c.status).substr(4);
      if (formatted) {
        EXPECT_EQ(body(answer), std::string(c.status).substr(0, 3) + "|" + reason + "|" + c.detail) << c.what;
        EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << c.what;
        EXPECT_NE(answer.find("X-Form: listener\r\n"), std::string::npos) << c.what;
      } else {
        EXPECT_EQ(body(answer), reason) << c.what;
        EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos) << c.what;
      }
    }
    EXPECT_EQ(Curl(Url("http", "/hello")), "hello ");
  }
}

TEST_F(HttpServerTest, ConnectionErrorsAreLoggedAFewTimesAWindowAndSummedUp) {
  orvex::http::ServerOptions options;
  options.errorLogWindow = 300ms;
  Start(false, options);
  // Thirty malformed requests at once: each costs a log line until the budget is spent.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) Exchange(server_->port(), "NOT A REQUEST\r\n\r\n");
  const auto burst = errors();
  if (std::chrono::steady_clock::now() - start < options.errorLogWindow) {
    EXPECT_EQ(burst.size(), options.errorLogBurst);
  }
  EXPECT_LT(burst.size(), 30u);
  std::this_thread::sleep_until(start + 2 * options.errorLogWindow);
  Exchange(server_->port(), "NOT A REQUEST\r\n\r\n");
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return errors().size() >= burst.size() + 2; }, 5s));
  const auto later = errors();
  EXPECT_NE(later[burst.size()].find("left out "), std::string::npos) << later[burst.size()];
  EXPECT_NE(later[burst.size()].find(" connection error line(s)"), std::string::npos);
}

// An idle connection from 127.0.0.<host>, or -1 when it could not connect.
int IdleConnection(int port, int host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(host) - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed the connection within the time; what it sent
// before (a TLS server's own flight) is read past.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(std::max(left.count(), std::int64_t{0}))) <= 0) return false;
    char bytes[4096];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
}

// One connection beyond an address's share is closed at once; with the server
// full, the connection waiting longest for its first request head gives way
// to the new one, so idle connections cannot hold the whole server.
TEST_F(HttpServerTest, ConnectionsAreBoundedPerAddressAndTheOldestIdleOneGivesWayWhenFull) {
  orvex::http::ServerOptions options;
  options.maxConnectionsPerAddress = 3;
  options.maxConnections = 5;
  Start(false, options);
  const int port = server_->port();
  struct Step {
    int host;
    bool kept;
  } steps[] = {{1, true}, {1, true}, {1, true}, {1, false}, {2, true}, {2, true}};
  std::vector<int> open;
  for (const Step& step : steps) {
    const int fd = IdleConnection(port, step.host);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ClosedWithin(fd, step.kept ? 100ms : 1000ms), !step.kept) << "127.0.0." << step.host;
    if (step.kept)
      open.push_back(fd);
    else
      ::close(fd);
  }
  // Full: a third address is served, and the oldest idle connection goes.
  const int third = IdleConnection(port, 3);
  ASSERT_GE(third, 0);
  EXPECT_FALSE(ClosedWithin(third, 100ms));
  EXPECT_TRUE(ClosedWithin(open.front(), 1000ms));
  ::close(open.front());
  open.erase(open.begin());
  open.push_back(third);
  for (const int fd : open) ::close(fd);
  EXPECT_EQ(Curl(Url("http", "/hello")), "hello ");
}

// A websocket from 127.0.0.<host> on path once its route has it, or -1: the
// route's first message comes after the server listed the socket, which the
// 101 alone does not show ("/session" binds the socket and says "bound",
// "/unbound" says "open").
int OpenWebSocket(int port, int host, const std::string& path) {
  const int fd = IdleConnection(port, host);
  if (fd < 0) return -1;
  const std::string upgrade = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  const std::string awaited = path == "/session" ? "bound" : path == "/unbound" ? "open" : "\r\n\r\n";
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string read;
  char buffer[1024];
  for (ssize_t n; read.find(awaited) == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    read.append(buffer, static_cast<std::size_t>(n));
  if (read.rfind("HTTP/1.1 101", 0) != 0 || read.find(awaited) == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of the close frame the server sent within the time ("1013 too
// many connections"), "" when none came.
std::string CloseFrameWithin(int fd, std::chrono::milliseconds limit) {
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(limit.count())) <= 0) return "";
  unsigned char frame[256];
  const ssize_t n = ::recv(fd, frame, sizeof frame, MSG_DONTWAIT);
  if (n < 4 || frame[0] != 0x88) return n == 0 ? "ended without a close frame" : "";
  const std::size_t length = std::min<std::size_t>(frame[1] & 0x7f, static_cast<std::size_t>(n) - 2);
  return std::to_string(frame[2] << 8 | frame[3]) + " " +
         std::string(reinterpret_cast<const char*>(frame + 4), length >= 2 ? length - 2 : 0);
}

// A keep-alive connection from 127.0.0.<host> that was answered once and now
// waits for its next request, or -1.
int KeptAliveConnection(int port, int host) {
  const int fd = IdleConnection(port, host);
  if (fd < 0) return -1;
  const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string read;
  char buffer[1024];
  for (ssize_t n; read.find("hello ") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    read.append(buffer, static_cast<std::size_t>(n));
  if (read.find("hello ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A websocket route a session binds ("/session", saying "bound" once bound)
// and one that no session binds ("/unbound", saying "open" once listed).
void SessionAndUnboundSockets(orvex::http::Server& server) {
  server.webSocket("/session", [](const orvex::http::Request&, const orvex::http::WebSocketPtr& socket) {
    socket->setBound(true);
    socket->send("bound");
    socket->run([](const std::string&) {});
  });
  server.webSocket("/unbound", [](const orvex::http::Request&, const orvex::http::WebSocketPtr& socket) {
    socket->send("open");
    socket->run([](const std::string&) {});
  });
}

// With the server full, what gives way to a new connection is, in turn: the
// connection waiting longest for its first request head, the keep-alive
// connection idle longest, the oldest websocket no route bound to a session.
// Bound websockets stay, and a server full of them refuses the newcomer.
TEST_F(HttpServerTest, ConnectionsWithoutAHeadIdleOrUnboundGiveWayWhenFullAndBoundSocketsStay) {
  configure_ = [](orvex::http::Server& server) {
    SessionAndUnboundSockets(server);
  };
  orvex::http::ServerOptions options;
  options.maxConnections = 5;
  // A socket that gave way holds its worker until its peer answers the close
  // or this time is up: the server's stop at the end waits for them. Both
  // timeouts stay well beyond the wait for a socket to give way below, so
  // that no connection closes on its own within that wait on a busy host.
  options.readTimeout = 6000ms;
  options.keepAliveTimeout = 8000ms;
  Start(false, options);
  const int port = server_->port();
  enum class Kind { kBound, kUnbound, kKeptAlive, kNoHead };
  const auto open = [&](Kind kind, int host) {
    switch (kind) {
      case Kind::kBound: return OpenWebSocket(port, host, "/session");
      case Kind::kUnbound: return OpenWebSocket(port, host, "/unbound");
      case Kind::kKeptAlive: return KeptAliveConnection(port, host);
      case Kind::kNoHead: break;
    }
    return IdleConnection(port, host);
  };
  struct Opened {
    Kind kind;
    int host;
    int fd;
  };
  // Oldest first: each kind's older one gives way before its newer one.
  std::vector<Opened> held;
  for (const auto& [kind, host] : {std::pair{Kind::kBound, 1}, {Kind::kUnbound, 2}, {Kind::kKeptAlive, 3},
                                   {Kind::kUnbound, 4}, {Kind::kNoHead, 5}}) {
    held.push_back({kind, host, open(kind, host)});
    ASSERT_GE(held.back().fd, 0) << "127.0.0." << host;
  }
  const auto gaveWay = [&](const Opened& opened) {
    return opened.kind == Kind::kUnbound ? CloseFrameWithin(opened.fd, 3000ms) == "1013 too many connections"
                                         : ClosedWithin(opened.fd, 3000ms);
  };
  // Each bound newcomer takes the place of the one listed.
  const std::pair<int, std::size_t> steps[] = {{6, 4}, {7, 2}, {8, 1}, {9, 3}};
  for (const auto& [host, givesWay] : steps) {
    const int fd = open(Kind::kBound, host);
    ASSERT_GE(fd, 0) << "127.0.0." << host;
    EXPECT_TRUE(gaveWay(held[givesWay])) << "127.0.0." << held[givesWay].host << " for 127.0.0." << host
                                         << "; the server said:\n" << ::testing::PrintToString(errors());
    held.push_back({Kind::kBound, host, fd});
  }
  for (const Opened& opened : held) {
    if (opened.kind == Kind::kBound) {
      EXPECT_EQ(CloseFrameWithin(opened.fd, 50ms), "") << opened.host;
    }
  }
  const int refused = IdleConnection(port, 10);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(ClosedWithin(refused, 3000ms));
  ::close(refused);
  for (const Opened& opened : held) ::close(opened.fd);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Curl(Url("http", "/hello")) == "hello "; }, 5s));
}

// A keep-alive connection is idle from the moment its answer is handed to
// the socket: with the server full, one whose client holds only the start of
// a long answer gives way to a newcomer before an unbound websocket does, and
// closes only once the whole answer is out.
TEST_F(HttpServerTest, AKeepAliveConnectionGivesWayFromItsAnswerOnAndClosesAfterTheWholeAnswer) {
  constexpr std::size_t kBody = 32 * 1024 * 1024;  // beyond what loopback buffers hold
  configure_ = [](orvex::http::Server& server) {
    server.get("/long", [](const orvex::http::Request&, orvex::http::Response& response) {
      response.setContent(std::string(kBody, 'l'), "text/plain");
    });
    SessionAndUnboundSockets(server);
  };
  orvex::http::ServerOptions options;
  options.maxConnections = 3;
  options.readTimeout = 6000ms;
  options.keepAliveTimeout = 8000ms;
  Start(false, options);
  const int port = server_->port();
  const int unbound = OpenWebSocket(port, 1, "/unbound");
  ASSERT_GE(unbound, 0);
  const int reading = IdleConnection(port, 2);
  ASSERT_GE(reading, 0);
  const std::string request = "GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(reading, request.data(), request.size(), MSG_NOSIGNAL);
  const timeval limit{10, 0};
  ::setsockopt(reading, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string read;
  char buffer[65536];
  for (ssize_t n; read.find("\r\n\r\n") == std::string::npos && (n = ::recv(reading, buffer, sizeof buffer, 0)) > 0;)
    read.append(buffer, static_cast<std::size_t>(n));
  ASSERT_NE(read.find("\r\n\r\n"), std::string::npos) << read;
  const int bound = OpenWebSocket(port, 3, "/session");
  ASSERT_GE(bound, 0);
  // The newcomer is admitted once one of them gave way, and what gave way
  // was logged before it: its "bound" comes after both.
  const int newcomer = OpenWebSocket(port, 4, "/session");
  ASSERT_GE(newcomer, 0);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "too many connections in all; the keep-alive connection idle longest (127.0.0.2) gave way"});
  // The whole answer, then the end.
  ssize_t last = 0;
  while ((last = ::recv(reading, buffer, sizeof buffer, 0)) > 0) read.append(buffer, static_cast<std::size_t>(last));
  EXPECT_EQ(read.size() - (read.find("\r\n\r\n") + 4), kBody);
  EXPECT_EQ(last, 0) << "the connection was not ended after its answer";
  for (const int fd : {unbound, reading, bound, newcomer}) ::close(fd);
}

// What a websocket peer costs is bounded: the size of a message, the output
// queued for a peer that does not read, and pongs nobody asked for are not
// taken for answers.
TEST_F(HttpServerTest, AWebSocketPeerCannotGrowTheServersMemoryOrFeignLife) {
  orvex::http::ServerOptions options;
  options.maxQueuedBytes = 1024 * 1024;
  options.pingInterval = 100ms;
  options.readTimeout = 500ms;
  Start(false, options);
  struct Case {
    const char* what;
    std::string peer;
    const char* closed;
    const char* logged;
  };
  const Case cases[] = {
      // The server ends the connection as it refuses: the close frame may not arrive.
      {"a message above 64 kB", "big " + Url("ws", "/echo") + " 70000", "", nullptr},
      {"12.8 MB for a peer that reads nothing for 0.6 s", "silent " + Url("ws", "/flood") + " 0.6",
       "1008 too much output waiting", "reads too slowly: more than 1048576 bytes wait for it"},
      {"unasked pongs and no answer to a ping", "pongs " + Url("ws", "/echo"), "1001 ping timeout",
       "left 3 pings unanswered"},
  };
  for (const Case& c : cases) {
    const auto peer = Peer(c.peer);
    EXPECT_EQ(peer.code, 0) << c.what << ": " << peer.err;
    if (*c.closed)
      EXPECT_NE(peer.out.find(c.closed), std::string::npos) << c.what << ": " << peer.out;
    else
      EXPECT_TRUE(peer.out == "closed\n" || peer.out.rfind("1009 ", 0) == 0) << c.what << ": " << peer.out;
    if (c.logged) {
      bool found = false;
      for (const auto& line : errors()) found = found || line.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << c.what;
    }
  }
  // A message within the limit is echoed.
  const auto echo = Peer("echo " + Url("ws", "/echo") + " " + std::string(60000, 'e'));
  EXPECT_EQ(echo.out, std::string(40, 'e') + "\n");
}

// Peers that do not read share one bound on the output waiting for them all:
// each is within its own bound here, yet together they are closed once the
// whole passes its bound, while a peer that reads is answered beside them.
TEST_F(HttpServerTest, PeersThatDoNotReadShareOneBoundOnTheServersOutput) {
  orvex::http::ServerOptions options;
  options.maxQueuedBytes = 64 * 1024 * 1024;
  options.maxQueuedBytesInAll = 3 * 1024 * 1024;
  options.pingInterval = 100ms;
  options.readTimeout = 500ms;
  Start(false, options);
  std::vector<std::future<orvex::testing::ShellCommandResult>> silent;
  for (int i = 0; i < 3; ++i)
    silent.push_back(std::async(std::launch::async, [this] { return Peer("silent " + Url("ws", "/flood") + " 0.6"); }));
  const auto echo = Peer("echo " + Url("ws", "/echo") + " " + std::string(100, 'e'));
  EXPECT_EQ(echo.out, std::string(40, 'e') + "\n");
  for (auto& peer : silent) {
    const auto result = peer.get();
    EXPECT_NE(result.out.find("1008 too much output waiting"), std::string::npos) << result.out << result.err;
  }
  bool logged = false;
  for (const auto& line : errors())
    logged = logged || line.find("the websockets' output in all is at its bound of 3145728 bytes") != std::string::npos;
  EXPECT_TRUE(logged);
}

// What the application sends before it closes a socket reaches the peer
// before the close frame, also while earlier messages are still being
// written; what it sends after the close is dropped.
TEST_F(HttpServerTest, WhatIsSentBeforeACloseArrivesBeforeIt) {
  Start(false);
  const auto peer = Peer("words " + Url("ws", "/words"));
  EXPECT_EQ(peer.code, 0) << peer.err;
  EXPECT_EQ(peer.out, "text 65536\ntext 65536\ntext 65536\ntext 7\n4001 refused\n") << peer.err;
}

// Where a TLS client stops on its way to its first request.
enum class TlsStop {
  kAfterHello,          // its client hello sent whole, nothing more
  kInItsSecondFlight,   // the server's flight read, half of its answer sent
  kInItsHead,           // the handshake done, half a request head sent over it
};

// A TLS client on the idle connection fd, driven over memory by OpenSSL up to
// where it stops; false when the server did not answer as TLS.
bool StopTlsClient(int fd, TlsStop stop) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  const auto flight = [&] {
    std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
    if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  };
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = true;
  SSL_do_handshake(ssl);
  const std::string hello = flight();
  ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  if (stop != TlsStop::kAfterHello) {
    // Reads the server's flight until this side's handshake is done.
    char buffer[16384];
    while (SSL_do_handshake(ssl) != 1) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      BIO_write(in, buffer, static_cast<int>(n));
    }
    std::string answer = flight();
    if (stop == TlsStop::kInItsSecondFlight) {
      answer.resize(answer.size() / 2);
    } else {
      const std::string head = "GET /hello HTTP/1.1\r\nHost: a\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      answer += flight();
    }
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  return ok;
}

// Idle connections and ones that never finish their request head (on TLS:
// their hello, their handshake or their head over it) hold no request worker:
// with four workers, hundreds of them leave a request answered at once, and
// each is closed once the time for its head has passed.
TEST_F(HttpServerTest, IdleAndUnfinishedConnectionsHoldNoWorkerAndAreClosedAtTheirDeadline) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    orvex::http::ServerOptions options;
    options.maxWorkers = 4;
    options.readTimeout = 1500ms;
    Start(tls, options);
    const int port = server_->port();
    std::vector<int> held;
    for (int i = 0; i < 240; ++i) {
      const int fd = IdleConnection(port, 1 + i % 6);
      ASSERT_GE(fd, 0);
      // One in six sends nothing, one the start of a head and no more; on TLS
      // the others the start of a client hello of 512 bytes, or stop after
      // their hello, halfway through their second flight or in their head.
      switch (tls ? i % 6 : i % 2) {
        case 1:
          ::send(fd, "GET /hello HTTP/1.1\r\nHost: a\r\n", 30, MSG_NOSIGNAL);
          break;
        case 2:
          ::send(fd, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03", 10, MSG_NOSIGNAL);
          break;
        case 3:
          EXPECT_TRUE(StopTlsClient(fd, TlsStop::kAfterHello));
          break;
        case 4:
          EXPECT_TRUE(StopTlsClient(fd, TlsStop::kInItsSecondFlight));
          break;
        case 5:
          EXPECT_TRUE(StopTlsClient(fd, TlsStop::kInItsHead));
          break;
        default:
          break;
      }
      held.push_back(fd);
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Curl(Url(tls ? "https" : "http", "/hello")), "hello ");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    std::size_t closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (const int fd : held) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ClosedWithin(fd, std::max(left, 1ms))) ++closed;
      ::close(fd);
    }
    EXPECT_EQ(closed, held.size());
    EXPECT_EQ(Curl(Url(tls ? "https" : "http", "/hello")), "hello ");
    Stop();
  }
}

}  // namespace http_server_test
