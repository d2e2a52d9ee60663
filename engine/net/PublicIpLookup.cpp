#include "net/PublicIpLookup.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <sstream>

#include "common/BoundedExchange.h"
#include "common/HttpClientFor.h"
#include "common/ReplyHeadBound.h"
#include "common/UrlReference.h"
#include "config/IpAddr.h"
#include "logging/Log.h"

#ifndef ORVEX_PUBLIC_IP_SERVICES
#define ORVEX_PUBLIC_IP_SERVICES ""
#endif

namespace orvex {

namespace {

// An answer longer than this is no address.
constexpr std::size_t kMaxAnswer = 256;
// Exchanges of one service, its redirects included.
constexpr int kMaxRedirects = 6;

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

struct Prefix {
  std::array<std::uint8_t, 4> network;
  int bits;
};

bool InPrefix(const std::array<std::uint8_t, 16>& bytes, const std::uint8_t* network, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((bytes[byte] & mask) != (network[byte] & mask)) return false;
  }
  return true;
}

// The socket of the request in flight, held by a duplicate of its own so that
// a stop from another thread shuts down that socket and no other, even after
// the client has closed its descriptor. Only its receiving side is shut: that
// ends a connect in progress or a wait for the server, and the client's own
// writes (a TLS alert on the way out) meet no broken pipe.
class StoppableSocket {
 public:
  ~StoppableSocket() { Release(); }
  void Hold(int fd) {
    std::lock_guard hold(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::dup(fd);
    if (stopped_ && fd_ >= 0) ::shutdown(fd_, SHUT_RD);
  }
  void Stop() {
    std::lock_guard hold(mutex_);
    stopped_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
  }
  void Release() {
    std::lock_guard hold(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
  bool stopped_ = false;
};

}  // namespace

const std::vector<std::string>& PublicIpServices() {
  static const std::vector<std::string> services = [] {
    std::vector<std::string> list;
    std::stringstream in(ORVEX_PUBLIC_IP_SERVICES);
    for (std::string url; std::getline(in, url, ',');)
      if (!Trim(url).empty()) list.push_back(Trim(url));
    return list;
  }();
  return services;
}

bool IsPublicIpAddress(const std::string& text) {
  if (text.empty() || text.size() > 45) return false;
  // A bare address only: brackets or a zone are no address the internet
  // sees, and the answer is passed on as it reads.
  if (text.find_first_of("[]%") != std::string::npos) return false;
  auto parsed = IpAddr::parse(text);
  if (!parsed) return false;
  const auto& bytes = parsed->bytes();
  if (parsed->isV4()) {
    if (text.find(':') != std::string::npos) return false;  // an IPv4-mapped IPv6 text
    static const Prefix kNotPublic[] = {
        {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},     {{127, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10},
        {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},  {{192, 0, 0, 0}, 24},   {{192, 0, 2, 0}, 24},
        {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
        {{224, 0, 0, 0}, 4},    {{240, 0, 0, 0}, 4}};
    for (const Prefix& prefix : kNotPublic)
      if (InPrefix(bytes, prefix.network.data(), prefix.bits)) return false;
    return true;
  }
  static const std::uint8_t kGlobal[] = {0x20, 0x00};
  static const std::uint8_t kDocumentation[] = {0x20, 0x01, 0x0d, 0xb8};
  return InPrefix(bytes, kGlobal, 3) && !InPrefix(bytes, kDocumentation, 32);
}

PublicIpResult LookUpPublicIp(std::chrono::milliseconds timeout, std::stop_token stop) {
  return LookUpPublicIp(timeout, PublicIpServices(), {}, std::move(stop));
}

PublicIpResult LookUpPublicIp(std::chrono::milliseconds timeout, const std::vector<std::string>& services,
                              const std::string& ca_file, std::stop_token stop) {
  PublicIpResult result;
  const auto seconds = static_cast<time_t>(timeout.count() / 1000);
  const auto micros = static_cast<time_t>((timeout.count() % 1000) * 1000);
  for (const std::string& url : services) {
    if (stop.stop_requested()) break;
    std::string failure;
    std::string body;
    bool too_long = false;
    httplib::Result response(nullptr, httplib::Error::Unknown);
    // Redirects are followed here, not by the library: it would follow an
    // https service to plain http, whose answer anyone on the path can write.
    // A service has the time of the three phases of one exchange for all of
    // its exchanges: each redirect taken just short of it would otherwise
    // hold the lookup that long again.
    const auto service_end = std::chrono::steady_clock::now() + 3 * timeout;
    std::string at = url;
    for (int hop = 0;; ++hop) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(service_end - std::chrono::steady_clock::now());
      if (hop > 0 && left.count() <= 0) {
        failure = "no answer within " + std::to_string(3 * timeout.count()) + " ms, its redirects included";
        break;
      }
      std::string base;
      std::string path;
      orvex::UrlReference::Split(at, &base, &path);
      ERR_clear_error();
      // A redirect may name a server the library cannot take.
      const std::unique_ptr<httplib::Client> made = orvex::http_client::ClientFor(base);
      if (!made) {
        failure = "redirected to an address that can't be used";
        break;
      }
      httplib::Client& client = *made;
      client.enable_server_certificate_verification(true);
      if (!ca_file.empty()) client.set_ca_cert_path(ca_file.c_str());
      client.set_follow_location(false);
      client.set_connection_timeout(seconds, micros);
      client.set_read_timeout(seconds, micros);
      client.set_write_timeout(seconds, micros);
      StoppableSocket socket;
      const std::stop_callback on_stop(stop, [&socket] { socket.Stop(); });
      const httplib::Headers headers = {{"User-Agent", "OrvexCore"}, {"Accept", "text/plain, application/json"}};
      body.clear();
      // The page a redirect comes with is no answer: web servers send one of
      // some hundred bytes, which is not held against the address limit.
      bool redirect = false;
      // The exchange has what is left of the service's time: a service that
      // trickles its answer cannot hold the lookup past it. The library reads
      // header lines without a limit of its own: a service answering one after
      // another is cut off at the head's bound.
      orvex::BoundedExchange exchange(client, std::max(left, std::chrono::milliseconds(1)),
                                      [&socket](int fd) { socket.Hold(fd); });
      response = client.Get(
          path.c_str(), headers,
          [&](const httplib::Response& head) {
            exchange.HeadDone();
            redirect = head.status >= 300 && head.status < 400 && head.has_header("Location");
            return true;
          },
          [&](const char* data, std::size_t length) {
            if (redirect) return true;
            if (body.size() + length > kMaxAnswer) {
              too_long = true;
              return false;
            }
            body.append(data, length);
            return true;
          });
      exchange.End();
      if (exchange.overran()) {
        failure = ReplyHeadBound::OverrunText();
        break;
      }
      if (too_long || !response || response->status < 300 || response->status >= 400 ||
          !response->has_header("Location"))
        break;
      const std::string location = Trim(response->get_header_value("Location"));
      if (hop + 1 >= kMaxRedirects) {
        failure = "more than " + std::to_string(kMaxRedirects - 1) + " redirects";
      } else {
        // Relative to the address that answered, as a browser reads it.
        at = orvex::UrlReference::Resolve(at, location);
        if (!at.starts_with("https://")) failure = "redirected away from https";
      }
      if (!failure.empty() || stop.stop_requested()) break;
    }
    if (!failure.empty()) {
      // Judged where the redirect was refused.
    } else if (too_long) {
      failure = "the answer was longer than an address";
    } else if (!response) {
      failure = httplib::to_string(response.error());
      if (const unsigned long code = ERR_peek_last_error(); code != 0)
        failure += " (TLS error " + std::to_string(code) + ")";
    } else if (response->status != 200) {
      failure = "HTTP " + std::to_string(response->status);
    } else {
      const std::string trimmed = Trim(body);
      std::string candidate;
      if (trimmed.starts_with("{")) {
        const auto document = nlohmann::json::parse(trimmed, nullptr, false);
        if (document.is_object() && document.contains("ip") && document["ip"].is_string())
          candidate = Trim(document["ip"].get<std::string>());
      } else {
        candidate = trimmed;
      }
      if (IsPublicIpAddress(candidate)) {
        result.ip = candidate;
        result.source = url;
        result.attempts.push_back({url, {}});
        return result;
      }
      failure = "the answer is not a public IP address";
    }
    LOG(INFO) << "GetMyPublicIp: " << url << ": " << failure;
    result.attempts.push_back({url, failure});
  }
  return result;
}

}  // namespace orvex
