// The health monitor's passes on injected time and synthetic snapshots: hold
// times, the texts of each condition, the family sweeps and the events it notes.

#include "RpcServer/system/SystemHealthMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "events/SystemEventManager.h"
#include "inbound_stream.pb.h"
#include "outbound_stream.pb.h"
#include "packet_forwarding.pb.h"
#include "ptp.pb.h"
#include "sip_user_agent.pb.h"
#include "stream_routing.pb.h"
#include "support/CapturingLogSink.h"
#include "system.pb.h"

namespace {

using namespace std::chrono_literals;
using Severity = SystemEventManager::Severity;
using Kind = SystemEventManager::Kind;

// Drives a SystemHealthMonitor by hand: a test edits the snapshot members, runs passes on a clock
// it moves itself, and reads the outcome back from the process-wide SystemEventManager. Monitor()
// wires lambdas that read those members anew at each call, so an edit takes effect from the next
// pass that asks for it. Run() and Pass() are what move steady_, one second after each Tick, which
// makes hold times exact to the pass. Condition(), ActiveIds() and NoteDetails() look only at the
// store, so conditions raised by a test itself show up there beside the monitor's own.
class SystemHealthMonitorTest : public ::testing::Test {
 protected:
  // The store is shared by the whole process, so it is emptied before each test. The lambda reads
  // unix_ms_ at each call rather than a copy taken here.
  void SetUp() override { SystemEventManager::Instance().ResetForTesting([this] { return unix_ms_; }); }
  // The clock given in SetUp captures this fixture, so the store is reset without it before the
  // fixture is destroyed.
  void TearDown() override { SystemEventManager::Instance().ResetForTesting(); }

  // A monitor over the fixture's snapshots; only the sources asked for are set.
  SystemHealthMonitor Monitor(bool ptp, bool streams, bool sip, bool host, bool certificate) {
    // A source left unset is not the same as one that answers an empty snapshot: with an unset
    // source the monitor leaves that family's conditions alone, with an empty answer it clears its
    // own.
    SystemHealthMonitor::Sources sources;
    if (ptp) sources.ptp_status = [this] { return ptp_; };
    // The five stream sources are set together, so a test that fills only one snapshot has the
    // others answer empty.
    if (streams) {
      sources.inbound_streams = [this](audio_worker::GetInboundAudioStreamsResponse* r) { *r = inbound_; };
      sources.outbound_streams = [this](audio_worker::GetOutboundAudioStreamsResponse* r) { *r = outbound_; };
      sources.packet_forwarding_streams = [this](audio_worker::GetPacketForwardingStreamsResponse* r) {
        *r = forwarding_;
      };
      sources.media_clock_buffers = [this] { return buffers_; };
      sources.outgoing_streams = [this](audio_worker::GetOutgoingStreamsResponse* r) { *r = routing_; };
    }
    if (sip) sources.sip_status = [this] { return sip_; };
    if (host) sources.system_info = [this](audio_worker::GetSystemInfoStreamResponse* r) { *r = host_; };
    if (certificate) sources.certificate = [this] { return certificate_; };
    // The first clock measures holds and intervals, the second gives wall time in Unix
    // milliseconds. Both lambdas and those of the sources hold this, so a monitor must not outlive
    // the fixture.
    return SystemHealthMonitor(std::move(sources), {[this] { return steady_; }, [this] { return unix_ms_; }});
  }

  // Passes one second apart for the given time.
  void Run(SystemHealthMonitor& monitor, std::chrono::seconds duration) {
    // The end is exclusive: a run of 5 s passes at 0, 1, 2, 3 and 4 s and leaves steady_ at 5 s
    // with no pass made there. A Run(n) followed by Pass() therefore makes its last pass exactly n
    // seconds after its first, which is how the tests below probe both sides of a hold.
    for (auto end = steady_ + duration; steady_ < end; steady_ += 1s) monitor.Tick();
  }
  void Pass(SystemHealthMonitor& monitor) {
    // The pass comes before the step, so it sees the time at which the previous Run or Pass
    // stopped.
    monitor.Tick();
    steady_ += 1s;
  }

  // Gives a copy of the active condition with this id, or nullopt when it is not active. The arrow
  // may be used on the result only while the condition is active, hence the ASSERT_TRUE before
  // several groups of checks.
  static std::optional<SystemEventManager::Event> Condition(const std::string& id) {
    for (const auto& c : SystemEventManager::Instance().Active(Severity::kUnspecified)) {
      if (c.condition_id == id) return c;
    }
    return std::nullopt;
  }
  static std::vector<std::string> ActiveIds() {
    std::vector<std::string> ids;
    for (const auto& c : SystemEventManager::Instance().Active(Severity::kUnspecified)) ids.push_back(c.condition_id);
    // Active() does not list by id (the event service's tests get the most severe first), so the
    // ids are sorted to make comparisons independent of severity and of the order of raising.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> NoteDetails(const std::string& title) {
    std::vector<std::string> details;
    for (const auto& e : SystemEventManager::Instance().Recent(Severity::kUnspecified, 0)) {
      // Conditions also leave raised and cleared changes among the recent events; only plain notes
      // have the kind kEvent, so a condition with the same title is not counted.
      if (e.kind == Kind::kEvent && e.title == title) details.push_back(e.detail);
    }
    return details;
  }

  static audio_worker::RemoteAddress Address(const std::string& ip, int port) {
    audio_worker::RemoteAddress address;
    address.set_ip_address(ip);
    address.set_port(port);
    // Connected is the healthy default, so a stream built from this address raises no connection
    // condition unless the test changes its live status.
    address.mutable_live_status()->set_status(audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED);
    return address;
  }
  // Calling this twice with one session id adds a second entry, which the monitor takes as another
  // leg of the same stream. The returned reference points into inbound_ and must not be used after
  // inbound_.Clear().
  audio_worker::InboundAudioStream& AddInbound(std::uint32_t sid, const std::string& name, const std::string& ip,
                                               std::vector<std::pair<audio_worker::ChannelActivity, float>> channels) {
    auto* stream = inbound_.add_inbound_streams();
    stream->set_session_id(sid);
    stream->set_stream_name(name);
    *stream->mutable_remote_address() = Address(ip, 5004);
    // The order of the pairs is the channel index that tests later use to change a single channel.
    for (const auto& [activity, volume] : channels) {
      auto* channel = stream->add_audio_channels();
      channel->set_activity(activity);
      channel->set_current_volume(volume);
    }
    return *stream;
  }

  orvex::testing::CapturingLogSink log_;
  // Starts 1000 h after the clock's zero, so a default time_point lies far in the past instead of
  // being equal to now.
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + 1000h;
  // Run and Pass do not move this clock. Time left that is measured against it, such as a
  // certificate's, stays the same through any number of passes.
  std::int64_t unix_ms_ = 1'700'000'000'000;
  // This and the members below are the snapshots behind the sources. They keep their content from
  // pass to pass until the test changes them, so a fault lasts as long as the test leaves it in
  // place.
  audio_worker::PtpStatusResponse ptp_;
  audio_worker::GetInboundAudioStreamsResponse inbound_;
  audio_worker::GetOutboundAudioStreamsResponse outbound_;
  audio_worker::GetPacketForwardingStreamsResponse forwarding_;
  std::vector<SystemHealthMonitor::MediaClockBuffer> buffers_;
  audio_worker::GetOutgoingStreamsResponse routing_;
  audio_worker::SipStatusUpdate sip_;
  audio_worker::GetSystemInfoStreamResponse host_;
  std::optional<SystemHealthMonitor::CertificateInfo> certificate_;
};

TEST_F(SystemHealthMonitorTest, PtpLockIsRaisedAfterFiveSecondsAndClearedAtOnce) {
  auto monitor = Monitor(true, false, false, false, false);
  // synced is false by default, so the hold starts with the first pass.
  ptp_.set_fault(audio_worker::PTP_FAULT_NO_TRAFFIC);
  Run(monitor, 5s);  // passes at 0..4 s
  EXPECT_FALSE(Condition("ptp/lock")) << "4 s unlocked is not yet held";
  ptp_.set_synced(true);
  Pass(monitor);
  // The locked pass was at 5 s, so the new hold counts from 6 s. The passes at 6 to 10 s reach
  // only 4 s of it, and the one at 11 s completes the five.
  ptp_.set_synced(false);
  Run(monitor, 5s);
  EXPECT_FALSE(Condition("ptp/lock")) << "a locked pass restarts the hold";
  Pass(monitor);
  // An ASSERT, as the lines after it dereference the condition and would read an empty optional if
  // it were not there.
  ASSERT_TRUE(Condition("ptp/lock"));
  EXPECT_EQ(Condition("ptp/lock")->severity, Severity::kAlarm);
  EXPECT_EQ(Condition("ptp/lock")->title, "PTP is not locked");

  struct Fault {
    audio_worker::PtpFault fault;
    const char* detail;
  };
  const Fault faults[] = {
      {audio_worker::PTP_FAULT_NO_TRAFFIC,
       "No PTP traffic is arriving: no grandmaster, or the switch is not passing it"},
      {audio_worker::PTP_FAULT_DOMAIN_MISMATCH, "PTP is arriving on domain 3, 7, this core is on domain 0"},
      {audio_worker::PTP_FAULT_NO_DELAY_RESPONSE,
       "The grandmaster does not answer delay requests (peer delay, or multicast TTL too low)"},
      {audio_worker::PTP_FAULT_TX_FAILING, "Delay requests cannot be sent"},
      {audio_worker::PTP_FAULT_SOCKETS_DOWN, "The PTP sockets could not be opened on 10.0.0.5"},
      {audio_worker::PTP_FAULT_WRONG_VERSION, "Traffic on the PTP group is not PTPv2"},
      {audio_worker::PTP_FAULT_NONE, "Not locked to a grandmaster"},
  };
  // Domain 0 is observed as well, but it is the domain this core is on, so the mismatch text names
  // only 3 and 7. The domains and the address stay set for all rows, which shows that the other
  // faults' texts do not pick them up.
  ptp_.add_observed_domains(0);
  ptp_.add_observed_domains(3);
  ptp_.add_observed_domains(7);
  ptp_.set_interface_address("10.0.0.5");
  // The condition is already active, so each new fault must change its detail on the very next
  // pass, without a second hold.
  for (const Fault& f : faults) {
    ptp_.set_fault(f.fault);
    Pass(monitor);
    EXPECT_EQ(Condition("ptp/lock")->detail, f.detail);
  }

  // synced is still false here: free running alone has to clear the condition.
  ptp_.set_free_running(true);
  Pass(monitor);
  EXPECT_FALSE(Condition("ptp/lock")) << "free running is healthy";
}

TEST_F(SystemHealthMonitorTest, GrandmasterEventsOnFirstLockAndOnChangeOnly) {
  auto monitor = Monitor(true, false, false, false, false);
  struct Step {
    bool synced;
    const char* master;
  };
  // A master named while unlocked gives no event. The first locked pass notes A, the repeat is
  // silent, and the lock regained on A after the gap is silent too, because the last grandmaster
  // is remembered across it. Only the step to B is a change.
  const Step steps[] = {{false, "A"}, {true, "A"}, {true, "A"}, {false, ""}, {true, "A"}, {true, "B"}};
  for (const Step& s : steps) {
    ptp_.set_synced(s.synced);
    ptp_.set_ptp_master(s.master);
    Pass(monitor);
  }
  EXPECT_EQ(NoteDetails("PTP locked"), std::vector<std::string>{"Grandmaster A"});
  EXPECT_EQ(NoteDetails("PTP grandmaster changed"), std::vector<std::string>{"From A to B"});
}

// The engine's own free-running clock is reported as such, once a spell,
// never as a lock; a grandmaster followed later is the first lock, and
// following it again after another spell of free running is no change.
TEST_F(SystemHealthMonitorTest, FreeRunningIsNoLock) {
  auto monitor = Monitor(true, false, false, false, false);
  struct Step {
    bool free_running;
    const char* master;
  };
  // Two spells of free running give two notes, although the first spell lasts two passes. OWN must
  // not be remembered as a grandmaster: otherwise the step to GM would be noted as a change from
  // OWN instead of as the first lock.
  const Step steps[] = {{true, "OWN"}, {true, "OWN"}, {false, "GM"}, {false, "GM"}, {true, "OWN"}, {false, "GM"}};
  for (const Step& s : steps) {
    // synced stays true in every step, so the free-running flag is all that tells the core's own
    // clock from a real lock.
    ptp_.set_synced(true);
    ptp_.set_free_running(s.free_running);
    ptp_.set_ptp_master(s.master);
    Pass(monitor);
  }
  const std::string own = "The media clock runs on this core's own clock OWN and follows no grandmaster";
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(NoteDetails("PTP free running"), (std::vector<std::string>{own, own}));
  EXPECT_EQ(NoteDetails("PTP locked"), std::vector<std::string>{"Grandmaster GM"});
  EXPECT_TRUE(NoteDetails("PTP grandmaster changed").empty());
}

TEST_F(SystemHealthMonitorTest, SipRegistrationHoldsFailuresAndTheSweepSparesOtherSipConditions) {
  auto monitor = Monitor(false, false, true, false, false);
  // Raised by the test and not by the monitor, but under the same sip/ prefix. It has to survive
  // every sweep below.
  SystemEventManager::Instance().Raise("sip/port", Severity::kWarning, SystemEventManager::Category::kSystem,
                                       "SIP port taken", "");
  auto* account = sip_.add_account_statuses();
  account->set_session_id(4);
  account->set_registration_status(audio_worker::SIP_REGISTRATION_STATUS_NOT_REGISTERED);
  // Passes at 0 to 14 s. The one that follows is at 15 s and completes the hold.
  Run(monitor, 15s);
  EXPECT_FALSE(Condition("sip/4/registration")) << "14 s not registered";
  Pass(monitor);
  ASSERT_TRUE(Condition("sip/4/registration"));
  EXPECT_EQ(Condition("sip/4/registration")->severity, Severity::kWarning);
  EXPECT_EQ(Condition("sip/4/registration")->title, "SIP account session 4: not registered");
  EXPECT_EQ(Condition("sip/4/registration")->detail, "Not registered for 15 s");
  EXPECT_EQ(Condition("sip/4/registration")->entity_type, 13);

  // A failed registration needs no hold: the next pass turns the same condition from WARNING to
  // ALARM under the same id.
  account->set_registration_status(audio_worker::SIP_REGISTRATION_STATUS_REGISTRATION_FAILED);
  Pass(monitor);
  EXPECT_EQ(Condition("sip/4/registration")->severity, Severity::kAlarm);
  EXPECT_EQ(Condition("sip/4/registration")->title, "SIP account session 4: registration failed");

  account->set_registration_status(audio_worker::SIP_REGISTRATION_STATUS_NOT_REGISTERED);
  Pass(monitor);
  // The earlier 15 s do not count any more. The failure ended that hold, so this pass is second 0
  // of a new one and the condition goes away.
  EXPECT_FALSE(Condition("sip/4/registration")) << "after a failure the NOT_REGISTERED hold starts afresh";
  account->set_registration_status(audio_worker::SIP_REGISTRATION_STATUS_REGISTERED);
  Pass(monitor);
  EXPECT_EQ(ActiveIds(), std::vector<std::string>{"sip/port"});

  // An account that goes while its hold runs and comes back under the same
  // session id later waits out a whole hold again.
  account->set_registration_status(audio_worker::SIP_REGISTRATION_STATUS_NOT_REGISTERED);
  Run(monitor, 5s);
  // This leaves the account pointer stale, which is why it is fetched anew when the account
  // returns.
  sip_.clear_account_statuses();
  // If the hold were kept while the account is away, it would be 65 s old on its return and the
  // condition would be raised at once.
  Run(monitor, 60s);
  account = sip_.add_account_statuses();
  account->set_session_id(4);
  account->set_registration_status(audio_worker::SIP_REGISTRATION_STATUS_NOT_REGISTERED);
  Pass(monitor);
  EXPECT_FALSE(Condition("sip/4/registration")) << "back for one pass, not for 15 s";
  // The pass before was second 0, these are seconds 1 to 14, and the next pass is second 15.
  Run(monitor, 14s);
  EXPECT_FALSE(Condition("sip/4/registration"));
  Pass(monitor);
  EXPECT_TRUE(Condition("sip/4/registration"));
}

TEST_F(SystemHealthMonitorTest, HostLoadNeedsThirtySecondsAndDisksAndNicsAreJudgedEachHostPass) {
  auto monitor = Monitor(false, false, false, true, false);
  host_.mutable_cpu()->set_usage_percent(95);
  // Shown as 92%: the text rounds to whole percent.
  host_.mutable_memory()->set_used_percent(92.4);
  Run(monitor, 30s);  // host passes at 0, 5, ..., 25 s
  EXPECT_FALSE(Condition("host/cpu"));
  Pass(monitor);  // at 30 s
  ASSERT_TRUE(Condition("host/cpu"));
  EXPECT_EQ(Condition("host/cpu")->detail, "95% in use");
  EXPECT_EQ(Condition("host/memory")->detail, "92% in use");
  EXPECT_EQ(Condition("host/memory")->title, "Host memory is nearly full");

  host_.mutable_cpu()->set_usage_percent(80);
  // Host checks come every fifth second, so any five passes in a row contain exactly one. Here
  // they run from 31 to 35 s, and the check at 35 s sees the lower load.
  Run(monitor, 5s);
  EXPECT_FALSE(Condition("host/cpu")) << "one host pass below 90 % clears";
  EXPECT_TRUE(Condition("host/memory"));

  struct Disk {
    double used;
    std::optional<Severity> severity;
    const char* detail;
  };
  // Severity goes by the exact figure and the text by the rounded one: 97.6 is shown as 98% yet
  // stays a WARNING, while 98.0 is an ALARM. Both limits are inclusive, as 90.0 already warns and
  // 89.9 does not.
  const Disk disks[] = {
      {89.9, std::nullopt, ""},
      {90.0, Severity::kWarning, "90% used"},
      {97.6, Severity::kWarning, "98% used"},
      {98.0, Severity::kAlarm, "98% used"},
  };
  for (const Disk& d : disks) {
    host_.clear_disks();
    auto* disk = host_.add_disks();
    disk->set_mount_point("/");
    disk->set_used_percent(d.used);
    // A single host check is enough, as disks have no hold.
    Run(monitor, 5s);
    // The id ends in the mount point, and that of the root is itself a slash, hence the two
    // slashes.
    const auto condition = Condition("host/disk//");
    // Stops the test if only one of the two has a value, so past the continue below both can be
    // dereferenced.
    ASSERT_EQ(condition.has_value(), d.severity.has_value()) << d.used;
    if (!condition) continue;
    EXPECT_EQ(condition->severity, *d.severity) << d.used;
    EXPECT_EQ(condition->title, "Disk / is nearly full");
    EXPECT_EQ(condition->detail, d.detail);
  }
}

TEST_F(SystemHealthMonitorTest, NicCountersAreComparedOverFiveMinutes) {
  auto monitor = Monitor(false, false, false, true, false);
  auto* nic = host_.add_network_interfaces();
  nic->set_interface_name("eth0");
  // Counts that are there at the first sample are the baseline. Ten errors and 100 drops from
  // before the monitor looked are not reported, only growth is.
  nic->set_rx_errors(10);
  nic->set_rx_dropped(100);
  Run(monitor, 10s);
  EXPECT_FALSE(Condition("host/nic/eth0"));

  nic->set_rx_errors(11);
  // The host check at 10 s compares 11 errors with the 10 of the sample at 0 s. Those 10 s are
  // shown as 1 min, the smallest span the text gives.
  Run(monitor, 5s);
  ASSERT_TRUE(Condition("host/nic/eth0"));
  EXPECT_EQ(Condition("host/nic/eth0")->title, "eth0 is reporting errors");
  EXPECT_EQ(Condition("host/nic/eth0")->detail, "0 dropped, 1 errors in the last 1 min");
  // The last host check of this run is at 130 s, shown as 2 min: a started minute is not rounded
  // up.
  Run(monitor, 120s);
  EXPECT_EQ(Condition("host/nic/eth0")->detail, "0 dropped, 1 errors in the last 2 min");
  // The last host check is now at 310 s. The samples of 0 and 5 s, the only ones with 10 errors,
  // are more than 300 s old, and all later ones already have 11, so no growth is left.
  Run(monitor, 180s);
  EXPECT_FALSE(Condition("host/nic/eth0")) << "the samples before the burst aged out";

  // Sent and received drops count together. With drops and no errors in the window the title
  // speaks of dropping packets instead of errors.
  nic->set_tx_dropped(5);
  Run(monitor, 5s);
  EXPECT_EQ(Condition("host/nic/eth0")->title, "eth0 is dropping packets");
  EXPECT_EQ(Condition("host/nic/eth0")->detail, "5 dropped, 0 errors in the last 5 min");

  // All counters in use fall to 0, from 5 and 100 drops and 11 errors. Older samples in the window
  // are then higher than the new ones, and such a negative difference must not show as traffic
  // trouble.
  nic->set_tx_dropped(0);
  nic->set_rx_dropped(0);
  nic->set_rx_errors(0);
  Run(monitor, 300s);
  EXPECT_FALSE(Condition("host/nic/eth0")) << "counters that went down (a reset) are no growth";

  // Interfaces that come and go (container veths) are not held for good: a
  // window is dropped once its samples have aged out.
  for (int i = 0; i < 50; ++i) {
    host_.clear_network_interfaces();
    host_.add_network_interfaces()->set_interface_name("eth0");
    host_.add_network_interfaces()->set_interface_name("veth" + std::to_string(i));
    Run(monitor, 60s);
  }
  // The last host check sees veth49. veth48 to veth45 were last sampled 60, 120, 180 and 240 s
  // before it and veth44 exactly 300 s before. With eth0 that makes 6 windows, or 7 if a sample of
  // exactly five minutes is still kept, so both counts are accepted.
  EXPECT_LE(monitor.InterfaceWindows(), 7u) << "eth0 and the veths of the last five minutes";
  EXPECT_GE(monitor.InterfaceWindows(), 6u);
}

TEST_F(SystemHealthMonitorTest, CertificateExpiry) {
  auto monitor = Monitor(false, false, false, false, true);
  constexpr std::int64_t kDay = 86'400'000;
  struct Case {
    std::optional<std::int64_t> left_ms;
    std::optional<Severity> severity;
    const char* title;
  };
  // Days left are rounded up for the text: 29 days and one hour read as 30 days, and one
  // millisecond as 1 day. The limit itself goes by the exact time, so 30 full days give no warning
  // although the text would be the same. Nothing left means expired, and a source without a
  // certificate gives no condition.
  const Case cases[] = {
      {29 * kDay + 3'600'000, Severity::kWarning, "TLS certificate expires in 30 days"},
      {30 * kDay, std::nullopt, ""},
      {1, Severity::kWarning, "TLS certificate expires in 1 days"},
      {0, Severity::kAlarm, "TLS certificate has expired"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    certificate_.reset();
    if (c.left_ms) certificate_ = SystemHealthMonitor::CertificateInfo{"CN=core", unix_ms_ + *c.left_ms};
    // unix_ms_ stands still during the run, so even the case with 1 ms left has not expired by the
    // time it is checked.
    Run(monitor, 5s);
    const auto condition = Condition("certificates/expiry");
    ASSERT_EQ(condition.has_value(), c.severity.has_value()) << c.title;
    if (!condition) continue;
    EXPECT_EQ(condition->severity, *c.severity);
    EXPECT_EQ(condition->title, c.title);
  }
}

// A stream that waits for its signal says why when its own status shows it:
// taken as on this core's PTP while its packets arrive a second or more off
// the media clock.
TEST_F(SystemHealthMonitorTest, NoSignalYetSaysWhenTheSenderIsOffTheMediaClock) {
  using A = audio_worker::ChannelActivity;
  // Begins with a space because it continues either "behind" or "ahead of" in the expected
  // details.
  const std::string advice =
      " this core's media clock, so the sender is not on this core's PTP: set CLOCK_REFERENCE_INDEPENDENT or lock "
      "the sender to PTP";
  struct Case {
    audio_worker::ClockReference clock;
    std::optional<double> latency_ms;
    std::string detail;
  };
  // A positive latency means behind the media clock, a negative one ahead of it, and the text
  // gives the size without the sign, so -1500 becomes "1500 ms ahead of". The advice is left out
  // for 12 ms, for a status with no latency, and for an independent clock even when its latency is
  // huge.
  const Case cases[] = {
      {audio_worker::CLOCK_REFERENCE_COMMON_PTP, 277396.4,
       "No audio has arrived: packets arrive 277396 ms behind" + advice + " \u00b7 239.1.1.1:5004"},
      {audio_worker::CLOCK_REFERENCE_COMMON_PTP, -1500.0,
       "No audio has arrived: packets arrive 1500 ms ahead of" + advice + " \u00b7 239.1.1.1:5004"},
      {audio_worker::CLOCK_REFERENCE_COMMON_PTP, 12.0, "No audio has arrived \u00b7 239.1.1.1:5004"},
      {audio_worker::CLOCK_REFERENCE_COMMON_PTP, std::nullopt, "No audio has arrived \u00b7 239.1.1.1:5004"},
      {audio_worker::CLOCK_REFERENCE_INDEPENDENT, 277396.0, "No audio has arrived \u00b7 239.1.1.1:5004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    inbound_.Clear();
    // A new monitor for each case starts the five-second hold from zero. The event store is not
    // reset between cases, so the detail checked below must also replace whatever the case before
    // left there.
    auto monitor = Monitor(false, true, false, false, false);
    auto& stream = AddInbound(7, "", "239.1.1.1", {{A::CHANNEL_ACTIVITY_NEVER_RECEIVED, -100}});
    auto* status = stream.mutable_remote_address()->mutable_live_status();
    status->set_clock_reference(c.clock);
    // Without a value the field stays unset, which is a case of its own and not a latency of 0 ms.
    if (c.latency_ms) status->set_latency_ms(*c.latency_ms);
    Run(monitor, 5s);
    Pass(monitor);
    ASSERT_TRUE(Condition("inbound/7/signal"));
    EXPECT_EQ(Condition("inbound/7/signal")->detail, c.detail);
  }
}

// A stream of an independent clock whose packets are held for the clock's
// calibration says that it is calibrating, and for how long at most; once
// it has an offset, or with nothing held, it is a stream without audio.
TEST_F(SystemHealthMonitorTest, NoSignalYetSaysWhenTheClockIsBeingCalibrated) {
  using A = audio_worker::ChannelActivity;
  struct Case {
    std::uint64_t held;
    std::optional<std::int64_t> offset_ticks;
    std::string detail;
  };
  const std::string calibrating =
      "Calibrating the sender's media clock offset: packets arrive and are held until it is measured, at most 120 s "
      "once this core's PTP is locked \u00b7 239.1.1.1:5004";
  // Both conditions are needed: at least one packet held and no offset measured. One held packet
  // is enough, 480 held with an offset of 96 ticks no longer count as calibrating, and with
  // nothing held the lack of an offset means nothing.
  const Case cases[] = {
      {480, std::nullopt, calibrating},
      {1, std::nullopt, calibrating},
      {480, 96, "No audio has arrived \u00b7 239.1.1.1:5004"},
      {0, std::nullopt, "No audio has arrived \u00b7 239.1.1.1:5004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    inbound_.Clear();
    auto monitor = Monitor(false, true, false, false, false);
    auto& stream = AddInbound(7, "", "239.1.1.1", {{A::CHANNEL_ACTIVITY_NEVER_RECEIVED, -100}});
    auto* status = stream.mutable_remote_address()->mutable_live_status();
    status->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    status->set_held_for_calibration(c.held);
    // What matters is whether the field is set, so a case without an offset must leave it
    // untouched instead of writing 0.
    if (c.offset_ticks) status->set_media_clock_offset_ticks(*c.offset_ticks);
    Run(monitor, 5s);
    Pass(monitor);
    ASSERT_TRUE(Condition("inbound/7/signal"));
    EXPECT_EQ(Condition("inbound/7/signal")->detail, c.detail);
  }
}

TEST_F(SystemHealthMonitorTest, InboundSignalSilenceAndConnections) {
  auto monitor = Monitor(false, true, false, false, false);
  using A = audio_worker::ChannelActivity;
  // With an empty name the titles fall back to the session id, as "session 7".
  AddInbound(7, "", "239.1.1.1", {{A::CHANNEL_ACTIVITY_NEVER_RECEIVED, -100}, {A::CHANNEL_ACTIVITY_NEVER_RECEIVED, -100}});
  Run(monitor, 5s);
  EXPECT_FALSE(Condition("inbound/7/signal"));
  Pass(monitor);
  ASSERT_TRUE(Condition("inbound/7/signal"));
  EXPECT_EQ(Condition("inbound/7/signal")->title, "Inbound stream \"session 7\" has no signal yet");
  EXPECT_EQ(Condition("inbound/7/signal")->detail, "No audio has arrived \u00b7 239.1.1.1:5004");

  // Audio arrives, all at -75 dB: silent after 30 s; a channel at -69 dB clears it.
  for (auto& channel : *inbound_.mutable_inbound_streams(0)->mutable_audio_channels()) {
    channel.set_activity(A::CHANNEL_ACTIVITY_ACTIVE);
    channel.set_current_volume(-75);
  }
  Pass(monitor);
  EXPECT_FALSE(Condition("inbound/7/signal"));
  // The first quiet pass was the one just above, so these passes reach 29 s of silence and the
  // next one makes it 30 s.
  Run(monitor, 29s);
  ASSERT_FALSE(Condition("inbound/7/silent"));
  // Changed in the last second of the hold on purpose: if -70 dB counted as sound, the hold would
  // restart and the condition would not appear on the next pass.
  inbound_.mutable_inbound_streams(0)->mutable_audio_channels(1)->set_current_volume(-70.0f);
  Pass(monitor);
  ASSERT_TRUE(Condition("inbound/7/silent")) << "-70 dB exactly is quiet";
  EXPECT_EQ(Condition("inbound/7/silent")->detail, "Every channel at or below -70 dB for 30 s \u00b7 239.1.1.1:5004");
  // Channel 0 is still at -75 dB. One channel above the limit is enough to end the silence, and it
  // does so without a hold.
  inbound_.mutable_inbound_streams(0)->mutable_audio_channels(1)->set_current_volume(-69);
  Pass(monitor);
  EXPECT_FALSE(Condition("inbound/7/silent"));

  // One lost channel: ALARM at once, no silence while lost.
  inbound_.mutable_inbound_streams(0)->mutable_audio_channels(0)->set_activity(A::CHANNEL_ACTIVITY_LOST);
  inbound_.mutable_inbound_streams(0)->mutable_audio_channels(1)->set_current_volume(-80);
  // Long enough for the 30 s silence hold with both channels quiet or lost, so the missing silence
  // condition below is due to the lost channel and not to a short wait.
  Run(monitor, 31s);
  EXPECT_EQ(Condition("inbound/7/signal")->severity, Severity::kAlarm);
  EXPECT_EQ(Condition("inbound/7/signal")->title, "Inbound stream \"session 7\" lost its signal");
  EXPECT_FALSE(Condition("inbound/7/silent"));

  // A redundant second leg with errors; each leg has its own connection condition.
  auto& leg = AddInbound(7, "other name", "10.0.0.2", {{A::CHANNEL_ACTIVITY_ACTIVE, -10}});
  // The address keeps its connected status, so the listed errors alone must raise the condition.
  // The title joins them in the order they were added.
  leg.mutable_remote_address()->mutable_live_status()->add_errors(audio_worker::REMOTE_CONNECTION_ERROR_PORT_IN_USE);
  leg.mutable_remote_address()->mutable_live_status()->add_errors(
      audio_worker::REMOTE_CONNECTION_ERROR_INTERFACE_NOT_FOUND);
  Pass(monitor);
  // The leg's address and port are part of the id, so two legs of one session cannot overwrite
  // each other's condition.
  const auto connection = Condition("inbound/7/10.0.0.2:5004/connection");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->title, "Inbound stream \"session 7\": port in use, interface not found");
  EXPECT_EQ(connection->detail, "Transport failed \u00b7 10.0.0.2:5004");
  EXPECT_EQ(connection->entity_type, 9);
  EXPECT_EQ(connection->session_id, 7u);

  // The stream goes while its no-signal hold runs: everything of it is
  // swept, and a new stream 7 starts its hold afresh.
  inbound_.Clear();
  AddInbound(7, "", "", {{A::CHANNEL_ACTIVITY_NEVER_RECEIVED, -100}});
  Run(monitor, 3s);
  inbound_.Clear();
  // One pass over an empty answer must clear the conditions of both legs and also forget the hold
  // that had begun.
  Pass(monitor);
  EXPECT_TRUE(ActiveIds().empty());
  AddInbound(7, "", "", {{A::CHANNEL_ACTIVITY_NEVER_RECEIVED, -100}});
  // Had the old hold been kept, it would be older than 5 s by now and the condition would show
  // here. As it starts afresh, these passes reach only 4 s.
  Run(monitor, 5s);
  EXPECT_FALSE(Condition("inbound/7/signal"));
  Pass(monitor);
  EXPECT_TRUE(Condition("inbound/7/signal"));
}

TEST_F(SystemHealthMonitorTest, ConnectionCasesOfOutboundAndRoutingStreams) {
  auto monitor = Monitor(false, true, false, false, false);
  struct Case {
    const char* what;
    audio_worker::RemoteConnectionStatus status;
    bool multicast, joined;
    std::uint32_t connect_count;
    const char* last_error;
    std::optional<Severity> severity;
    const char* title_suffix;
    const char* detail;
  };
  using S = audio_worker::RemoteConnectionStatus;
  // An error is an ALARM, and its detail is the last error's text, or "Transport failed" when
  // there is none. A connecting stream is only reported if it was connected before: a count of 0
  // is a first attempt and healthy. The order matters too, as "first connect" follows
  // "reconnecting thrice" under the same ids, so that one pass must clear what the pass before
  // raised.
  const Case cases[] = {
      {"error without list", S::REMOTE_CONNECTION_STATUS_ERROR, false, false, 0, "", Severity::kAlarm,
       ": connection error", "Transport failed \u00b7 10.1.1.1:6000"},
      {"error with text", S::REMOTE_CONNECTION_STATUS_ERROR, false, false, 0, "refused", Severity::kAlarm,
       ": connection error", "refused \u00b7 10.1.1.1:6000"},
      {"multicast not joined", S::REMOTE_CONNECTION_STATUS_READY, true, false, 0, "", Severity::kWarning,
       ": multicast group not joined", "Check the interface and IGMP \u00b7 10.1.1.1:6000"},
      {"reconnecting once", S::REMOTE_CONNECTION_STATUS_CONNECTING, false, false, 1, "", Severity::kWarning,
       ": connection dropped, reconnecting", "1 connection made so far \u00b7 10.1.1.1:6000"},
      {"reconnecting thrice", S::REMOTE_CONNECTION_STATUS_CONNECTING, false, false, 3, "", Severity::kWarning,
       ": connection dropped, reconnecting", "3 connections made so far \u00b7 10.1.1.1:6000"},
      {"first connect", S::REMOTE_CONNECTION_STATUS_CONNECTING, false, false, 0, "", std::nullopt, "", ""},
      {"connected", S::REMOTE_CONNECTION_STATUS_CONNECTED, true, true, 2, "", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    outbound_.Clear();
    routing_.Clear();
    auto address = Address("10.1.1.1", 6000);
    auto* live = address.mutable_live_status();
    live->set_status(c.status);
    live->set_multicast(c.multicast);
    live->set_multicast_joined(c.joined);
    live->set_connect_count(c.connect_count);
    live->set_last_error(c.last_error);
    // The healthy address goes in first, so the one under test has index 1 for the outbound stream
    // and index 0 for the routed one. The ids carry that index, which shows that a fault is pinned
    // to the right destination.
    auto* outbound = outbound_.add_streams();
    outbound->set_session_id(4);
    *outbound->add_destination_addresses() = Address("10.9.9.9", 1);
    *outbound->add_destination_addresses() = address;
    auto* routed = routing_.add_streams();
    routed->set_stream_id(4);
    *routed->add_destination_addresses() = address;
    // Connection conditions have no hold, so one pass both raises and clears them.
    Pass(monitor);
    const auto out = Condition("outbound/4/1/connection");
    const auto route = Condition("routing/4/0/connection");
    // Must stop the test on a mismatch, since the severity and the condition are dereferenced
    // further down.
    ASSERT_EQ(out.has_value(), c.severity.has_value()) << c.what;
    ASSERT_EQ(route.has_value(), c.severity.has_value()) << c.what;
    EXPECT_FALSE(Condition("outbound/4/0/connection")) << c.what;
    if (!out) continue;
    EXPECT_EQ(out->severity, *c.severity) << c.what;
    EXPECT_EQ(out->title, std::string("Outbound stream \"session 4\"") + c.title_suffix) << c.what;
    EXPECT_EQ(out->detail, c.detail) << c.what;
    EXPECT_EQ(route->title, std::string("Stream routing \"stream 4\"") + c.title_suffix) << c.what;
    EXPECT_EQ(route->entity_type, 15);
  }
}

TEST_F(SystemHealthMonitorTest, PacketForwardingDeadAndConcealmentIsLeftToTheStream) {
  auto monitor = Monitor(false, true, false, false, false);
  // Stands in for the stream's own report. It shares the forwarding/3/ prefix with the monitor's
  // condition, which the sweeps below must tell apart from it.
  SystemEventManager::Instance().Raise("forwarding/3/concealment", Severity::kWarning,
                                       SystemEventManager::Category::kStreams, "faded", "");
  auto* stream = forwarding_.add_packet_forwarding_streams();
  stream->set_session_id(3);
  stream->set_stream_name("Studio A");
  *stream->mutable_source_address() = Address("10.2.2.2", 7000);
  stream->set_is_dead(true);
  Pass(monitor);
  ASSERT_TRUE(Condition("forwarding/3/dead"));
  EXPECT_EQ(Condition("forwarding/3/dead")->title, "Packet forwarding \"Studio A\" has no input");
  EXPECT_EQ(Condition("forwarding/3/dead")->detail, "No packets from the source \u00b7 10.2.2.2:7000");
  stream->set_is_dead(false);
  Pass(monitor);
  EXPECT_EQ(ActiveIds(), std::vector<std::string>{"forwarding/3/concealment"});
  // Even with the stream gone from the snapshot the monitor may not clear this condition, as it is
  // not the one that raised it.
  forwarding_.Clear();
  Pass(monitor);
  EXPECT_EQ(ActiveIds(), std::vector<std::string>{"forwarding/3/concealment"});
}

// The stream raises and clears its concealment condition itself, on its own
// thread, at any moment: one raised while a pass sweeps the forwarding family
// is left to it all the same. (The pass read which of the family's conditions
// were the stream's, then swept the family: a raise between the two was swept
// as the monitor's own, and the faded stream showed no condition.) Every
// clear of the condition published on the monitor's thread is one.
TEST_F(SystemHealthMonitorTest, AConcealmentRaisedWhileAPassSweepsIsLeftToTheStream) {
  auto monitor = Monitor(false, true, false, false, false);
  auto* stream = forwarding_.add_packet_forwarding_streams();
  stream->set_session_id(3);
  *stream->mutable_source_address() = Address("10.2.2.2", 7000);
  const std::string id = "forwarding/3/concealment";
  // Holds the id of no thread until the passes begin, so clears made before that are not counted.
  std::atomic<std::thread::id> monitor_thread;
  std::atomic<int> swept{0};
  // Tells who cleared the condition by the thread the callback runs on: clears by the faded thread
  // are its own and expected, one on the thread that ticks is a sweep.
  SystemEventManager::Instance().Subscribe(1, {}, [&](const SystemEventManager::Event& event) {
    if (event.kind == Kind::kCleared && event.condition_id == id && std::this_thread::get_id() == monitor_thread)
      ++swept;
  });
  std::atomic<bool> done{false};
  std::thread faded([&] {
    // Opens and closes the condition as fast as it can, so that many raises fall into the middle
    // of a pass. It ends only when the other thread sets done.
    while (!done) {
      SystemEventManager::Instance().Raise(id, Severity::kWarning, SystemEventManager::Category::kStreams, "faded", "");
      SystemEventManager::Instance().Clear(id);
    }
  });
  std::thread passes([&] {
    monitor_thread = std::this_thread::get_id();
    // Ticks directly instead of through Run or Pass, so the fixture's clock and snapshots are not
    // written while two threads are running. It gives up at the first sweep found, and after 20000
    // passes at the latest.
    for (int i = 0; i < 20000 && swept == 0; ++i) monitor.Tick();
    done = true;
  });
  passes.join();
  faded.join();
  // The callback refers to locals of this test, so it is removed before they go out of scope.
  SystemEventManager::Instance().Unsubscribe(1);
  EXPECT_EQ(swept, 0) << "a pass cleared the stream's own condition";
}

TEST_F(SystemHealthMonitorTest, MediaClockBufferMismatchListsTheOthers) {
  auto monitor = Monitor(false, true, false, false, false);
  // Streams 1, 2 and 3 share one clock text with buffers of 40, 40 and 60 ms, so all three are
  // reported. Stream 4 differs most with 10 ms but has a clock of its own and is left out.
  buffers_ = {{1, "A", "source=gm local=gm", 40}, {2, "", "source=gm local=gm", 40},
              {3, "C", "source=gm local=gm", 60}, {4, "D", "source=other local=gm", 10}};
  Pass(monitor);
  EXPECT_EQ(ActiveIds(), (std::vector<std::string>{"media_clock/1/buffer_mismatch", "media_clock/2/buffer_mismatch",
                                                   "media_clock/3/buffer_mismatch"}));
  // Only streams whose buffer differs are named: stream 2 has the same 40 ms and is not mentioned
  // here, while stream 3 names both 1 and 2.
  EXPECT_EQ(Condition("media_clock/1/buffer_mismatch")->detail,
            "Buffer 40 ms, but \"C\" (60 ms) share its media clock offset (source=gm local=gm). Streams retimed "
            "against the same grandmaster must use the same buffer_milliseconds, or their timestamps will not line up.");
  // rfind with position 0 can match only at the start, so a result of 0 means that the detail
  // begins with this text.
  EXPECT_EQ(Condition("media_clock/3/buffer_mismatch")->detail.rfind(
                "Buffer 60 ms, but \"A\" (40 ms), \"session 2\" (40 ms) share its", 0),
            0u);
  EXPECT_EQ(Condition("media_clock/2/buffer_mismatch")->title,
            "Packet forwarding \"session 2\" has a different buffer from streams on the same clock");
  // Index 2 is stream 3. Now all on that clock have 40 ms, and a single pass clears all three
  // conditions.
  buffers_[2].buffer_milliseconds = 40;
  Pass(monitor);
  EXPECT_TRUE(ActiveIds().empty());
}

TEST_F(SystemHealthMonitorTest, EmptySourcesNeitherRaiseNorSweep) {
  auto monitor = Monitor(false, false, false, false, false);
  // One condition for each group of sources, all with ids the monitor's sweeps would otherwise
  // look at.
  for (const char* id : {"ptp/lock", "inbound/1/signal", "host/cpu", "sip/1/registration", "media_clock/1/x"}) {
    SystemEventManager::Instance().Raise(id, Severity::kWarning, SystemEventManager::Category::kSystem, "t", "");
  }
  Run(monitor, 10s);
  EXPECT_EQ(ActiveIds().size(), 5u);
}

TEST_F(SystemHealthMonitorTest, StartStopAndConfigurationRevisions) {
  {
    auto monitor = Monitor(false, false, false, false, false);
    monitor.Stop();  // without Start: nothing
    monitor.Start();
    // A second Start must not note a second start event, as the single entry expected below shows.
    monitor.Start();
    // The first revision is only the baseline. After it 7 is noted, the repeated 7 is not, and
    // neither is the lower 6.
    monitor.ConfigurationRevision(1);  // the configuration started with
    monitor.ConfigurationRevision(7);
    monitor.ConfigurationRevision(7);
    monitor.ConfigurationRevision(6);
    monitor.Stop();
  }
  // The monitor has left its scope by now, so these counts include its destructor: after a Stop it
  // must not add another stopping event.
  EXPECT_EQ(NoteDetails("Orvex Core started"), std::vector<std::string>{"Version 0.6.7"});
  EXPECT_EQ(NoteDetails("Orvex Core stopping"), std::vector<std::string>{""});
  EXPECT_EQ(NoteDetails("Configuration changed"), std::vector<std::string>{"Revision 7"});
}

TEST_F(SystemHealthMonitorTest, AFailingSourceIsLoggedAndStopDoesNotWaitForTheNextPass) {
  SystemHealthMonitor::Sources sources;
  // The return type has to be spelled out: a lambda that only throws would be deduced as returning
  // void and would not fit the source.
  sources.ptp_status = []() -> audio_worker::PtpStatusResponse { throw std::runtime_error("snapshot broke"); };
  // Built without the fixture's clocks, as this test needs the monitor's own thread to run in real
  // time.
  SystemHealthMonitor monitor(std::move(sources));
  monitor.Start();
  const char kLine[] = "SystemHealthMonitor: check failed: snapshot broke";
  // Waits up to about a second for the thread's first failed pass and goes on as soon as the line
  // is logged. The exception must be caught inside the monitor, since one that leaves a thread's
  // function ends the process.
  for (int i = 0; i < 500 && !log_.has(orvex::log::LogSeverity::kError, kLine); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  const auto stop = std::chrono::steady_clock::now();
  monitor.Stop();
  // Stop has to wake the thread from its wait between passes instead of sitting that wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 500ms);
  // The loop above also ends when its time is up, so only this check proves that the line was
  // logged.
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError, kLine));
}

}  // namespace
