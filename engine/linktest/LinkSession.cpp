/*
 * Runs one side of a link test over an open channel and turns what was sent and heard into a
 * result for each phase. Over UDP, Contact goes first and fixes the peer's address; Run then walks
 * the phases by the clock on the caller's thread, sending load and probes through Pace. A receive
 * thread counts arrivals, answers probes and reports received load back, and those reports feed
 * the capacity search. Over TCP a further thread sends the answers. The counters are shared under
 * mutex_, which is released before a channel send.
 */
#include "linktest/LinkSession.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace orvex::linktest {
namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSecond = 1000000000;
// Also the size of the send buffer in SendRecord, so no record grows past it whatever the channel
// allows.
constexpr std::size_t kReceiveBuffer = 2048;
// Bounds how much overdue load Pace sends before it looks at the deadline and the cancel flag
// again.
constexpr std::size_t kMaxBurst = 2048;
constexpr int kFastBurst = 16;

}  // namespace

// The session keeps references to the channel and the cancel flag, so both must outlive it. The
// threads start last because they use the clamped settings, the phase tables and created_ as soon
// as they run.
LinkSession::LinkSession(LinkChannel& channel, SessionConfig config, const std::atomic<bool>& cancel,
                         ProgressCallback progress)
    : channel_(channel),
      config_(std::move(config)),
      cancel_(cancel),
      progress_(std::move(progress)),
      udp_(config_.transport == 0),
      tcp_(config_.transport == 1) {
  // A record cannot be smaller than its header, so a wanted size of 20 becomes 64; a size above
  // the channel's limit becomes that limit.
  config_.packet_size = config_.packet_size < kHeaderSize
                            ? kHeaderSize
                            : std::min<std::uint64_t>(config_.packet_size, channel_.MaxRecord());
  config_.probe_rate_hz = std::max(config_.probe_rate_hz, 0);
  // Handle divides by this interval, so zero must not get through.
  config_.report_interval_s = std::max<std::uint32_t>(config_.report_interval_s, 1);
  // Slot 0 takes the records sent before the first phase, such as those of Contact; phase n of the
  // plan has slot n.
  rx_.resize(config_.phases.size() + 1);
  tx_.resize(config_.phases.size() + 1);
  created_ = Now();
  if (tcp_) control_thread_ = std::thread([this] { ControlLoop(); });
  receive_thread_ = std::thread([this] { ReceiveLoop(); });
}

LinkSession::~LinkSession() {
  stop_.store(true);
  control_wake_.notify_all();
  // The receive thread goes first, as it is the one that queues work for the control thread.
  if (receive_thread_.joinable()) receive_thread_.join();
  if (control_thread_.joinable()) {
    // The control thread may still be inside a send, so the channel is closed before the join.
    // Without a control thread the channel is left open for its owner.
    channel_.Close();
    control_thread_.join();
  }
}

// The planned length in milliseconds: each phase with its gap, plus the 500 ms that Run lingers at
// the end. Two phases of 10000 ms with gaps of 1000 ms give 22500.
std::int64_t LinkSession::TotalMs(const SessionConfig& config) {
  std::int64_t total = 500;
  for (const PhasePlan& phase : config.phases) total += phase.duration_ms + config.phase_gap_ms;
  return total;
}

// The phase byte comes from the peer and may be out of range; it is bounded to the last slot so
// that it can index rx_ and tx_.
std::size_t LinkSession::PhaseIndex(std::uint8_t phase) const {
  return std::min<std::size_t>(phase, config_.phases.size());
}

std::string LinkSession::ObservedPeer() const {
  std::lock_guard hold(mutex_);
  return observed_known_ ? observed_.ToString() : std::string();
}

// Reads atomics and takes no lock, since SendRecord calls it after it has let go of mutex_.
std::uint8_t LinkSession::HeardFlags() const {
  return static_cast<std::uint8_t>((heard_direct_.load() ? kFlagHeardDirect : 0) |
                                   (heard_via_reply_.load() ? kFlagHeardReply : 0));
}

// Builds, sends and counts one record; the sending paths of the session end here, from more than
// one thread. The caller must not hold mutex_, which is taken twice. An unset to_observed picks
// the observed address as soon as one is known, while Contact names the target itself. The payload
// must fit the buffer behind the header; the largest report has 217 bytes.
bool LinkSession::SendRecord(Kind kind, std::uint8_t phase, std::uint64_t step, std::size_t wanted_size,
                             std::int64_t echo_ns, std::uint8_t flags, const std::vector<std::uint8_t>& payload,
                             std::optional<bool> to_observed) {
  bool observed = false;
  if (udp_) {
    std::lock_guard hold(mutex_);
    observed = to_observed ? *to_observed : observed_known_;
    // A record that goes to where the peer was seen, not to its configured
    // address, says so: the peer must not count it as heard directly.
    if (observed && observed_known_ && observed_.ToString() != channel_.peer_address) flags |= kFlagToObserved;
  }
  std::array<std::uint8_t, kReceiveBuffer> record;
  // The payload wins over the wanted size, and padding fills up to it. A report with two entries
  // takes 64 + 55 = 119 bytes; a load record of wanted size 1200 takes 1200 if the channel allows
  // it.
  const std::size_t size =
      std::min(std::max(kHeaderSize + payload.size(), std::min(wanted_size, channel_.MaxRecord())), record.size());
  RecordHeader header;
  header.kind = static_cast<std::uint8_t>(kind);
  header.flags = static_cast<std::uint8_t>(HeardFlags() | flags);
  header.phase = phase;
  header.token = config_.token;
  // One sequence runs through all kinds and phases, and the atomic step gives each record its own
  // number even when two threads send at once. A failed send has used its number up.
  header.sequence = sequence_.fetch_add(1);
  header.step = static_cast<std::uint16_t>(step);
  header.send_ns = Now();
  header.echo_ns = echo_ns;
  // Zero stands for no PTP clock: both PTP fields then stay zero, and a receiving session takes no
  // one-way latency from the record.
  const std::uint64_t grandmaster = config_.clock.grandmaster ? config_.clock.grandmaster() : 0;
  if (grandmaster != 0 && config_.clock.ptp_now_ns) {
    header.ptp_ns = config_.clock.ptp_now_ns();
    header.grandmaster = grandmaster;
  }
  EncodeHeader(header, record.data());
  if (!payload.empty()) std::memcpy(record.data() + kHeaderSize, payload.data(), payload.size());
  const std::size_t padded_from = kHeaderSize + payload.size();
  // The buffer starts uninitialised, so without this the padding would carry old stack contents
  // onto the wire.
  if (size > padded_from) std::memset(record.data() + padded_from, 0, size - padded_from);

  // Sent without mutex_, since a send that blocks would otherwise hold up Handle and with it the
  // reading of the channel.
  const bool sent = channel_.Send(record.data(), size, observed);
  const std::int64_t now = Now();
  std::lock_guard hold(mutex_);
  TxPhase& tx = tx_[PhaseIndex(phase)];
  // Packets and bytes count attempts, failed ones included. The load figures and the per-step
  // counts below take successful Data records only, so that a local send failure does not look
  // like loss on the link.
  ++tx.packets;
  tx.bytes += size;
  if (!sent) {
    ++tx.send_errors;
  } else if (kind == Kind::Data) {
    if (!tx.load_sent) tx.first_load = now;
    tx.load_sent = true;
    tx.last_load = now;
    tx.load_bytes += size;
    steps_.Sent(static_cast<std::uint8_t>(PhaseIndex(phase)), step);
  }
  return sent;
}

// Sends replies and reports for the receive thread. A TCP send can block while the peer is not
// reading, and if both receive threads blocked that way neither side would read again, so over TCP
// the record is queued for the control thread instead.
void LinkSession::SendControl(Kind kind, std::uint8_t phase, std::uint16_t step, std::int64_t echo_ns,
                              std::vector<std::uint8_t> payload) {
  if (!tcp_) {
    (void)SendRecord(kind, phase, step, kHeaderSize + payload.size(), echo_ns, 0, payload, std::nullopt);
    return;
  }
  {
    std::lock_guard hold(control_mutex_);
    // A full queue drops the new record instead of making the receive thread wait. A dropped
    // report is made up for by a later one while reports go on.
    if (control_queue_.size() >= kControlQueueLimit) return;
    control_queue_.push_back(Control{kind, phase, step, echo_ns, std::move(payload)});
  }
  control_wake_.notify_one();
}

// Takes the whole queue in one swap and sends with control_mutex_ released, so SendControl never
// waits for a send. After stop_ is set, records still waiting are discarded and the next round
// ends the loop.
void LinkSession::ControlLoop() {
  std::deque<Control> taken;
  while (true) {
    {
      std::unique_lock hold(control_mutex_);
      control_wake_.wait(hold, [this] { return stop_.load() || !control_queue_.empty(); });
      taken.swap(control_queue_);
    }
    if (stop_.load() && taken.empty()) return;
    for (const Control& control : taken) {
      if (stop_.load() || peer_closed_.load()) break;
      (void)SendRecord(control.kind, control.phase, control.step, kHeaderSize + control.payload.size(),
                       control.echo_ns, 0, control.payload, std::nullopt);
    }
    // The next swap hands this deque back as the queue, so old entries left in it would be sent
    // again.
    taken.clear();
  }
}

// The 50 ms limit on Receive lets the loop notice stop_ and gives MaybeSendReport its turn even
// when nothing arrives, which keeps reports going after the load has paused.
void LinkSession::ReceiveLoop() {
  std::array<std::uint8_t, kReceiveBuffer> buffer;
  while (!stop_.load()) {
    std::size_t size = 0;
    SocketAddress from;
    const ReceiveStatus status = channel_.Receive(buffer.data(), buffer.size(), 50, size, from);
    // Taken before Handle waits for mutex_, so that time spent on the lock does not show up as
    // network delay.
    const std::int64_t arrival = Now();
    if (status == ReceiveStatus::Ok) {
      // Handle only returns the reply to send, because SendRecord takes mutex_ itself and must be
      // called after Handle has released it.
      if (const auto reply = Handle(buffer.data(), size, from, arrival)) {
        SendControl(Kind::Reply, reply->phase, reply->step, reply->echo_ns, {});
      }
    } else if (status == ReceiveStatus::Closed || status == ReceiveStatus::Error) {
      // A stream that fails or closes is over, and peer_closed_ ends the sending loops too. A UDP
      // error says nothing final about the peer, so the loop goes on, with a short sleep to keep a
      // lasting error from spinning.
      if (!udp_) {
        peer_closed_.store(true);
        return;
      }
      if (status == ReceiveStatus::Closed) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MaybeSendReport(arrival);
  }
}

// Checks one record, adds it to the figures of its phase and returns the answer a probe needs.
// Runs on the receive thread and holds mutex_ throughout, including while the clock callbacks run,
// so those should not call back into a method that locks it.
std::optional<LinkSession::PendingReply> LinkSession::Handle(const std::uint8_t* data, std::size_t size,
                                                             const SocketAddress& from, std::int64_t arrival) {
  std::lock_guard hold(mutex_);
  const auto header = DecodeHeader(data, size);
  if (!header || header->token != config_.token) {
    ++stray_;
    return std::nullopt;
  }
  if (udp_) {
    // Address and port must both match. Until Contact ends, a record with the right token from a
    // new source replaces the observed peer, so the last one heard wins.
    const bool same = observed_known_ && from.address == observed_.address && from.port == observed_.port;
    if (!same) {
      // Only the contact exchange may find the peer: a record with the token
      // from anywhere else later must not redirect the load.
      if (observed_fixed_) {
        ++stray_;
        return std::nullopt;
      }
      observed_ = from;
      observed_known_ = true;
      channel_.SetObservedPeer(from.ToString());
    }
    // Records sent to the configured address and those sent to the observed one are told apart by
    // this bit. The two heard bits below are the peer's account of which of this side's records
    // reached it.
    if (header->flags & kFlagToObserved) {
      heard_via_reply_.store(true);
    } else {
      heard_direct_.store(true);
    }
    if (header->flags & kFlagHeardDirect) peer_heard_direct_.store(true);
    if (header->flags & kFlagHeardReply) peer_heard_via_reply_.store(true);
  }
  const std::size_t p = PhaseIndex(header->phase);
  RxPhase& rx = rx_[p];
  if (!rx.arrived) rx.first_arrival = arrival;
  rx.arrived = true;
  const SequenceNote note = sequences_.Note(header->sequence);
  // A repeat counts as a duplicate and nothing more: no packet, no bytes, and a repeated probe
  // gets no second reply.
  if (note.duplicate) {
    ++rx.duplicated;
    return std::nullopt;
  }
  if (note.reordered) ++rx.reordered;
  rx.lost += note.lost;
  rx.longest_loss_burst = std::max(rx.longest_loss_burst, note.gap);
  ++rx.packets;
  rx.bytes += size;

  SampleAcc* sample = nullptr;
  // Samples are kept for sustained phases only. The test of p comes first because slot 0 has no
  // entry in the plan.
  if (p > 0 && config_.phases[p - 1].kind == audio_worker::LINK_TEST_PHASE_SUSTAINED) {
    const std::int64_t interval = static_cast<std::int64_t>(config_.report_interval_s) * kSecond;
    // Counts whole intervals since the phase's first arrival: with 5 s intervals, a record 12 s
    // after it goes to index 2. Intervals in which nothing arrived are created empty, so an index
    // keeps matching its time.
    const auto index = static_cast<std::size_t>(std::max<std::int64_t>(arrival - rx.first_arrival, 0) / interval);
    if (rx.samples.size() <= index) rx.samples.resize(index + 1);
    sample = &rx.samples[index];
    sample->lost += note.lost;
    ++sample->packets;
  }
  // The stamps come from the peer: a record still counts as a packet when one
  // of them cannot be a clock reading (a negative time, an echo of a time this
  // session never stamped), but that stamp goes into no figure. Readings that
  // are kept are never negative, so their differences cannot overflow.
  if (header->send_ns >= 0 && arrival >= 0) {
    rx.jitter.Add(arrival, arrival - header->send_ns, sample != nullptr ? &sample->delay_variation : nullptr);
  }
  // One-way latency makes sense only when both clocks follow the same grandmaster. It is stored in
  // microseconds and may come out negative when the clocks are slightly apart.
  if (header->ptp_ns > 0 && header->grandmaster != 0 && config_.clock.ptp_now_ns && config_.clock.grandmaster &&
      config_.clock.grandmaster() == header->grandmaster) {
    const std::int64_t ptp_now = config_.clock.ptp_now_ns();
    if (ptp_now >= 0) {
      rx.one_way.Add((ptp_now - header->ptp_ns) / 1000);
      ptp_common_clock_.store(true);
    }
  }
  switch (static_cast<Kind>(header->kind)) {
    case Kind::Data:
      rx.load_bytes += size;
      if (!rx.load_arrived) rx.first_load = arrival;
      rx.load_arrived = true;
      rx.last_load = arrival;
      // Feeds the reports: the counter gathers packets, bytes and time span per step, and the
      // three fields below tell MaybeSendReport whether load is still recent and which phase it
      // belongs to.
      step_counter_.Add(static_cast<std::uint8_t>(p), header->step, size, arrival);
      load_received_ = true;
      last_load_arrival_ = arrival;
      last_load_phase_ = static_cast<std::uint8_t>(p);
      if (sample != nullptr) sample->load_bytes += size;
      break;
    case Kind::Probe:
      // The probe's own send time goes back as echo_ns, so the prober can work out the round trip
      // from its clock alone.
      return PendingReply{header->phase, header->step, header->send_ns};
    case Kind::Reply: {
      // The round trip includes the time the peer took to answer. An echo 2500000 ns old is stored
      // as 2500 microseconds and shown as 2.5 ms. It is filed under tx_, as it measures this
      // side's probes.
      if (header->echo_ns >= created_ && header->echo_ns <= arrival) {
        const double rtt_ms = static_cast<double>(arrival - header->echo_ns) / 1e6;
        tx_[p].rtt.Add((arrival - header->echo_ns) / 1000);
        last_rtt_ms_ = rtt_ms;
        if (sample != nullptr) {
          sample->rtt_sum_ms += rtt_ms;
          ++sample->rtt_count;
        }
      }
      break;
    }
    case Kind::Report:
      for (const StepCount& entry : DecodeReport(data + kHeaderSize, size - kHeaderSize)) steps_.Reported(entry);
      break;
    case Kind::Hello:
    case Kind::End:
      break;
  }
  return std::nullopt;
}

// Reports go out at most every 100 ms and go on until 2 s after the last load record. The repeats
// let a later report stand in for a lost one, and let the sender still learn of a step that has
// just ended.
void LinkSession::MaybeSendReport(std::int64_t now) {
  std::vector<StepCount> entries;
  std::uint8_t phase = 0;
  {
    std::lock_guard hold(mutex_);
    if (reported_ && now - last_report_ < 100 * kMs) return;
    if (!load_received_ || now - last_load_arrival_ > 2 * kSecond) return;
    reported_ = true;
    last_report_ = now;
    entries = step_counter_.Recent();
    phase = last_load_phase_;
  }
  // Called after the lock is released, since outside TCP this leads straight into SendRecord,
  // which takes mutex_.
  SendControl(Kind::Report, phase, 0, 0, EncodeReport(entries));
}

// Finds out over UDP which paths work in each direction. Every 50 ms a Hello goes to the
// configured address and, once the peer has been heard, a second one to where it was seen. The
// exchange lasts the full time even after an early success, so the peer has time to say what it
// heard. It has to come before Run, whose load follows the address found here.
ContactResult LinkSession::Contact(std::int64_t timeout_ms) {
  const std::int64_t end = Now() + timeout_ms * kMs;
  const std::vector<std::uint8_t> none;
  while (Now() < end && !cancel_.load()) {
    (void)SendRecord(Kind::Hello, 0, 0, kHeaderSize, 0, 0, none, false);
    bool known = false;
    {
      std::lock_guard hold(mutex_);
      known = observed_known_;
    }
    if (known) (void)SendRecord(Kind::Hello, 0, 0, kHeaderSize, 0, kFlagToObserved, none, true);
    config_.timers.SleepUntil(std::min(Now() + 50 * kMs, end));
  }
  ContactResult result;
  std::lock_guard hold(mutex_);
  // From here on a record from another address is a stray. If nobody was heard, that applies to
  // all later UDP records.
  observed_fixed_ = true;
  // Direct beats reply-only when both were heard. This value tells what reached this side; the
  // next one tells what the peer said reached it.
  result.udp_heard = heard_direct_.load()      ? audio_worker::LINK_TEST_UDP_PATH_DIRECT
                     : heard_via_reply_.load() ? audio_worker::LINK_TEST_UDP_PATH_REPLY_ONLY
                                               : audio_worker::LINK_TEST_UDP_PATH_NONE;
  result.udp_peer_heard = peer_heard_direct_.load()      ? audio_worker::LINK_TEST_UDP_PATH_DIRECT
                          : peer_heard_via_reply_.load() ? audio_worker::LINK_TEST_UDP_PATH_REPLY_ONLY
                                                         : audio_worker::LINK_TEST_UDP_PATH_NONE;
  result.observed_peer = observed_known_ ? observed_.ToString() : std::string();
  return result;
}

// Sleeps in slices of at most 50 ms so that a cancel or a lost connection ends the wait early; the
// caller has to check which of them it was.
std::int64_t LinkSession::WaitUntil(std::int64_t when) {
  std::int64_t now = Now();
  while (now < when && !cancel_.load() && !peer_closed_.load()) {
    config_.timers.SleepUntil(std::min(when, now + 50 * kMs));
    now = Now();
  }
  return now;
}

// Sends load at the given rate until the deadline, with probes and progress in between. A rate of
// 0 sends probes only, and a negative one sends bursts without pacing. The probe and progress
// times are members, set by Run, so their rhythm carries on from one call to the next.
std::int64_t LinkSession::Pace(std::uint8_t phase, std::uint64_t step, double mbps, std::size_t size,
                               std::int64_t deadline) {
  // Records per second: 10 Mbit/s in records of 1250 bytes is 10000000 / 10000 = 1000.
  const double rate = mbps > 0 ? mbps * 1e6 / (static_cast<double>(size) * 8.0) : 0.0;
  const std::int64_t probe_interval = config_.probe_rate_hz >= 1 ? kSecond / config_.probe_rate_hz : 0;
  const std::vector<std::uint8_t> none;
  const std::int64_t start = Now();
  std::uint64_t count = 0;
  std::int64_t now = start;
  while (true) {
    now = Now();
    if (now >= deadline || cancel_.load() || peer_closed_.load()) break;
    if (probe_interval > 0 && now >= next_probe_) {
      (void)SendRecord(Kind::Probe, phase, step, kHeaderSize, 0, 0, none, std::nullopt);
      next_probe_ += probe_interval;
      // After a long delay the missed probes are skipped, not sent in a bunch. With 100 ms between
      // probes, one due at 300 but sent at 450 would make the next due at 400, so it is moved to
      // 550.
      if (next_probe_ < now) next_probe_ = now + probe_interval;
    }
    if (now >= next_progress_) {
      EmitProgress(phase, std::max(mbps, 0.0));
      next_progress_ += kSecond;
      if (next_progress_ < now) next_progress_ = now + kSecond;
    }
    if (mbps < 0) {
      for (int i = 0; i < kFastBurst && !peer_closed_.load(); ++i) {
        (void)SendRecord(Kind::Data, phase, step, size, 0, 0, none, std::nullopt);
      }
      continue;
    }
    std::int64_t next_load = deadline;
    if (rate > 0) {
      // The load due is worked out from the start of the call, not from the last send, so late
      // wake-ups do not lower the average. At 1000 records per second, 5 are due after 5 ms; if 3
      // have gone, 2 follow now.
      const auto due = static_cast<std::int64_t>(std::floor(rate * static_cast<double>(now - start) / 1e9)) -
                       static_cast<std::int64_t>(count);
      if (due >= 1) {
        const auto burst = static_cast<std::size_t>(std::min<std::int64_t>(due, kMaxBurst));
        for (std::size_t i = 0; i < burst; ++i) (void)SendRecord(Kind::Data, phase, step, size, 0, 0, none, std::nullopt);
        // Counts attempts, so a failed send is not made up for later.
        count += burst;
        continue;
      }
      next_load = start + static_cast<std::int64_t>(static_cast<double>(count + 1) / rate * 1e9);
    }
    // Sleeps until the next load record, probe or deadline, but no longer than 1 ms, which also
    // keeps the reaction to a cancel short.
    std::int64_t wake = std::min(next_load, deadline);
    if (probe_interval > 0) wake = std::min(wake, next_probe_);
    if (wake > now) config_.timers.SleepUntil(std::min(now + kMs, wake));
  }
  return now;
}

// Spends the phase on short steps, each with its own number so that the peer's reports can be
// matched to it. Over UDP and SRT the outcome of a step decides the rate of the next. Over TCP
// each step is paced at the same ceiling and the reports are read after the last one.
void LinkSession::RunCapacity(std::uint8_t phase, std::int64_t deadline) {
  CapacitySearch search({config_.start_mbps, config_.max_mbps, config_.loss_limit, config_.min_goodput_ratio,
                         config_.max_retransmitted, config_.refinements});
  const bool srt = config_.transport == 2;
  const std::int64_t length_ms = tcp_ ? 1000 : std::max<std::int64_t>(config_.step_ms, 500);
  std::int64_t drain_ms = 0;
  if (!tcp_) {
    double median = 0.0;
    {
      std::lock_guard hold(mutex_);
      for (const TxPhase& tx : tx_) {
        if (tx.rtt.count() > 0) median = std::max(median, tx.rtt.PercentileMs(0.5));
      }
    }
    // Each step ends with a pause in load, long enough for the last records to arrive and a report
    // to return. It is 1.5 times the highest median round trip, at least 300 ms and at most half
    // the step: in a step of 1000 ms, 100 ms gives 300, 300 ms gives 450 and 500 ms gives 500.
    drain_ms = std::min<std::int64_t>(length_ms / 2, std::max<std::int64_t>(300, static_cast<std::int64_t>(1.5 * median)));
  }
  const std::size_t size = config_.packet_size;
  // TCP takes its load as fast as the link carries it, up to the search's
  // ceiling, which the core's [link_test] max_mbps bounds like every other
  // load: unpaced, a core limited to 10 Mbit/s sent its TCP steps at line
  // rate. A phase that carried what the ceiling let through is at the ceiling.
  const double tcp_ceiling_mbps = std::max(
      config_.limit_mbps > 0 ? std::min(config_.max_mbps, config_.limit_mbps) : config_.max_mbps, 0.01);
  std::uint64_t step = 0;
  while (!cancel_.load() && !peer_closed_.load() && deadline - Now() >= 200 * kMs) {
    {
      std::lock_guard hold(mutex_);
      steps_.Begin(phase, step);
    }
    if (tcp_) {
      (void)Pace(phase, step, tcp_ceiling_mbps, size, std::min(Now() + length_ms * kMs, deadline));
    } else {
      const double offered = search.current_mbps();
      orvex::SrtLinkStats before;
      const bool have_before = srt && channel_.ReadSrtStats(before);
      // The pause is taken out of the step's own time. The second Pace call sends no load but
      // keeps probes and progress running.
      const std::int64_t step_end = std::min(Now() + length_ms * kMs, deadline);
      (void)Pace(phase, step, offered, size, step_end - drain_ms * kMs);
      (void)Pace(phase, step, 0.0, size, step_end);
      CapacitySearch::Outcome outcome;
      outcome.offered_mbps = offered;
      {
        std::lock_guard hold(mutex_);
        const std::uint64_t sent = steps_.SentIn(phase, step);
        const auto report = steps_.ReportOf(phase, step);
        // Without a report nothing is known of what arrived, so the step counts as a total loss
        // and is marked, to tell it from a measured one.
        if (!report) {
          outcome.no_feedback = true;
          outcome.loss = 1.0;
        } else {
          const StepCount& entry = *report;
          // Bits per nanosecond times 1000 is Mbit/s: 125000 bytes over 100000000 ns give 10. A
          // single arrival has no span and gives 0.
          outcome.goodput_mbps =
              entry.span_ns > 0 ? static_cast<double>(entry.bytes) * 8.0 * 1000.0 / static_cast<double>(entry.span_ns)
                                : 0.0;
          // Records that bunch up on the way arrive in a shorter span and read too fast, so a step
          // offered at 10 Mbit/s can claim no more than 15.
          outcome.goodput_mbps = std::min(outcome.goodput_mbps, 1.5 * offered);
          // With 100 sent and 95 reported the loss is 0.05. More reported than sent would go
          // negative and is held at 0.
          outcome.loss =
              sent == 0 ? 0.0 : std::max(1.0 - static_cast<double>(entry.packets) / static_cast<double>(sent), 0.0);
        }
      }
      orvex::SrtLinkStats after;
      // Both readings are needed, and the growth in packets sent is the divisor, so it must not be
      // zero. With 1000 more sent and 30 more retransmitted the ratio is 0.03.
      if (have_before && channel_.ReadSrtStats(after) && after.packets_sent > before.packets_sent) {
        outcome.retransmitted = static_cast<double>(after.packets_retransmitted - before.packets_retransmitted) /
                                static_cast<double>(after.packets_sent - before.packets_sent);
      }
      // Once the search is done, further steps are still judged and recorded but no longer handed
      // to it.
      const bool good = search.done() ? search.IsGood(outcome) : search.Report(outcome);
      audio_worker::LinkTestCapacityStep record;
      record.set_offered_mbps(outcome.offered_mbps);
      record.set_goodput_mbps(outcome.goodput_mbps);
      record.set_loss(outcome.loss);
      record.set_retransmitted(outcome.retransmitted);
      record.set_good(good);
      record.set_no_feedback(outcome.no_feedback);
      std::lock_guard hold(mutex_);
      tx_[phase].capacity_steps.push_back(record);
    }
    ++step;
  }
  std::lock_guard hold(mutex_);
  TxPhase& tx = tx_[phase];
  if (tcp_) {
    std::vector<double> goodputs;
    // Reading the reports only now gives each step's report the time of the later steps to come
    // in. A step without one is listed but left out of the capacity.
    for (std::uint64_t k = 0; k < step; ++k) {
      audio_worker::LinkTestCapacityStep record;
      const auto report = steps_.ReportOf(phase, k);
      if (!report) {
        record.set_no_feedback(true);
      } else {
        const StepCount& entry = *report;
        const double goodput = entry.span_ns > 0 ? static_cast<double>(entry.bytes) * 8.0 * 1000.0 /
                                                       static_cast<double>(entry.span_ns)
                                                 : 0.0;
        record.set_goodput_mbps(goodput);
        record.set_good(true);
        goodputs.push_back(goodput);
      }
      tx.capacity_steps.push_back(record);
    }
    // A receiver's rate is its bytes over the time from its first arrival to
    // its last: records a busy sender let bunch up arrive in a shorter time
    // than they were sent in, and read faster than the ceiling they were
    // paced at. The link carried what the sender offered, no more.
    tx.capacity_mbps = std::min(TcpCapacity(goodputs), tcp_ceiling_mbps);
    // With a ratio of 0.9 and a ceiling of 10 Mbit/s, a capacity of 9 or more counts as having
    // reached the ceiling. Without any report it never does.
    tx.at_ceiling = !goodputs.empty() && tx.capacity_mbps >= config_.min_goodput_ratio * tcp_ceiling_mbps;
    tx.ceiling_mbps = tcp_ceiling_mbps;
  } else {
    tx.capacity_mbps = search.best_goodput_mbps();
    tx.at_ceiling = search.at_ceiling();
    tx.ceiling_mbps = search.ceiling_mbps();
  }
}

// Uses the highest capacity measured in any phase so far, or 0 if no search has run, which
// SustainedLoadOf replaces with a fallback. The size is returned through the reference because
// audio mode sets its own.
double LinkSession::SustainedRate(std::size_t& size) const {
  double capacity = 0.0;
  {
    std::lock_guard hold(mutex_);
    for (const TxPhase& tx : tx_) capacity = std::max(capacity, tx.capacity_mbps);
  }
  const SustainedLoad load = SustainedLoadOf(config_, channel_.MaxRecord(), capacity);
  size = load.size;
  return load.mbps;
}

SustainedLoad SustainedLoadOf(const SessionConfig& config, std::size_t max_record, double capacity_mbps) {
  SustainedLoad load{static_cast<std::size_t>(config.packet_size), 0.0};
  if (config.rate_mode == audio_worker::LINK_TEST_RATE_MODE_AUDIO) {
    // Zero settings fall back to a packet time of 1000 microseconds and two channels.
    const std::uint64_t t = config.audio_packet_time_us == 0 ? 1000 : config.audio_packet_time_us;
    const std::uint64_t per_ms = config.audio_channels == 0 ? 288 : std::uint64_t{config.audio_channels} * 144;
    // Two channels at 1000 microseconds give 288 + 12 = 300 bytes; at 125 microseconds they give
    // 48, which is raised to the 64 of the header.
    load.size = static_cast<std::size_t>(t * per_ms / 1000 + 12);
    load.size = load.size < kHeaderSize ? kHeaderSize : std::min(load.size, max_record);
    // Worked out from the size after clamping, so that Pace still sends one record per packet
    // time. The 300 bytes at 1000 records per second give 2.4 Mbit/s.
    load.mbps = 1000000.0 / static_cast<double>(t) * static_cast<double>(load.size) * 8.0 / 1e6;
  } else if (config.rate_mode == audio_worker::LINK_TEST_RATE_MODE_MBPS) {
    load.mbps = std::max(config.mbps, 0.01);
  } else {
    // Without a measured capacity the configured rate stands in, or 1 Mbit/s. A measured 50 Mbit/s
    // with no share set gives 40.
    if (capacity_mbps <= 0) capacity_mbps = config.mbps > 0 ? config.mbps : 1.0;
    load.mbps = std::max(capacity_mbps * (config.share > 0 ? config.share : 0.8), 0.01);
  }
  // The audio rate (packets of any size every microsecond) and a share above
  // the whole capacity are bounded by the plan's own numbers only.
  if (config.limit_mbps > 0) load.mbps = std::min(load.mbps, config.limit_mbps);
  return load;
}

// Shows what changed since the previous call, summed over all phases. The callback runs on the
// thread of Run after mutex_ is released, so it may call ObservedPeer.
void LinkSession::EmitProgress(std::uint8_t phase, double offered_mbps) {
  if (!progress_) return;
  SessionProgress progress;
  {
    std::lock_guard hold(mutex_);
    std::uint64_t load_bytes = 0;
    std::uint64_t packets = 0;
    std::int64_t lost = 0;
    for (const RxPhase& rx : rx_) {
      load_bytes += rx.load_bytes;
      packets += rx.packets;
      lost += rx.lost;
    }
    const double d_bytes = static_cast<double>(load_bytes - progress_load_bytes_);
    const double d_packets = static_cast<double>(packets - progress_packets_);
    // The loss total can fall between two calls, and a negative change is shown as no loss.
    const double d_lost = static_cast<double>(std::max<std::int64_t>(lost - progress_lost_, 0));
    progress_load_bytes_ = load_bytes;
    progress_packets_ = packets;
    progress_lost_ = lost;
    // Takes the time between calls as the one second Pace aims for: 125000 bytes read as 1 Mbit/s.
    progress.received_mbps = d_bytes * 8.0 * 1000.0 / 1e9;
    progress.loss = d_packets + d_lost > 0 ? d_lost / (d_packets + d_lost) : 0.0;
    progress.rtt_ms = last_rtt_ms_;
  }
  progress.phase = phase >= 1 && phase <= config_.phases.size() ? config_.phases[phase - 1].kind
                                                                 : audio_worker::LINK_TEST_PHASE_UNSPECIFIED;
  progress.offered_mbps = offered_mbps;
  progress.elapsed_s = static_cast<std::uint32_t>((Now() - run_start_) / kSecond);
  progress.total_s = static_cast<std::uint32_t>(TotalMs(config_) / 1000);
  progress_(progress);
}

// Channels without SRT statistics return false and leave the taken flags unset, so BuildResult
// leaves the SRT fields alone.
void LinkSession::TakeSrtSnapshot(std::uint8_t phase, bool start) {
  orvex::SrtLinkStats stats;
  if (!channel_.ReadSrtStats(stats)) return;
  std::lock_guard hold(mutex_);
  TxPhase& tx = tx_[phase];
  if (start) {
    tx.srt_start = stats;
    tx.srt_start_taken = true;
  } else {
    tx.srt_end = stats;
    tx.srt_end_taken = true;
  }
}

// Runs the plan once and returns one result per phase, also for phases that never started. It
// stops the receive thread before it returns, so a session cannot be run a second time.
std::vector<audio_worker::LinkTestPhaseResult> LinkSession::Run() {
  run_start_ = Now();
  next_probe_ = run_start_;
  next_progress_ = run_start_ + kSecond;
  std::int64_t phase_start = run_start_;
  std::size_t started = 0;
  for (std::size_t i = 0; i < config_.phases.size(); ++i) {
    const PhasePlan& plan = config_.phases[i];
    WaitUntil(phase_start);
    if (cancel_.load() || peer_closed_.load()) break;
    const auto number = static_cast<std::uint8_t>(i + 1);
    current_phase_ = number;
    started = i + 1;
    TakeSrtSnapshot(number, true);
    const std::int64_t end = phase_start + plan.duration_ms * kMs;
    // A phase in which this side does not send still runs its full time, because probes and
    // progress go on and the receive thread is counting the peer's load.
    if (!plan.send || plan.skipped) {
      (void)Pace(number, 0, 0.0, config_.packet_size, end);
    } else if (plan.capacity_search) {
      RunCapacity(number, end);
    } else {
      std::size_t size = config_.packet_size;
      const double rate = SustainedRate(size);
      (void)Pace(number, 0, rate, size, end);
    }
    TakeSrtSnapshot(number, false);
    // The next start follows from the planned end, not from the clock, so a phase that overruns
    // does not push the later ones back.
    phase_start = end + static_cast<std::int64_t>(config_.phase_gap_ms) * kMs;
  }
  // Stored before the goodbye, since a peer that closes during the linger has simply finished.
  peer_closed_early_.store(peer_closed_.load());
  // A cancelled connection is closed by its owner (LinkTestRunner::Cancel):
  // End records would only count as failed sends.
  if (!peer_closed_.load() && (udp_ || !cancel_.load())) {
    const auto last = static_cast<std::uint8_t>(std::max<std::size_t>(started, 1));
    // Sent three times because a UDP record can get lost. If no phase started, phase 1 is named.
    for (int i = 0; i < 3; ++i) (void)SendRecord(Kind::End, last, 0, kHeaderSize, 0, 0, {}, std::nullopt);
  }
  // The receive thread keeps running through the linger, so late records still count and the
  // peer's last probes get an answer.
  const std::int64_t linger_end = Now() + 500 * kMs;
  for (std::int64_t now = Now(); now < linger_end && !cancel_.load(); now = Now()) {
    config_.timers.SleepUntil(std::min(linger_end, now + 50 * kMs));
  }
  stop_.store(true);
  control_wake_.notify_all();
  // Joined before mutex_ is taken, as the thread needs that lock to finish its last record. After
  // the join no arrival changes the figures being read.
  if (receive_thread_.joinable()) receive_thread_.join();

  std::vector<audio_worker::LinkTestPhaseResult> results;
  std::lock_guard hold(mutex_);
  for (RxPhase& rx : rx_) rx.jitter.Flush(nullptr);
  for (std::size_t number = 1; number <= config_.phases.size(); ++number) results.push_back(BuildResult(number, started));
  return results;
}

// The caller holds mutex_. The number counts from 1 and is the slot in tx_ and rx_, while the plan
// is indexed one lower.
audio_worker::LinkTestPhaseResult LinkSession::BuildResult(std::size_t number, std::size_t started) {
  const PhasePlan& plan = config_.phases[number - 1];
  const TxPhase& tx = tx_[number];
  const RxPhase& rx = rx_[number];
  audio_worker::LinkTestPhaseResult result;
  result.set_kind(plan.kind);
  result.set_sending(plan.send && !plan.skipped);
  result.set_receiving(plan.receive);
  result.set_skipped(plan.skipped);
  result.set_skipped_reason(plan.skipped_reason);
  // A phase the run never reached is reported as skipped with the cause. One skipped by the plan
  // keeps its own reason.
  if (number > started && !plan.skipped) {
    result.set_skipped(true);
    result.set_skipped_reason(cancel_.load() ? "cancelled" : "the connection ended before this phase");
  }
  audio_worker::LinkTestSent& sent = *result.mutable_sent();
  sent.set_packets(tx.packets);
  sent.set_bytes(tx.bytes);
  sent.set_send_errors(tx.send_errors);
  // The average covers the time from the first to the last load record, so pauses before and after
  // do not lower it. Fewer than two load records give no span and an average of 0.
  const std::int64_t send_span = tx.last_load - tx.first_load;
  sent.set_average_mbps(send_span > 0 ? static_cast<double>(tx.load_bytes) * 8.0 * 1000.0 / static_cast<double>(send_span)
                                      : 0.0);
  tx.rtt.Fill(*sent.mutable_rtt());
  for (const auto& step : tx.capacity_steps) *sent.add_capacity_steps() = step;
  sent.set_capacity_mbps(tx.capacity_mbps);
  sent.set_capacity_at_ceiling(tx.at_ceiling);
  sent.set_capacity_ceiling_mbps(tx.ceiling_mbps);
  // The counts of a phase are its end's less its start's, so both must have
  // been read: the library drops a broken connection's socket about a second
  // after the break, and the end's zeros less the start's counts were told
  // as negative retransmissions and losses.
  const bool srt_counted = tx.srt_start_taken && tx.srt_end_taken;
  if (srt_counted) {
    sent.set_srt_retransmitted(tx.srt_end.packets_retransmitted - tx.srt_start.packets_retransmitted);
    sent.set_srt_send_dropped(tx.srt_end.packets_send_dropped - tx.srt_start.packets_send_dropped);
    sent.set_srt_rtt_ms(tx.srt_end.rtt_ms);
  }
  audio_worker::LinkTestReceived& received = *result.mutable_received();
  // The sum is signed, and a negative one cast as it is would become a huge count.
  const std::uint64_t lost = static_cast<std::uint64_t>(std::max<std::int64_t>(rx.lost, 0));
  received.set_packets(rx.packets);
  received.set_bytes(rx.bytes);
  received.set_lost(lost);
  received.set_reordered(rx.reordered);
  received.set_duplicated(rx.duplicated);
  received.set_longest_loss_burst(rx.longest_loss_burst);
  // The share is of the records expected: 5 lost and 95 received give 0.05. With neither, it is 0
  // and not a division by zero.
  received.set_loss(lost + rx.packets > 0 ? static_cast<double>(lost) / static_cast<double>(lost + rx.packets) : 0.0);
  const std::int64_t receive_span = rx.last_load - rx.first_load;
  received.set_average_mbps(receive_span > 0 ? static_cast<double>(rx.load_bytes) * 8.0 * 1000.0 /
                                                   static_cast<double>(receive_span)
                                             : 0.0);
  rx.jitter.histogram().Fill(*received.mutable_delay_variation());
  received.set_rfc3550_jitter_ms(rx.jitter.Rfc3550JitterMs());
  // Left unset when no record allowed a comparison of clocks, so that missing latency is not read
  // as a latency of zero.
  if (rx.one_way.count() > 0) rx.one_way.Fill(*received.mutable_one_way_latency());
  // Strays belong to no phase, so the count for the whole session is put on the last one.
  if (number == config_.phases.size()) received.set_stray_packets(stray_);
  if (srt_counted) {
    received.set_srt_receive_lost(tx.srt_end.packets_receive_lost - tx.srt_start.packets_receive_lost);
    received.set_srt_receive_dropped(tx.srt_end.packets_receive_dropped - tx.srt_start.packets_receive_dropped);
  }
  const double interval_s = static_cast<double>(config_.report_interval_s);
  for (std::size_t i = 0; i < rx.samples.size(); ++i) {
    const SampleAcc& acc = rx.samples[i];
    audio_worker::LinkTestSample& sample = *result.add_samples();
    const double sample_lost = static_cast<double>(std::max<std::int64_t>(acc.lost, 0));
    // The offset counts from the phase's first arrival: with 5 s intervals, sample 2 starts at 10.
    // An interval without records appears as a sample with no load and no loss.
    sample.set_offset_s(static_cast<std::uint32_t>(config_.report_interval_s * i));
    sample.set_received_mbps(static_cast<double>(acc.load_bytes) * 8.0 * 1000.0 / (interval_s * 1e9));
    sample.set_loss(static_cast<double>(acc.packets) + sample_lost > 0
                        ? sample_lost / (static_cast<double>(acc.packets) + sample_lost)
                        : 0.0);
    sample.set_jitter_p99_ms(acc.delay_variation.PercentileMs(0.99));
    sample.set_rtt_avg_ms(acc.rtt_count > 0 ? acc.rtt_sum_ms / static_cast<double>(acc.rtt_count) : 0.0);
  }
  return result;
}

}  // namespace orvex::linktest
