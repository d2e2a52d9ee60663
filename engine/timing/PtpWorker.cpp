#include "timing/PtpWorker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <sstream>

#include "common/MillisecondsText.h"
#include "logging/Log.h"
#include "config/InterfaceLookup.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpMessage.h"
#include "timing/PtpUdpSockets.h"
#include "timing/RtpTimestamp.h"

namespace {

// Four bytes drawn once per process. They stand for the interface's address
// in the port identity when that address tells no host from another.
std::uint32_t ProcessRandomBytes() {
  static const std::uint32_t value = [] {
    std::random_device device("/dev/urandom");
    return static_cast<std::uint32_t>(device());
  }();
  return value;
}

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;
// The clock counts as lost after this long without a message on our domain.
constexpr std::int64_t kLockLossNs = 15 * kNsPerSecond;
// Receive counters are drained into one diagnostics window this often.
constexpr std::int64_t kWindowNs = 10 * kNsPerSecond;
// Silence on every domain for this long makes the slave rejoin its groups.
constexpr std::int64_t kSilenceNs = 5 * kNsPerSecond;
// Rejoins come every 5 s for the first six attempts, then every 60 s.
constexpr std::int64_t kFastRejoinNs = 5 * kNsPerSecond;
constexpr std::int64_t kSlowRejoinNs = 60 * kNsPerSecond;
constexpr int kFastRejoins = 6;
// Closed sockets are retried this often.
constexpr std::int64_t kReopenNs = 5 * kNsPerSecond;
// Receive errors other than the timeout are logged at most this often.
constexpr std::int64_t kReceiveErrorLogNs = 5 * kNsPerSecond;
// How long a Delay_Req waits for its answer before the next one may go.
constexpr std::int64_t kDelayRespWaitNs = kNsPerSecond;
// A correction of at least 1 ms is worth a log line.
constexpr std::int64_t kLoggedCorrectionNs = kNsPerMs;
// Drift lines at most every 5 minutes.
constexpr std::int64_t kDriftLogNs = 300 * kNsPerSecond;
// One byte less than an Ethernet MTU payload; PTP messages are far smaller.
constexpr std::size_t kReceiveCapacity = 1499;

std::int64_t SteadyNow() { return orvex::PtpClockSource::Current().SteadyNowNs(); }

std::string ParentText(const std::optional<PtpWorker::PortIdentity>& parent) {
  return parent ? orvex::ClockIdentityText(parent->data()) : std::string();
}

// a - b in nanoseconds, when it fits in 64 bits.
std::optional<std::int64_t> Difference(const PtpTime& a, const PtpTime& b) {
  const __int128 value = (static_cast<__int128>(a.seconds) - b.seconds) * kNsPerSecond +
                         (static_cast<__int128>(a.nanoseconds) - b.nanoseconds);
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

// What only the maintenance thread touches.
struct PtpWorker::MaintenanceState {
  std::int64_t thread_start_ns = 0;
  std::int64_t last_window_ns = 0;
  std::optional<PtpRxSnapshot> previous_window;
  orvex::LogTimerBackoff unsynced_log{10 * kNsPerSecond,
                                      {{60 * kNsPerSecond, 60 * kNsPerSecond},
                                       {600 * kNsPerSecond, 300 * kNsPerSecond}}};
  std::int64_t last_rejoin_ns = 0;
  int rejoins = 0;
  bool domain_warned = false;
  std::int64_t last_reopen_ns = 0;
};

PtpWorker::PtpWorker()
    : PtpWorker([](const orvex::PtpSocketConfig& config) -> std::unique_ptr<orvex::PtpSockets> {
        return std::make_unique<orvex::PtpUdpSockets>(config);
      },
                true) {}

PtpWorker::PtpWorker(SocketFactory factory, bool run_threads)
    : socket_factory_(std::move(factory)),
      run_threads_(run_threads),
      maintenance_(std::make_unique<MaintenanceState>()) {}

PtpWorker::~PtpWorker() { Stop(); }

// ---------------------------------------------------------------- the clock

PtpWorker::ClockBase PtpWorker::ReadClockBase() {
  for (;;) {
    const std::uint32_t before = base_sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;  // a writer is between its stores: a few instructions
    ClockBase base{base_start_.load(std::memory_order_relaxed), base_seconds_.load(std::memory_order_relaxed),
                   base_nanoseconds_.load(std::memory_order_relaxed), base_epoch_.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (base_sequence_.load(std::memory_order_relaxed) == before) return base;
  }
}

void PtpWorker::PublishClockBaseLocked() {
  const std::uint32_t sequence = base_sequence_.load(std::memory_order_relaxed);
  base_sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  base_start_.store(start_, std::memory_order_relaxed);
  base_seconds_.store(offset_seconds_, std::memory_order_relaxed);
  base_nanoseconds_.store(offset_nanoseconds_, std::memory_order_relaxed);
  base_epoch_.store(ptp_epoch_, std::memory_order_relaxed);
  base_sequence_.store(sequence + 2, std::memory_order_release);
}

PtpTime PtpWorker::GetPtpTime() { return PtpTimeAt(SteadyNow()); }

PtpTime PtpWorker::PtpTimeAt(std::int64_t now) { return TimeOn(ReadClockBase(), now); }

PtpTime PtpWorker::TimeOn(const ClockBase& base, std::int64_t now) {
  // The base's nanosecond part has either sign: the time is put in its one
  // form, nanoseconds within the second, so that every reader of its parts
  // (a media clock index, a timestamp on the wire) reads the same instant.
  const std::int64_t d = now - base.start - base.offset_nanoseconds;
  const std::int64_t s = orvex::FloorDiv(d, kNsPerSecond);
  return PtpTime{s - base.offset_seconds, d - s * kNsPerSecond};
}

PtpEpochTime PtpWorker::GetPtpTimeWithEpoch() {
  const ClockBase base = ReadClockBase();
  const PtpTime t = TimeOn(base, SteadyNow());
  return PtpEpochTime{t.seconds, t.nanoseconds, base.epoch};
}

std::uint64_t PtpWorker::GetPtpEpoch() { return ReadClockBase().epoch; }

bool PtpWorker::GetIsSynced() { return synced.load(std::memory_order_acquire); }

std::int64_t PtpWorker::GetUnsyncedSeconds() {
  if (GetIsSynced()) return 0;
  const std::int64_t since = unsynced_since_.load();
  if (since == 0) return 0;
  return (SteadyNow() - since) / kNsPerSecond;
}

std::optional<orvex::PtpClockDomain> PtpWorker::GetGrandmaster() {
  std::lock_guard hold(ptp_master_locker_);
  return grandmaster_;
}

void PtpWorker::SetGrandmaster(std::optional<orvex::PtpClockDomain> grandmaster,
                               std::uint16_t steps_removed) {
  std::lock_guard hold(ptp_master_locker_);
  grandmaster_ = grandmaster;
  steps_removed_ = steps_removed;
}

std::uint16_t PtpWorker::GetStepsRemoved() {
  std::lock_guard hold(ptp_master_locker_);
  return steps_removed_;
}

std::string PtpWorker::GetPtpMaster() {
  const auto grandmaster = GetGrandmaster();
  return grandmaster ? grandmaster->toString() : std::string();
}

std::string PtpWorker::GetUpstreamClockIdentity() {
  std::lock_guard hold(ptp_master_locker_);
  return ParentText(parent_port_identity_);
}

bool PtpWorker::FromParent(const PortIdentity& port_identity) {
  std::lock_guard hold(ptp_master_locker_);
  return !parent_port_identity_ || *parent_port_identity_ == port_identity;
}

std::optional<orvex::SourceClockIdentity> PtpWorker::GetSourceClockIdentity() {
  static const std::uint64_t boot_value = [] {
    std::random_device device("/dev/urandom");
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    return (high << 32) | (low & 0xFFFFFFFFu);
  }();
  const auto grandmaster = GetGrandmaster();  // master lock released before the clock lock
  if (!grandmaster) return std::nullopt;
  std::lock_guard hold(locker_);
  return orvex::SourceClockIdentity{*grandmaster, ptp_epoch_, boot_value, last_step_ns_};
}

std::string PtpWorker::GetPtpInterfaceName() {
  std::lock_guard hold(locker_);
  return ptp_interface_name_;
}

std::int64_t PtpWorker::GetOffsetNanoseconds() {
  std::lock_guard hold(locker_);
  return last_offset_ns_;
}

std::int64_t PtpWorker::GetMeanPathDelayNanoseconds() {
  std::lock_guard hold(locker_);
  return mean_path_delay_ns_;
}

std::int64_t PtpWorker::GetClockBaseOffsetNanoseconds() {
  std::lock_guard hold(locker_);
  return offset_seconds_ * kNsPerSecond + offset_nanoseconds_;
}

std::int64_t PtpWorker::GetSampleTimestampUnixMs() {
  std::lock_guard hold(locker_);
  return last_offset_sample_time_ / 1000;
}

std::uint8_t PtpWorker::GetDomain() { return domain_.load(std::memory_order_relaxed); }

PtpDiagnostics PtpWorker::GetDiagnostics() {
  PtpDiagnostics diagnostics;
  {
    std::lock_guard hold(diagnostics_locker_);
    diagnostics = diagnostics_;
  }
  // The fault tells why the clock is not locked, and is read beside whether
  // it is: once it locks, the last window's fault no longer holds, though
  // the next window is up to 10 s away.
  if (GetIsSynced()) diagnostics.fault = PtpFault::kNone;
  return diagnostics;
}

void PtpWorker::ApplyCorrection(std::int64_t correction_ns) {
  std::lock_guard hold(locker_);
  // Seconds and the sub-second rest are added apart so that no correction,
  // however large, overflows the nanosecond part.
  offset_seconds_ += correction_ns / kNsPerSecond;
  offset_nanoseconds_ += correction_ns % kNsPerSecond;
  offset_seconds_ += offset_nanoseconds_ / kNsPerSecond;
  offset_nanoseconds_ %= kNsPerSecond;
  if (correction_ns >= orvex::PtpServo::kStepThresholdNs ||
      correction_ns <= -orvex::PtpServo::kStepThresholdNs) {
    ++ptp_epoch_;
    last_step_ns_ = correction_ns;
  }
  PublishClockBaseLocked();
}

void PtpWorker::RebaseClock(std::int64_t new_start_ns) {
  std::lock_guard hold(locker_);
  if (start_ != 0) {
    // Keep the PTP time continuous across the move of the reference instant.
    const std::int64_t h = start_ + offset_nanoseconds_ - new_start_ns;
    offset_seconds_ += h / kNsPerSecond;
    offset_nanoseconds_ = h % kNsPerSecond;
  }
  start_ = new_start_ns;
  PublishClockBaseLocked();
}

void PtpWorker::SetStatusListener(std::function<void()> listener) {
  std::lock_guard hold(listener_lock_);
  status_listener_ = std::move(listener);
}

void PtpWorker::NotifyStatusChanged() {
  std::function<void()> listener;
  {
    std::lock_guard hold(listener_lock_);
    listener = status_listener_;
  }
  if (listener) listener();
}

// ------------------------------------------------------- master selection

std::optional<PtpWorker::PortIdentity> PtpWorker::SelectMaster() {
  // The line about a new choice is written once the master lock is let go:
  // the sending and receiving threads take that lock for the grandmaster and
  // the source clock identity, and a log write can wait on its sink (a slow
  // journal, a full pipe).
  std::string line;
  std::optional<PortIdentity> selected;
  {
    std::lock_guard hold(ptp_master_locker_);
    const auto best = foreign_masters_.Best(SteadyNow());
    if (best) {
      if (selected_master_ && *selected_master_ == best->source_port_identity) return selected_master_;
      const SourceBudget::Verdict logged = master_logs_.Take("", SteadyNow());
      if (logged.allowed) {
        std::ostringstream text;
        text << "PtpWorker: PTP best master: " << orvex::ClockIdentityText(best->source_port_identity.data())
             << " (grandmaster " << orvex::ClockIdentityText(best->grandmaster_identity.data()) << ", priority1 "
             << int{best->priority1} << ", class " << int{best->clock_class} << ", priority2 "
             << int{best->priority2} << ", " << best->steps_removed << " step(s) away) of "
             << foreign_masters_.size() << " announcing"
             << SourceBudget::Note(logged, "lines about PTP masters left out");
        line = text.str();
      }
      selected_master_ = best->source_port_identity;
    } else if (selected_master_) {
      const SourceBudget::Verdict logged = master_logs_.Take("", SteadyNow());
      if (logged.allowed) {
        line = "PtpWorker: PTP best master: none qualified; following any master's Sync" +
               SourceBudget::Note(logged, "lines about PTP masters left out");
      }
      selected_master_.reset();
    }
    selected = selected_master_;
  }
  if (!line.empty()) LOG(INFO) << line;
  return selected;
}

// ------------------------------------------------------------ diagnostics

PtpFault PtpWorker::ClassifyFault(const PtpRxSnapshot& s, bool sockets_up) {
  if (GetIsSynced()) return PtpFault::kNone;
  if (!sockets_up) return PtpFault::kSocketsDown;
  if (s.failed > 0) return PtpFault::kTxFailing;
  if (std::uint64_t{s.sync} + s.announce + s.follow_up + s.delay_resp + s.other > 0) {
    if (s.delay_req > 0 && s.sync > 0 && s.delay_resp == 0) return PtpFault::kNoDelayResponse;
    return PtpFault::kNone;
  }
  if (s.other_domain > 0) return PtpFault::kDomainMismatch;
  if (s.non_ptpv2 > 0) return PtpFault::kWrongVersion;
  return PtpFault::kNoTraffic;
}

void PtpWorker::PublishDiagnostics(const PtpRxSnapshot& snapshot, bool sockets_up) {
  if (StoreDiagnostics(snapshot, sockets_up)) NotifyStatusChanged();
}

bool PtpWorker::StoreDiagnostics(const PtpRxSnapshot& snapshot, bool sockets_up) {
  PtpDiagnostics next;
  next.fault = ClassifyFault(snapshot, sockets_up);
  for (std::uint32_t d = 0; d < 256; ++d) {
    if (snapshot.domains[d] != 0) next.observed_domains.push_back(d);
  }
  next.detail = snapshot.describe();
  bool changed;
  {
    std::lock_guard hold(diagnostics_locker_);
    changed = next.fault != diagnostics_.fault || next.observed_domains != diagnostics_.observed_domains;
    diagnostics_ = std::move(next);
  }
  return changed;
}

// ------------------------------------------------------------ start, stop

void PtpWorker::Start(const std::string& interface, std::uint8_t domain, int sample_interval_ms,
                      bool free_running, int multicast_hops, std::uint16_t engine_port, bool use_ipv6) {
  LOG(INFO) << "PtpWorker::Start with " << interface << " and domain " << int{domain};
  Stop();
  stop_.store(false);
  ipv6_ = use_ipv6;
  multicast_hops_ = multicast_hops;
  engine_port_ = engine_port;
  interface_ = interface;
  {
    std::lock_guard hold(locker_);
    ptp_interface_name_ = interface;
  }

  const std::int64_t now = SteadyNow();
  RebaseClock(now);
  unsynced_since_.store(now);
  domain_.store(domain);
  free_running_.store(free_running, std::memory_order_relaxed);

  // Clock identity 0x02, the interface's IPv4 address, the engine port and 0xFE;
  // engines on one host that serve different gRPC ports get different identities.
  // Without an address of its own (none, the unspecified one or loopback, as a
  // host with no IPv4 up has) every host would carry the same identity, and
  // each would take the others' Delay_Resp for its own: four random bytes of
  // this process stand in for the address then.
  port_identity_ = {};
  port_identity_[0] = 0x02;
  in_addr address{};
  const bool own_address = !interface.empty() && inet_pton(AF_INET, interface.c_str(), &address) == 1 &&
                           address.s_addr != htonl(INADDR_ANY) && (ntohl(address.s_addr) >> 24) != 127;
  if (!own_address) address.s_addr = ProcessRandomBytes();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
  std::copy(bytes, bytes + 4, port_identity_.begin() + 1);
  port_identity_[5] = static_cast<std::uint8_t>(engine_port >> 8);
  port_identity_[6] = static_cast<std::uint8_t>(engine_port);
  port_identity_[7] = 0xFE;
  port_identity_[8] = 0x00;
  port_identity_[9] = 0x01;
  const orvex::PtpClockDomain own{orvex::ClockIdentityValue(port_identity_.data()), domain};
  LOG(INFO) << "PtpWorker: PTP port identity " << own.toString();

  if (free_running) {
    SetGrandmaster(own, 0);
    synced.store(true, std::memory_order_release);
    NotifyStatusChanged();
    return;
  }

  {
    std::lock_guard hold(locker_);
    last_offset_sample_time_ = orvex::PtpClockSource::Current().SystemNowUs();
  }
  if (domain >= 128) {
    LOG(WARNING) << "PtpWorker: PTP domain " << int{domain}
                 << " is reserved under IEEE 1588-2008 (valid 0-127); proceeding as IEEE 1588-2019 "
                    "permits 0-255";
  }
  sample_interval_ms_ = sample_interval_ms;
  group_ = use_ipv6 ? "ff0e::181" : "224.0.1.129";
  interface_index_ = 0;
  if (use_ipv6) {
    if (auto resolved = orvex::ResolveIpv6Interface(interface)) interface_index_ = resolved->index;
    LOG(INFO) << "PtpWorker: PTP over UDP/IPv6 (IEEE 1588 Annex E) on " << group_ << ", interface index "
              << interface_index_;
  }

  orvex::PtpSocketConfig config;
  config.ipv6 = use_ipv6;
  config.interface = interface;
  config.interface_index = interface_index_;
  config.multicast_hops = multicast_hops;
  config.group = group_;
  sockets_ = socket_factory_ ? socket_factory_(config) : nullptr;
  if (!sockets_) {
    LOG(ERROR) << "PtpWorker: PTP socket handles could not be allocated so PTP cannot run";
    return;
  }

  last_rx_any_domain_ns_.store(now);
  last_rx_our_domain_ns_.store(now);
  last_measurement_ns_.store(0);
  last_parent_sync_ns_.store(0);
  maintenance_ = std::make_unique<MaintenanceState>();
  maintenance_->thread_start_ns = now;
  maintenance_->last_window_ns = now;
  maintenance_->last_rejoin_ns = now;
  maintenance_->last_reopen_ns = now;

  const bool general_open = sockets_->Open(orvex::PtpSocketKind::kGeneral, true);
  const bool event_open = sockets_->Open(orvex::PtpSocketKind::kEvent, true);
  if (general_open && event_open) {
    sockets_->Leave(orvex::PtpSocketKind::kGeneral);
    sockets_->Leave(orvex::PtpSocketKind::kEvent);
    const bool joined = sockets_->Join(orvex::PtpSocketKind::kGeneral);
    if (sockets_->Join(orvex::PtpSocketKind::kEvent) && joined) {
      LOG(INFO) << "PtpWorker: joined " << group_ << " on interface " << interface;
    }
  } else {
    // Known now, not at the end of the first window: until then the status
    // would show no fault for sockets that are not open.
    PublishDiagnostics(counters_.Peek(), false);
    LOG(ERROR) << "PtpWorker: PTP sockets could not be opened. The maintenance thread will keep retrying";
  }

  if (!run_threads_) return;
  general_thread_ = std::thread([this] { RunSocketThread(false); });
  event_thread_ = std::thread([this] { RunSocketThread(true); });
  maintenance_thread_ = std::thread([this] { RunMaintenanceThread(); });
}

void PtpWorker::Stop() {
  stop_.store(true);
  {
    std::lock_guard hold(maintenance_mutex_);
  }
  maintenance_wake_.notify_all();
  if (maintenance_thread_.joinable()) maintenance_thread_.join();
  if (sockets_) {
    sockets_->Shutdown(orvex::PtpSocketKind::kGeneral);
    sockets_->Shutdown(orvex::PtpSocketKind::kEvent);
  }
  if (general_thread_.joinable()) general_thread_.join();
  if (event_thread_.joinable()) event_thread_.join();
  if (sockets_) {
    sockets_->Close(orvex::PtpSocketKind::kGeneral);
    sockets_->Close(orvex::PtpSocketKind::kEvent);
    sockets_.reset();
  }
  const bool was_synced = synced.exchange(false);
  {
    // The last measurement belongs to the master just left: a restart (new
    // domain, interface or free running) must not show it as this run's.
    std::lock_guard hold(locker_);
    last_offset_ns_ = 0;
    mean_path_delay_ns_ = 0;
    last_offset_sample_time_ = 0;
  }
  {
    std::lock_guard hold(ptp_master_locker_);
    grandmaster_.reset();
    steps_removed_ = 0;
    parent_port_identity_.reset();
    foreign_masters_.clear();
    selected_master_.reset();
  }
  counters_.Drain();
  {
    std::lock_guard hold(measurement_lock_);
    servo_.Reset();
    last_drift_log_ns_ = 0;
    delay_req_sent_ = false;
    delay_req_outstanding_ = false;
    // A Follow_Up of the next run pairs with a Sync of that run only.
    early_follow_up_ = false;
    last_sync_sequence_.store(0xFFFFFFFFu);
    stepped_last_ = false;
    send_error_log_.reset();
    unlogged_send_failures_ = 0;
    // The next run measures at its first Sync: its samples are spaced from
    // its own, not from the last one of this run (a sample interval of 10 s
    // would otherwise keep a restarted slave unlocked for up to 10 s).
    last_accepted_sample_ns_ = 0;
  }
  {
    std::lock_guard hold(diagnostics_locker_);
    diagnostics_ = PtpDiagnostics{};
  }
  if (was_synced) NotifyStatusChanged();
}

// ------------------------------------------------------------- receiving

void PtpWorker::RunSocketThread(bool event_socket) {
  const char* task = event_socket ? "PtpWorker::EventMessageTask" : "PtpWorker::GeneralMessageTask";
  const auto kind = event_socket ? orvex::PtpSocketKind::kEvent : orvex::PtpSocketKind::kGeneral;
  LOG(INFO) << task << " Running";
  std::uint8_t buffer[kReceiveCapacity];
  std::int64_t last_error_log_ns = 0;
  while (!stop_.load()) {
    int error = 0;
    const long n = sockets_->Receive(kind, buffer, sizeof buffer, error);
    const PtpTime t2 = GetPtpTime();  // before any parsing
    if (stop_.load()) break;
    if (n < 0) {
      if (error == EAGAIN || error == EINTR) continue;
      if (error != EBADF) {
        const std::int64_t now = SteadyNow();
        if (last_error_log_ns == 0 || now - last_error_log_ns >= kReceiveErrorLogNs) {
          last_error_log_ns = now;
          LOG(ERROR) << "PtpWorker: error receiving on the " << (event_socket ? "event" : "general")
                     << " socket: error " << error;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (event_socket) {
      HandleEventDatagram(buffer, static_cast<std::size_t>(n), t2);
    } else {
      HandleGeneralDatagram(buffer, static_cast<std::size_t>(n));
    }
  }
  LOG(INFO) << task << " Stopped";
}

bool PtpWorker::Admit(const std::uint8_t* data, std::size_t length, std::uint8_t& type) {
  if (length <= orvex::ptp::kHeaderLength - 1) {
    counters_.short_datagrams.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const auto header = orvex::ptp::ParseHeader(data, length);
  if (!header) return false;
  if (header->version != kPtpVersion) {
    counters_.non_ptpv2.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  counters_.note_domain(header->domain);
  const std::int64_t now = SteadyNow();
  last_rx_any_domain_ns_.store(now);
  if (header->domain != GetDomain()) {
    counters_.other_domain.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  last_rx_our_domain_ns_.store(now);
  counters_.note_message(header->message_type);
  type = header->message_type;
  return true;
}

void PtpWorker::HandleEventDatagram(const std::uint8_t* data, std::size_t length, PtpTime t2) {
  std::uint8_t type = 0;
  if (!Admit(data, length, type)) return;
  if (type == orvex::ptp::kSync) HandleSync(data, length, t2);
}

void PtpWorker::HandleGeneralDatagram(const std::uint8_t* data, std::size_t length) {
  std::uint8_t type = 0;
  if (!Admit(data, length, type)) return;
  // A Delay_Resp too short to hold its fields is still counted (as one not
  // for this engine): the window's description must not leave it out.
  if (type == orvex::ptp::kDelayResp) {
    HandleDelayResp(data, length);
    return;
  }
  if (length < orvex::ptp::kTimestampedLength) return;
  if (type == orvex::ptp::kAnnounce) {
    HandleAnnounce(data, length);
  } else if (type == orvex::ptp::kFollowUp) {
    HandleFollowUp(data, length);
  }
}

bool PtpWorker::SamplePeriodElapsedLocked(std::int64_t now_ns) const {
  return last_accepted_sample_ns_ == 0 ||
         now_ns - last_accepted_sample_ns_ > std::int64_t{sample_interval_ms_} * kNsPerMs;
}

bool PtpWorker::MayMeasureLocked(std::int64_t now_ns) const {
  if (delay_req_outstanding_ && now_ns - delay_req_sent_ns_ < kDelayRespWaitNs) return false;
  return SamplePeriodElapsedLocked(now_ns);
}

void PtpWorker::SendDelayReqLocked(const PortIdentity& master) {
  delay_req_sequence_ = (delay_req_sequence_ + 1) & 0xFFFFu;
  delay_req_sent_ = true;
  delay_req_master_ = master;
  const auto message = orvex::ptp::BuildDelayReq(GetDomain(), port_identity_,
                                                 static_cast<std::uint16_t>(delay_req_sequence_));
  int error = 0;
  delay_req_outstanding_ = false;
  if (sockets_ && sockets_->SendEvent(message.data(), message.size(), error)) {
    counters_.delay_req.fetch_add(1, std::memory_order_relaxed);
    delay_req_outstanding_ = true;
    delay_req_sent_ns_ = SteadyNow();
    send_error_log_.reset();
    unlogged_send_failures_ = 0;
  } else {
    counters_.failed.fetch_add(1, std::memory_order_relaxed);
    ++unlogged_send_failures_;
    if (send_error_log_.should_log(SteadyNow())) {
      LOG(ERROR) << "PtpWorker: error sending Delay_Req: error " << error
                 << (unlogged_send_failures_ > 1
                         ? " (" + std::to_string(unlogged_send_failures_) + " sends failed since the last line)"
                         : std::string());
      unlogged_send_failures_ = 0;
    }
  }
  t3_ = GetPtpTime();
}

void PtpWorker::HandleSync(const std::uint8_t* data, std::size_t length, PtpTime t2) {
  const auto header = orvex::ptp::ParseHeader(data, length);
  if (!header) return;
  const auto selected = SelectMaster();
  if (selected && *selected != header->source) return;

  if (header->two_step) {
    std::lock_guard hold(measurement_lock_);
    pending_t2_ = t2;
    pending_master_ = header->source;
    last_sync_sequence_.store(header->sequence_id);
    const bool its_follow_up = early_follow_up_ && early_follow_up_sequence_ == header->sequence_id &&
                               early_follow_up_master_ == header->source;
    early_follow_up_ = false;
    if (its_follow_up && MayMeasureLocked(SteadyNow())) {
      t1_ = early_follow_up_t1_;
      t2_ = t2;
      SendDelayReqLocked(header->source);
    }
  } else if (const auto origin = orvex::ptp::ParseTimestamp(data, length)) {
    std::lock_guard hold(measurement_lock_);
    early_follow_up_ = false;
    if (MayMeasureLocked(SteadyNow())) {
      t2_ = t2;
      last_sync_sequence_.store(header->sequence_id);
      t1_ = PtpTime{origin->seconds, origin->nanoseconds};
      SendDelayReqLocked(header->source);
    }
  }

  last_parent_sync_ns_.store(SteadyNow());
  bool new_parent = false;
  {
    std::lock_guard hold(ptp_master_locker_);
    if (!parent_port_identity_ || *parent_port_identity_ != header->source) {
      parent_port_identity_ = header->source;
      grandmaster_.reset();
      steps_removed_ = 0;
      new_parent = true;
      // Unlocked together with the parent change: a Delay_Resp of the new
      // parent handled meanwhile on the general thread must not be undone.
      if (synced.exchange(false)) unsynced_since_.store(SteadyNow());
    }
  }
  if (!new_parent) return;
  const SourceBudget::Verdict logged = master_logs_.Take("", SteadyNow());
  LOG_IF(INFO, logged.allowed) << "PtpWorker: now following upstream PTP clock "
                               << orvex::ClockIdentityText(header->source.data())
                               << ", waiting for its Announce to learn the grandmaster" << SourceBudget::Note(logged, "lines about PTP masters left out");
  {
    std::lock_guard hold(measurement_lock_);
    servo_.Reset();
    // The request out measures the parent left: the new one is asked at once.
    delay_req_outstanding_ = false;
    // The new parent's samples are spaced from its own first one, as a
    // restarted slave's are: spaced from the last sample of the parent left,
    // the clock would stay unlocked for up to a sample interval (10 s by
    // default) at every change of master. Not after a step, though: masters
    // of different times taking turns at every Sync (none qualified yet)
    // would otherwise step the clock back and forth at every one.
    if (!stepped_last_) last_accepted_sample_ns_ = 0;
  }
  NotifyStatusChanged();
}

void PtpWorker::HandleAnnounce(const std::uint8_t* data, std::size_t length) {
  const auto announce = orvex::PtpAnnounce::Parse(data, length);
  if (!announce) return;
  {
    std::lock_guard hold(ptp_master_locker_);
    foreign_masters_.OnAnnounce(*announce, SteadyNow());
  }
  SelectMaster();

  std::optional<orvex::PtpClockDomain> old_grandmaster;
  orvex::PtpClockDomain next{orvex::ClockIdentityValue(announce->grandmaster_identity.data()), GetDomain()};
  std::optional<PortIdentity> parent;
  bool changed = false;
  {
    std::lock_guard hold(ptp_master_locker_);
    if (!parent_port_identity_ || *parent_port_identity_ != announce->source_port_identity) return;
    parent = parent_port_identity_;
    old_grandmaster = grandmaster_;
    changed = !grandmaster_ || !(*grandmaster_ == next);
    if (changed) grandmaster_ = next;
    steps_removed_ = announce->steps_removed;
  }
  if (!changed) return;
  const SourceBudget::Verdict logged = master_logs_.Take("", SteadyNow());
  LOG_IF(INFO, logged.allowed) << "PtpWorker: PTP grandmaster "
                               << (old_grandmaster ? old_grandmaster->toString() : "(none)") << " -> "
                               << next.toString() << ", " << announce->steps_removed
                               << " boundary clock(s) away via upstream PTP clock " << ParentText(parent) << SourceBudget::Note(logged, "lines about PTP masters left out");
  NotifyStatusChanged();
}

void PtpWorker::HandleFollowUp(const std::uint8_t* data, std::size_t length) {
  const auto header = orvex::ptp::ParseHeader(data, length);
  const auto origin = orvex::ptp::ParseTimestamp(data, length);
  if (!header || !origin) return;
  if (!FromParent(header->source)) return;
  std::lock_guard hold(measurement_lock_);
  if (header->sequence_id != last_sync_sequence_.load() || header->source != pending_master_) {
    // Its Sync is not handled yet (or never came): the next Sync handled
    // decides.
    early_follow_up_ = true;
    early_follow_up_sequence_ = header->sequence_id;
    early_follow_up_master_ = header->source;
    early_follow_up_t1_ = PtpTime{origin->seconds, origin->nanoseconds};
    return;
  }
  if (!MayMeasureLocked(SteadyNow())) return;
  t1_ = PtpTime{origin->seconds, origin->nanoseconds};
  t2_ = pending_t2_;
  SendDelayReqLocked(header->source);
}

void PtpWorker::HandleDelayResp(const std::uint8_t* data, std::size_t length) {
  const auto header = orvex::ptp::ParseHeader(data, length);
  const auto requesting = orvex::ptp::ParseRequestingPortIdentity(data, length);
  if (!header || !requesting || *requesting != port_identity_ || !FromParent(header->source)) {
    counters_.delay_resp_others.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters_.delay_resp.fetch_add(1, std::memory_order_relaxed);
  const auto receive = orvex::ptp::ParseTimestamp(data, length);
  if (!receive) return;

  bool became_synced = false;
  {
    std::lock_guard hold(measurement_lock_);
    if (!delay_req_sent_ || header->sequence_id != delay_req_sequence_ || header->source != delay_req_master_) return;
    // One answer per request measures: the same answer again (a network
    // that duplicates datagrams) would make its correction a second time,
    // after a step moving the clock as far again, away from the master.
    delay_req_sent_ = false;
    delay_req_outstanding_ = false;
    last_measurement_ns_.store(SteadyNow());
    t4_ = PtpTime{receive->seconds, receive->nanoseconds};
    const auto master_to_slave = Difference(t2_, t1_);
    const auto slave_to_master = Difference(t4_, t3_);
    if (!master_to_slave || !slave_to_master) {
      // Timestamps this far apart cannot come from a working master.
      LOG_EVERY_N_SEC(WARNING, 10) << "PtpWorker: ignored a delay measurement whose timestamps lie more "
                                      "than 292 years apart";
      return;
    }
    // Half the sum and half the difference, computed without overflow.
    const std::int64_t offset =
        static_cast<std::int64_t>((static_cast<__int128>(*master_to_slave) - *slave_to_master) / 2);
    const std::int64_t mean_path_delay =
        static_cast<std::int64_t>((static_cast<__int128>(*master_to_slave) + *slave_to_master) / 2);
    {
      std::lock_guard clock(locker_);
      last_offset_ns_ = offset;
      mean_path_delay_ns_ = mean_path_delay;
      last_offset_sample_time_ = orvex::PtpClockSource::Current().SystemNowUs();
    }

    const std::int64_t now = SteadyNow();
    if (SamplePeriodElapsedLocked(now)) {
      const auto result = servo_.AddSample(offset);
      if (result.correction_ns == 0) {
        last_accepted_sample_ns_ = now;
        stepped_last_ = false;
      } else {
        ApplyCorrection(result.correction_ns);
        if (result.step || result.correction_ns >= kLoggedCorrectionNs ||
            result.correction_ns <= -kLoggedCorrectionNs) {
          LOG(INFO) << "PtpWorker: " << (result.step ? "stepping offset by " : "updating offset by ")
                    << orvex::MillisecondsText(result.correction_ns) << "ms";
        }
        if (!result.step) {
          const std::int64_t elapsed = now - last_accepted_sample_ns_;
          if (last_accepted_sample_ns_ != 0 && now - last_drift_log_ns_ >= kDriftLogNs && elapsed >= 1) {
            LOG(INFO) << "PtpWorker: PTP drift "
                      << static_cast<double>(result.correction_ns) * 1e6 / static_cast<double>(elapsed)
                      << "ppm, correcting " << static_cast<double>(result.correction_ns) / 1000 << "us every "
                      << static_cast<double>(elapsed) / 1e9 << "s";
            last_drift_log_ns_ = now;
          }
        }
        // The clock locks only once a measurement agrees with it (below), so
        // a step is checked by the next Sync at once rather than a sample
        // interval (10 s by default) later; after a second step in a row the
        // samples are spaced again, so a master whose time keeps jumping is
        // not followed at every Sync.
        last_accepted_sample_ns_ = result.step && !stepped_last_ ? 0 : now;
        stepped_last_ = result.step;
      }
    }
    // The clock locks only on a measurement that agrees with it: the first
    // exchange with a new master measures the unset clock, steps it and says
    // nothing yet about how near it now is.
    const bool within_step =
        offset > -orvex::PtpServo::kStepThresholdNs && offset < orvex::PtpServo::kStepThresholdNs;
    if (within_step) became_synced = !synced.exchange(true);
  }
  if (!became_synced) return;
  std::string parent, grandmaster;
  {
    std::lock_guard hold(ptp_master_locker_);
    parent = ParentText(parent_port_identity_);
    grandmaster = grandmaster_ ? grandmaster_->toString() : std::string();
  }
  const SourceBudget::Verdict logged = master_logs_.Take("", SteadyNow());
  LOG_IF(INFO, logged.allowed) << "PtpWorker: synced to upstream PTP clock " << parent << ", grandmaster "
                               << (grandmaster.empty() ? "not yet announced" : grandmaster) << SourceBudget::Note(logged, "lines about PTP masters left out");
  NotifyStatusChanged();
}

// ------------------------------------------------------------ maintenance

void PtpWorker::RunMaintenanceThread() {
  LOG(INFO) << "PtpWorker::MaintenanceTask Running";
  while (!stop_.load()) {
    {
      std::unique_lock hold(maintenance_mutex_);
      maintenance_wake_.wait_for(hold, std::chrono::seconds(1), [this] { return stop_.load(); });
    }
    if (stop_.load()) break;
    MaintenanceTick(SteadyNow());
  }
  LOG(INFO) << "PtpWorker::MaintenanceTask Stopped";
}

bool PtpWorker::SocketsUp() const {
  return sockets_ && sockets_->IsOpen(orvex::PtpSocketKind::kGeneral) &&
         sockets_->IsOpen(orvex::PtpSocketKind::kEvent);
}

void PtpWorker::RejoinGroups() {
  sockets_->Leave(orvex::PtpSocketKind::kGeneral);
  sockets_->Leave(orvex::PtpSocketKind::kEvent);
  sockets_->Join(orvex::PtpSocketKind::kGeneral);
  sockets_->Join(orvex::PtpSocketKind::kEvent);
}

void PtpWorker::MaintenanceTick(std::int64_t now) {
  MaintenanceState& m = *maintenance_;
  const bool up = SocketsUp();
  const std::uint8_t domain = GetDomain();

  // 1. Lost lock.
  const std::int64_t last_ours = last_rx_our_domain_ns_.load();
  if (GetIsSynced() && now - last_ours >= kLockLossNs) {
    std::string line = "PtpWorker: no PTP message on domain " + std::to_string(domain) + " for " +
                       std::to_string((now - last_ours) / kNsPerSecond) + "s. The clock is no longer locked";
    if (m.previous_window) {
      line += ". Traffic in the last 10s before the loss: " + m.previous_window->describe(domain);
    }
    LOG(WARNING) << line;
    unsynced_since_.store(last_ours);
    synced.store(false);
    // The fault stood for a locked clock: it is judged again on the window so
    // far, so that an unlocked clock is not shown with none for up to 10 s.
    StoreDiagnostics(counters_.Peek(), up);
    NotifyStatusChanged();
  }
  // 1b. The parent's Sync messages stopped while its other messages go on
  // (Announces through, the event port filtered): nothing measures the clock.
  const std::int64_t last_sync = last_parent_sync_ns_.load();
  if (GetIsSynced() && last_sync != 0 && now - last_sync >= kLockLossNs) {
    std::string parent;
    {
      std::lock_guard hold(ptp_master_locker_);
      parent = ParentText(parent_port_identity_);
    }
    LOG(WARNING) << "PtpWorker: no Sync from upstream PTP clock " << parent << " for "
                 << (now - last_sync) / kNsPerSecond
                 << "s while its other messages still arrive. The clock is no longer locked";
    unsynced_since_.store(last_sync);
    synced.store(false);
    StoreDiagnostics(counters_.Peek(), up);
    NotifyStatusChanged();
  }
  // 1c. Measurements stopped while the parent's other messages go on (its
  // Delay_Resp lost or never sent): nothing corrects the clock any more. The
  // horizon grows with the sample interval, so a slow one keeps its lock.
  const std::int64_t last_measured = last_measurement_ns_.load();
  const std::int64_t measurement_loss_ns =
      kLockLossNs + std::max<std::int64_t>(0, std::int64_t{sample_interval_ms_} * kNsPerMs);
  if (GetIsSynced() && last_measured != 0 && now - last_measured >= measurement_loss_ns) {
    std::string parent;
    {
      std::lock_guard hold(ptp_master_locker_);
      parent = ParentText(parent_port_identity_);
    }
    LOG(WARNING) << "PtpWorker: no answer to a Delay_Req from upstream PTP clock " << parent << " for "
                 << (now - last_measured) / kNsPerSecond
                 << "s while its messages still arrive. The clock is no longer locked";
    unsynced_since_.store(last_measured);
    synced.store(false);
    StoreDiagnostics(counters_.Peek(), up);
    NotifyStatusChanged();
  }

  // 2. Receive window.
  if (now - m.last_window_ns >= kWindowNs) {
    const PtpRxSnapshot snapshot = counters_.Drain();
    const bool restart = !m.previous_window || !(m.previous_window->shape() == snapshot.shape());
    m.previous_window = snapshot;
    m.last_window_ns = now;
    PublishDiagnostics(snapshot, up);
    if (GetIsSynced()) {
      m.unsynced_log.reset();
    } else {
      if (restart) m.unsynced_log.reset();
      if (m.unsynced_log.should_log(now)) {
        LOG(INFO) << "PtpWorker: PTP rx over 10s [" << ptp_fault_name(GetDiagnostics().fault)
                  << "]: " << snapshot.describe(domain);
      }
    }
  }

  if (up) {
    // 3. Silent groups.
    const std::int64_t silence = now - last_rx_any_domain_ns_.load();
    if (silence >= kSilenceNs) {
      m.domain_warned = false;
      const std::int64_t interval = m.rejoins < kFastRejoins ? kFastRejoinNs : kSlowRejoinNs;
      if (now - m.last_rejoin_ns >= interval) {
        RejoinGroups();
        ++m.rejoins;
        m.last_rejoin_ns = now;
        if (m.rejoins == 1) {
          LOG(WARNING) << "PtpWorker: no PTP traffic on " << group_ << " for " << silence / kNsPerSecond
                       << "s so rejoining the multicast group. A switch running IGMP snooping with no "
                          "querier stops forwarding this group until it sees a fresh membership report.";
        } else if ((m.rejoins - 1) % 10 == 0) {
          LOG(WARNING) << "PtpWorker: still no PTP traffic on " << group_ << " after "
                       << silence / kNsPerSecond << "s and " << m.rejoins << " rejoin attempts";
        }
      }
    } else {
      if (m.rejoins > 0) {
        LOG(INFO) << "PtpWorker: PTP traffic resumed on " << group_ << " after " << m.rejoins
                  << " rejoin attempt(s)";
        m.rejoins = 0;
      }
      if (now - last_rx_our_domain_ns_.load() >= kLockLossNs && !m.domain_warned) {
        LOG(WARNING) << "PtpWorker: receiving PTP traffic on " << group_ << " but none for domain "
                     << int{domain} << ". Please check that this core's PTP domain matches the grandmaster";
        m.domain_warned = true;
      }
    }
  } else if (sockets_ && now - m.last_reopen_ns >= kReopenNs) {
    // 4. Closed sockets.
    m.last_reopen_ns = now;
    const bool general_open = sockets_->Open(orvex::PtpSocketKind::kGeneral, false);
    const bool event_open = sockets_->Open(orvex::PtpSocketKind::kEvent, false);
    if (general_open && event_open) {
      // The sockets-down fault stops being true here, not at the next window.
      PublishDiagnostics(counters_.Peek(), true);
      LOG(INFO) << "PtpWorker: PTP sockets opened. Joining " << group_;
      RejoinGroups();
      last_rx_any_domain_ns_.store(now);
      last_rx_our_domain_ns_.store(now);
      m.last_rejoin_ns = now;
    }
  }
}
