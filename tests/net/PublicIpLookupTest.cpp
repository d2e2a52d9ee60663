// The public address lookup against HTTPS services on loopback: openssl's
// s_server serving prepared responses, with a certificate authority and server
// certificate the test makes with openssl, and python's plain HTTP server as
// the far end of a redirect that leaves https. No public service is asked.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "net/PublicIpLookup.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace public_ip_lookup_test {

using orvex::testing::TempFolder;

// Whether something accepts TCP connections on the loopback port.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  ::close(fd);
  return ok;
}

// An HTTPS server on 127.0.0.1 answering GET /<name> with the response in the file <name>.
class AnswerServer {
 public:
  AnswerServer() : port_(orvex::testing::FreePort(SOCK_STREAM)) {
    const std::string dir = folder_.path().string();
    const std::string make =
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout server.key "
        "-out server.csr"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out server.pem";
    const auto made = orvex::testing::RunShellCommand(make);
    if (made.code != 0) {
      why_ = "openssl could not make the test certificates: " + made.err;
      return;
    }
    server_ = std::make_unique<orvex::testing::ChildProcess>(
        "/usr/bin/openssl", "openssl",
        std::vector<std::string>{"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                 dir + "/server.pem", "-key", dir + "/server.key", "-HTTP"},
        std::vector<std::string>{}, dir);
    if (!orvex::testing::WaitUntil([&] { return Accepts(port_); }, std::chrono::seconds(20)))
      why_ = "openssl s_server did not listen: " + server_->err();
  }

  // s_server -HTTP sends each file as the whole response.
  void Answer(const std::string& name, const std::string& body, const std::string& status = "200 OK") {
    orvex::testing::WriteWholeFile(folder_.file(name),
                                   "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\n\r\n" + body);
  }
  void Redirect(const std::string& name, const std::string& location, const std::string& page = {}) {
    orvex::testing::WriteWholeFile(folder_.file(name),
                                   "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n\r\n" + page);
  }
  std::string Url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  std::string CaFile() const { return folder_.file("ca.pem"); }
  std::string File(const std::string& name) const { return folder_.file(name); }
  const std::string& WhyNot() const { return why_; }

 private:
  TempFolder folder_;
  int port_;
  std::unique_ptr<orvex::testing::ChildProcess> server_;
  std::string why_;
};

TEST(PublicIpLookup, PublicAndNonPublicRangesAreToldApart) {
  for (const char* text : {"10.1.2.3", "100.64.0.1", "192.0.2.5", "2001:db8::1", "127.0.0.1", "224.1.1.1",
                           "255.255.255.255", "fd00::1", "::1", "", "host.example.test", "::ffff:8.8.8.8",
                           "[2a00::1]", "2a00::1%1"})
    EXPECT_FALSE(orvex::IsPublicIpAddress(text)) << text;
  for (const char* text : {"100.128.0.1", "2a00::1", "8.8.8.8", "172.32.0.1"})
    EXPECT_TRUE(orvex::IsPublicIpAddress(text)) << text;
}

TEST(PublicIpLookup, AsksTheServicesInOrderUntilOneGivesAPublicAddress) {
  AnswerServer server;
  if (!server.WhyNot().empty()) GTEST_SKIP() << server.WhyNot();
  server.Answer("busy", "8.8.8.8", "503 Service Unavailable");
  server.Answer("private", "10.1.2.3\n");
  server.Answer("number", "{\"ip\": 5}");
  server.Answer("long256", std::string(256, 'a'));
  server.Answer("long257", std::string(257, 'a'));
  // A redirect to plain http, where anyone on the path can write the answer
  // (here a public address), is that service's failure; one that stays on
  // https is followed, whatever the length of the page it comes with (web
  // servers send one of some hundred bytes; it is no answer), its address
  // read relative to the one that answered, never sending its fragment.
  TempFolder plain_folder;
  orvex::testing::WriteWholeFile(plain_folder.file("ip"), "8.8.8.8");
  const int plain_port = orvex::testing::FreePort(SOCK_STREAM);
  orvex::testing::ChildProcess plain("/usr/bin/python3", "python3",
                                     {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(plain_port)}, {},
                                     plain_folder.path().string());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return Accepts(plain_port); }, std::chrono::seconds(20)))
      << plain.err();
  server.Redirect("downgrade", "http://127.0.0.1:" + std::to_string(plain_port) + "/ip");
  server.Redirect("moved", "../json#top",
                  "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>302 Found</title>\n"
                  "</head><body>\n<h1>Found</h1>\n<p>The document has moved <a href=\"/json\">here</a>.</p>\n<hr>\n"
                  "<address>Apache Server at 127.0.0.1 Port 443</address>\n</body></html>\n" +
                      std::string(64, ' '));
  server.Answer("json", "  {\"ip\": \" 100.128.0.1 \"}\n");
  server.Answer("later", "2a00::1");
  const std::vector<std::string> services = {server.Url("busy"),      server.Url("private"), server.Url("number"),
                                             server.Url("long256"),   server.Url("long257"), server.Url("downgrade"),
                                             server.Url("moved"),     server.Url("later")};
  const auto result = orvex::LookUpPublicIp(std::chrono::milliseconds(3000), services, server.CaFile());
  EXPECT_EQ(result.ip, "100.128.0.1");
  EXPECT_EQ(result.source, server.Url("moved"));
  ASSERT_EQ(result.attempts.size(), 7u);  // the eighth is never asked
  EXPECT_EQ(result.attempts[0].url, server.Url("busy"));
  EXPECT_EQ(result.attempts[0].error, "HTTP 503");
  EXPECT_EQ(result.attempts[1].error, "the answer is not a public IP address");
  EXPECT_EQ(result.attempts[2].error, "the answer is not a public IP address");
  EXPECT_EQ(result.attempts[3].error, "the answer is not a public IP address");  // 256 bytes are read in full
  EXPECT_EQ(result.attempts[4].error, "the answer was longer than an address");
  EXPECT_EQ(result.attempts[5].error, "redirected away from https");
  EXPECT_EQ(result.attempts[6].error, "");

  // Without the test's authority the certificate is not trusted: a TLS failure per service.
  const auto untrusted = orvex::LookUpPublicIp(std::chrono::milliseconds(3000), {server.Url("later")});
  EXPECT_EQ(untrusted.ip, "");
  ASSERT_EQ(untrusted.attempts.size(), 1u);
  EXPECT_FALSE(untrusted.attempts[0].error.empty());
  EXPECT_NE(untrusted.attempts[0].error, "the answer is not a public IP address");
}

// A service that takes the connection and never answers holds a request for
// the whole time-out; a stop ends that request at once and asks no further
// service, so whoever stops the lookup is not held.
TEST(PublicIpLookup, AStopEndsTheRequestInFlightAndAsksNoFurtherService) {
  const int port = orvex::testing::FreePort(SOCK_STREAM);
  orvex::testing::HeldPort silent(port);
  ASSERT_TRUE(silent.held());
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ip";
  std::stop_source stop;
  // Far longer than the test waits: only the stop can end the request in time.
  auto lookup = std::async(std::launch::async, [&] {
    return orvex::LookUpPublicIp(std::chrono::minutes(2), {url, url}, {}, stop.get_token());
  });
  pollfd waiting{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "the lookup never connected";
  const int connection = ::accept(silent.fd(), nullptr, nullptr);
  ASSERT_GE(connection, 0);
  stop.request_stop();
  const bool at_once = lookup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Without the stop, ending the connection and the listener lets the lookup end.
  ::close(connection);
  silent.Free();
  const orvex::PublicIpResult result = lookup.get();
  EXPECT_TRUE(at_once) << "the stop did not end the request in flight";
  EXPECT_EQ(result.ip, "");
  ASSERT_EQ(result.attempts.size(), 1u);
  EXPECT_FALSE(result.attempts[0].error.empty());
}

// A service that answers header lines without end, as fast as they are taken,
// is cut off once the reply's head passes its bound, long before the
// exchange's deadline (three time-outs), instead of growing the engine's
// memory until then; the next service is asked.
TEST(PublicIpLookup, AServiceWhoseHeadNeverEndsIsCutOffAtItsBound) {
  using namespace std::chrono_literals;
  AnswerServer server;
  if (!server.WhyNot().empty()) GTEST_SKIP() << server.WhyNot();
  server.Answer("later", "2a00::1");
  const int port = orvex::testing::FreePort(SOCK_STREAM);
  ASSERT_NE(port, 0);
  orvex::testing::ChildProcess endless(
      "/usr/bin/python3", {std::string(ORVEX_NET_TESTS_DIR) + "/../support/trickling_http_server.py",
                           std::to_string(port), "endless-head", server.File("server.pem"), server.File("server.key")});
  ASSERT_TRUE(endless.WaitForStdout("ready", 10s)) << endless.err();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ip";
  const auto result = orvex::LookUpPublicIp(std::chrono::milliseconds(3000), {url, server.Url("later")},
                                            server.CaFile());
  ASSERT_EQ(result.attempts.size(), 2u);
  EXPECT_EQ(result.attempts[0].error, "the reply's head passed 1048576 bytes before its headers ended");
  EXPECT_EQ(result.ip, "2a00::1");
}

// A service whose every answer is a redirect that takes most of the time of
// one exchange (three time-outs) has that time for all its redirects, not
// for each: it held the lookup for six exchanges' time. The next service is
// asked once it is up.
TEST(PublicIpLookup, AServiceHasTheTimeOfOneExchangeForAllItsRedirects) {
  using namespace std::chrono_literals;
  AnswerServer server;
  if (!server.WhyNot().empty()) GTEST_SKIP() << server.WhyNot();
  server.Answer("later", "2a00::1");
  const int port = orvex::testing::FreePort(SOCK_STREAM);
  ASSERT_NE(port, 0);
  orvex::testing::ChildProcess redirecting(
      "/usr/bin/python3", {std::string(ORVEX_NET_TESTS_DIR) + "/../support/trickling_http_server.py",
                           std::to_string(port), "slow-redirect", server.File("server.pem"), server.File("server.key")});
  ASSERT_TRUE(redirecting.WaitForStdout("ready", 10s)) << redirecting.err();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ip";
  // 900 ms for the service; each redirect takes half a second.
  const auto result = orvex::LookUpPublicIp(300ms, {url, server.Url("later")}, server.CaFile());
  ASSERT_EQ(result.attempts.size(), 2u);
  EXPECT_NE(result.attempts[0].error, "more than 5 redirects");
  EXPECT_FALSE(result.attempts[0].error.empty());
  EXPECT_EQ(result.ip, "2a00::1");
}

TEST(PublicIpLookup, TheBuiltInServicesAreSix) {
  ASSERT_EQ(orvex::PublicIpServices().size(), 6u);
  for (const std::string& url : orvex::PublicIpServices()) EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(orvex::PublicIpServices().back().ends_with("/what-is-my-ip"));
}

}  // namespace public_ip_lookup_test
