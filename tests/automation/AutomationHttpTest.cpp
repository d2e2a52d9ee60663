/*
 * Drives AutomationManager::ExecuteHttpRequest and its login profiles against real sockets on
 * loopback. The fixture owns an HTTP server and a hand-moved steady clock; a test fills in an
 * action, sends it through Send, then compares the result text and the ok flag with what the
 * server recorded. Tokens are numbered by the server's login counter, so a test can tell from one
 * header which login a request used. Two raw-socket peers stand in where the library server would
 * hide the bytes or end its head properly. Handlers run on other threads, so what they record is
 * read through atomics or under a mutex.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "automation.pb.h"
#include "automation/AutomationManager.h"
#include "automation/AutomationTemplate.h"
#include "support/FreePort.h"
#include "support/LoopbackTcp.h"

namespace {

// A local HTTP service with a login at /login that hands out numbered tokens
// and an API at /api that takes only the newest token.
class HttpPeer {
 public:
  // The port is bound on the constructing thread, before the listening thread starts, so Url() is
  // right as soon as construction ends. The wait for is_running() then lets a test send at once
  // without a refused connection.
  HttpPeer() {
    const auto login = [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard hold(mutex_);
        last_login_ = request;
      }
      // The counter is also the token's number: the first login hands out token1, the second
      // token2. The API handler works out the accepted token from the same counter, so changing
      // logins_ from a test makes the token in use stale.
      const int n = ++logins_;
      response.set_header("X-Token", "token" + std::to_string(n));
      response.status = 204;
    };
    server_.Get("/login", login);
    server_.Post("/login", login);
    server_.Put("/login", login);
    server_.Delete("/login", login);
    server_.Patch("/login", login);
    const auto api = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard hold(mutex_);
      // Refused requests are counted and kept in last_ as well, which is how a test sees a 401 and
      // its retry as two requests.
      ++requests_;
      last_ = request;
      const std::string expected = "Bearer token" + std::to_string(logins_.load());
      // A request without an Authorization header gets 200; only a wrong one is refused. With
      // logins_ at 5, "Bearer token1" differs from "Bearer token5" and gives 401. refuse_all_
      // overrides everything, header or not.
      response.status = refuse_all_ || (request.has_header("Authorization") && require_token_ &&
                                        request.get_header_value("Authorization") != expected)
                            ? 401
                            : 200;
    };
    server_.Get("/api", api);
    server_.Post("/api", api);
    server_.Get("/", api);
    // Replies whose bodies run to 128 MB, the login's with a token.
    const auto endless = [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("X-Token", "endless");
      response.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'x');
        // The limit is 128 MiB, or 2048 chunks of 64 KiB. The counter is shared by both endless
        // routes and runs on across requests, so a test sets it to 0 before each measurement.
        if (body_bytes_sent_ >= (128u << 20)) {
          sink.done();
          return true;
        }
        // A failed write means the client has gone; returning false ends the reply, and the chunk
        // is not counted.
        if (!sink.write(chunk.data(), chunk.size())) return false;
        body_bytes_sent_ += chunk.size();
        return true;
      });
    };
    server_.Get("/endless", endless);
    server_.Post("/endless-login", endless);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Set only once the listen loop has returned, which is what the destructor waits for before
      // it joins the thread.
      listening_done_ = true;
    });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A stop that comes before the listen loop has begun is not seen by it:
  // stop until the loop has ended.
  ~HttpPeer() {
    while (!listening_done_) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  httplib::Request last() {
    std::lock_guard hold(mutex_);
    return last_;
  }
  httplib::Request last_login() {
    std::lock_guard hold(mutex_);
    return last_login_;
  }

  std::atomic<int> logins_{0};
  std::atomic<std::size_t> body_bytes_sent_{0};
  // With this off, /api takes any Authorization value. The endless login needs that, because its
  // token carries no number.
  bool require_token_ = true;
  bool refuse_all_ = false;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listening_done_{false};
  std::mutex mutex_;
  int requests_ = 0;
  httplib::Request last_;
  httplib::Request last_login_;
};

class AutomationHttpTest : public ::testing::Test {
 protected:
  // Only the steady clock is replaced, so token lifetimes move when a test adds to steady_ns_ and
  // no test has to sleep. The clock and the peer are declared before manager_: both exist when it
  // is built and outlive it on destruction.
  AutomationHttpTest()
      : manager_(AutomationManager::Clocks{nullptr, [this] { return steady_ns_.load(); }}, false) {
    HttpAuthProfileConfig profile;
    profile.profile_id = "api";
    profile.login_url = peer_.Url("/login");
    profile.token_response_header = "x-token";
    // With this mode the token is sent as "Bearer token1"; a profile that leaves the mode unset
    // sends the bare token, as the endless profile further down shows.
    profile.authorization_value_mode = 1;
    profile.token_ttl_seconds = 300;
    manager_.SetHttpAuthProfiles({profile});
  }

  std::string Send(HttpRequestActionConfig action, bool& ok) {
    // Each action can use two placeholders: a harmless address, and "evil", whose value holds a
    // line break and would start a second header if it were sent as it is.
    return manager_.ExecuteHttpRequest(action, {{"remote_address", "192.0.2.10"}, {"evil", "x\r\nX-Injected: 1"}}, ok);
  }

  std::atomic<std::int64_t> steady_ns_{1'000'000'000};
  HttpPeer peer_;
  AutomationManager manager_;
};

TEST_F(AutomationHttpTest, ExpandsAndSends) {
  HttpRequestActionConfig action;
  action.url = peer_.Url("/api") + "?from={{remote_address}}";
  action.method = 1;
  action.headers = {{"X-From", "{{remote_address}}"}};
  action.body = R"({"from":"{{remote_address}}"})";
  bool ok = false;
  // The result names the URL with its placeholders filled in, not the template that was
  // configured.
  EXPECT_EQ(Send(action, ok), "HTTP " + peer_.Url("/api") + "?from=192.0.2.10: 200");
  EXPECT_TRUE(ok);
  const httplib::Request request = peer_.last();
  EXPECT_EQ(request.get_param_value("from"), "192.0.2.10");
  EXPECT_EQ(request.get_header_value("X-From"), "192.0.2.10");
  EXPECT_EQ(request.body, R"({"from":"192.0.2.10"})");
  // The action sets no Content-Type itself, so the value seen here is the one added for a request
  // with a body.
  EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
}

// A URL whose query or fragment follows the server part at once goes to
// that server, asked for the root path.
TEST_F(AutomationHttpTest, AQueryRightAfterTheServerGoesToThatServer) {
  const std::string server = peer_.Url("");
  const struct {
    std::string url;
    std::string from;
  } cases[] = {{server + "?from={{remote_address}}", "192.0.2.10"}, {server + "#part", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequestActionConfig action;
    action.url = c.url;
    bool ok = false;
    // The expected text is built with the same template function. The fragment row has no
    // placeholder and stays as it is, so its "#part" is expected in the result although the server
    // is asked for "/".
    const std::string url = orvex::automation::ExpandTemplate(c.url, {{"remote_address", "192.0.2.10"}});
    EXPECT_EQ(Send(action, ok), "HTTP " + url + ": 200");
    EXPECT_TRUE(ok);
    EXPECT_EQ(peer_.last().path, "/");
    EXPECT_EQ(peer_.last().get_param_value("from"), c.from);
  }
  EXPECT_EQ(peer_.requests(), 2);
}

TEST_F(AutomationHttpTest, RefusesBadTextsBeforeSending) {
  const struct {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string result;
  } cases[] = {
      {"ab", {}, "HTTP: invalid url ab"},
      {"127.0.0.1/api", {}, "HTTP: invalid url 127.0.0.1/api"},
      {"http://", {}, "HTTP: invalid url http://"},
      {"ftp://127.0.0.1/x", {}, "HTTP ftp://127.0.0.1/x: only http and https URLs are supported"},
      {peer_.Url("/api"), {{"X-Note", "{{evil}}"}},
       "HTTP " + peer_.Url("/api") +
           ": header X-Note holds a line break or NUL after its placeholders were filled in; nothing was sent"},
      {peer_.Url("/api?{{evil}}"), {},
       "HTTP: the url holds a line break or NUL after its placeholders were filled in; nothing was sent"},
      {"http://admin:pw123@" + peer_.Url("/api?a@b").substr(7), {},
       "HTTP http://...@" + peer_.Url("/api?a@b").substr(7) +
           ": a user name or password in the url is not sent; give it in a header or a login profile; nothing was "
           "sent"},
      {"https://tally@192.0.2.1", {},
       "HTTP https://...@192.0.2.1: a user name or password in the url is not sent; give it in a header or a login "
       "profile; nothing was sent"},
      {peer_.Url("/api"), {{"X Note", "x"}},
       "HTTP " + peer_.Url("/api") +
           ": 'X Note' is not a header name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent"},
      {peer_.Url("/api"), {{"X-Note:Y", "x"}},
       "HTTP " + peer_.Url("/api") +
           ": 'X-Note:Y' is not a header name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent"},
      {peer_.Url("/api"), {{"", "x"}},
       "HTTP " + peer_.Url("/api") +
           ": '' is not a header name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent"},
  };
  for (const auto& c : cases) {
    HttpRequestActionConfig action;
    action.url = c.url;
    action.headers = c.headers;
    // Starting from true shows that a refusal itself clears the flag; the caller's earlier value
    // must not survive.
    bool ok = true;
    EXPECT_EQ(Send(action, ok), c.result);
    EXPECT_FALSE(ok);
  }
  // A login header's name is judged the same way: no login is sent.
  HttpAuthProfileConfig profile;
  profile.profile_id = "badname";
  profile.login_url = peer_.Url("/login");
  profile.login_headers = {{"X Key", "s3cret"}};
  profile.token_response_header = "x-token";
  manager_.SetHttpAuthProfiles({profile});
  HttpRequestActionConfig action;
  action.url = peer_.Url("/api");
  action.auth_profile_id = "badname";
  bool ok = true;
  EXPECT_EQ(Send(action, ok), "HTTP " + peer_.Url("/api") + ": auth profile 'badname' could not provide a token");
  EXPECT_FALSE(ok);
  // Both counters cover the whole test, so a single request let through by any table row would
  // show here too.
  EXPECT_EQ(peer_.logins_.load(), 0);
  EXPECT_EQ(peer_.requests(), 0);
}

TEST_F(AutomationHttpTest, ProfileTokenReplacesAuthorizationAndIsReused) {
  HttpRequestActionConfig action;
  action.url = peer_.Url("/api");
  // The name is written in lower case on purpose: the profile's header has to replace it whatever
  // its case. The count of 1 below would be 2 if the token were merely added.
  action.headers = {{"authorization", "stale"}};
  action.auth_profile_id = "api";
  bool ok = false;
  Send(action, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(peer_.last().get_header_value("Authorization"), "Bearer token1");
  EXPECT_EQ(peer_.last().get_header_value_count("Authorization"), 1u);
  // The token lives 300 s and is renewed 60 s early, at 240 s. At 239 s it is still reused, so the
  // login count stays at 1.
  steady_ns_ += 239'000'000'000;
  Send(action, ok);
  EXPECT_EQ(peer_.logins_.load(), 1);
  steady_ns_ += 1'000'000'000;  // 240 s: the default margin of 60 s is reached
  Send(action, ok);
  EXPECT_EQ(peer_.logins_.load(), 2);
  EXPECT_EQ(peer_.last().get_header_value("Authorization"), "Bearer token2");
}

// A login is sent with the method its profile shows through the API, from
// the API or from a stored document alike; POST, PUT and PATCH carry the
// login body. One row per stored method number.
TEST_F(AutomationHttpTest, TheLoginIsSentWithTheMethodTheProfileShows) {
  // Numbers outside the known methods, here 7 and -1, fall back to GET, and so does what the API
  // shows for them.
  const struct {
    std::int32_t stored;
    const char* sent;
    bool body;
  } cases[] = {{0, "GET", false},   {1, "POST", true},   {2, "PUT", true}, {3, "DELETE", false},
               {4, "PATCH", true},  {7, "GET", false},   {-1, "GET", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    HttpAuthProfileConfig profile(nlohmann::json{{"profile_id", "api"},
                                                 {"login_url", peer_.Url("/login")},
                                                 {"login_method", c.stored},
                                                 {"login_body", R"({"user":"auto"})"},
                                                 {"token_response_header", "x-token"},
                                                 {"authorization_value_mode", 1}});
    // The profile is read from JSON as a stored document would be, then written to its API form,
    // so that the method shown and the method sent can be compared for the same stored number.
    audio_worker::HttpAuthProfile shown;
    profile.to_proto(&shown);
    manager_.SetHttpAuthProfiles({profile});
    HttpRequestActionConfig action;
    action.url = peer_.Url("/api");
    action.auth_profile_id = "api";
    bool ok = false;
    Send(action, ok);
    EXPECT_TRUE(ok);
    // Every row needs a login of its own; if the token of the row before were reused, this would
    // return that row's request.
    const httplib::Request login = peer_.last_login();
    EXPECT_EQ(login.method, c.sent);
    EXPECT_EQ(audio_worker::HttpMethod_Name(shown.login_method()), std::string("HTTP_METHOD_") + c.sent);
    EXPECT_EQ(login.body, c.body ? R"({"user":"auto"})" : "");
  }
}

// A reply's body is not read, neither an action's nor a login's: a server
// answering with a body without end costs the engine neither the memory nor
// the wait. One row per request.
TEST_F(AutomationHttpTest, ARepliesBodyIsLeftUnread) {
  HttpAuthProfileConfig endless;
  endless.profile_id = "endless";
  endless.login_url = peer_.Url("/endless-login");
  endless.token_response_header = "X-Token";
  manager_.SetHttpAuthProfiles({endless});
  // No numbered login happens in this test, so the peer would expect "Bearer token0" and refuse
  // the bare "endless" token.
  peer_.require_token_ = false;
  const struct {
    std::string path;
    std::string profile;
    std::string authorization;
  } cases[] = {{"/endless", "", ""}, {"/api", "endless", "endless"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    peer_.body_bytes_sent_ = 0;
    HttpRequestActionConfig action;
    action.url = peer_.Url(c.path);
    action.auth_profile_id = c.profile;
    bool ok = false;
    EXPECT_EQ(Send(action, ok), "HTTP " + peer_.Url(c.path) + ": 200");
    EXPECT_TRUE(ok);
    // The limit of 32 MiB is a quarter of what the peer would send. It leaves room for data the
    // sockets take in before the client closes, and still fails if the body is read to its end.
    EXPECT_LT(peer_.body_bytes_sent_.load(), 32u << 20);
    if (!c.authorization.empty()) {
      EXPECT_EQ(peer_.last().get_header_value("Authorization"), c.authorization);
    }
  }
}

TEST_F(AutomationHttpTest, RefusedTokenGivesOneLoginAndOneRetry) {
  HttpRequestActionConfig action;
  action.url = peer_.Url("/api");
  action.auth_profile_id = "api";
  bool ok = false;
  Send(action, ok);
  ASSERT_EQ(peer_.logins_.load(), 1);
  // The service forgets the token: the next request is refused once.
  peer_.logins_ = 5;
  // The cached token1 is refused because the peer now expects token5. The login that follows
  // raises the counter to 6 and hands out token6, which the retry carries and the peer accepts:
  // two requests, one login.
  const int before = peer_.requests();
  EXPECT_EQ(Send(action, ok), "HTTP " + peer_.Url("/api") + ": 200");
  EXPECT_TRUE(ok);
  EXPECT_EQ(peer_.requests() - before, 2);
  EXPECT_EQ(peer_.logins_.load(), 6);

  peer_.refuse_all_ = true;
  // Now the retry is refused as well. The difference of 2 shows that a second 401 is final and
  // does not start another round.
  const int refused_before = peer_.requests();
  EXPECT_EQ(Send(action, ok), "HTTP " + peer_.Url("/api") + ": 401");
  EXPECT_FALSE(ok);
  EXPECT_EQ(peer_.requests() - refused_before, 2);
}

// The profile is asked for its token before the method is judged: a profile
// that cannot log in is named whatever the method, and one that can logs in
// before an unsupported method is refused.
TEST_F(AutomationHttpTest, TheTokenIsAskedForBeforeTheMethodIsJudged) {
  struct Case {
    const char* profile;
    int method;
    const char* result;
    int logins;
  };
  const Case cases[] = {
      {"nobody", 9, ": auth profile 'nobody' could not provide a token", 0},
      {"nobody", -1, ": auth profile 'nobody' could not provide a token", 0},
      {"api", 9, ": unsupported method", 1},
      {"", 5, ": unsupported method", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.method));
    // Drops a token cached by an earlier row, so a row that uses the "api" profile has to log in
    // and the count in its last column holds in any row order.
    manager_.InvalidateToken("api");
    const int logins_before = peer_.logins_.load();
    HttpRequestActionConfig action;
    action.url = peer_.Url("/api");
    action.method = c.method;
    action.auth_profile_id = c.profile;
    bool ok = true;
    EXPECT_EQ(Send(action, ok), "HTTP " + peer_.Url("/api") + c.result);
    EXPECT_FALSE(ok);
    EXPECT_EQ(peer_.logins_.load() - logins_before, c.logins);
    EXPECT_EQ(peer_.requests(), 0) << "nothing reaches the API";
  }
}

// A peer that answers every connection with a status line and then a head
// without end: header lines one after another, or one endless line.
class EndlessHead {
 public:
  // The listener is open before the thread starts, so a client can connect as soon as construction
  // ends; the kernel queues the connection until accept takes it.
  explicit EndlessHead(bool one_line) : port_(orvex::testing::FreePort()) {
    listener_ = orvex::testing::BoundLoopbackTcp(port_);
    ::listen(listener_, 4);
    thread_ = std::thread([this, one_line] {
      for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        // A client that has stopped reading ends the answer.
        const timeval wait{0, 500'000};
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        char request[4096];
        (void)::recv(connection, request, sizeof request, 0);
        std::string head = one_line ? "HTTP/1.1 200 OK\r\nX-Token: " : "HTTP/1.1 200 OK\r\n";
        std::string more;
        // One block is 64 pieces: 65536 bytes without a line end, or 64 whole header lines of 1011
        // bytes each. It is sent again and again, and the blank line that would end the head never
        // comes.
        for (int i = 0; i < 64; ++i) more += one_line ? std::string(1024, 'a') : "X-Token: " + std::string(1000, 'a') + "\r\n";
        bool first = true;
        for (;;) {
          const std::string& chunk = first ? head : more;
          first = false;
          // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
          // SIGPIPE would end the test process.
          const ssize_t sent = ::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (sent <= 0) break;
          sent_ += static_cast<std::size_t>(sent);
        }
        ::close(connection);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept, whose failure ends the loop. A thread still
  // sending gets out when the client closes or after the 500 ms send timeout, so the join does not
  // hang.
  ~EndlessHead() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Counts bytes the kernel took, which includes those still in socket buffers and so can exceed
  // what the client read.
  std::atomic<std::size_t> sent_{0};

 private:
  int port_;
  int listener_ = -1;
  std::thread thread_;
};

// A peer that keeps the request line of each connection as it came and
// answers 200; the library's own server drops a fragment before its
// handlers see the target.
class RequestLines {
 public:
  RequestLines() : port_(orvex::testing::FreePort()) {
    listener_ = orvex::testing::BoundLoopbackTcp(port_);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string head;
        char part[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::recv(connection, part, sizeof part, 0);
          if (got <= 0) break;
          head.append(part, static_cast<std::size_t>(got));
        }
        {
          // The line is stored before the answer goes out, so a test that has its reply is certain
          // to find the line in lines().
          std::lock_guard hold(mutex_);
          lines_.push_back(head.substr(0, head.find("\r\n")));
        }
        // Closing after each answer makes the client connect anew for the next request, which
        // gives one entry per request.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~RequestLines() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string Server() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  int port_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A fragment names a place in the answer for the client alone: the request
// an action or a login sends ends before it.
TEST_F(AutomationHttpTest, AFragmentIsNotSent) {
  RequestLines peer;
  const std::string server = peer.Server();
  // In the last URL the "?" comes after the "#" and so belongs to the fragment: "/x#a?b" is asked
  // for as "/x", without a query.
  for (const std::string& url : {server + "#top", server + "/x?a=1#top", server + "/x#a?b"}) {
    HttpRequestActionConfig action;
    action.url = url;
    action.method = 0;
    bool ok = false;
    EXPECT_EQ(Send(action, ok), "HTTP " + url + ": 200");
    EXPECT_TRUE(ok);
  }
  HttpAuthProfileConfig profile;
  profile.profile_id = "fragment";
  profile.login_url = server + "/login#form";
  profile.login_method = 0;
  profile.token_response_header = "x-token";
  manager_.SetHttpAuthProfiles({profile});
  // The peer's answer has no x-token header, so the login yields no token. The request was still
  // sent, and its target is what the list below checks.
  EXPECT_FALSE(manager_.ResolveAuthorizationHeader("fragment"));
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{"GET / HTTP/1.1", "GET /x?a=1 HTTP/1.1", "GET /x HTTP/1.1",
                                                    "GET /login HTTP/1.1"}));
}

// A reply's head is bounded: a server sending header lines without end (or
// one endless line) is cut off once the head passes 1 MiB, for an action and
// for a login, instead of filling the engine's memory until the deadline.
TEST_F(AutomationHttpTest, AReplysHeadIsBoundedWhereTheLibraryHasNoBound) {
  for (const bool one_line : {false, true}) {
    for (const bool login : {false, true}) {
      SCOPED_TRACE(std::string(one_line ? "one line" : "many lines") + (login ? ", login" : ", action"));
      EndlessHead peer(one_line);
      HttpAuthProfileConfig profile;
      profile.profile_id = "endless";
      profile.login_url = peer.Url();
      profile.login_timeout_ms = 1000;
      profile.token_response_header = "X-Token";
      manager_.SetHttpAuthProfiles({profile});
      HttpRequestActionConfig action;
      // In the login case the action is aimed at the ordinary server, so the only endless head it
      // can meet is the login's. The failure then shows as a missing token, without the reason the
      // action case gives.
      action.url = login ? peer_.Url("/api") : peer.Url();
      action.auth_profile_id = login ? "endless" : "";
      action.timeout_ms = 1000;
      bool ok = true;
      const std::string result = Send(action, ok);
      EXPECT_EQ(result, login ? "HTTP " + peer_.Url("/api") + ": auth profile 'endless' could not provide a token"
                              : "HTTP " + peer.Url() +
                                    ": request failed (the reply's head passed 1048576 bytes before its headers "
                                    "ended)");
      EXPECT_FALSE(ok);
      // A loose bound: the client stops after 1 MiB, but the peer also counts what the socket
      // buffers took in by then.
      EXPECT_LT(peer.sent_.load(), 64u << 20);
    }
  }
}

TEST_F(AutomationHttpTest, UnknownProfileAndUnreachableServer) {
  HttpRequestActionConfig action;
  action.url = peer_.Url("/api");
  action.auth_profile_id = "nobody";
  bool ok = true;
  EXPECT_EQ(Send(action, ok), "HTTP " + peer_.Url("/api") + ": auth profile 'nobody' could not provide a token");
  EXPECT_FALSE(ok);

  HttpRequestActionConfig closed;
  closed.url = "http://127.0.0.1:1/x";
  closed.timeout_ms = 1;
  ok = true;
  // Only the beginning is compared, because the reason in the brackets depends on how the
  // connection fails.
  EXPECT_TRUE(Send(closed, ok).starts_with("HTTP http://127.0.0.1:1/x: request failed ("));
  EXPECT_FALSE(ok);
}

}  // namespace
