// Audio between real engines of a mesh, each in its own network namespace:
// core A shares a tone and two inbound streams (one fed by a GStreamer L24
// sender), core B routes them by their mesh names into its outbound streams,
// and a fourth namespace hears them (GStreamer decodes the tones, a click
// receiver times the clicks from A's input). Then the routes wait as pending
// while B's mesh is off, across a restart of B, and are made again; a
// multicast core sends one stream per entity however many cores import it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "mesh/MeshAudioFixture.h"
#include "panel.grpc.pb.h"
#include "support/FreePort.h"
#include "support/ChildProcess.h"
#include "support/GstL24Receiver.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"

namespace {

// Ports inside the namespaces (each has its own).
constexpr int kToneInPort = 6040, kClickInPort = 6042, kListenPort = 5004, kClickOutPort = 5006;

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A UDP socket opened inside a network namespace (it stays there), bound to a port.
int NamespaceSocket(const std::string& ns, int port) {
  int fd = -1;
  std::thread([&] {
    const int handle = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0 || ::setns(handle, CLONE_NEWNET) != 0) return;
    ::close(handle);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }).join();
  return fd;
}

// Sends mono L24 in 1 ms packets on a timeline of the engines' media clock
// (the steady clock at 48 kHz, as free-running engines keep it), taken when
// the sender starts: packet n carries the 48 frames due n ms later, as any
// RTP sender's timestamps advance with its sequence numbers. Silence with a
// full-scale click every 250 ms; notes each click's time on that timeline and
// how late the sender was to send it. A sender starved for a while sends the
// packets it owes at once, each still in its own place: stamped with the time
// of sending instead, they overlapped, and the receiving core played the
// silence of the packet after a click over the click.
class ClickSender {
 public:
  struct Click {
    std::int64_t due_ns;   // the click's time on the media clock (steady clock ns)
    std::int64_t late_ns;  // how long after that the sender sent it
  };

  ClickSender(int fd, const std::string& to, int port) : fd_(fd) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, to.c_str(), &to_.sin_addr);
    thread_ = std::thread([this] { Run(); });
  }
  ~ClickSender() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void Clicking(bool on) { clicking_ = on; }
  std::vector<Click> Clicks() {
    std::lock_guard hold(mutex_);
    return clicks_;
  }

 private:
  void Run() {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    const auto start_ticks =
        static_cast<std::uint32_t>(static_cast<unsigned __int128>(start_ns) * 48000 / 1'000'000'000);
    for (std::uint32_t n = 0; !stop_; ++n) {
      const std::int64_t due = start_ns + static_cast<std::int64_t>(n + 1) * 1'000'000;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(n + 1));
      std::uint8_t packet[12 + 48 * 3] = {};
      packet[0] = 0x80;
      packet[1] = 96;
      packet[2] = static_cast<std::uint8_t>(n >> 8);
      packet[3] = static_cast<std::uint8_t>(n);
      const std::uint32_t ticks = start_ticks + (n + 1) * 48;
      for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(ticks >> (24 - 8 * i));
      packet[11] = 42;
      const bool click = clicking_ && n % 250 == 0;
      if (click) packet[12] = 0x7f, packet[13] = 0xff, packet[14] = 0xff;
      ::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
      if (click) {
        const std::int64_t sent = SteadyNs();
        std::lock_guard hold(mutex_);
        clicks_.push_back({due, sent - due});
      }
    }
  }

  int fd_;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> clicking_{false};
  std::mutex mutex_;
  std::vector<Click> clicks_;
  std::thread thread_;
};

// Notes when a packet with a loud sample arrives.
class ClickReceiver {
 public:
  explicit ClickReceiver(int fd) : fd_(fd) { thread_ = std::thread([this] { Run(); }); }
  ~ClickReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::int64_t> Arrivals() {
    std::lock_guard hold(mutex_);
    return arrivals_;
  }
  int packets() const { return packets_; }

 private:
  void Run() {
    std::uint8_t buffer[2048];
    while (!stop_) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 15) continue;
      const std::int64_t now = SteadyNs();
      ++packets_;
      bool loud = false;
      for (ssize_t at = 12; at + 3 <= got; at += 3) loud |= std::abs(orvex::testing::L24Value(&buffer[at])) > 0x4ccccc;
      if (!loud) continue;
      std::lock_guard hold(mutex_);
      arrivals_.push_back(now);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> packets_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> arrivals_;
  std::thread thread_;
};

// A route on that engine from another core's channel, through the python client.
// from_core 0: a channel of the core itself. remove: the route is taken off.
std::string RouteFrom(Core& core, int from_core, int type, unsigned session, int channel, unsigned outbound,
                      int outbound_channel, bool remove = false) {
  const auto result = orvex::testing::PythonClient::Run(
      "mesh/mesh_route_client.py",
      {remove ? "unroute" : "route", core.engine().data().file("grpc.sock"), std::to_string(from_core), std::to_string(type),
       std::to_string(session), std::to_string(channel), std::to_string(outbound), std::to_string(outbound_channel)});
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return result.code == 0 ? out : "client failed: " + result.err;
}

// ApplyConfigurationChanges of the running configuration with a route from
// the core's own channel added: the answer's status name.
std::string ApplyRoute(Core& core, int type, unsigned session, int channel, unsigned outbound, int outbound_channel) {
  const auto result = orvex::testing::PythonClient::Run(
      "mesh/mesh_route_client.py",
      {"apply", core.engine().data().file("grpc.sock"), std::to_string(type), std::to_string(session),
       std::to_string(channel), std::to_string(outbound), std::to_string(outbound_channel)});
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return result.code == 0 ? out : "client failed: " + result.err;
}

std::size_t ExportsOf(Core& core, int owner) {
  const auto state = core.State();
  const auto found = state.cores().find(owner);
  return found == state.cores().end() ? 0 : static_cast<std::size_t>(found->second.exports_size());
}

bool HasRemoteRoute(const audio_worker::GetFullConfigurationResponse& configuration, int core, unsigned session) {
  for (const auto& association : configuration.outbound_channel_associations())
    if (association.source_channel().core_id() == core && association.source_channel().session_id() == session)
      return true;
  return false;
}

// Turns the engine's mesh on or off; the error text, empty on success.
std::string SetEnabled(Core& core, bool enabled) {
  grpc::ClientContext context;
  CallDeadline(context, 20s);
  audio_worker::SetIntermeshEnabledRequest request;
  request.set_enabled(enabled);
  audio_worker::IntermeshActionResponse response;
  const grpc::Status status = core.mesh().SetIntermeshEnabled(&context, request, &response);
  if (!status.ok()) return status.error_message();
  return response.status() == audio_worker::AUDIO_ACTION_STATUS_SUCCESS ? "" : "FAIL " + response.error();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

class MeshRouting : public MeshAudio {};

TEST_F(MeshRouting, ACoresChannelsAreHeardAtAnotherAndWaitWhileItsMeshIsOff) {
  if (!Start()) GTEST_SKIP() << "no namespaces or GStreamer here";
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  Audio audio_a(a.engine()), audio_b(b.engine());
  // Bad input before anything is shared: another core that is no member, an
  // entity that is not shared; the engine keeps serving.
  ASSERT_EQ(audio_b.AddOutbound(50, Outside(), kListenPort, 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(RouteFrom(b, 99, kTone, 1, 0, 50, 0), "AUDIO_ACTION_STATUS_FAIL");
  EXPECT_TRUE(b.engine().WaitForLog("core 99 ENTITYTYPE_TONE_CHANNEL 1 is not shared with the mesh", 5s));
  EXPECT_EQ(RouteFrom(b, 1, kTone, 41, 0, 50, 1), "AUDIO_ACTION_STATUS_FAIL");
  EXPECT_TRUE(b.engine().WaitForLog("core 1 ENTITYTYPE_TONE_CHANNEL 41 is not shared with the mesh", 5s));

  // Core A shares a 750 Hz tone, the GStreamer sender's 440 Hz and the clicks.
  ASSERT_EQ(audio_a.AddTone(41, 750, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(audio_a.AddInbound(40, Outside(), kToneInPort, 2, false), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(audio_a.AddInbound(42, Outside(), kClickInPort, 1, false), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return ExportsOf(b, 1) == 3; }, kSettle)) << b.State().ShortDebugString();

  orvex::testing::TempFolder folder;
  const std::string raw = folder.file("received.s24be");
  orvex::testing::ChildProcess listener(
      kIp, [&] {
        std::vector<std::string> args{"netns", "exec", hub_->Name(kOutside), kGst};
        for (auto& arg : orvex::testing::GstL24ReceiverArgs(kListenPort, 100, raw)) args.push_back(arg);
        return args;
      }());
  ASSERT_TRUE(listener.WaitForStdout("New clock", 60s)) << listener.out() << listener.err();
  orvex::testing::ChildProcess sender(
      kIp, GstToneSenderArgs(hub_->Name(kOutside), 440, NamespaceHub::Address(0), kToneInPort));
  const int click_out = NamespaceSocket(hub_->Name(kOutside), kClickOutPort);
  const int click_in = NamespaceSocket(hub_->Name(kOutside), kClickInPort + 100);
  ASSERT_GE(click_out, 0);
  ASSERT_GE(click_in, 0);
  ClickReceiver clicks_heard(click_out);
  ClickSender clicks(click_in, NamespaceHub::Address(0), kClickInPort);

  // Core B routes them by their mesh names into its outbound streams.
  ASSERT_EQ(audio_b.AddOutbound(51, Outside(), kClickOutPort, 1), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(RouteFrom(b, 1, kIn, 40, 0, 50, 0), "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(RouteFrom(b, 1, kTone, 41, 0, 50, 1), "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(RouteFrom(b, 1, kIn, 42, 0, 51, 0), "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_TRUE(b.engine().WaitForLog("MeshRouter: receiving core 1 ENTITYTYPE_TONE_CHANNEL 41 as inbound session", 5s));
  // Core A sends each once B's imports are in the mesh state; B's receive ports lie in its range.
  ASSERT_TRUE(a.engine().WaitForLog("MeshRouter: sending core 1 ENTITYTYPE_INBOUND_CHANNEL 42 to 10.233.0.11:", kSettle))
      << a.engine().Log();
  {
    const auto state = a.State();
    const auto& imports = state.cores().at(2).imports();
    ASSERT_EQ(imports.size(), 3);
    for (const auto& import : imports) {
      EXPECT_GE(import.receive_port(), 7800u);
      EXPECT_LE(import.receive_port(), 7810u);
    }
  }
  // The routes are listed under A's names.
  EXPECT_TRUE(HasRemoteRoute(audio_b.Configuration(), 1, 41));

  // Each independent clock on the way (the senders' at A, A's at B) is
  // measured for its first 10 s before its audio plays.
  clicks.Clicking(true);
  ASSERT_TRUE(WaitUntil([&] { return clicks_heard.Arrivals().size() >= 3; }, 60s)) << b.engine().Log();
  // Sixteen clicks are judged, however long a starved host takes to send
  // them: those the sender sent within 10 ms of their time, which core A's
  // playout delay (40 ms) covers. A click sent later than that may miss A's
  // deadline, as any audio does that arrives after its time.
  constexpr std::int64_t kOnTimeNs = 10'000'000;
  const std::int64_t measured_from = SteadyNs();
  auto judged = [&](const ClickSender::Click& click) {
    return click.due_ns >= measured_from && click.late_ns < kOnTimeNs;
  };
  auto clicks_judged = [&] {
    const auto sent = clicks.Clicks();
    return std::count_if(sent.begin(), sent.end(), judged);
  };
  ASSERT_TRUE(WaitUntil([&] { return clicks_judged() >= 16; }, 60s));
  clicks.Clicking(false);
  // The last click has had its time to arrive once one arrived after it was due.
  const std::int64_t last_due = clicks.Clicks().back().due_ns;
  WaitUntil([&] {
    const auto arrived = clicks_heard.Arrivals();
    return !arrived.empty() && arrived.back() >= last_due;
  }, 5s);
  listener.Signal(SIGINT);
  ASSERT_TRUE(listener.Wait(10s).has_value()) << listener.err();

  const std::string bytes = ReadFile(raw);
  const std::vector<float> left = ChannelOf(bytes, 2, 0), right = ChannelOf(bytes, 2, 1);
  ASSERT_GT(left.size(), 48000u * 2) << b.engine().Log();
  const std::size_t count = 48000, from = left.size() - count - 48 * 50;
  EXPECT_NEAR(orvex::testing::ToneFrequency(left, from, count, 48000), 440, 4.4);
  EXPECT_NEAR(orvex::testing::ToneFrequency(right, from, count, 48000), 750, 7.5);
  EXPECT_NEAR(20 * std::log10(orvex::testing::ToneRms(right, from, count)), -23.01, 1.0);

  // Click latency from A's input to the listener, from each click's time on
  // the media clock: one arrival per judged click, matched in order.
  const auto sent = clicks.Clicks();
  const auto arrived = clicks_heard.Arrivals();
  std::vector<double> latencies_ms;
  std::size_t next = 0, judged_count = 0, sent_late = 0;
  for (const auto& click : sent) {
    if (!judged(click)) continue;
    ++judged_count;
    if (click.late_ns > 1'000'000) ++sent_late;
    const std::int64_t s = click.due_ns;
    while (next < arrived.size() && arrived[next] < s) ++next;
    if (next < arrived.size() && arrived[next] - s < 200'000'000) latencies_ms.push_back((arrived[next++] - s) / 1e6);
  }
  ASSERT_GE(latencies_ms.size(), 12u) << judged_count << " clicks judged of " << sent.size() << " sent, "
                                      << arrived.size() << " heard";
  std::printf("click from core A's input to the listener behind core B: median %.2f ms, maximum %.2f ms (%zu of %zu "
              "clicks, %zu of them sent more than 1 ms late)\n",
              Median(latencies_ms), *std::max_element(latencies_ms.begin(), latencies_ms.end()), latencies_ms.size(),
              judged_count, sent_late);

  // The replicated state shows no secret to this (administrator) caller.
  {
    const auto result = orvex::testing::PythonClient::Run("mesh/mesh_client.py", {"states", a.engine().data().file("grpc.sock")});
    EXPECT_EQ(result.code, 0) << result.err;
    const auto secrets =
        orvex::testing::PythonClient::Run("mesh/mesh_route_client.py", {"secrets", b.engine().data().file("grpc.sock")});
    EXPECT_EQ(secrets.out, "clean\n") << secrets.err;
  }

  // B's mesh off: the routes wait as pending under A's core id, also across a restart of B.
  ASSERT_EQ(SetEnabled(b, false), "");
  ASSERT_TRUE(WaitUntil([&] { return HasRemoteRoute(audio_b.Configuration(), 1, 40); }, 10s));
  EXPECT_EQ(RouteFrom(b, 1, kTone, 41, 0, 50, 1), "AUDIO_ACTION_STATUS_FAIL");
  EXPECT_TRUE(b.engine().WaitForLog("the intramesh is not running on this core", 5s));
  // A clean stop saves what changed since the last save.
  b.Restart();
  ASSERT_TRUE(b.engine().WaitAudioStarted()) << b.engine().Log();
  Audio restarted(b.engine());
  ASSERT_TRUE(WaitUntil([&] { return HasRemoteRoute(restarted.Configuration(), 1, 41); }, 20s)) << b.engine().Log();
  EXPECT_TRUE(b.engine().WaitForLog("ApplyConfig: route from core 1 kept pending: ", 5s)) << b.engine().Log();
  ASSERT_EQ(SetEnabled(b, true), "");
  EXPECT_TRUE(b.engine().WaitForLog("MeshRouter: made the pending route from core 1 into outbound 50/1", 30s))
      << b.engine().Log();
  EXPECT_TRUE(b.engine().WaitForLog("MeshRouter: made the pending route from core 1 into outbound 51/0", 10s));
  const int heard = clicks_heard.packets();
  EXPECT_TRUE(WaitUntil([&] { return clicks_heard.packets() > heard + 500; }, 20s)) << "audio flows again";
}

// What a core shares with the mesh is part of its stored configuration: after
// a restart the tone is shared again, exported again, and the other core's
// route from it is heard again.
TEST_F(MeshRouting, ASharedToneIsExportedAndHeardAgainAfterItsCoreRestarts) {
  if (!Start()) GTEST_SKIP() << "no namespaces or GStreamer here";
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  Audio audio_a(a.engine()), audio_b(b.engine());
  ASSERT_EQ(audio_a.AddTone(41, 750, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return ExportsOf(b, 1) == 1; }, kSettle)) << b.State().ShortDebugString();
  // Clients' streams hold the first numbers of the mesh's send band on A and
  // of its receive band on B: the mesh's own send and receive take others.
  ASSERT_EQ(audio_a.AddOutbound(0x70000000u, Outside(), kClickOutPort + 4, 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(audio_b.AddInbound(0x71000000u, Outside(), kClickInPort + 4, 2, false),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  orvex::testing::TempFolder folder;
  Receiver listener(hub_->Name(kOutside), kListenPort, folder.file("received.s24be"));
  ASSERT_TRUE(listener.Ready());
  ASSERT_EQ(audio_b.AddOutbound(50, Outside(), kListenPort, 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(RouteFrom(b, 1, kTone, 41, 0, 50, 0), "AUDIO_ACTION_STATUS_SUCCESS");
  const auto tone_level = [](const std::vector<float>& second) { return Receiver::Dbfs(second, 750); };
  ASSERT_GT(tone_level(listener.Hear({750}, -40, 60s)), -40) << b.engine().Log();

  // The mesh's own send on A and receive on B are the router's: a client
  // that names them (the send by its session, the receive by the source and
  // port B lists it at) is refused, and the tone goes on being heard. Taken
  // down, neither was ever opened again while the mesh stayed as it was.
  const auto heard = [&] { return tone_level(listener.LastSecond()) > -40; };
  constexpr unsigned kMeshSend = 0x70000001u, kMeshReceive = 0x71000001u;
  EXPECT_EQ(audio_a.RemoveOutbound(kMeshSend), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  std::string receive_source;
  int receive_port = 0;
  const audio_worker::GetInboundAudioStreamsResponse listed = audio_b.Inbound();
  for (const auto& stream : listed.inbound_streams())
    if (stream.session_id() == kMeshReceive) {
      receive_source = stream.remote_address().ip_address();
      receive_port = stream.remote_address().port();
    }
  ASSERT_NE(receive_port, 0) << listed.ShortDebugString();
  EXPECT_EQ(audio_b.RemoveInbound(receive_source, receive_port), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  // Nor are the send's routes a client's: A's own 1 kHz tone routed into
  // the send (over the API or in an applied configuration) and its tone
  // taken off it are refused, and B hears the 750 Hz tone alone at its level.
  ASSERT_EQ(audio_a.AddTone(42, 1000, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(RouteFrom(a, 0, kTone, 42, 0, kMeshSend, 0), "AUDIO_ACTION_STATUS_INVALID") << a.engine().Log();
  EXPECT_EQ(RouteFrom(a, 0, kTone, 41, 0, kMeshSend, 0, true), "AUDIO_ACTION_STATUS_INVALID");
  EXPECT_NE(ApplyRoute(a, kTone, 42, 0, kMeshSend, 0), "SYSTEM_ACTION_STATUS_SUCCESS");
  const std::string heard_file = folder.file("received.s24be");
  const std::size_t heard_then = ReadFile(heard_file).size();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(heard_file).size() > heard_then + 2 * 48000 * 2 * 3; }, 30s));
  EXPECT_TRUE(heard()) << LinesWith(b.engine().Log(), "Mesh");
  EXPECT_LT(Receiver::Dbfs(listener.LastSecond(), 1000), -60) << LinesWith(a.engine().Log(), "OUT:");

  // B's receive range moved onto ports another program holds: the tone's
  // receive does not open again there. Its route waits, listed (so saved)
  // with B's configuration, and is made again once a port of the range is
  // free; it was held where no configuration saw it, so a save meanwhile
  // stored B without it.
  {
    constexpr int kMovedRange = 7850;
    const int held[2] = {NamespaceSocket(hub_->Name(1), kMovedRange), NamespaceSocket(hub_->Name(1), kMovedRange + 1)};
    ASSERT_GE(held[0], 0);
    ASSERT_GE(held[1], 0);
    audio_worker::IntermeshAudioConfiguration moved;
    moved.set_codec(audio_worker::CODEC_L24);
    moved.set_port_range_start(kMovedRange);
    moved.set_port_range_end(kMovedRange + 1);
    Core& leader = *cores_[static_cast<std::size_t>(a.Leader() - 1)];
    ASSERT_EQ(leader.Add({{Name(1), b.GrpcEndpoint()}}, "", &moved),
              std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
    ASSERT_TRUE(b.engine().WaitForLog("MeshRouter: core 1 ENTITYTYPE_TONE_CHANNEL 41 did not open again", kSettle))
        << LinesWith(b.engine().Log(), "Mesh");
    const audio_worker::GetFullConfigurationResponse waiting = audio_b.Configuration();
    EXPECT_TRUE(HasRemoteRoute(waiting, 1, 41))
        << "the route of a receive that did not open again was in no configuration: "
        << waiting.ShortDebugString() << "\n" << LinesWith(b.engine().Log(), "Mesh");
    ::close(held[0]);
    ::close(held[1]);
    EXPECT_TRUE(b.engine().WaitForLog("MeshRouter: made the pending route from core 1 into outbound 50/0", 30s))
        << LinesWith(b.engine().Log(), "Mesh");
    EXPECT_GT(tone_level(listener.Hear({750}, -40, 60s)), -40) << LinesWith(b.engine().Log(), "Mesh");
    EXPECT_TRUE(HasRemoteRoute(audio_b.Configuration(), 1, 41));
  }

  // Saved with the share, A stops.
  const std::string stored_path = a.engine().data().file("default.config.json");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string stored = ReadFile(stored_path);
        const std::size_t at = stored.find("\"meshShares\":");
        if (at == std::string::npos) return false;
        const std::string section = stored.substr(at, stored.find(']', at) - at);
        return section.find("\"entity_type\":11") != std::string::npos &&
               section.find("\"session_id\":41") != std::string::npos;
      },
      10s))
      << ReadFile(stored_path);
  ASSERT_EQ(a.engine().Stop(), 0);
  const std::string heard_path = folder.file("received.s24be");
  const std::size_t heard_before = ReadFile(heard_path).size();

  // Back, the tone is shared again, exported, sent to B and heard.
  a.Restart();
  ASSERT_TRUE(a.engine().WaitAudioStarted()) << a.engine().Log();
  Audio restarted(a.engine());
  ASSERT_TRUE(WaitUntil([&] { return restarted.Configuration().tone_channels_size() == 2; }, 20s));
  const audio_worker::GetFullConfigurationResponse restored = restarted.Configuration();
  for (const auto& tone : restored.tone_channels()) EXPECT_TRUE(tone.intramesh_global()) << tone.ShortDebugString();
  // The restarted core rejoins first, then core 2 asks for the tone again: on a loaded machine that takes
  // longer than one settling period, so the wait is the one the hearing below allows.
  EXPECT_TRUE(a.engine().WaitForLog("MeshRouter: sending core 1 ENTITYTYPE_TONE_CHANNEL 41 to ", 60s))
      << a.engine().Log() << "\ncore 2:\n" << LinesWith(b.engine().Log(), "Mesh");
  // Heard in what the listener wrote since A stopped: two seconds and more, the last holding the tone.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(heard_path).size() > heard_before + 2 * 48000 * 2 * 3 &&
               tone_level(listener.LastSecond()) > -40;
      },
      60s))
      << LinesWith(b.engine().Log(), "Mesh");
  EXPECT_EQ(ExportsOf(b, 1), 2u);  // both tones
  listener.Stop();
}

// A panel key on another core's shared channel keeps it across a restart of
// its core: the restore makes the panel before the mesh knows the other core,
// so the channel waits (listed and stored with the key) and is given to the
// key once the mesh can receive it; the saves in between never store the key
// without it. Its mesh switched off and on again, the key waits and is given
// the channel the same way.
TEST_F(MeshRouting, APanelKeyOnAnotherCoresChannelKeepsItAcrossARestart) {
  if (!Start()) GTEST_SKIP() << "no namespaces or GStreamer here";
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  Audio audio_a(a.engine());
  ASSERT_EQ(audio_a.AddTone(41, 750, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return ExportsOf(b, 1) == 1; }, kSettle)) << b.State().ShortDebugString();

  const auto panels = [&b] { return audio_worker::PanelService::NewStub(b.engine().Channel()); };
  // The channels key 1 of panel 60 on core 2 lists, as "core/session".
  const auto listened = [&] {
    audio_worker::GetPanelConfigurationsRequest request;
    audio_worker::GetPanelConfigurationsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    std::vector<std::string> channels;
    if (!panels()->GetPanelConfigurations(&context, request, &response).ok()) return channels;
    for (const auto& panel : response.panel_configuration())
      for (const auto& key : panel.key_configurations())
        if (panel.panel_id() == 60 && key.key_position() == 1)
          for (const auto& channel : key.listen_channels())
            channels.push_back(std::to_string(channel.core_id()) + "/" + std::to_string(channel.session_id()));
    return channels;
  };
  {
    audio_worker::SetPanelConfigurationRequest request;
    auto* panel = request.mutable_panel_configuration();
    panel->set_panel_id(60);
    panel->set_panel_name("Desk");
    panel->set_talk_channel_count(1);
    panel->set_talk_sample_rate(48000);
    panel->set_talk_codec(audio_worker::CODEC_L24);
    panel->set_talk_packet_time(audio_worker::PACKETTIME_1MS);
    panel->set_talk_port(orvex::testing::FreePort(SOCK_DGRAM));
    panel->set_listen_channel_count(1);
    panel->set_listen_sample_rate(48000);
    panel->set_listen_codec(audio_worker::CODEC_L24);
    panel->set_listen_packet_time(audio_worker::PACKETTIME_1MS);
    panel->set_listen_port(orvex::testing::FreePort(SOCK_DGRAM));
    auto* key = panel->add_key_configurations();
    key->set_key_position(1);
    key->set_label("Tone of A");
    key->set_activation(audio_worker::ACTIVATION_LISTEN);
    auto* channel = key->add_listen_channels();
    channel->set_core_id(1);
    channel->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    channel->set_session_id(41);
    audio_worker::SetPanelConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(panels()->SetPanelConfiguration(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << b.engine().Log();
  }
  const std::vector<std::string> asked{"1/41"};
  ASSERT_EQ(listened(), asked);
  const std::string stored_path = b.engine().data().file("default.config.json");
  const auto stored_with_channel = [&] {
    const auto stored = nlohmann::json::parse(ReadFile(stored_path), nullptr, false);
    if (!stored.is_object()) return false;
    for (const auto& panel : stored.value("panels", nlohmann::json::array()))
      for (const auto& key : panel.value("key_configurations", nlohmann::json::array()))
        if (key.is_object())
          for (const auto& channel : key.value("listen_channels", nlohmann::json::array()))
            if (channel.value("core_id", 0) == 1 && channel.value("session_id", 0u) == 41u) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(stored_with_channel, 10s)) << ReadFile(stored_path);

  ASSERT_EQ(b.engine().Stop(), 0) << b.engine().FinalLog();
  b.Restart();
  ASSERT_TRUE(b.engine().WaitAudioStarted()) << b.engine().Log();
  ASSERT_TRUE(b.engine().WaitForLog("(config apply completed)", 30s)) << b.engine().Log();
  // Listed as asked from the restore on, whether it waits or runs.
  EXPECT_EQ(listened(), asked) << LinesWith(b.engine().Log(), "Panel");
  // Made once the mesh knows core 1: the receive of A's tone opens for it.
  EXPECT_TRUE(b.engine().WaitForLog("MeshRouter: receiving core 1 ENTITYTYPE_TONE_CHANNEL 41", 60s))
      << LinesWith(b.engine().Log(), "Mesh");
  EXPECT_TRUE(b.engine().WaitForLog("MeshRouter: panel 60 key 1 listens to its channel of core 1 now", 30s))
      << LinesWith(b.engine().Log(), "Panel");
  EXPECT_EQ(listened(), asked);
  // A save after the restart (a tone of B's own) stores the key whole.
  Audio audio_b(b.engine());
  ASSERT_EQ(audio_b.AddTone(42, 1000, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(stored_path).find("\"session_id\":42") != std::string::npos; }, 10s))
      << ReadFile(stored_path);
  EXPECT_TRUE(stored_with_channel()) << ReadFile(stored_path);

  // The configuration B lists, the key on A's channel in it, is taken back
  // as listed, by a delta apply and by a replacement, and the key keeps
  // listening to A's tone.
  {
    const auto result = orvex::testing::PythonClient::Run(
        "mesh/mesh_route_client.py", {"reapply", b.engine().data().file("grpc.sock")});
    EXPECT_EQ(result.out, "SYSTEM_ACTION_STATUS_SUCCESS\nSYSTEM_ACTION_STATUS_SUCCESS\n")
        << result.err << LinesWith(b.engine().Log(), "SystemService");
    EXPECT_EQ(listened(), asked);
  }

  // B's mesh switched off: the key still names A's tone (listed and stored
  // so), not the receive session it was heard through, and hears it again
  // once the mesh is back.
  ASSERT_EQ(SetEnabled(b, false), "");
  EXPECT_EQ(listened(), asked) << LinesWith(b.engine().Log(), "Mesh");
  ASSERT_EQ(audio_b.AddTone(43, 1000, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(stored_path).find("\"session_id\":43") != std::string::npos; }, 10s))
      << ReadFile(stored_path);
  EXPECT_TRUE(stored_with_channel()) << ReadFile(stored_path);
  ASSERT_EQ(SetEnabled(b, true), "");
  EXPECT_GE(b.engine().WaitForLogCount("MeshRouter: panel 60 key 1 listens to its channel of core 1 now", 2, 60s), 2u)
      << LinesWith(b.engine().Log(), "Mesh");
  EXPECT_EQ(listened(), asked);
}

TEST_F(MeshRouting, AMulticastCoreSendsOneStreamPerEntityAndStatusFollowsTheRoles) {
  audio_worker::IntermeshAudioConfiguration multicast;
  multicast.set_codec(audio_worker::CODEC_L24);
  multicast.set_port_range_start(7900);
  multicast.set_port_range_end(7910);
  multicast.set_delivery_method(audio_worker::INTERMESH_DELIVERY_MULTICAST);
  multicast.set_multicast_address("239.10.0.1");
  if (!Start(&multicast)) GTEST_SKIP() << "no namespaces or GStreamer here";
  Core& a = *cores_[0];

  // The status stream sends each device once, then only what changes.
  grpc::ClientContext status_context;
  status_context.set_deadline(std::chrono::system_clock::now() + 120s);
  auto status = a.mesh().StreamIntermeshStatus(&status_context, {});
  std::map<std::string, audio_worker::StreamIntermeshStatusResponse> first;
  audio_worker::StreamIntermeshStatusResponse message;
  while (first.size() < 2 && status->Read(&message)) first[message.device_name()] = message;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["core2"].role(), "ALONE");
  EXPECT_EQ(first["core2"].core_id(), 2);
  EXPECT_EQ(first["core3"].core_id(), 3);

  Audio audio_a(a.engine());
  ASSERT_EQ(audio_a.AddTone(41, 750, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(audio_a.AddTone(43, 500, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  for (int i = 1; i < 3; ++i) {
    Core& importer = *cores_[static_cast<std::size_t>(i)];
    // Core A's exports carry their multicast ports once its own transport is known.
    const auto ported = [&] {
      const auto state = importer.State();
      const auto found = state.cores().find(1);
      if (found == state.cores().end() || found->second.exports_size() != 2) return false;
      for (const auto& item : found->second.exports())
        if (item.multicast_port() < 7900 || item.multicast_port() > 7910) return false;
      return true;
    };
    ASSERT_TRUE(WaitUntil(ported, kSettle)) << importer.State().ShortDebugString();
    Audio audio(importer.engine());
    ASSERT_EQ(audio.AddOutbound(60, Outside(), kListenPort + 10 * i, 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_EQ(RouteFrom(importer, 1, kTone, 41, 0, 60, 0), "AUDIO_ACTION_STATUS_SUCCESS");
    EXPECT_EQ(RouteFrom(importer, 1, kTone, 43, 0, 60, 1), "AUDIO_ACTION_STATUS_SUCCESS")
        << LinesWith(importer.engine().Log(), "AddSourceChannel");
    EXPECT_TRUE(importer.engine().WaitForLog("MeshRouter: receiving core 1 ENTITYTYPE_TONE_CHANNEL 43 as inbound "
                                             "session 1895825409 on 239.10.0.1:790", 5s))
        << LinesWith(importer.engine().Log(), "MeshRouter");
  }
  ASSERT_TRUE(WaitUntil([&] { return a.State().cores().at(3).imports_size() == 2; }, kSettle));
  ASSERT_TRUE(a.engine().WaitForLog("MeshRouter: sending core 1 ENTITYTYPE_TONE_CHANNEL 43 to 239.10.0.1:", kSettle));

  // What leaves core A: one stream per entity to the group.
  orvex::testing::ChildProcess capture(
      kIp, {"netns", "exec", hub_->Name(0), "/usr/bin/tshark", "-i", "eth0", "-a", "duration:3", "-f",
            "udp and src host " + NamespaceHub::Address(0) + " and not port " + std::to_string(kRaftPort), "-T",
            "fields", "-e", "ip.dst", "-e", "udp.dstport", "-l"});
  ASSERT_TRUE(capture.Wait(90s).has_value()) << capture.err();
  std::map<std::string, int> streams;
  std::istringstream lines(capture.out());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ++streams[line];
  std::set<std::string> destinations;
  for (const auto& [destination, packets] : streams) {
    std::printf("core A sends %d packets to %s\n", packets, destination.c_str());
    if (packets > 100) destinations.insert(destination);
  }
  ASSERT_EQ(destinations.size(), 2u) << capture.out().substr(0, 2000);
  for (const auto& destination : destinations) EXPECT_EQ(destination.rfind("239.10.0.1\t790", 0), 0u) << destination;

  // A change of one device (core 3's mesh off) sends that device once more.
  ASSERT_EQ(SetEnabled(*cores_[2], false), "");
  bool seen = false;
  // Every message in between is a change of its device (on a slow host core
  // 2 may connect or a new term begin while the routes are made): none
  // repeats what was last sent for the device.
  std::map<std::string, audio_worker::StreamIntermeshStatusResponse> last = first;
  while (!seen && status->Read(&message)) {
    const auto previous = last.find(message.device_name());
    if (previous != last.end()) {
      EXPECT_FALSE(google::protobuf::util::MessageDifferencer::Equals(message, previous->second))
          << message.ShortDebugString() << " sent again";
    }
    last[message.device_name()] = message;
    seen = message.device_name() == "core3" && !message.connected();
  }
  EXPECT_TRUE(seen);
  status_context.TryCancel();
}

}  // namespace
