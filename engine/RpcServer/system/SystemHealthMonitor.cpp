/*
 * Watches the engine's health on one background thread and keeps the event store's conditions in
 * step with it. Start launches the thread, which runs Tick about once a second; Tick pulls a
 * status from each source that is set and hands it to the check for that area. Most checks build a
 * fresh set of the condition ids that are bad in this pass, raise those, and end with
 * ClearAllExcept on their own id prefix, so a condition stands only while a pass keeps finding it.
 * Held delays the timed conditions, using timers in held_since_ that the checks share and now_,
 * which Tick must set first. Configuration changes come by another way, from the publisher's
 * callback, and share only an atomic revision with the rest.
 */
#include "RpcServer/system/SystemHealthMonitor.h"

#include "logging/WiringReport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "events/SystemEventManager.h"
#include "common/BuildVersion.h"
#include "inbound_stream.pb.h"
#include "logging/Log.h"
#include "outbound_stream.pb.h"
#include "timing/MediaClockContributor.h"
#include "packet_forwarding.pb.h"
#include "ptp.pb.h"
#include "sip_user_agent.pb.h"
#include "stream_routing.pb.h"
#include "system.pb.h"

namespace {

using Severity = SystemEventManager::Severity;
using Category = SystemEventManager::Category;
using std::chrono::seconds;

// Time between passes, and between host and certificate passes.
constexpr auto kPassInterval = seconds(1);
// Measured on the monitor's clock and looked at once a pass, so host readings come on the first
// pass at or after the five seconds.
constexpr auto kHostInterval = seconds(5);
// Hold times of the timed conditions.
constexpr auto kPtpHold = seconds(5);
// Applies to an account that is merely not registered; a failed registration is raised without
// waiting.
constexpr auto kSipHold = seconds(15);
// With a host reading every 5 s, a load has to show in the readings at 0, 5, 10 and so on up to 30
// s before it is raised; one reading below the limit starts the count again.
constexpr auto kHostLoadHold = seconds(30);
constexpr auto kNeverReceivedHold = seconds(5);
constexpr auto kSilenceHold = seconds(30);
// Host thresholds in percent.
constexpr double kBusyPercent = 90;
// Both limits are inclusive: a disk at exactly 90 is a warning and one at exactly 98 is an alarm.
constexpr double kDiskWarningPercent = 90;
constexpr double kDiskAlarmPercent = 98;
// The window over which network interface counters are compared.
constexpr auto kNicWindow = seconds(300);
// A channel at or below this level (dB) counts as quiet.
constexpr double kSilenceDb = -70.0;
// Certificates: warn from 30 days before the end of validity.
constexpr std::int64_t kDayMs = 86'400'000;
// The product is 2,592,000,000, more than a signed 32-bit integer holds, so kDayMs has to stay a
// 64-bit type.
constexpr std::int64_t kCertificateWarningMs = 30 * kDayMs;
// shared.proto EntityType numbers of the entities the checks name.
constexpr int kOutboundEntity = 8;
// These go to Raise as plain integers, so the compiler does not notice if they and the enum in the
// proto file drift apart.
constexpr int kInboundEntity = 9;
constexpr int kSipEntity = 13;
constexpr int kStreamRoutingEntity = 15;
constexpr int kPacketForwardingEntity = 16;

SystemEventManager& EventStore() { return SystemEventManager::Instance(); }

std::string PercentText(double value) {
  // Rounds to a whole percent for display only: a disk at 97.9 reads "98%" but is still a warning,
  // because the limits are compared with the unrounded value.
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%", value);
  return text;
}

// " · <ip>:<port>", empty without an ip: which peer a detail means.
std::string Endpoint(const audio_worker::RemoteAddress& address) {
  if (address.ip_address().empty()) return {};
  return " \u00b7 " + address.ip_address() + ":" + std::to_string(address.port());
}

// The name in double quotes, or the prefix and id when the stream has no name.
std::string Quoted(const std::string& name, const char* prefix, std::uint64_t id) {
  // The fallback is quoted as well, so the result is never empty: no name, prefix "session" and id
  // 7 give "session 7" inside the quotes. CheckInbound relies on this to tell a session it has
  // already named.
  return "\"" + (name.empty() ? std::string(prefix) + " " + std::to_string(id) : name) + "\"";
}

// "port in use, interface not found" from the error list.
std::string ErrorList(const audio_worker::RemoteConnectionLiveStatus& status) {
  constexpr std::string_view kPrefix = "REMOTE_CONNECTION_ERROR_";
  std::string list;
  for (const int error : status.errors()) {
    std::string name = audio_worker::RemoteConnectionError_Name(static_cast<audio_worker::RemoteConnectionError>(error));
    if (name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
    // The cast to unsigned char is needed because std::tolower is undefined for a negative char.
    for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// Turns the fault code into the detail text of the "ptp/lock" condition. The default branch also
// serves a status that is not locked but names no particular fault.
std::string PtpFaultDetail(const audio_worker::PtpStatusResponse& status) {
  switch (status.fault()) {
    case audio_worker::PTP_FAULT_NO_TRAFFIC:
      return "No PTP traffic is arriving: no grandmaster, or the switch is not passing it";
    case audio_worker::PTP_FAULT_DOMAIN_MISMATCH: {
      std::string domains;
      for (const auto domain : status.observed_domains()) {
        // This core's own domain may be among those observed and would make the sentence
        // contradict itself: domains 0 and 5 seen by a core on 5 give "arriving on domain 0, this
        // core is on domain 5".
        if (domain == status.domain()) continue;
        if (!domains.empty()) domains += ", ";
        domains += std::to_string(domain);
      }
      return "PTP is arriving on domain " + domains + ", this core is on domain " + std::to_string(status.domain());
    }
    case audio_worker::PTP_FAULT_NO_DELAY_RESPONSE:
      return "The grandmaster does not answer delay requests (peer delay, or multicast TTL too low)";
    case audio_worker::PTP_FAULT_TX_FAILING:
      return "Delay requests cannot be sent";
    case audio_worker::PTP_FAULT_SOCKETS_DOWN:
      return "The PTP sockets could not be opened on " + status.interface_address();
    case audio_worker::PTP_FAULT_WRONG_VERSION:
      return "Traffic on the PTP group is not PTPv2";
    default:
      return "Not locked to a grandmaster";
  }
}

// "sip/<session>/registration", the form the SIP sweep owns.
bool IsSipRegistrationId(const std::string& id) {
  // The size test rejects ids in which head and tail overlap or leave nothing between them.
  // "sip/registration" passes both the prefix and the suffix test through its one slash, but its
  // 16 characters are not more than 4 + 13. Without the test the subtraction below would wrap
  // around.
  constexpr std::string_view kHead = "sip/", kTail = "/registration";
  if (!id.starts_with(kHead) || !id.ends_with(kTail) || id.size() <= kHead.size() + kTail.size()) return false;
  const std::string_view middle(id.data() + kHead.size(), id.size() - kHead.size() - kTail.size());
  return middle.find_first_not_of("0123456789") == std::string_view::npos;
}

// "forwarding/<session>/concealment", raised and cleared by the stream itself.
bool IsConcealmentId(const std::string& id) {
  // Built like IsSipRegistrationId: at least one character must stand between head and tail, and
  // all of them must be digits, so "forwarding/12/concealment" matches and
  // "forwarding/12/0/connection" does not.
  constexpr std::string_view kHead = "forwarding/", kTail = "/concealment";
  if (!id.starts_with(kHead) || !id.ends_with(kTail) || id.size() <= kHead.size() + kTail.size()) return false;
  const std::string_view middle(id.data() + kHead.size(), id.size() - kHead.size() - kTail.size());
  return middle.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Gives a clock whose steady time runs rate times as fast from the moment of the call: at rate 10,
// three real seconds move it by thirty. Wall time stays real, so certificate expiry is not sped
// up, and the pause between passes stays real too. Holds therefore elapse in fewer passes.
SystemHealthMonitor::Clock SystemHealthMonitor::Clock::AtRate(int rate) {
  Clock clock;
  // A rate of 1 or less leaves both functions empty, and the constructor then fills in the real
  // clocks.
  if (rate <= 1) return clock;
  const auto start = std::chrono::steady_clock::now();
  clock.steady = [start, rate] { return start + (std::chrono::steady_clock::now() - start) * rate; };
  return clock;
}

SystemHealthMonitor::SystemHealthMonitor(Sources sources, Clock clock)
    : sources_(std::move(sources)), clock_(std::move(clock)) {
  // Either function may be left empty by the caller and is replaced on its own, so later code can
  // call both without testing them.
  if (!clock_.steady) clock_.steady = [] { return std::chrono::steady_clock::now(); };
  if (!clock_.unix_ms) {
    clock_.unix_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// The thread and the publisher's callback both use this object, so they must be ended before its
// members go. After an explicit Stop this call returns at once.
SystemHealthMonitor::~SystemHealthMonitor() { Stop(); }

// Only the first call takes effect while the monitor runs. The flag is set under the mutex before
// anything else, so two callers cannot both subscribe and start a thread.
void SystemHealthMonitor::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  // Noted before subscribing, so that this monitor's change notes cannot come ahead of the start
  // note.
  EventStore().Note(Severity::kInfo, Category::kSystem, "Orvex Core started",
                std::string("Version ") + orvex::build::kVersion);
  // Every later revision is a configuration change; the one in force now is not.
  const ConfigChangePublisher::Snapshot current = ConfigChangePublisher::Instance().Subscribe(
      SubscriberId(), [this](const ConfigChangePublisher::Snapshot& snapshot) {
        if (snapshot) ConfigurationRevision(snapshot->revision());
      });
  // Takes the revision in force as already seen, without a note. The callback is live by now and
  // may have stored a later revision, so the loop only ever raises the value; a failed exchange
  // reloads seen and the comparison is made again.
  if (current) {
    std::uint64_t seen = last_config_revision_.load();
    while (current->revision() > seen && !last_config_revision_.compare_exchange_weak(seen, current->revision())) {
    }
  }
  // Comes last, so the first pass runs with the subscription and the seen revision in place.
  thread_ = std::thread([this] { Run(); });
}

// Ends the thread first, then the subscription, then notes the stop, so no check of this monitor
// raises anything after that note. A call when the monitor is not running does nothing, so the
// note is written once for each start.
void SystemHealthMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    // Changed under the mutex that Run's wait uses; otherwise the change could fall between Run's
    // test and its sleep, and the wake-up would be missed.
    running_ = false;
  }
  wake_.notify_all();
  // Joined without the mutex, because Run has to take it again after its pass before it can see
  // the flag. Stop therefore waits for a pass in progress to finish.
  if (thread_.joinable()) thread_.join();
  ConfigChangePublisher::Instance().Unsubscribe(SubscriberId());
  EventStore().Note(Severity::kInfo, Category::kSystem, "Orvex Core stopping", "");
}

void SystemHealthMonitor::ConfigurationRevision(std::uint64_t revision) {
  // The publisher's first revision is the configuration the engine started
  // with (the restored one, or none), built once the restore has ended and so
  // after Start found no revision to take as seen: it is what is in force,
  // not a change of it.
  constexpr std::uint64_t kStartRevision = 1;
  // Notes a revision only if it is higher than any seen, even when calls overlap. With 4 seen, 6
  // is stored and noted; a late 5 or a second 6 then fails the comparison and is dropped.
  std::uint64_t seen = last_config_revision_.load();
  while (revision > seen) {
    if (last_config_revision_.compare_exchange_weak(seen, revision)) {
      // The start revision is still stored before returning, so seeing it again does nothing
      // either.
      if (revision == kStartRevision) return;
      EventStore().Note(Severity::kInfo, Category::kConfiguration, "Configuration changed",
                    "Revision " + std::to_string(revision));
      return;
    }
  }
}

// Holds the mutex only to read the flag and to sleep. It is released during a pass so that Stop
// can set the flag without waiting for the checks.
void SystemHealthMonitor::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    lock.unlock();
    // An exception that left the thread would end the whole process. A check that throws ends its
    // pass: the checks after it are not run until the next one, and conditions it had not reached
    // stay as they were.
    try {
      Tick();
    } catch (const std::exception& e) {
      LOG(ERROR) << "SystemHealthMonitor: check failed: " << e.what();
    }
    lock.lock();
    // Uses the real clock on purpose of the wait, not clock_.steady, so an accelerated clock does
    // not make passes more frequent. The second is counted from the end of a pass, so a slow pass
    // pushes the next one back.
    const auto deadline = std::chrono::steady_clock::now() + kPassInterval;
    wake_.wait_until(lock, deadline, [this] { return !running_; });
  }
}

void SystemHealthMonitor::Tick() {
  // Read once for the whole pass, so all holds and interface samples of a pass are measured
  // against the same instant.
  now_ = clock_.steady();
  CheckPtp();
  CheckInbound();
  CheckOutbound();
  CheckPacketForwarding();
  CheckMediaClockBuffers();
  CheckStreamRouting();
  CheckSip();
  if (now_ >= next_host_check_) {
    // Moved on before the checks run, so that a host check that throws is tried again after the
    // interval and not on every pass.
    next_host_check_ = now_ + kHostInterval;
    CheckHost();
    CheckCertificates();
  }
}

// Tells whether something has been bad without a break for at least the hold. The timer starts at
// the first bad pass, because try_emplace leaves an existing entry alone: bad from 100 s with a 5
// s hold gives true from 105 s. One good pass erases it. Callers must therefore call this in good
// passes too, and must remove the timers of things that have disappeared.
bool SystemHealthMonitor::Held(const std::string& key, bool bad, std::chrono::nanoseconds hold) {
  if (!bad) {
    held_since_.erase(key);
    return false;
  }
  const auto since = held_since_.try_emplace(key, now_).first->second;
  return now_ - since >= hold;
}

void SystemHealthMonitor::CheckPtp() {
  if (!sources_.ptp_status) return;
  const audio_worker::PtpStatusResponse status = sources_.ptp_status();
  // Running on the core's own clock by choice of state is not a fault: either flag alone is enough
  // to keep the condition away.
  const bool bad = !status.synced() && !status.free_running();
  if (Held("ptp/lock", bad, kPtpHold)) {
    EventStore().Raise("ptp/lock", Severity::kAlarm, Category::kPtp, "PTP is not locked", PtpFaultDetail(status));
  } else if (!bad) {
    // Reached only when the state is good. While it is bad but the hold has not elapsed, the
    // condition is neither raised nor cleared.
    EventStore().Clear("ptp/lock");
  }

  // Losing the lock leaves last_grandmaster_ untouched, so locking again to the same grandmaster
  // writes no note.
  if (!status.synced() || status.ptp_master().empty()) return;
  if (status.free_running()) {
    // This core's own clock, noted once a spell: nothing was locked to, and
    // it is no grandmaster: the one followed before a spell stays the last
    // one, so that following it again afterwards notes nothing, and a
    // grandmaster found with none before is a first lock.
    if (status.ptp_master() != free_running_clock_) {
      EventStore().Note(Severity::kInfo, Category::kPtp, "PTP free running",
                        "The media clock runs on this core's own clock " + status.ptp_master() +
                            " and follows no grandmaster");
      free_running_clock_ = status.ptp_master();
    }
    return;
  }
  // Forgotten once a grandmaster is followed, so a later free-running spell on the same clock is
  // noted again.
  free_running_clock_.clear();
  if (status.ptp_master() != last_grandmaster_) {
    // Following A, losing it and finding A again notes nothing; finding B notes a change from A to
    // B. Only the first grandmaster since this object was made is noted as a lock.
    if (grandmaster_seen_) {
      EventStore().Note(Severity::kInfo, Category::kPtp, "PTP grandmaster changed",
                    "From " + last_grandmaster_ + " to " + status.ptp_master());
    } else {
      EventStore().Note(Severity::kInfo, Category::kPtp, "PTP locked", "Grandmaster " + status.ptp_master());
    }
    grandmaster_seen_ = true;
    last_grandmaster_ = status.ptp_master();
  }
}

// Raises at most one condition for an address, the first of the cases below that fits, and puts
// its id in keep. An address that is fine, or has no live status, adds nothing to keep, which
// leaves its earlier condition to the caller's ClearAllExcept.
void SystemHealthMonitor::CheckConnection(const std::string& condition_id, const std::string& name,
                                          const audio_worker::RemoteAddress& address, int entity_type,
                                          std::uint64_t session_id, std::set<std::string>& keep) {
  if (!address.has_live_status()) return;
  const auto& live = address.live_status();
  const std::string ep = Endpoint(address);
  Severity severity;
  std::string title;
  std::string detail;
  // Tested first, so a transport error is not hidden behind the milder multicast or reconnect
  // warning that may apply at the same time. Listed errors count even when the status itself is
  // not ERROR.
  if (live.errors_size() > 0 || live.status() == audio_worker::REMOTE_CONNECTION_STATUS_ERROR) {
    severity = Severity::kAlarm;
    title = name + ": " + (live.errors_size() > 0 ? ErrorList(live) : std::string("connection error"));
    detail = (live.last_error().empty() ? std::string("Transport failed") : live.last_error()) + ep;
  } else if (live.multicast() && !live.multicast_joined()) {
    severity = Severity::kWarning;
    title = name + ": multicast group not joined";
    detail = "Check the interface and IGMP" + ep;
  } else if (live.status() == audio_worker::REMOTE_CONNECTION_STATUS_CONNECTING && live.connect_count() > 0) {
    severity = Severity::kWarning;
    title = name + ": connection dropped, reconnecting";
    detail = std::to_string(live.connect_count()) + " connection" + (live.connect_count() == 1 ? "" : "s") +
             " made so far" + ep;
  } else {
    return;
  }
  // Kept here, after the last early return, so that the set holds exactly the ids that are raised.
  keep.insert(condition_id);
  EventStore().Raise(condition_id, severity, Category::kStreams, title, detail, entity_type, session_id);
}

// A stream taken as on this core's PTP whose packets arrive a second or more
// off the media clock plays nothing: ": packets arrive 2.5 s behind ..." with
// what to do, else "".
std::string SystemHealthMonitor::OffClockText(const audio_worker::RemoteConnectionLiveStatus& status) {
  constexpr double kOffClockMs = 1000.0;
  // The latency is judged only for a stream referenced to the common PTP and only once it has been
  // measured; an unset value is not taken as 0.
  if (status.clock_reference() != audio_worker::CLOCK_REFERENCE_COMMON_PTP || !status.has_latency_ms()) return "";
  const double ms = status.latency_ms();
  if (std::abs(ms) < kOffClockMs) return "";
  char distance[32];
  // The sign is given in words: -2500 reads "2500 ms ahead of" and 2500 reads "2500 ms behind".
  // Exactly 1000 is already reported.
  std::snprintf(distance, sizeof distance, "%.0f ms", std::abs(ms));
  return std::string(": packets arrive ") + distance + (ms < 0 ? " ahead of" : " behind") +
         " this core's media clock, so the sender is not on this core's PTP: set CLOCK_REFERENCE_INDEPENDENT or "
         "lock the sender to PTP";
}

// Returns a clause that starts with a colon, to be appended to "No audio has arrived", or an empty
// string when the leg is not encrypted or every packet opened. A leg without a key is told apart
// from one whose key does not fit, since the remedies differ.
std::string SystemHealthMonitor::SealedText(const audio_worker::RemoteConnectionLiveStatus& status) {
  const std::uint64_t unopened = status.packets_undecryptable();
  if (status.encryption() == audio_worker::STREAM_ENCRYPTION_NONE || unopened == 0) return "";
  const std::string counted = "its " + std::to_string(unopened) + (unopened == 1 ? " packet" : " packets");
  if (!status.encryption_keyed()) return ": " + counted + " came while this leg holds no key to open them";
  return ": " + counted +
         " do not open under this leg's key: the sender seals them with another key or pass phrase, or not at all";
}

// Gives text only while packets are held and no offset has been measured yet. Unlike SealedText
// and OffClockText it is a whole sentence, because it replaces "No audio has arrived" instead of
// following it. The window is cut to whole seconds by the integer division.
std::string SystemHealthMonitor::CalibratingText(const audio_worker::RemoteConnectionLiveStatus& status) {
  if (status.held_for_calibration() == 0 || status.has_media_clock_offset_ticks()) return "";
  // A calibration round that measured no clean stretch of packets ends at its
  // window with what it has.
  const auto window_s = orvex::MediaClockThresholds{}.window_ns / 1'000'000'000;
  return "Calibrating the sender's media clock offset: packets arrive and are held until it is measured, at most " +
         std::to_string(window_s) + " s once this core's PTP is locked";
}

// Names the sources that were not supplied. The checks return quietly when their source is empty,
// so an unset one shows no error of its own. With with_audio false the six sources of audio,
// forwarding and SIP are left out of the list.
std::vector<std::string> SystemHealthMonitor::Sources::Unset(bool with_audio) const {
  std::vector<std::string> unset = orvex::WiringReport::Unset(
      {{"system_info", bool(system_info)}, {"ptp_status", bool(ptp_status)}, {"certificate", bool(certificate)}});
  if (!with_audio) return unset;
  for (std::string& name : orvex::WiringReport::Unset({{"inbound_streams", bool(inbound_streams)},
                                                       {"outbound_streams", bool(outbound_streams)},
                                                       {"packet_forwarding_streams", bool(packet_forwarding_streams)},
                                                       {"media_clock_buffers", bool(media_clock_buffers)},
                                                       {"outgoing_streams", bool(outgoing_streams)},
                                                       {"sip_status", bool(sip_status)}}))
    unset.push_back(std::move(name));
  return unset;
}

// Merges the response's entries by session id first, since several legs may share one, and only
// then judges signal and silence for each session. Connections are judged leg by leg, in the first
// loop.
void SystemHealthMonitor::CheckInbound() {
  if (!sources_.inbound_streams) return;
  audio_worker::GetInboundAudioStreamsResponse response;
  sources_.inbound_streams(&response);
  struct Session {
    std::string name;
    std::string endpoint;
    bool lost = false;
    bool never_received = false;
    bool active = false;
    bool loud = false;
    bool receiving = false;  // some leg's reception is on
    std::string why_silent;  // what the stream's own status says keeps its audio out
    std::string calibrating;  // the stream's packets are held for its clock's calibration
  };
  std::set<std::string> keep;
  std::map<std::uint32_t, Session> sessions;
  for (const auto& stream : response.inbound_streams()) {
    const std::uint32_t sid = stream.session_id();
    Session& session = sessions[sid];
    // The name is never empty once set, so this holds only for a session's first leg, whose name
    // and endpoint then stand for the session in its texts.
    if (session.name.empty()) {
      session.name = Quoted(stream.stream_name(), "session", sid);
      session.endpoint = Endpoint(stream.remote_address());
    }
    // The first reason found is kept. Within a leg, packets that cannot be opened go before a
    // clock that is off; across legs, the earlier leg goes first.
    if (session.why_silent.empty()) session.why_silent = SealedText(stream.remote_address().live_status());
    if (session.why_silent.empty()) session.why_silent = OffClockText(stream.remote_address().live_status());
    if (session.calibrating.empty()) session.calibrating = CalibratingText(stream.remote_address().live_status());
    // One leg still receiving is enough. A leg without live status also counts as receiving,
    // because an unset protobuf field reads as false.
    if (!stream.remote_address().live_status().receive_off()) session.receiving = true;
    for (const auto& channel : stream.audio_channels()) {
      switch (channel.activity()) {
        case audio_worker::CHANNEL_ACTIVITY_NEVER_RECEIVED:
          session.never_received = true;
          break;
        case audio_worker::CHANNEL_ACTIVITY_ACTIVE:
          session.active = true;
          // Strictly above the limit, so a channel at exactly -70 dB is still quiet.
          if (channel.current_volume() > kSilenceDb) session.loud = true;
          break;
        case audio_worker::CHANNEL_ACTIVITY_LOST:
          session.lost = true;
          break;
        default:
          break;
      }
    }
    const auto& address = stream.remote_address();
    // The address is part of the id, so legs of one session with different addresses have separate
    // connection conditions.
    CheckConnection("inbound/" + std::to_string(sid) + "/" + address.ip_address() + ":" +
                        std::to_string(address.port()) + "/connection",
                    "Inbound stream " + session.name, address, kInboundEntity, sid, keep);
  }

  for (const auto& [sid, session] : sessions) {
    const std::string base = "inbound/" + std::to_string(sid);
    // A stream switched off drops what arrives on purpose: its channels read
    // lost or never received, which is no fault of the sender's.
    const bool lost = session.receiving && session.lost;
    // Loss goes before this, and one active channel rules it out: a session with one channel
    // playing and another that never received anything is not reported.
    const bool never = session.receiving && !session.lost && session.never_received && !session.active;
    // Called for every session in every pass, whatever the outcome, so the timer is erased as soon
    // as audio arrives, the signal is lost or reception is switched off.
    const bool held = Held(base + "/signal/never", never, kNeverReceivedHold);
    // A lost signal is raised without a hold, and both cases use the same id, so a session has one
    // signal condition whose severity follows its state.
    if (lost || held) {
      keep.insert(base + "/signal");
      if (lost) {
        EventStore().Raise(base + "/signal", Severity::kAlarm, Category::kStreams,
                       "Inbound stream " + session.name + " lost its signal",
                       "No audio for longer than the channel buffer" + session.endpoint, kInboundEntity, sid);
      } else {
        EventStore().Raise(base + "/signal", Severity::kWarning, Category::kStreams,
                       "Inbound stream " + session.name + " has no signal yet",
                       (session.calibrating.empty() ? "No audio has arrived" + session.why_silent
                                                    : session.calibrating) +
                           session.endpoint,
                       kInboundEntity, sid);
      }
    }
    // Needs an active channel, so a session without audio is reported by the signal condition and
    // not as silent as well. One loud channel in any leg keeps the whole session from being quiet.
    const bool quiet = session.receiving && !session.lost && session.active && !session.loud;
    if (Held(base + "/silent", quiet, kSilenceHold)) {
      keep.insert(base + "/silent");
      char threshold[16];
      std::snprintf(threshold, sizeof threshold, "%.0f", kSilenceDb);
      EventStore().Raise(base + "/silent", Severity::kWarning, Category::kStreams,
                     "Inbound stream " + session.name + " is silent",
                     std::string("Every channel at or below ") + threshold + " dB for " +
                         std::to_string(std::chrono::duration_cast<seconds>(kSilenceHold).count()) + " s" +
                         session.endpoint,
                     kInboundEntity, sid);
    }
  }

  // Hold timers of sessions that are gone, so that a later stream with the
  // same id starts its holds afresh.
  constexpr std::size_t kIdStart = 8;  // after "inbound/"
  // Held erases a timer only when it is called, and nothing calls it for a session that has gone,
  // so those timers are swept here. The map is shared with the other checks, hence the tests on
  // the key.
  for (auto it = held_since_.begin(); it != held_since_.end();) {
    const std::string& key = it->first;
    // In "inbound/12/signal/never" the search from index 8 finds the slash at 10, and the digits
    // between them give 12. Keys without a second slash or a number there are left alone.
    const std::size_t slash = key.size() > kIdStart ? key.find('/', kIdStart) : std::string::npos;
    std::uint32_t sid = 0;
    if (key.starts_with("inbound/") && slash != std::string::npos &&
        std::from_chars(key.data() + kIdStart, key.data() + slash, sid).ec == std::errc() &&
        !sessions.contains(sid)) {
      it = held_since_.erase(it);
    } else {
      ++it;
    }
  }
  // Clears what earlier passes raised under this prefix and this one did not, including everything
  // of sessions that have gone.
  EventStore().ClearAllExcept("inbound/", keep);
}

void SystemHealthMonitor::CheckOutbound() {
  if (!sources_.outbound_streams) return;
  audio_worker::GetOutboundAudioStreamsResponse response;
  sources_.outbound_streams(&response);
  std::set<std::string> keep;
  for (const auto& stream : response.streams()) {
    const std::string sid = std::to_string(stream.session_id());
    for (int i = 0; i < stream.destination_addresses_size(); ++i) {
      // The id holds the destination's position and not its address, so a destination whose
      // address is edited keeps its condition id.
      CheckConnection("outbound/" + sid + "/" + std::to_string(i) + "/connection",
                      "Outbound stream " + Quoted(stream.stream_name(), "session", stream.session_id()),
                      stream.destination_addresses(i), kOutboundEntity, stream.session_id(), keep);
    }
  }
  EventStore().ClearAllExcept("outbound/", keep);
}

void SystemHealthMonitor::CheckPacketForwarding() {
  if (!sources_.packet_forwarding_streams) return;
  audio_worker::GetPacketForwardingStreamsResponse response;
  sources_.packet_forwarding_streams(&response);
  std::set<std::string> keep;
  for (const auto& stream : response.packet_forwarding_streams()) {
    const std::uint32_t sid = stream.session_id();
    const std::string base = "forwarding/" + std::to_string(sid);
    const std::string name = "Packet forwarding " + Quoted(stream.stream_name(), "session", sid);
    // The word "source" stands where destinations have their position, so the two kinds of id
    // cannot collide.
    CheckConnection(base + "/source/connection", name + " source", stream.source_address(), kPacketForwardingEntity,
                    sid, keep);
    // Raised at once, with no hold here: the stream's own flag decides when its input counts as
    // dead.
    if (stream.is_dead()) {
      keep.insert(base + "/dead");
      EventStore().Raise(base + "/dead", Severity::kAlarm, Category::kStreams, name + " has no input",
                     "No packets from the source" + Endpoint(stream.source_address()), kPacketForwardingEntity, sid);
    }
    for (int i = 0; i < stream.destination_addresses_size(); ++i) {
      CheckConnection(base + "/" + std::to_string(i) + "/connection", name, stream.destination_addresses(i),
                      kPacketForwardingEntity, sid, keep);
    }
  }
  // The streams' own concealment conditions are theirs to clear.
  EventStore().ClearAllExcept("forwarding/", keep, [](const std::string& id) { return !IsConcealmentId(id); });
}

// Finds streams that share a clock key but not a buffer length, and raises an alarm on every
// member of such a group, since the check cannot tell which value is the intended one.
void SystemHealthMonitor::CheckMediaClockBuffers() {
  if (!sources_.media_clock_buffers) return;
  const std::vector<MediaClockBuffer> buffers = sources_.media_clock_buffers();
  // The groups hold pointers into buffers, which must therefore stay unchanged until the loops
  // end.
  std::map<std::string, std::vector<const MediaClockBuffer*>> groups;
  for (const auto& buffer : buffers) groups[buffer.clock_key].push_back(&buffer);
  std::set<std::string> keep;
  for (const auto& [clock_key, members] : groups) {
    // A set keeps distinct values only: buffers of 100, 100 and 200 ms leave two and are reported,
    // three times 100 leaves one and is not.
    std::set<std::int32_t> values;
    for (const auto* member : members) values.insert(member->buffer_milliseconds);
    if (values.size() < 2) continue;
    for (const auto* q : members) {
      std::string others;
      for (const auto* r : members) {
        // Lists only members that differ from this one. With A and B at 100 ms and C at 200 ms,
        // A's text names C, B's names C, and C's names both A and B.
        if (r->session_id == q->session_id || r->buffer_milliseconds == q->buffer_milliseconds) continue;
        if (!others.empty()) others += ", ";
        others += Quoted(r->stream_name, "session", r->session_id) + " (" + std::to_string(r->buffer_milliseconds) +
                  " ms)";
      }
      const std::string id = "media_clock/" + std::to_string(q->session_id) + "/buffer_mismatch";
      keep.insert(id);
      EventStore().Raise(id, Severity::kAlarm, Category::kConfiguration,
                     "Packet forwarding " + Quoted(q->stream_name, "session", q->session_id) +
                         " has a different buffer from streams on the same clock",
                     "Buffer " + std::to_string(q->buffer_milliseconds) + " ms, but " + others +
                         " share its media clock offset (" + clock_key +
                         "). Streams retimed against the same grandmaster must use the same buffer_milliseconds, "
                         "or their timestamps will not line up.",
                     kPacketForwardingEntity, q->session_id);
    }
  }
  EventStore().ClearAllExcept("media_clock/", keep);
}

void SystemHealthMonitor::CheckStreamRouting() {
  if (!sources_.outgoing_streams) return;
  audio_worker::GetOutgoingStreamsResponse response;
  sources_.outgoing_streams(&response);
  std::set<std::string> keep;
  for (const auto& stream : response.streams()) {
    const std::string id = std::to_string(stream.stream_id());
    for (int i = 0; i < stream.destination_addresses_size(); ++i) {
      // Uses the same position-based ids as the outbound check, with the stream id in place of a
      // session id.
      CheckConnection("routing/" + id + "/" + std::to_string(i) + "/connection",
                      "Stream routing " + Quoted(stream.stream_name(), "stream", stream.stream_id()),
                      stream.destination_addresses(i), kStreamRoutingEntity, stream.stream_id(), keep);
    }
  }
  EventStore().ClearAllExcept("routing/", keep);
}

void SystemHealthMonitor::CheckSip() {
  if (!sources_.sip_status) return;
  const audio_worker::SipStatusUpdate update = sources_.sip_status();
  std::set<std::string> keep;
  for (const auto& account : update.account_statuses()) {
    const std::string s = std::to_string(account.session_id());
    const std::string id = "sip/" + s + "/registration";
    if (account.registration_status() == audio_worker::SIP_REGISTRATION_STATUS_REGISTRATION_FAILED) {
      keep.insert(id);
      EventStore().Raise(id, Severity::kAlarm, Category::kSip, "SIP account session " + s + ": registration failed",
                     "The registrar refused or did not answer", kSipEntity, account.session_id());
      // Drops any timer from before the failure, so an account that goes from failed to not
      // registered waits the full 15 s before the warning.
      held_since_.erase(id);
    } else if (Held(id, account.registration_status() == audio_worker::SIP_REGISTRATION_STATUS_NOT_REGISTERED,
                    kSipHold)) {
      keep.insert(id);
      EventStore().Raise(id, Severity::kWarning, Category::kSip, "SIP account session " + s + ": not registered",
                     "Not registered for " + std::to_string(std::chrono::duration_cast<seconds>(kSipHold).count()) +
                         " s",
                     kSipEntity, account.session_id());
    }
  }
  // Hold timers of accounts that are gone, so that an account that comes back
  // under the same session id waits out its hold afresh instead of being
  // raised on its first pass from a timer started before it went.
  for (auto it = held_since_.begin(); it != held_since_.end();) {
    const bool seen = std::any_of(update.account_statuses().begin(), update.account_statuses().end(),
                                  [&](const auto& account) {
                                    return it->first == "sip/" + std::to_string(account.session_id()) +
                                                            "/registration";
                                  });
    // The id test limits the sweep to this check's timers, because held_since_ also holds those of
    // the PTP, inbound and host checks.
    if (IsSipRegistrationId(it->first) && !seen) {
      it = held_since_.erase(it);
    } else {
      ++it;
    }
  }
  // "sip/port" and other SIP conditions belong to the SIP subsystem.
  EventStore().ClearAllExcept("sip/", keep, IsSipRegistrationId);
}

void SystemHealthMonitor::CheckHost() {
  if (!sources_.system_info) return;
  audio_worker::GetSystemInfoStreamResponse info;
  sources_.system_info(&info);
  std::set<std::string> keep;

  // A reading that is missing counts as 0, so it ends a hold in progress instead of continuing it.
  const double cpu = info.has_cpu() ? info.cpu().usage_percent() : 0;
  if (Held("host/cpu", cpu >= kBusyPercent, kHostLoadHold)) {
    keep.insert("host/cpu");
    EventStore().Raise("host/cpu", Severity::kWarning, Category::kHost, "Host CPU is busy", PercentText(cpu) + " in use");
  }
  const double memory = info.has_memory() ? info.memory().used_percent() : 0;
  if (Held("host/memory", memory >= kBusyPercent, kHostLoadHold)) {
    keep.insert("host/memory");
    EventStore().Raise("host/memory", Severity::kWarning, Category::kHost, "Host memory is nearly full",
                   PercentText(memory) + " in use");
  }

  for (const auto& disk : info.disks()) {
    // Disks have no hold: a single reading at the limit raises the condition, and the first one
    // below it leaves the id out of keep.
    if (disk.used_percent() < kDiskWarningPercent) continue;
    const std::string id = "host/disk/" + disk.mount_point();
    keep.insert(id);
    EventStore().Raise(id, disk.used_percent() >= kDiskAlarmPercent ? Severity::kAlarm : Severity::kWarning,
                   Category::kHost, "Disk " + disk.mount_point() + " is nearly full",
                   PercentText(disk.used_percent()) + " used");
  }

  for (const auto& nic : info.network_interfaces()) {
    // Keeps samples of the interface's counters over the window, oldest first. The newest is never
    // trimmed, so front and back below exist even after a long gap.
    auto& window = nic_history_[nic.interface_name()];
    window.push_back(NicSample{now_, nic.rx_dropped() + nic.tx_dropped(), nic.rx_errors() + nic.tx_errors()});
    while (window.size() > 1 && now_ - window.front().at > kNicWindow) window.erase(window.begin());
    const NicSample& first = window.front();
    const NicSample& last = window.back();
    // Compares the ends of the window, so only growth within it counts, and an interface's first
    // sample reports nothing. A counter that went back, say from 1000 to 5, gives 0 here; the
    // plain unsigned subtraction would wrap to a huge number.
    const std::uint64_t dropped = last.dropped > first.dropped ? last.dropped - first.dropped : 0;
    const bool errors_grew = last.errors > first.errors;
    const std::uint64_t errors = errors_grew ? last.errors - first.errors : 0;
    if (dropped == 0 && !errors_grew) continue;
    const std::string id = "host/nic/" + nic.interface_name();
    // Whole minutes, rounded down but at least 1: samples 45 s apart read "1 min", and 150 s apart
    // "2 min".
    const auto minutes =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::minutes>(last.at - first.at).count(), 1);
    keep.insert(id);
    EventStore().Raise(id, Severity::kWarning, Category::kHost,
                   nic.interface_name() + (errors_grew ? " is reporting errors" : " is dropping packets"),
                   std::to_string(dropped) + " dropped, " + std::to_string(errors) + " errors in the last " +
                       std::to_string(minutes) + " min");
  }
  // The window of an interface that is gone is dropped once every sample in
  // it has aged out: were it to come back, those samples would be trimmed
  // before being compared, so keeping them only grows the map with every
  // interface that ever existed (container veths come and go by the hundred).
  for (auto it = nic_history_.begin(); it != nic_history_.end();) {
    // An interface present in this pass has just got a sample taken at now_, so only absent ones
    // can meet this.
    if (it->second.empty() || now_ - it->second.back().at > kNicWindow) {
      it = nic_history_.erase(it);
    } else {
      ++it;
    }
  }
  EventStore().ClearAllExcept("host/", keep);
}

std::size_t SystemHealthMonitor::InterfaceWindows() const { return nic_history_.size(); }

// Has a single condition id and therefore clears it directly instead of through a keep set.
void SystemHealthMonitor::CheckCertificates() {
  if (!sources_.certificate) return;
  constexpr char kId[] = "certificates/expiry";
  const std::optional<CertificateInfo> certificate = sources_.certificate();
  if (!certificate) {
    EventStore().Clear(kId);
    return;
  }
  // Expiry is a calendar time, so it is compared with wall time and not with the steady clock of
  // the holds.
  const std::int64_t remaining = certificate->not_after_unix_ms - clock_.unix_ms();
  // A certificate at the exact end of its validity counts as expired. One with exactly 30 days
  // left is not yet warned about, since the next test includes its limit.
  if (remaining <= 0) {
    EventStore().Raise(kId, Severity::kAlarm, Category::kSystem, "TLS certificate has expired",
                   certificate->subject + ": clients refuse TLS connections until it is replaced");
  } else if (remaining >= kCertificateWarningMs) {
    EventStore().Clear(kId);
  } else {
    // The division rounds down and the 1 counts the day already begun: 36 hours left is
    // 129,600,000 ms, which gives 1 + 1 = 2 days, and the last hours read as 1 rather than 0.
    EventStore().Raise(kId, Severity::kWarning, Category::kSystem,
                   "TLS certificate expires in " + std::to_string(remaining / kDayMs + 1) + " days",
                   certificate->subject);
  }
}
