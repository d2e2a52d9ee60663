// The client side of benchmarks/relay-vs-gstreamer: sets the engine up over
// its local socket, sends paced 8-channel L24 1 ms streams, receives and
// checks what comes back, and measures the click latency through the engine.
//
//   relay_bench_tool setup-relay SOCKET N IN_BASE OUT_BASE
//   relay_bench_tool setup-idle SOCKET N IN_BASE
//   relay_bench_tool setup-outbound SOCKET N OUT_BASE
//   relay_bench_tool send N SECONDS PORT_BASE [PORT_BASE...]
//   relay_bench_tool receive N SECONDS PORT_BASE
//   relay_bench_tool click SOCKET locked|independent SECONDS PLAYOUT_MS
//
// Every stream of the sender carries on channel c a sine of its own
// frequency; the receiver counts packets per stream and the share of packets
// whose audio is not silent. Output lines are "key=value" pairs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace {

constexpr int kChannels = 8;
constexpr int kFrames = 48;
constexpr int kRate = 48000;
constexpr std::size_t kPacketBytes = 12 + kFrames * kChannels * 3;

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void SleepUntil(std::int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

std::uint32_t ReadBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void WriteHeader(std::uint8_t* p, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc) {
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(sequence >> 8);
  p[3] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
}

void WriteSample(std::uint8_t* p, double value) {
  const auto v = static_cast<std::int32_t>(std::lround(std::clamp(value, -1.0, 1.0) * 8388607.0));
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}

int BoundSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "cannot bind port %d: %s\n", port, std::strerror(errno));
    std::exit(2);
  }
  return fd;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// ------------------------------------------------------------------ API

struct Api {
  explicit Api(const std::string& socket)
      : channel(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials())),
        inbound(audio_worker::InboundStreamService::NewStub(channel)),
        outbound(audio_worker::OutboundAudioService::NewStub(channel)),
        tones(audio_worker::ToneChannelService::NewStub(channel)) {
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }
  static void Deadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(600));
  }
  static void Check(const grpc::Status& status, const google::protobuf::RepeatedField<int>& results, const char* what) {
    if (!status.ok()) {
      std::fprintf(stderr, "%s: %s\n", what, status.error_message().c_str());
      std::exit(3);
    }
    for (int r : results) {
      if (r != audio_worker::AUDIO_ACTION_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: status %d\n", what, r);
        std::exit(3);
      }
    }
  }
  void AddInbound(int first_id, int count, int port_base, int channels, int clock) {
    for (int done = 0; done < count; done += 25) {
      audio_worker::AddInboundAudioStreamsRequest request;
      for (int i = done; i < std::min(count, done + 25); ++i) {
        auto* s = request.add_inbound_streams();
        s->set_session_id(static_cast<std::uint32_t>(first_id + i));
        s->mutable_remote_address()->set_ip_address("127.0.0.1");
        s->mutable_remote_address()->set_port(port_base + i);
        s->mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
        s->mutable_remote_address()->set_clock_reference(static_cast<audio_worker::ClockReference>(clock));
        s->set_number_of_channels(channels);
        s->set_sample_rate(kRate);
        s->set_codec(audio_worker::CODEC_L24);
        s->set_packet_time(audio_worker::PACKETTIME_1MS);
      }
      audio_worker::AddInboundAudioStreamsResponse response;
      grpc::ClientContext context;
      Deadline(context);
      Check(inbound->AddInboundAudioStreams(&context, request, &response), response.status(), "add inbound");
    }
  }
  void AddOutbound(int first_id, int count, int port_base, int channels) {
    for (int done = 0; done < count; done += 25) {
      audio_worker::AddOutboundAudioStreamsRequest request;
      for (int i = done; i < std::min(count, done + 25); ++i) {
        auto* s = request.add_streams();
        s->set_session_id(static_cast<std::uint32_t>(first_id + i));
        s->set_number_of_channels(channels);
        s->set_sample_rate(kRate);
        s->set_codec(audio_worker::CODEC_L24);
        s->set_packet_time(audio_worker::PACKETTIME_1MS);
        s->set_session_version(1);
        auto* d = s->add_destination_addresses();
        d->set_ip_address("127.0.0.1");
        d->set_port(port_base + i);
        d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
      }
      audio_worker::AddOutboundAudioStreamsResponse response;
      grpc::ClientContext context;
      Deadline(context);
      Check(outbound->AddOutboundAudioStreams(&context, request, &response), response.status(), "add outbound");
    }
  }
  void Route(int source_type, int source, int source_channel, int stream, int channel) {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    auto* a = request.add_associations();
    a->mutable_source_channel()->set_entity_type(static_cast<audio_worker::EntityType>(source_type));
    a->mutable_source_channel()->set_session_id(static_cast<std::uint32_t>(source));
    a->mutable_source_channel()->set_channel_index(source_channel);
    a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    a->mutable_destination_channel()->set_session_id(static_cast<std::uint32_t>(stream));
    a->mutable_destination_channel()->set_channel_index(channel);
    a->set_gain(0);
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    Deadline(context);
    Check(outbound->AddSourceChannelsToOutboundAudioStream(&context, request, &response), response.status(), "route");
  }
  void AddTone(int id) {
    audio_worker::AddToneChannelsRequest request;
    auto* t = request.add_channels();
    t->set_session_id(static_cast<std::uint32_t>(id));
    t->set_frequency(1000);
    t->set_gain(-20);
    t->set_sample_rate(kRate);
    t->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    Deadline(context);
    Check(tones->AddToneChannels(&context, request, &response), response.status(), "add tone");
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones;
};

constexpr int kInboundType = audio_worker::ENTITYTYPE_INBOUND_CHANNEL;

// ------------------------------------------------------------------ sender

// N streams, each to every port base + stream; one packet per stream a
// millisecond on absolute deadlines, each carrying its period's timestamp
// (a random base, unless a media clock is given: a sender on the receiver's
// clock). The destinations are split over threads of kPacketsPerThread
// packets a period, each with one sendmmsg a period: a loopback send costs
// the receiver's side of the delivery too (some 12 us a packet), and one
// thread sending the 64 packets of 32 streams to two relays needed nearly a
// whole core, so that any preemption left it behind for seconds, and the
// relay under test heard every packet late. A thread that still falls more
// than kSkipAfterNs behind skips to the current period (the receivers see
// the packets lost) and says so on stderr, as a sender with a clock would
// rather than send a burst of stale packets.
class Sender {
 public:
  using Clock = std::function<std::optional<std::uint32_t>()>;
  Sender(int streams, std::vector<int> bases, Clock clock = {}) : clock_(std::move(clock)) {
    std::mt19937 random(std::random_device{}());
    base_timestamp_.store(random());
    first_sequence_ = static_cast<std::uint16_t>(random());
    // One second of each stream's payload: every frequency is a whole number
    // of hertz, so the second repeats seamlessly.
    cycles_.resize(static_cast<std::size_t>(streams));
    for (int s = 0; s < streams; ++s) {
      auto& cycle = cycles_[static_cast<std::size_t>(s)];
      cycle.resize(static_cast<std::size_t>(kRate) * kChannels * 3);
      for (int f = 0; f < kRate; ++f) {
        const double t = static_cast<double>(f) / kRate;
        for (int c = 0; c < kChannels; ++c) {
          const double frequency = 200.0 + 50.0 * c + 3.0 * s;
          WriteSample(cycle.data() + (static_cast<std::size_t>(f) * kChannels + c) * 3,
                      0.25 * std::sin(2 * std::numbers::pi * frequency * t));
        }
      }
    }
    for (int s = 0; s < streams; ++s) {
      for (int base : bases) {
        if (groups_.empty() || groups_.back().size() == kPacketsPerThread) groups_.emplace_back();
        groups_.back().push_back({s, Loopback(base + s)});
      }
    }
  }
  void RequestClick() { click_.store(true); }
  std::optional<std::int64_t> TakeClickSent() {
    std::lock_guard hold(mutex_);
    std::optional<std::int64_t> v = click_sent_;
    click_sent_.reset();
    return v;
  }

  void Run(double seconds, const std::atomic<bool>* stop = nullptr) {
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    std::vector<std::thread> threads;
    for (std::size_t g = 1; g < groups_.size(); ++g) {
      threads.emplace_back([this, g, start, end, stop] { RunGroup(g, start, end, stop); });
    }
    if (!groups_.empty()) RunGroup(0, start, end, stop);
    for (auto& t : threads) t.join();
  }

 private:
  static constexpr std::size_t kPacketsPerThread = 16;
  static constexpr std::int64_t kPeriodNs = 1'000'000;
  static constexpr std::int64_t kSkipAfterNs = 20'000'000;
  static constexpr std::int64_t kCyclePeriods = kRate / kFrames;
  static constexpr std::size_t kPayloadBytes = kPacketBytes - 12;

  struct Destination {
    int stream;
    sockaddr_in to;
  };

  // One thread's destinations. The first group sends stream 0 to its first
  // destinations, so it owns the media clock lock and the click.
  void RunGroup(std::size_t g, std::int64_t start, std::int64_t end, const std::atomic<bool>* stop) {
    const std::vector<Destination>& group = groups_[g];
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<std::array<std::uint8_t, 12>> headers(group.size());
    std::vector<std::array<iovec, 2>> iov(group.size());
    std::vector<mmsghdr> messages(group.size());
    std::vector<std::uint8_t> click_payload(kPayloadBytes);
    for (std::size_t i = 0; i < group.size(); ++i) {
      iov[i][0] = {headers[i].data(), headers[i].size()};
      iov[i][1] = {nullptr, kPayloadBytes};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&group[i].to);
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = iov[i].data();
      messages[i].msg_hdr.msg_iovlen = iov[i].size();
    }
    std::int64_t skipped = 0;
    std::int64_t last_report = 0;
    for (std::int64_t n = 0; start + n * kPeriodNs < end && !(stop && stop->load()); ++n) {
      const std::int64_t deadline = start + n * kPeriodNs;
      SleepUntil(deadline);
      const std::int64_t behind = NowNs() - deadline;
      if (behind > kSkipAfterNs) {
        const std::int64_t skip = behind / kPeriodNs;
        skipped += skip;
        n += skip - 1;
        if (deadline - last_report >= 1'000'000'000) {
          last_report = deadline;
          std::fprintf(stderr, "sender thread %zu: %.1f ms behind its schedule, %lld periods skipped so far\n", g,
                       static_cast<double>(behind) / 1e6, static_cast<long long>(skipped));
        }
        continue;
      }
      if (g == 0 && clock_ && !locked_) {
        if (const auto now = clock_()) {
          base_timestamp_.store(*now - static_cast<std::uint32_t>(n * kFrames));
          locked_ = true;
        }
      }
      const bool click = g == 0 && click_.exchange(false);
      const std::uint32_t timestamp = base_timestamp_.load() + static_cast<std::uint32_t>(n * kFrames);
      const auto sequence = static_cast<std::uint16_t>(first_sequence_ + n);
      const std::size_t at = static_cast<std::size_t>(n % kCyclePeriods) * kPayloadBytes;
      if (click) {
        // Channel 0 carries one full-scale sample and silence around it.
        std::memcpy(click_payload.data(), cycles_[0].data() + at, kPayloadBytes);
        for (int f = 0; f < kFrames; ++f) WriteSample(click_payload.data() + f * kChannels * 3, f == 0 ? 1.0 : 0.0);
      }
      for (std::size_t i = 0; i < group.size(); ++i) {
        const int s = group[i].stream;
        WriteHeader(headers[i].data(), sequence, timestamp, 0x1000u + static_cast<std::uint32_t>(s));
        iov[i][1].iov_base = click && s == 0 ? click_payload.data() : cycles_[static_cast<std::size_t>(s)].data() + at;
      }
      const std::int64_t sent = NowNs();
      for (std::size_t done = 0; done < messages.size();) {
        const int got = ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(messages.size() - done), 0);
        if (got > 0) {
          done += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
          ++done;  // this destination refused; the others still go
        }
      }
      if (click) {
        std::lock_guard hold(mutex_);
        click_sent_ = sent;
      }
    }
    ::close(fd);
  }

  Clock clock_;
  bool locked_ = false;  // first group's thread only
  std::atomic<std::uint32_t> base_timestamp_{0};
  std::uint16_t first_sequence_ = 0;
  std::vector<std::vector<std::uint8_t>> cycles_;
  std::vector<std::vector<Destination>> groups_;
  std::atomic<bool> click_{false};
  std::mutex mutex_;
  std::optional<std::int64_t> click_sent_;
};

// ------------------------------------------------------------------ receiver

struct StreamCount {
  std::uint64_t packets = 0;
  std::uint64_t audible = 0;
};

// Counts per port and checks the audio is not silence (any sample above -60 dBFS).
std::vector<StreamCount> Receive(int streams, int base, double seconds) {
  std::vector<int> fds;
  for (int s = 0; s < streams; ++s) fds.push_back(BoundSocket(base + s));
  std::vector<StreamCount> counts(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
  const int per_thread = (streams + 3) / 4;
  for (int t = 0; t * per_thread < streams; ++t) {
    threads.emplace_back([&, t] {
      std::uint8_t buffer[9216];
      while (NowNs() < end) {
        bool any = false;
        for (int s = t * per_thread; s < std::min(streams, (t + 1) * per_thread); ++s) {
          for (;;) {
            const ssize_t got = ::recv(fds[static_cast<std::size_t>(s)], buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 12) break;
            any = true;
            StreamCount& c = counts[static_cast<std::size_t>(s)];
            ++c.packets;
            for (ssize_t i = 12; i + 2 < got; i += 3) {
              const std::int32_t v = static_cast<std::int32_t>((std::uint32_t{buffer[i]} << 24) |
                                                               (std::uint32_t{buffer[i + 1]} << 16) |
                                                               (std::uint32_t{buffer[i + 2]} << 8)) >> 8;
              if (std::abs(v) > 8388) {
                ++c.audible;
                break;
              }
            }
          }
        }
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  return counts;
}

// ------------------------------------------------------------------ click latency

// Receives the engine's output stream: tells its media clock (from the
// packets' timestamps) and when a click arrives.
class ClickReceiver {
 public:
  ClickReceiver() {
    fd_ = BoundSocket(0);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    timeval wait{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] { Run(); });
  }
  ~ClickReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::optional<std::uint32_t> MediaNow() const {
    if (packets_.load() < 300) return std::nullopt;
    return static_cast<std::uint32_t>(NowNs() * kRate / 1'000'000'000) - lag_.load();
  }
  std::vector<std::int64_t> Arrivals() {
    std::lock_guard hold(mutex_);
    return arrivals_;
  }

 private:
  void Run() {
    std::uint8_t buffer[2048];
    bool was_click = false;
    while (!stop_) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 12 + 3) continue;
      const std::int64_t now = NowNs();
      const std::uint32_t lag = static_cast<std::uint32_t>(now * kRate / 1'000'000'000) - ReadBe32(buffer + 4);
      const int n = packets_.fetch_add(1) + 1;
      // The smallest lag: the packets that left at once.
      if (n == 1 || static_cast<std::int32_t>(lag - lag_.load()) < 0) lag_.store(lag);
      bool click = false;
      for (ssize_t i = 12; i + 2 < got; i += 3) {
        const std::int32_t v = static_cast<std::int32_t>((std::uint32_t{buffer[i]} << 24) |
                                                         (std::uint32_t{buffer[i + 1]} << 16) |
                                                         (std::uint32_t{buffer[i + 2]} << 8)) >> 8;
        // Half of full scale: above the 0.25 sine, below the click after the
        // mixer's limiter (a full-scale sample comes out near -0.6 dBFS).
        if (v > 4194304) click = true;
      }
      if (click && !was_click) {
        std::lock_guard hold(mutex_);
        arrivals_.push_back(now);
      }
      was_click = click;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> packets_{0};
  std::atomic<std::uint32_t> lag_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> arrivals_;
  std::thread thread_;
};

int Click(const std::string& socket, bool locked, double seconds) {
  Api api(socket);
  ClickReceiver receiver;
  // The engine's output of the inbound stream's first channel tells the
  // engine's media clock too: it is sent (silent) before any audio arrives.
  const int in_port = 41000 + static_cast<int>(NowNs() / 1000 % 2000);
  api.AddInbound(900, 1, in_port, kChannels,
                 locked ? audio_worker::CLOCK_REFERENCE_COMMON_PTP : audio_worker::CLOCK_REFERENCE_INDEPENDENT);
  api.AddOutbound(901, 1, receiver.port(), 1);
  api.Route(kInboundType, 900, 0, 901, 0);
  Sender sender(1, {in_port}, locked ? Sender::Clock([&] { return receiver.MediaNow(); }) : Sender::Clock{});
  std::atomic<bool> stop{false};
  std::thread sending([&] { sender.Run(seconds + 120, &stop); });
  // A click every 200 ms; the first one that comes back (once the engine has
  // its clock, or the independent leg its calibration) starts the window.
  auto one_click = [&]() -> std::optional<double> {
    const std::size_t before = receiver.Arrivals().size();
    sender.RequestClick();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent = sender.TakeClickSent();
    const auto arrivals = receiver.Arrivals();
    if (!sent || arrivals.size() <= before) return std::nullopt;
    return static_cast<double>(arrivals[before] - *sent) / 1e6;
  };
  const std::int64_t give_up = NowNs() + 100'000'000'000;
  while (!one_click() && NowNs() < give_up) {
  }
  std::vector<double> latencies;
  const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
  while (NowNs() < end) {
    if (const auto latency = one_click()) latencies.push_back(*latency);
  }
  stop = true;
  sending.join();
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) {
    std::printf("clicks=0\n");
    return 1;
  }
  std::printf("clicks=%zu median_ms=%.2f p90_ms=%.2f max_ms=%.2f\n", latencies.size(),
              latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto need = [&](std::size_t n) {
    if (a.size() < n) {
      std::fprintf(stderr, "usage: see the head of RelayBenchTool.cpp\n");
      std::exit(1);
    }
  };
  need(1);
  const std::string& command = a[0];
  if (command == "setup-relay") {
    need(5);
    Api api(a[1]);
    const int n = std::stoi(a[2]);
    api.AddInbound(1, n, std::stoi(a[3]), kChannels, audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    api.AddOutbound(1001, n, std::stoi(a[4]), kChannels);
    for (int s = 0; s < n; ++s)
      for (int c = 0; c < kChannels; ++c) api.Route(kInboundType, 1 + s, c, 1001 + s, c);
    return 0;
  }
  if (command == "setup-idle") {
    need(4);
    // One channel each: the pool holds 256 channels in all.
    Api(a[1]).AddInbound(1, std::stoi(a[2]), std::stoi(a[3]), 1, audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    return 0;
  }
  if (command == "setup-outbound") {
    need(4);
    Api api(a[1]);
    const int n = std::stoi(a[2]);
    api.AddTone(5000);
    api.AddOutbound(1, n, std::stoi(a[3]), 1);
    for (int s = 0; s < n; ++s) api.Route(audio_worker::ENTITYTYPE_TONE_CHANNEL, 5000, 0, 1 + s, 0);
    return 0;
  }
  if (command == "send") {
    need(4);
    std::vector<int> bases;
    for (std::size_t i = 3; i < a.size(); ++i) bases.push_back(std::stoi(a[i]));
    Sender(std::stoi(a[1]), bases).Run(std::stod(a[2]));
    return 0;
  }
  if (command == "receive") {
    need(4);
    const int n = std::stoi(a[1]);
    const double seconds = std::stod(a[2]);
    const auto counts = Receive(n, std::stoi(a[3]), seconds);
    std::uint64_t packets = 0, audible = 0, fewest = UINT64_MAX;
    for (const auto& c : counts) {
      packets += c.packets;
      audible += c.audible;
      fewest = std::min(fewest, c.packets);
    }
    std::printf("streams=%d packets_per_s=%.0f fewest_per_s=%.0f audible=%.4f\n", n, packets / seconds,
                fewest / seconds, packets == 0 ? 0.0 : static_cast<double>(audible) / static_cast<double>(packets));
    return 0;
  }
  if (command == "click") {
    need(4);
    return Click(a[1], a[2] == "locked", std::stod(a[3]));
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 1;
}
