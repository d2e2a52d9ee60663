// The sender factory and the sender over several destinations: failed legs,
// rebuilds off the sending thread, full buffers, secured legs without keys.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/UdpTestSupport.h"
#include "OutputTransport/CreateOutputTransport.h"
#include "OutputTransport/MultiDestinationTransport.h"
#include "OutputTransport/UdpOutputTransport.h"
#include "config/HostResolver.h"
#include "config/SystemConfig.h"
#include "crypto/MlkemChannel.h"
#include "stream_security/LegSecurityRegistry.h"
#include "support/CapturingLogSink.h"

namespace {

// Built on every call from a default SystemConfigData, so a test that needs a special setting has
// to put it there itself.
orvex::ArcRwLock<orvex::SystemConfig> TestSettings() {
  return *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
}

// A scripted sender: answers sends as told and counts them.
class ScriptedSender : public IOutputTransport {
 public:
  // The name comes back from GetDescription, which is how the tests see which sender a leg
  // currently holds: "good, rebuilt b" means the second leg has its new one.
  explicit ScriptedSender(std::string name) : name_(std::move(name)) {}
  // Counts the call before deciding the outcome, so sends includes the refused packets. With
  // drop_on_failure set, a refusal also raises dropped. That rise is what marks it as a packet
  // lost to a full buffer and not as a broken sender, whatever GetLastError says.
  bool SendAudio(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t) override {
    ++sends;
    if (drop_on_failure && !succeed) ++dropped;
    return succeed;
  }
  bool IsReady() const override { return ready; }
  // Worked out from the flags at the moment of the call, not stored by the failed send. A test
  // must therefore leave the flags alone between a refusal and the check of its error text.
  std::string GetLastError() const override { return succeed || still_starting ? "" : "scripted failure"; }
  std::string GetDescription() const override { return name_; }
  std::uint64_t GetDroppedPackets() const override { return dropped; }
  std::atomic<int> sends{0};
  // Atomic because the factory that hands senders over also runs away from the test's thread,
  // while the test flips these flags. ready and succeed are independent: a sender can call itself
  // ready and still refuse every packet, which the rebuild tests rely on.
  std::atomic<bool> succeed{true}, ready{true};
  bool drop_on_failure = false;
  // Refuses packets without an error, as a sender whose start is in progress does.
  std::atomic<bool> still_starting{false};
  std::atomic<std::uint64_t> dropped{0};

 private:
  std::string name_;
};

// A scripted sender whose live status counts what it sent, as a UDP sender's does.
// Its packets' send times come from a count the test's senders share.
class CountingSender : public ScriptedSender {
 public:
  // Keeps a reference to now_ms, so the count has to be declared before the senders and the
  // transport that use it.
  CountingSender(std::string name, std::atomic<std::int64_t>& now_ms) : ScriptedSender(std::move(name)), now_ms_(now_ms) {}
  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t timestamp, std::uint16_t sequence) override {
    // The base class settles the outcome and counts the call. A refusal then adds to errors alone
    // and leaves sent, bytes and last_sent_ms as they were, so the time shown stays that of the
    // last packet that went out.
    if (!ScriptedSender::SendAudio(data, size, timestamp, sequence)) {
      ++errors;
      return false;
    }
    ++sent;
    bytes += size;
    // Incremented first, then stored: with the count starting at 1'000'000 the first packet is
    // stamped 1'000'001 and the third 1'000'003.
    last_sent_ms = ++now_ms_;
    return true;
  }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override {
    // Starts from the inherited status and replaces just the counters, so the state and error
    // fields still follow the script.
    auto status = ScriptedSender::GetLiveStatus(destination);
    status.packets_sent = sent;
    status.bytes_sent = bytes;
    status.send_errors = errors;
    status.last_packet_sent_unix_ms = last_sent_ms;
    return status;
  }
  std::atomic<std::uint64_t> sent{0}, bytes{0}, errors{0};
  std::atomic<std::int64_t> last_sent_ms{0};

 private:
  std::atomic<std::int64_t>& now_ms_;
};

// Time that moves only when a test adds to seconds, so a five second retry is reached without
// sleeping. The transport gets it through a lambda that captures it by reference, so it must be
// declared before the transport.
struct FakeClock {
  std::atomic<std::int64_t> seconds{1000};
  MultiDestinationTransport::Clock::time_point now() const {
    return MultiDestinationTransport::Clock::time_point{} + std::chrono::seconds(seconds.load());
  }
};

}  // namespace

// One destination is changed step by step and handed to the factory again each time, so the order
// of the cases matters: every case inherits the fields the earlier ones set.
TEST(CreateOutputTransportTest, ChoosesBySenderProtocol) {
  orvex::testing::CapturingLogSink log;
  const auto settings = TestSettings();
  auto destination = udp_test::Destination("127.0.0.1", udp_test::FreePort());
  destination.transport_protocol = 42;
  auto unknown = CreateOutputTransport(destination, settings, {}, orvex::TrafficClass::Audio);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->IsReady());
  // The expected text stops at the colon because the port comes from FreePort and is not known
  // here.
  EXPECT_EQ(log.matching("CreateOutputTransport: unknown transport protocol 42 for 127.0.0.1:").size(), 1u);
  EXPECT_TRUE(log.any(", using UDP"));

  destination.transport_protocol = 2;
  auto tcp = CreateOutputTransport(destination, settings, {}, orvex::TrafficClass::Audio);
  ASSERT_TRUE(tcp);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the description starts with this prefix.
  EXPECT_EQ(tcp->GetDescription().rfind("TCP[", 0), 0u);
  destination.transport_protocol = 5;
  auto turn = CreateOutputTransport(destination, settings, {}, orvex::TrafficClass::Audio);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->GetDescription().rfind("TURN[", 0), 0u);
  destination.transport_protocol = 6;
  EXPECT_TRUE(CreateOutputTransport(destination, settings, {}, orvex::TrafficClass::Audio));
  // An AVB destination gets the raw-Ethernet talker whatever the protocol,
  // even when it cannot be made ready here.
  destination.transport_protocol = 1;
  // Set in the last case, since from here on the protocol number no longer chooses the sender.
  destination.media_transport = 1;
  auto avb = CreateOutputTransport(destination, settings, {}, orvex::TrafficClass::Audio);
  ASSERT_TRUE(avb);
  EXPECT_EQ(avb->GetDescription().rfind("AVB", 0), 0u) << avb->GetDescription();
}

// Time line on the fake clock: b fails at 1000 s, is still left out at 1004, is rebuilt at 1005
// with a sender that fails as well, and is rebuilt at 1010 with one that works. Leg a takes every
// packet throughout, so each SendAudio returns true.
TEST(MultiDestinationTransportTest, FailedLegIsRebuiltFiveSecondsLaterWhileTheOtherSends) {
  orvex::testing::CapturingLogSink log;
  FakeClock clock;
  auto good = std::make_shared<ScriptedSender>("good");
  auto first_bad = std::make_shared<ScriptedSender>("bad #1");
  first_bad->succeed = false;
  // Made ready, as a UDP sender on an interface that is still down, and its
  // first send fails.
  auto second_bad = std::make_shared<ScriptedSender>("bad #2");
  second_bad->succeed = false;
  // Counts b's senders only; the factory returns before the increment for a. Atomic because the
  // first build happens while the transport is constructed and later ones on another thread than
  // the sending one.
  std::atomic<int> builds_of_b{0};
  const auto a = udp_test::Destination("10.0.0.1", 5004);
  const auto b = udp_test::Destination("10.0.0.2", 5004);
  MultiDestinationTransport sender(
      {a, b}, TestSettings(), {}, orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig& d) -> std::shared_ptr<IOutputTransport> {
        if (d.ip_address == "10.0.0.1") return good;
        const int build = ++builds_of_b;
        if (build == 1) return first_bad;
        if (build == 2) return second_bad;
        return std::make_shared<ScriptedSender>("rebuilt b");
      },
      [&] { return clock.now(); });
  // A minimal RTP packet: 0x80 is version 2 with no padding, extension or sources, followed by
  // zeros. 20 bytes are the 12-byte header and 8 bytes of payload.
  const std::uint8_t packet[20] = {0x80};
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_EQ(log.matching("MultiDestinationTransport: 10.0.0.2:5004 send failed, retrying every 5s - scripted failure").size(),
            1u);
  EXPECT_TRUE(sender.IsReady()) << "one leg working";
  // The failed leg's sender still calls itself ready; the leg is out of use.
  const auto failed = sender.GetLiveStatus(b);
  EXPECT_EQ(failed.status, orvex::kStatusError);
  EXPECT_FALSE(failed.connected);
  EXPECT_EQ(failed.last_error, "scripted failure");
  EXPECT_EQ(sender.GetLiveStatus(a).status, orvex::kStatusReady);
  // One second short of the retry time, to show that the leg is neither sent to nor rebuilt early.
  clock.seconds += 4;
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_EQ(first_bad->sends.load(), 1) << "out of use until its retry time";
  EXPECT_EQ(builds_of_b.load(), 1);
  clock.seconds += 1;
  // This send finds the retry time reached and asks for the rebuild; b itself gets no packet from
  // it. The build runs on another thread, so the wait below is needed before its count or the new
  // sender can be checked.
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  ASSERT_TRUE(sender.WaitForRebuilds(std::chrono::seconds(5)));
  EXPECT_EQ(builds_of_b.load(), 2);
  // Ready, yet its first send fails: neither "recovered" nor a second warning.
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  // Exactly one: the packet that asked for the rebuild was not passed on to the new sender
  // afterwards.
  EXPECT_EQ(second_bad->sends.load(), 1);
  EXPECT_FALSE(log.any("recovered"));
  EXPECT_EQ(log.matching("send failed").size(), 1u);
  EXPECT_EQ(sender.GetLiveStatus(b).status, orvex::kStatusError);
  // The wait starts anew with the second failure, which came at 1005 s, so the next rebuild is due
  // at 1010 s.
  clock.seconds += 5;
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  ASSERT_TRUE(sender.WaitForRebuilds(std::chrono::seconds(5)));
  EXPECT_EQ(builds_of_b.load(), 3);
  EXPECT_EQ(sender.GetDescription(), "good, rebuilt b");
  EXPECT_EQ(sender.GetLiveStatus(b).status, orvex::kStatusReady) << "in use again";
  EXPECT_FALSE(log.any("recovered")) << "not before it has taken a packet";
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_EQ(log.matching("MultiDestinationTransport: 10.0.0.2:5004 recovered - rebuilt b").size(), 1u);
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_EQ(log.matching("recovered").size(), 1u);
  // All seven SendAudio calls above reached the working leg, including those that asked for a
  // rebuild of the other.
  EXPECT_EQ(good->sends.load(), 7);
}

// Covers a refusal with an empty error text, first from the leg's original sender and then from a
// rebuilt one. Neither may count as a failure, or a sender that needs time to start would be
// replaced again and again before it got ready.
TEST(MultiDestinationTransportTest, ALegThatStartsInTheBackgroundIsWaitedForAndRecoversWhenReady) {
  orvex::testing::CapturingLogSink log;
  FakeClock clock;
  auto starting = std::make_shared<ScriptedSender>("starting");
  starting->ready = false;
  starting->succeed = false;
  starting->still_starting = true;
  auto rebuilt = std::make_shared<ScriptedSender>("rebuilt");
  rebuilt->ready = false;
  rebuilt->succeed = false;
  rebuilt->still_starting = true;
  std::atomic<int> builds{0};
  MultiDestinationTransport sender(
      {udp_test::Destination("10.0.0.3", 5004)}, TestSettings(), {}, orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig&) -> std::shared_ptr<IOutputTransport> {
        return ++builds == 1 ? starting : rebuilt;
      },
      [&] { return clock.now(); });
  const std::uint8_t packet[20] = {0x80};
  // Refused while starting, without an error: the leg stays in use.
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_FALSE(log.any("send failed"));
  starting->ready = true;
  starting->succeed = true;
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  // The refused packet and the accepted one went to the same sender, so the leg was not set aside
  // in between.
  EXPECT_EQ(starting->sends.load(), 2);

  // It fails later with an error: rebuilt 5 s on, and the rebuilt sender is
  // taken into use once it is ready, with no further rebuild.
  starting->succeed = false;
  // Has to be cleared along with succeed: while it is true the error text is empty, and the
  // refusal would pass for a start still in progress.
  starting->still_starting = false;
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_TRUE(log.any("MultiDestinationTransport: 10.0.0.3:5004 send failed, retrying every 5s - scripted failure"));
  clock.seconds += 5;
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  ASSERT_TRUE(sender.WaitForRebuilds(std::chrono::seconds(5)));
  EXPECT_EQ(builds.load(), 2);
  // The rebuilt sender is in place but still starting. Its refusal must not set off a third build,
  // which the last check of this test confirms.
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  rebuilt->ready = true;
  rebuilt->succeed = true;
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_TRUE(log.any("MultiDestinationTransport: 10.0.0.3:5004 recovered - rebuilt"));
  EXPECT_EQ(builds.load(), 2);
}

// The second leg has no sender at first, and its rebuild blocks inside the factory until the test
// releases it. Sends and status queries must go on meanwhile, so nothing they need may be held by
// the build.
TEST(MultiDestinationTransportTest, RebuildThatNeverAnswersDelaysNothingElse) {
  FakeClock clock;
  auto good = std::make_shared<ScriptedSender>("good");
  // The gate works both ways: entered tells the test that the build has begun, released lets it
  // finish. All of it is declared before the transport and so outlives it, since the factory uses
  // it from the rebuilding thread.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool released = false, entered = false;
  std::atomic<int> builds{0};
  MultiDestinationTransport sender(
      {udp_test::Destination("10.0.0.1", 5004), udp_test::Destination("10.0.0.2", 5004)}, TestSettings(), {},
      orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig& d) -> std::shared_ptr<IOutputTransport> {
        if (d.ip_address == "10.0.0.1") return good;
        if (++builds == 1) return nullptr;  // no sender at first
        std::unique_lock<std::mutex> lock(gate_mutex);  // a connect that hangs
        entered = true;
        gate.notify_all();
        gate.wait(lock, [&] { return released; });
        return std::make_shared<ScriptedSender>("late");
      },
      [&] { return clock.now(); });
  const std::uint8_t packet[20] = {0x80};
  // Makes the retry of the leg without a sender due before the first packet, so that the whole
  // loop below runs with a rebuild asked for or already hanging.
  clock.seconds += 5;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_FALSE(sender.GetLastError().empty());  // status queries answer too
  // Measured on the real clock, as the fake one stands still during the loop. A send that waited
  // for the hanging build would not come back at all, since the gate is opened only further down.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(good->sends.load(), 100);
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    // Waits until the rebuild is inside the factory; the build count could still be 1 if it were
    // read before that.
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
    EXPECT_EQ(builds.load(), 2) << "one rebuild asked for, however many sends came meanwhile";
    // Changed under the mutex, so the build cannot check the predicate, miss the change and then
    // sleep through the notification.
    released = true;
  }
  gate.notify_all();
  ASSERT_TRUE(sender.WaitForRebuilds(std::chrono::seconds(5)));
  EXPECT_EQ(sender.GetDescription(), "good, late");
}

// The refusals carry an error text here, yet each one raises the sender's dropped count, and that
// keeps the leg in use. The clock never moves, so a leg set aside after the first refusal would
// have received one packet and not three.
TEST(MultiDestinationTransportTest, FullSocketBufferKeepsTheLegInUse) {
  FakeClock clock;
  auto full = std::make_shared<ScriptedSender>("full");
  full->succeed = false;
  full->drop_on_failure = true;
  MultiDestinationTransport sender(
      {udp_test::Destination("10.0.0.1", 5004)}, TestSettings(), {}, orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig&) { return full; }, [&] { return clock.now(); });
  const std::uint8_t packet[20] = {0x80};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_EQ(full->sends.load(), 3);
  EXPECT_EQ(sender.GetDroppedPackets(), 3u);
  EXPECT_TRUE(sender.IsReady());
}

// The rebuilt sender starts with a dropped count of 0. The total must stay at 3, the count of the
// sender it replaced, and not fall back.
TEST(MultiDestinationTransportTest, PacketsDroppedBeforeARebuildStayCounted) {
  FakeClock clock;
  auto full = std::make_shared<ScriptedSender>("full");
  full->succeed = false;
  full->drop_on_failure = true;
  std::atomic<int> builds{0};
  MultiDestinationTransport sender(
      {udp_test::Destination("10.0.0.1", 5004)}, TestSettings(), {}, orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig&) -> std::shared_ptr<IOutputTransport> {
        if (++builds == 1) return full;
        return std::make_shared<ScriptedSender>("rebuilt");
      },
      [&] { return clock.now(); });
  const std::uint8_t packet[20] = {0x80};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  // Then the socket fails outright: the leg is rebuilt with a new sender.
  full->drop_on_failure = false;
  // Without drop_on_failure the dropped count stays at 3 while the error text is set, so this
  // refusal takes the leg out of use instead of counting as a full buffer.
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  clock.seconds += 5;
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  ASSERT_TRUE(sender.WaitForRebuilds(std::chrono::seconds(5)));
  ASSERT_EQ(builds.load(), 2);
  EXPECT_EQ(sender.GetDescription(), "rebuilt");
  // A lifetime count: the statistics windows take differences of it.
  EXPECT_EQ(sender.GetDroppedPackets(), 3u);
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_EQ(sender.GetDroppedPackets(), 3u);
}

// An encrypted leg's packets refused for want of a key are the leg's own
// count, not its sender's: a rebuild after a failed send counts them once.
TEST(MultiDestinationTransportTest, UnkeyedPacketsOfARebuiltLegAreCountedOnce) {
  FakeClock clock;
  auto first = std::make_shared<ScriptedSender>("first");
  std::atomic<int> builds{0};
  auto secured = udp_test::Destination("10.0.0.4", 5008);
  // This method takes its key from an exchange with the endpoint set below. None has been
  // completed when the first packets come, so the leg must refuse them.
  secured.security.method = 2;
  secured.security.key_exchange_endpoint = "10.0.0.4:50051";
  MultiDestinationTransport sender(
      {secured}, TestSettings(), {}, orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig&) -> std::shared_ptr<IOutputTransport> {
        if (++builds == 1) return first;
        return std::make_shared<ScriptedSender>("rebuilt");
      },
      [&] { return clock.now(); });
  const std::uint8_t packet[20] = {0x80};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  // The scripted sender's own dropped count is still 0 because drop_on_failure is off, so these
  // three can only come from the leg.
  ASSERT_EQ(sender.GetDroppedPackets(), 3u);
  std::shared_ptr<LegSecurity> leg;
  // The registry is reached through a single instance, so the leg is picked out by its label. The
  // port in the address must stay unlike those of the other secured legs in these tests.
  for (const auto& alive : LegSecurityRegistry::Instance().Alive())
    if (alive->label() == "to 10.0.0.4:5008") leg = alive;
  ASSERT_TRUE(leg);
  MlkemChannel::Secret secret{};
  secret[0] = 7;
  // Puts a channel into the leg's key ring directly, in place of a key exchange; from here on
  // packets reach the scripted sender.
  leg->key_ring().Install(std::make_shared<MlkemChannel>(secret, 11));
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  // The socket fails outright: the leg is rebuilt with a new sender.
  first->succeed = false;
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  clock.seconds += 5;
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  ASSERT_TRUE(sender.WaitForRebuilds(std::chrono::seconds(5)));
  ASSERT_EQ(builds.load(), 2);
  // Still the three from before the key. Adding the leg's own count to what is carried over from
  // the old sender would give 6 here. The failed send and the one made while the leg was out of
  // use are not drops.
  EXPECT_EQ(sender.GetDroppedPackets(), 3u);
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_EQ(sender.GetDroppedPackets(), 3u);
}

// A destination's live counters go on across the rebuild of its sender: the
// new sender counts from nothing, the destination does not.
TEST(MultiDestinationTransportTest, ARebuiltLegsStatusKeepsWhatItsEarlierSenderCounted) {
  FakeClock clock;
  std::atomic<std::int64_t> now_ms{1'000'000};
  auto first = std::make_shared<CountingSender>("first", now_ms);
  std::atomic<int> builds{0};
  const auto destination = udp_test::Destination("10.0.0.5", 5010);
  MultiDestinationTransport sender(
      {destination}, TestSettings(), {}, orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig&) -> std::shared_ptr<IOutputTransport> {
        if (++builds == 1) return first;
        return std::make_shared<CountingSender>("rebuilt", now_ms);
      },
      [&] { return clock.now(); });
  const std::uint8_t packet[20] = {0x80};
  // Three packets of 20 bytes: 60 bytes, stamped 1'000'001 to 1'000'003.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  first->succeed = false;
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  const auto failed = sender.GetLiveStatus(destination);
  EXPECT_EQ(failed.packets_sent, 3u);
  EXPECT_EQ(failed.last_packet_sent_unix_ms, 1'000'003);
  clock.seconds += 5;
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  ASSERT_TRUE(sender.WaitForRebuilds(std::chrono::seconds(5)));
  ASSERT_EQ(sender.GetDescription(), "rebuilt");
  const auto waiting = sender.GetLiveStatus(destination);
  // The new sender has sent nothing yet, so these values are all the first one's. Its own last
  // send time of 0 must not replace the earlier one.
  EXPECT_EQ(waiting.packets_sent, 3u);
  EXPECT_EQ(waiting.bytes_sent, 60u);
  // Only the send that reached the first sender and failed; the packet refused while the leg was
  // out of use is not a send error.
  EXPECT_EQ(waiting.send_errors, 1u);
  EXPECT_EQ(waiting.last_packet_sent_unix_ms, 1'000'003);
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  const auto again = sender.GetLiveStatus(destination);
  // The first sender's 3 and the new one's 2, which at 20 bytes each makes the 100 bytes below.
  EXPECT_EQ(again.packets_sent, 5u);
  EXPECT_EQ(again.bytes_sent, 100u);
  EXPECT_EQ(again.last_packet_sent_unix_ms, 1'000'005);
}

// Encryption is asked for with neither key nor passphrase. The leg must stay without a sender, so
// that its audio cannot go out in the clear.
TEST(MultiDestinationTransportTest, SecuredLegWithoutKeyNeverSends) {
  orvex::testing::CapturingLogSink log;
  std::atomic<int> builds{0};
  auto secured = udp_test::Destination("10.0.0.3", 5006);
  secured.security.method = 1;
  MultiDestinationTransport sender(
      {secured}, TestSettings(), {}, orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig&) {
        ++builds;
        return std::make_shared<ScriptedSender>("x");
      },
      {});
  const std::uint8_t packet[20] = {0x80};
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  // The factory was not called at all: the missing key is found before a sender would be made.
  EXPECT_EQ(builds.load(), 0);
  EXPECT_TRUE(log.any("MultiDestinationTransport: 10.0.0.3:5006 not sent: AES-256 needs security.key or security.passphrase"));
  EXPECT_EQ(sender.GetLastError(), "10.0.0.3:5006: AES-256 needs security.key or security.passphrase");
  EXPECT_EQ(sender.GetDescription(), "10.0.0.3:5006 (not created)");
  const auto status = sender.GetLiveStatus(secured);
  EXPECT_EQ(status.status, orvex::kStatusNotRunning);
  // An address that is not among the destinations still gets a status with an error text.
  const auto unknown = sender.GetLiveStatus(udp_test::Destination("10.9.9.9", 1));
  EXPECT_EQ(unknown.last_error, "transport could not be created");
}

// Passes neither a factory nor a clock, so the transport uses its defaults and real sockets.
TEST(MultiDestinationTransportTest, RealUdpLegsSendAndReportPerDestination) {
  const auto settings = TestSettings();
  const auto a = udp_test::Destination("127.0.0.1", udp_test::FreePort());
  auto secured = udp_test::Destination("127.0.0.1", udp_test::FreePort());
  secured.security.method = 1;
  // 64 hexadecimal digits, the 32 bytes of an AES-256 key.
  secured.security.key = std::string(64, 'd');
  MultiDestinationTransport sender({a, secured}, settings, OutputMediaFormat{48000, 1, 3, 48, 9},
                                   orvex::TrafficClass::Audio);
  const auto packet = udp_test::Packet(1, 1);
  // The test opens no receiver on either port, so true means that the packets were sent, not that
  // they arrived.
  EXPECT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  EXPECT_EQ(sender.GetLiveStatus(a).encryption, 0);
  const auto status = sender.GetLiveStatus(secured);
  EXPECT_EQ(status.encryption, 1);
  EXPECT_TRUE(status.encryption_keyed);
}

// The resolver's lookup hangs until the test lets it answer, which holds the leg in its starting
// state for as long as the checks need. The mutex, the condition variable and the flag are
// declared before the resolver because its lookup uses them.
TEST(MultiDestinationTransportTest, ALegWhoseNameIsBeingLookedUpShowsConnectingAndIsRebuiltOnceAnswered) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool answer = false;
  orvex::HostResolver resolver(
      [&](const std::string&, int) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return answer; });
        return std::vector<orvex::IpAddr>{*orvex::IpAddr::parse("127.0.0.1")};
      },
      std::chrono::hours(1));
  const auto named = udp_test::Destination("media-host", udp_test::FreePort());
  MultiDestinationTransport sender(
      {named}, TestSettings(), {}, orvex::TrafficClass::Audio,
      [&](const RemoteAddressConfig& d) -> std::shared_ptr<IOutputTransport> {
        return std::make_shared<UdpOutputTransport>(std::vector<RemoteAddressConfig>{d}, 8, 46, resolver);
      },
      [&] { return clock.now(); });
  const std::uint8_t packet[20] = {0x80};
  // Before and after its first packet, out of use until its rebuild: still
  // starting, never in error.
  for (int round = 0; round < 2; ++round) {
    // Read before the send in each round, so round 0 sees a leg that has not been used yet and
    // round 1 one that has already refused a packet.
    const auto status = sender.GetLiveStatus(named);
    EXPECT_EQ(status.status, orvex::kStatusConnecting) << round;
    EXPECT_TRUE(status.errors.empty()) << round;
    EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    answer = true;
  }
  cv.notify_all();
  // The lookup finishes on its own time after the notification. Rebuilding before the answer is in
  // would only make another sender that is still waiting for the name.
  resolver.AwaitFirstAnswer("media-host", std::chrono::seconds(5));
  ASSERT_FALSE(resolver.Pending("media-host"));
  // The clock has stood still since the leg's first refused packet, so one whole interval makes
  // the rebuild due. The next send asks for it and returns false, as there is no other leg to take
  // the packet.
  clock.seconds += MultiDestinationTransport::kRetryInterval.count();
  EXPECT_FALSE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  ASSERT_TRUE(sender.WaitForRebuilds(std::chrono::seconds(5)));
  EXPECT_TRUE(sender.SendAudio(packet, sizeof(packet), 0, 0));
  const auto status = sender.GetLiveStatus(named);
  EXPECT_EQ(status.status, orvex::kStatusReady);
  // The three packets refused on the way here are not counted as sent.
  EXPECT_EQ(status.packets_sent, 1u);
}
