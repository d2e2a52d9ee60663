// One 1080p VP8 outbound video stream to four loopback destinations (a plain
// program). Sixty pictures of libvpx at 8 Mbit/s are coded first; then
//  - paced: they are published at 30 frames a second for 10 s into the
//    stream's channel, sent through the real multi-destination sender with
//    the real pacing; it prints the RTP packets a second (per destination and
//    in datagrams over all four) and the CPU the stream cost (the process's
//    CPU less the receiving thread's), as a share of one core;
//  - unpaced: the same with the pacing sleeps taken out, as fast as the
//    stream can packetize and send, for 3 s.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "OutputTransport/MultiDestinationTransport.h"
#include "config/SystemConfig.h"
#include "logging/Logging.h"
#include "video/core/CodecRegistry.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/streams/VideoOutboundStream.h"
#include "video_stream.pb.h"

namespace {

using namespace orvex::video;
using Clock = std::chrono::steady_clock;

constexpr int kDestinations = 4;
constexpr int kPictures = 60;

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Covers the calling thread only, so Drain has to call it itself for its own share to be known.
double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Four loopback sockets, drained by one thread that counts datagrams.
class Destinations {
 public:
  Destinations() {
    for (int i = 0; i < kDestinations; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      // Asks for 8 MiB per socket, to ride out bursts while the draining thread is busy elsewhere;
      // the kernel may grant less.
      const int big = 8 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      fds_.push_back(fd);
      ports_.push_back(ntohs(address.sin_port));
    }
    // Started last, once fds_ and ports_ are complete: Drain reads fds_ without a lock, and the
    // vector does not change afterwards.
    thread_ = std::thread([this] { Drain(); });
  }
  // The thread is joined before the descriptors are closed, so it never polls a closed one. The 20
  // ms poll timeout bounds how long it takes to notice stop_ when no traffic arrives.
  ~Destinations() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<int>& ports() const { return ports_; }
  std::uint64_t received() const { return received_.load(); }
  double cpu_seconds() const { return cpu_.load(); }

 private:
  // Waits on all sockets at once, then empties each in turn. The sockets are non-blocking, so recv
  // fails as soon as one is empty and the loop moves on to the next.
  void Drain() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (int fd : fds_)
        while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) received_.fetch_add(1);
      // Published after every round so that Run can read this thread's CPU time from outside.
      cpu_.store(ThreadCpuSeconds());
    }
  }

  std::vector<int> fds_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

// Returns the coded pictures, or an empty list when no VP8 encoder can be made.
std::vector<EncodedPicture> CodedPictures() {
  Format format;
  format.width = 1920;
  format.height = 1080;
  format.fps_num = 30;
  format.bitrate_kbps = 8000;
  format.sampling = Sampling::kYCbCr420;
  format.bit_depth = 8;
  std::string error;
  auto encoder = CodecRegistry::Instance().CreateEncoder(Codec::kVp8, format, error);
  std::vector<EncodedPicture> pictures;
  if (!encoder) {
    std::fprintf(stderr, "no VP8 encoder: %s\n", error.c_str());
    return pictures;
  }
  // An encoder may give no picture for a frame, so up to 120 frames are tried to collect 60
  // pictures. The result can still be shorter than 60.
  for (std::uint32_t i = 0; pictures.size() < kPictures && i < 2 * kPictures; ++i) {
    auto frame = Frame::Allocate(1920, 1080, Sampling::kYCbCr420, 8);
    // A diagonal pattern, cut to 8 bits, that moves by 7 levels with each picture so that
    // consecutive pictures differ. In plane 0, k = 1024 and i = 1 give 1024 + 7 + 6 = 1037, which
    // is stored as 13.
    for (int p = 0; p < 3; ++p)
      for (std::size_t k = 0; k < frame->planes[p].size(); ++k)
        frame->planes[p][k] = static_cast<std::uint16_t>((k * (p + 1) + i * 7 + (k >> 9) * 3) & 0xFF);
    // 3000 ticks is one picture at 30 a second on the 90 kHz video clock.
    frame->timestamp = 3000 * (i + 1);
    encoder->Encode(*frame, pictures, error);
  }
  for (auto& picture : pictures) picture.timestamp = 0;  // stamped by the stream
  return pictures;
}

// Describes the stream with one destination address for each port the Destinations object has
// bound, so those sockets must exist first.
audio_worker::VideoOutboundStream Definition(const Destinations& destinations) {
  audio_worker::VideoOutboundStream config;
  config.set_session_id(77);
  config.set_codec(audio_worker::VIDEO_CODEC_VP8);
  config.mutable_format()->set_fps_num(30);
  config.mutable_format()->set_fps_den(1);
  config.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_INBOUND_STREAM);
  config.mutable_source()->set_session_id(1);
  for (int port : destinations.ports()) {
    auto* address = config.add_destination_addresses();
    address->set_ip_address("127.0.0.1");
    address->set_port(port);
  }
  return config;
}

// Publishes the coded pictures for the given length and prints one result line. The list must not
// be empty, since its size is used as a modulus and a divisor.
void Run(const char* name, const std::vector<EncodedPicture>& pictures, bool paced, std::chrono::seconds length) {
  const auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  Destinations destinations;
  // The name differs for each run, so the paced and unpaced runs do not share a channel.
  const auto channel = VideoChannelRegistry::Instance().Acquire(std::string("bench/") + name);
  const auto config = Definition(destinations);
  std::unique_ptr<VideoOutboundStream> stream;
  if (paced) {
    stream = std::make_unique<VideoOutboundStream>(config, channel, settings);
  } else {
    std::vector<RemoteAddressConfig> legs;
    for (const auto& address : config.destination_addresses()) legs.emplace_back(address);
    auto sender = std::make_shared<MultiDestinationTransport>(legs, settings, OutputMediaFormat{},
                                                              orvex::TrafficClass::Video);
    VideoOutboundStream::Clocks clocks;
    // Replacing the sleep with a function that returns at once removes the pacing; the other
    // clocks keep their defaults.
    clocks.sleep_until = [](Clock::time_point) {};
    stream = std::make_unique<VideoOutboundStream>(config, channel, sender, clocks);
  }
  std::uint64_t bytes = 0;
  for (const auto& picture : pictures) bytes += picture.data.size();

  // Both CPU readings are taken after the stream is built, so its set-up cost stays out of the
  // figure.
  const double cpu_before = ProcessCpuSeconds();
  const double drain_before = destinations.cpu_seconds();
  const auto start = Clock::now();
  std::size_t published = 0;
  while (Clock::now() - start < length) {
    // The pictures are reused in a circle: 10 s at 30 a second publishes about 300, or five rounds
    // of 60.
    channel->PublishEncoded(pictures[published % pictures.size()]);
    ++published;
    // The deadline is computed from start and not from the last wake-up, so a late wake-up does
    // not shift the later ones: picture 30 is due at 999990 µs. The unpaced run waits 200 µs
    // instead, which offers at most 5000 pictures a second.
    if (paced) std::this_thread::sleep_until(start + published * std::chrono::microseconds(33333));
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Gives the stream time to send what is still queued and the draining thread time to count it.
  // The pause falls inside the measured seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpu_before - (destinations.cpu_seconds() - drain_before);
  audio_worker::VideoStreamLiveStatus status;
  // The counters are read from the live stream, so this has to come before the reset.
  stream->FillStatus(&status);
  stream.reset();
  // packets() is taken per destination and multiplied by four for the total, while received()
  // already covers all four sockets. The bit rate is the mean coded picture size times 30, without
  // RTP headers: 2000000 bytes in 60 pictures give 8.0 Mbit/s. The unpaced run prints 0 there.
  std::printf("%-8s pictures %llu (dropped %llu), %.0f packets/s per destination, %.0f datagrams/s in all "
              "(received %.0f/s), %.1f Mbit/s per destination, CPU %.1f %% of one core\n",
              name, static_cast<unsigned long long>(status.pictures()),
              static_cast<unsigned long long>(status.pictures_dropped()), status.packets() / seconds,
              status.packets() * kDestinations / seconds, destinations.received() / seconds,
              paced ? bytes * 8.0 / pictures.size() * 30 / 1e6 : 0.0, 100.0 * cpu / seconds);
  VideoChannelRegistry::Instance().Release(channel->name());
}

}  // namespace

int main() {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kWarning);
  const auto pictures = CodedPictures();
  // Ends with a failure status, and also keeps the averages below and the modulus in Run from
  // dividing by zero.
  if (pictures.empty()) return 1;
  std::uint64_t bytes = 0;
  for (const auto& picture : pictures) bytes += picture.data.size();
  std::printf("%zu VP8 pictures of 1920x1080, %.1f kB on average\n", pictures.size(),
              bytes / 1000.0 / static_cast<double>(pictures.size()));
  Run("paced", pictures, true, std::chrono::seconds(10));
  Run("unpaced", pictures, false, std::chrono::seconds(3));
  return 0;
}
