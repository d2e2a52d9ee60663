// Inter-packet gaps of one outbound stream (2 channels, L24, 1 ms packets) as
// a receiver on loopback sees them, over 5 s: median, 99th percentile and
// maximum. Run by hand; not part of the tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStream.h"
#include "OutputTransport/UdpOutputTransport.h"
#include "config/EngineConfigs.h"
#include "logging/Logging.h"

// Nothing here drives the stream once it is built: main opens the loopback receiver first, because
// the stream's destination needs the port the kernel gave it, then only receives and stamps
// arrivals. Gaps are worked out after the stream's scope has ended, and fewer than two arrivals
// end the run with exit code 1.
int main() {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at zero, so bind takes a free one and getsockname writes it back into a.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Wakes recv after 200 ms without a packet; otherwise a silent stream would block it and the 5 s
  // deadline would not be checked.
  timeval timeout{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  auto settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults());
  OutboundAudioStreamConfig config;
  config.session_id = 1;
  config.number_of_channels = 2;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = ntohs(a.sin_port);
  config.remote_addresses.push_back(destination);

  std::vector<std::int64_t> arrivals;
  // Five seconds of 1 ms packets make about 5000 arrivals, so no reallocation disturbs the timing.
  arrivals.reserve(6000);
  {
    OutboundStream stream(config, settings, 1000, 18, 20, nullptr);
    std::vector<unsigned char> buffer(2048);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
    // A backlog would be read in one burst and show up as false near-zero gaps.
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }  // what queued meanwhile
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        arrivals.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
      }
    }
  }
  ::close(fd);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < arrivals.size(); ++i) gaps.push_back((arrivals[i] - arrivals[i - 1]) / 1e6);
  if (gaps.empty()) {
    std::printf("no packets received\n");
    return 1;
  }
  std::sort(gaps.begin(), gaps.end());
  // The rank is cut down to an index: with 4999 gaps, at(0.99) gives 0.99 * 4998 = 4948.02, so
  // gaps[4948].
  const auto at = [&](double q) { return gaps[static_cast<std::size_t>(q * (gaps.size() - 1))]; };
  std::printf("packets %zu, gaps ms: min %.3f median %.3f p99 %.3f p99.9 %.3f max %.3f\n", arrivals.size(),
              gaps.front(), at(0.5), at(0.99), at(0.999), gaps.back());
  return 0;
}
