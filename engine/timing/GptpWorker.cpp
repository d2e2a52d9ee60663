#include "timing/GptpWorker.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "logging/Log.h"
#include "net/RawEthernetSocket.h"
#include "timing/GptpRawSocket.h"
#include "timing/PtpWorker.h"

namespace orvex {

namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kVlanTag = 4;
constexpr std::uint16_t kVlanEthertype = 0x8100;
constexpr std::uint8_t kTransportSpecificGptp = 1;
constexpr std::uint16_t kPortNumber = 1;
// Message intervals written into the headers: Sync every 125 ms, Announce and
// Pdelay_Req every second.
constexpr std::int8_t kLogSyncInterval = -3;
constexpr std::int8_t kLogOneSecond = 0;
// What this port announces of its own clock as grandmaster: no external time
// source (class 248, accuracy and variance unknown, internal oscillator).
constexpr std::uint8_t kClockClass = 248;
constexpr std::uint8_t kClockAccuracy = 0xFE;
constexpr std::uint16_t kOffsetScaledLogVariance = 0x4E5D;
constexpr std::uint8_t kTimeSource = 0xA0;
constexpr std::int16_t kCurrentUtcOffset = 37;
constexpr std::uint8_t kNeverGrandmaster = 255;

std::int64_t HostSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

GptpWorker::Clocks WithHostClocks(GptpWorker::Clocks clocks) {
  if (!clocks.steady_ns) clocks.steady_ns = HostSteadyNs;
  if (!clocks.wall_ns) clocks.wall_ns = [] { return RawEthernetSocket::RealtimeNanoseconds(); };
  if (!clocks.ptp_ns) clocks.ptp_ns = [] { return GptpWorker::PtpNowNanoseconds(); };
  return clocks;
}

std::uint16_t FrameBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

GptpWorker& GptpWorker::Instance() {
  static GptpWorker worker([] { return std::make_unique<GptpRawSocket>(); }, Clocks{});
  return worker;
}

GptpWorker::GptpWorker(GptpSocketFactory socket_factory, Clocks clocks, bool run_thread)
    : socket_factory_(std::move(socket_factory)), clocks_(WithHostClocks(std::move(clocks))), run_thread_(run_thread) {}

GptpWorker::~GptpWorker() { Stop(); }

std::int64_t GptpWorker::PtpNowNanoseconds() { return PtpWorker::GetPtpTime().totalNanoseconds(); }

bool GptpWorker::Start(const GptpConfig& config, std::string& error) {
  Stop();
  GptpSocketPtr socket = socket_factory_ ? socket_factory_() : nullptr;
  bool opened = false;
  if (config.interface_name.empty()) {
    error = "no AVB interface: set avb_interface_name in the core's AVB settings";
  } else if (socket == nullptr) {
    error = "no raw Ethernet socket";
  } else if (socket->Open(config.interface_name, gptp::kEthertype, error)) {
    opened = true;
    if (!socket->AddMulticast(gptp::kMulticastMac)) {
      error = "could not join the gPTP multicast address on " + config.interface_name + ": " + socket->last_error();
      opened = false;
    }
  }
  if (!opened) {
    std::lock_guard state(state_mutex_);
    config_ = config;
    detail_ = "not started: " + error;
    return false;
  }
  (void)socket->EnableTimestamping(true);

  const std::int64_t now = clocks_.steady_ns();
  {
    std::lock_guard state(state_mutex_);
    config_ = config;
    own_clock_ = gptp::ClockIdentityFromMac(socket->mac());
    own_port_ = gptp::PortIdentityOf(own_clock_, kPortNumber);
    foreign_masters_.clear();
    ForgetPortStateLocked("starting");
    next_pdelay_ns_ = now;
    next_sync_ns_ = now;
    next_announce_ns_ = now;
    next_evaluation_ns_ = now + kFirstEvaluationNs;
    lost_ = false;
    next_link_check_ns_ = 0;
    link_was_down_ = false;
    reopen_failed_ = false;
    socket_ = std::move(socket);
    LOG(INFO) << "gPTP: started on " << config.interface_name << " with " << socket_->timestamping_mode()
              << " timestamps, domain " << static_cast<int>(config.domain) << ", priority1 "
              << static_cast<int>(config.priority1);
    stop_.store(false);
    running_.store(true);
    PublishClock();
  }
  if (run_thread_) thread_ = std::thread([this] { Run(); });
  return true;
}

void GptpWorker::Stop() {
  {
    std::lock_guard pause(pause_mutex_);
    stop_.store(true);
  }
  pause_wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard state(state_mutex_);
  if (socket_ != nullptr) {
    socket_->Close();
    socket_.reset();
  }
  running_.store(false);
  // What the port measured and followed ends with it: a stopped port is not
  // as-capable, follows no grandmaster and has no offset to show.
  ForgetPortStateLocked("stopped");
  PublishClock();
}

void GptpWorker::ForgetPortStateLocked(const char* detail) {
  current_master_.reset();
  grandmaster_ = false;
  synced_ = false;
  holdover_ = false;
  awaiting_follow_up_ = false;
  awaiting_pdelay_follow_up_ = false;
  link_delay_ns_ = 0;
  link_delay_valid_ = false;
  link_delay_jump_held_ = false;
  last_offset_ns_ = 0;
  servo_.Reset();
  detail_ = detail;
  loss_detail_.clear();
}

GptpConfig GptpWorker::CurrentConfig() const {
  std::lock_guard state(state_mutex_);
  return config_;
}

void GptpWorker::Run() {
  while (!stop_.load()) RunOnce(kReceiveWaitMs);
  std::lock_guard state(state_mutex_);
  running_.store(false);
  PublishClock();
}

void GptpWorker::Recover() {
  const GptpSocket::Recovery recovery = socket_->Recover();
  if (recovery.failed) {
    if (!reopen_failed_)
      LOG(ERROR) << "gPTP: opening " << CurrentConfig().interface_name << " again failed: " << socket_->last_error();
    reopen_failed_ = true;
    link_was_down_ = true;
    std::lock_guard state(state_mutex_);
    loss_detail_ = "receive failed: " + socket_->last_error();
    return;
  }
  if (recovery.reopened) {
    reopen_failed_ = false;
    link_was_down_ = true;
    LOG(WARNING) << "gPTP: " << CurrentConfig().interface_name << " was removed and made again; running on it again";
  }
  if (!recovery.ready) {
    link_was_down_ = true;
    return;
  }
  lost_ = false;
  std::lock_guard state(state_mutex_);
  loss_detail_.clear();
  // A failure of the moment on a link that stayed up: the port goes on.
  if (!link_was_down_) return;
  // The link was down, or is another one: what the port measured and
  // followed on it went with it, and it starts again.
  link_was_down_ = false;
  const std::int64_t now = clocks_.steady_ns();
  foreign_masters_.clear();
  ForgetPortStateLocked("starting");
  next_pdelay_ns_ = now;
  next_sync_ns_ = now;
  next_announce_ns_ = now;
  next_evaluation_ns_ = now + kFirstEvaluationNs;
  PublishClock();
}

void GptpWorker::WatchLink() {
  const std::int64_t now = clocks_.steady_ns();
  if (now < next_link_check_ns_) return;
  next_link_check_ns_ = now + kLinkCheckIntervalNs;
  const GptpSocket::LinkCheck link = socket_->CheckLink();
  if (link.problem.empty()) return;
  lost_ = true;
  link_was_down_ = true;  // what was measured and followed on it is gone
  std::lock_guard state(state_mutex_);
  loss_detail_ = link.problem;
}

void GptpWorker::RunOnce(int timeout_ms) {
  if (socket_ != nullptr) {
    if (lost_) {
      Recover();
    } else {
      WatchLink();
    }
  }
  std::int64_t receipt_ns = 0;
  // The socket does not change while the port runs (see socket_).
  const int received =
      socket_ != nullptr ? socket_->Receive(receive_buffer_.data(), receive_buffer_.size(), &receipt_ns, timeout_ms)
                         : -1;
  if (received < 0) {
    {
      std::lock_guard state(state_mutex_);
      lost_ = true;
      loss_detail_ = "receive failed: " + (socket_ != nullptr ? socket_->last_error() : std::string("no socket"));
    }
    std::unique_lock pause(pause_mutex_);
    pause_wake_.wait_for(pause, std::chrono::milliseconds(kReceiveErrorPauseMs), [this] { return stop_.load(); });
  }
  std::lock_guard state(state_mutex_);
  if (received > 0) HandleFrame(receive_buffer_.data(), static_cast<std::size_t>(received), receipt_ns);
  RunTimers(clocks_.steady_ns());
  PublishClock();
}

void GptpWorker::PublishClock() {
  std::lock_guard clock(clock_mutex_);
  published_.running = running_.load();
  published_.synced = synced_;
  published_.holdover = holdover_;
  published_.grandmaster = grandmaster_;
  published_.servo = servo_;
}

PtpAnnounce GptpWorker::SelfAnnounce() const {
  PtpAnnounce self;
  self.source_port_identity = own_port_;
  self.priority1 = config_.priority1;
  self.clock_class = kClockClass;
  self.clock_accuracy = kClockAccuracy;
  self.offset_scaled_log_variance = kOffsetScaledLogVariance;
  self.priority2 = config_.priority2;
  self.grandmaster_identity = own_clock_;
  self.steps_removed = 0;
  self.log_message_interval = 0;
  return self;
}

gptp::Header GptpWorker::OwnHeader(std::uint8_t domain, std::uint16_t sequence_id, std::int8_t log_interval) const {
  gptp::Header header;
  header.transport_specific = kTransportSpecificGptp;
  header.domain = domain;
  header.correction = 0;
  header.flags = 0;
  header.source_port_identity = own_port_;
  header.sequence_id = sequence_id;
  header.log_message_interval = log_interval;
  return header;
}

void GptpWorker::RunTimers(std::int64_t now) {
  if (socket_ == nullptr) return;
  if (now >= next_pdelay_ns_) {
    SendPdelayReq();
    next_pdelay_ns_ = now + kPdelayIntervalNs;
    if (link_delay_valid_ && now - link_delay_time_ns_ > kLinkDelayValidityNs) link_delay_valid_ = false;
  }
  if (now >= next_evaluation_ns_) {
    EvaluateMaster(now);
    next_evaluation_ns_ = now + kEvaluationIntervalNs;
  }
  if (grandmaster_) {
    if (now >= next_sync_ns_) {
      SendSyncAsGrandmaster();
      next_sync_ns_ = now + kSyncIntervalNs;
    }
    if (now >= next_announce_ns_) {
      SendAnnounceAsGrandmaster();
      next_announce_ns_ = now + kAnnounceIntervalNs;
    }
  }
}

void GptpWorker::HandleFrame(const std::uint8_t* data, std::size_t length, std::int64_t receipt_ns) {
  if (data == nullptr || length < kEthernetHeader) return;
  std::size_t at = 12;
  std::uint16_t ethertype = FrameBe16(data + at);
  if (ethertype == kVlanEthertype) {
    if (length < kEthernetHeader + kVlanTag) return;
    at += kVlanTag;
    ethertype = FrameBe16(data + at);
  }
  if (ethertype != gptp::kEthertype) return;
  const std::uint8_t* message = data + at + 2;
  const std::size_t available = length - at - 2;
  const std::optional<gptp::Header> header = gptp::ParseHeader(message, available);
  if (!header || header->transport_specific != kTransportSpecificGptp) return;
  if (header->source_port_identity == own_port_) return;
  // Read the message within its own length: Ethernet pads short frames.
  const std::int64_t now = clocks_.steady_ns();
  switch (header->message_type) {
    case gptp::kPdelayRespFollowUp:
      HandlePdelayRespFollowUp(message, *header, now);
      return;
    case gptp::kPdelayResp:
      HandlePdelayResp(message, *header, receipt_ns);
      return;
    case gptp::kPdelayReq:
      HandlePdelayReq(*header, receipt_ns);
      return;
    default:
      break;
  }
  if (header->domain != config_.domain) return;
  switch (header->message_type) {
    case gptp::kSync:
      HandleSync(*header, receipt_ns);
      return;
    case gptp::kFollowUp:
      HandleFollowUp(message, *header, now);
      return;
    case gptp::kAnnounce:
      HandleAnnounce(message, *header, now);
      return;
    default:
      return;
  }
}

void GptpWorker::SendPdelayReq() {
  ++pdelay_sequence_;
  awaiting_pdelay_follow_up_ = false;
  pdelay_responder_.reset();
  pdelay_answered_twice_ = false;
  std::int64_t sent_ns = 0;
  if (SendGptpMessage(gptp::BuildPdelayReq(OwnHeader(0, pdelay_sequence_, kLogOneSecond)), &sent_ns)) {
    pdelay_.t1 = sent_ns;
  }
}

void GptpWorker::HandlePdelayResp(const std::uint8_t* message, const gptp::Header& header, std::int64_t receipt_ns) {
  if (header.sequence_id != pdelay_sequence_) return;
  const std::optional<gptp::PortIdentity> requester =
      gptp::ParsePortIdentityAt(message, header.message_length, 44);
  const std::optional<gptp::Timestamp> request_receipt = gptp::ParseTimestampAt(message, header.message_length, 34);
  if (!requester || *requester != own_port_ || !request_receipt) return;
  if (pdelay_responder_ && *pdelay_responder_ != header.source_port_identity) pdelay_answered_twice_ = true;
  pdelay_responder_ = header.source_port_identity;
  if (pdelay_answered_twice_) {
    awaiting_pdelay_follow_up_ = false;
    return;
  }
  pdelay_.t2 = request_receipt->ToNanoseconds();
  pdelay_.t4 = receipt_ns;
  pdelay_.correction = gptp::CorrectionNanoseconds(header.correction);
  awaiting_pdelay_follow_up_ = true;
}

void GptpWorker::HandlePdelayRespFollowUp(const std::uint8_t* message, const gptp::Header& header,
                                          std::int64_t now) {
  if (!awaiting_pdelay_follow_up_ || header.sequence_id != pdelay_sequence_ || !pdelay_responder_ ||
      header.source_port_identity != *pdelay_responder_) {
    return;
  }
  const std::optional<gptp::PortIdentity> requester =
      gptp::ParsePortIdentityAt(message, header.message_length, 44);
  const std::optional<gptp::Timestamp> response_origin = gptp::ParseTimestampAt(message, header.message_length, 34);
  if (!requester || *requester != own_port_ || !response_origin) return;
  awaiting_pdelay_follow_up_ = false;
  pdelay_.t3 = response_origin->ToNanoseconds();
  pdelay_.correction += gptp::CorrectionNanoseconds(header.correction);
  std::int64_t delay = gptp::ComputeLinkDelay(pdelay_, 1.0);
  if (delay < 0 || delay > kMaxLinkDelayNs) return;
  if (link_delay_valid_) {
    // One answer far from the delay in use is a late answer, not the link:
    // the link is the same until it goes down (which starts the port
    // again). Smoothed in, a single answer 9 ms late moved the delay by over
    // 1 ms, which the offset took on whole: the lock went for 12 s, the time
    // stayed hundreds of microseconds off once it was back, and the port was
    // not as-capable for 20 s. A second such answer in a row is taken.
    const bool jump = std::llabs(delay - link_delay_ns_) > AsCapableLimitNs();
    if (jump && !std::exchange(link_delay_jump_held_, true)) return;
    delay = (delay + 7 * link_delay_ns_) / 8;
  }
  link_delay_jump_held_ = false;
  link_delay_ns_ = delay;
  link_delay_valid_ = true;
  link_delay_time_ns_ = now;
}

void GptpWorker::HandlePdelayReq(const gptp::Header& request, std::int64_t receipt_ns) {
  gptp::Header header = OwnHeader(request.domain, request.sequence_id, kLogOneSecond);
  std::int64_t sent_ns = 0;
  if (!SendGptpMessage(gptp::BuildPdelayResp(header, gptp::Timestamp::FromNanoseconds(receipt_ns),
                                             request.source_port_identity),
                       &sent_ns)) {
    return;
  }
  (void)SendGptpMessage(gptp::BuildPdelayRespFollowUp(header, gptp::Timestamp::FromNanoseconds(sent_ns),
                                                      request.source_port_identity),
                        nullptr);
}

void GptpWorker::HandleAnnounce(const std::uint8_t* message, const gptp::Header& header, std::int64_t now) {
  const std::optional<PtpAnnounce> announce = PtpAnnounce::Parse(message, header.message_length);
  const std::optional<gptp::AnnounceBody> body = gptp::ParseAnnounce(message, header.message_length);
  if (!announce || !body) return;
  // Our own identity on the path: the Announce has come round a loop.
  if (std::find(body->path_trace.begin(), body->path_trace.end(), own_clock_) != body->path_trace.end()) return;
  foreign_masters_.OnAnnounce(*announce, now);
}

void GptpWorker::EvaluateMaster(std::int64_t now) {
  const std::optional<PtpAnnounce> best = foreign_masters_.Best(now);
  const PtpAnnounce self = SelfAnnounce();
  const bool may_lead = config_.priority1 != kNeverGrandmaster;
  if (!best || (may_lead && ComparePtpAnnounce(*best, self) >= 0)) {
    current_master_.reset();
    holdover_ = false;
    if (!may_lead) {
      grandmaster_ = false;
      synced_ = false;
      detail_ = "no gPTP grandmaster heard";
    } else {
      if (!grandmaster_) {
        const SourceBudget::Verdict logged = master_logs_.Take("", now);
        LOG_IF(INFO, logged.allowed) << "gPTP: acting as grandmaster on " << config_.interface_name << SourceBudget::Note(logged, "lines about gPTP masters left out");
      }
      grandmaster_ = true;
      synced_ = false;
      detail_ = "grandmaster";
    }
    return;
  }
  if (current_master_ && best->source_port_identity == current_master_->source_port_identity && !grandmaster_) {
    current_master_ = best;
    if ((synced_ || holdover_) && now - last_follow_up_ns_ > kSyncLossNs) {
      synced_ = false;
      holdover_ = false;
      servo_.Reset();
      last_offset_ns_ = 0;
      detail_ = "Announce received but no Sync/Follow_Up";
    }
    return;
  }
  const SourceBudget::Verdict logged = master_logs_.Take("", now);
  LOG_IF(INFO, logged.allowed) << "gPTP: following grandmaster " << gptp::FormatIdentity(best->grandmaster_identity)
                               << SourceBudget::Note(logged, "lines about gPTP masters left out");
  servo_.Reset();
  last_offset_ns_ = 0;
  synced_ = false;
  holdover_ = false;
  awaiting_follow_up_ = false;
  current_master_ = best;
  grandmaster_ = false;
  // Until its first Follow_Up the new master is being acquired (the detail
  // would otherwise still name the state left behind, "grandmaster" say).
  detail_ = "acquiring";
}

void GptpWorker::HandleSync(const gptp::Header& header, std::int64_t receipt_ns) {
  if (grandmaster_ || !current_master_ || header.source_port_identity != current_master_->source_port_identity) {
    return;
  }
  sync_sequence_ = header.sequence_id;
  sync_receipt_ns_ = receipt_ns;
  sync_correction_ns_ = gptp::CorrectionNanoseconds(header.correction);
  awaiting_follow_up_ = true;
}

void GptpWorker::HandleFollowUp(const std::uint8_t* message, const gptp::Header& header, std::int64_t now) {
  if (grandmaster_ || !current_master_ || header.source_port_identity != current_master_->source_port_identity ||
      !awaiting_follow_up_ || header.sequence_id != sync_sequence_) {
    return;
  }
  awaiting_follow_up_ = false;
  const std::optional<gptp::Timestamp> origin = gptp::ParseTimestampAt(message, header.message_length, 34);
  if (!origin) return;
  const std::int64_t offset =
      gptp::ComputeSlaveOffset(sync_receipt_ns_, origin->ToNanoseconds(), sync_correction_ns_,
                               gptp::CorrectionNanoseconds(header.correction), link_delay_valid_ ? link_delay_ns_ : 0);
  const bool was_synced = synced_;
  synced_ = servo_.Update(offset, sync_receipt_ns_);
  holdover_ = !synced_ && (was_synced || holdover_);
  last_offset_ns_ = servo_.last_error();
  last_follow_up_ns_ = now;
  if (synced_ != was_synced) {
    const SourceBudget::Verdict logged = master_logs_.Take("", now);
    LOG_IF(INFO, logged.allowed) << "gPTP: " << (synced_ ? "locked to " : "lost lock on ")
                                 << gptp::FormatIdentity(current_master_->grandmaster_identity) << SourceBudget::Note(logged, "lines about gPTP masters left out");
  }
  detail_ = synced_ ? "synced" : "acquiring";
}

void GptpWorker::SendSyncAsGrandmaster() {
  ++sync_counter_;
  const gptp::Header header = OwnHeader(config_.domain, sync_counter_, kLogSyncInterval);
  std::int64_t sent_ns = 0;
  if (!SendGptpMessage(gptp::BuildSync(header), &sent_ns)) return;
  // The origin on the engine's PTP timescale: the send time moved by the
  // PTP-minus-system difference read right after the send.
  const std::int64_t ptp_minus_wall = clocks_.ptp_ns() - clocks_.wall_ns();
  const gptp::Timestamp origin = gptp::Timestamp::FromNanoseconds(sent_ns + ptp_minus_wall);
  (void)SendGptpMessage(gptp::BuildFollowUp(header, origin), nullptr);
}

void GptpWorker::SendAnnounceAsGrandmaster() {
  ++announce_counter_;
  gptp::AnnounceBody body;
  body.current_utc_offset = kCurrentUtcOffset;
  body.priority1 = config_.priority1;
  body.priority2 = config_.priority2;
  body.clock_class = kClockClass;
  body.clock_accuracy = kClockAccuracy;
  body.offset_scaled_log_variance = kOffsetScaledLogVariance;
  body.grandmaster_identity = own_clock_;
  body.steps_removed = 0;
  body.time_source = kTimeSource;
  body.path_trace = {own_clock_};
  (void)SendGptpMessage(gptp::BuildAnnounce(OwnHeader(config_.domain, announce_counter_, kLogOneSecond), body),
                        nullptr);
}

bool GptpWorker::SendGptpMessage(const std::vector<std::uint8_t>& message, std::int64_t* sent_ns) {
  if (socket_ == nullptr) return false;
  std::vector<std::uint8_t> frame(kEthernetHeader + message.size());
  std::copy(gptp::kMulticastMac.begin(), gptp::kMulticastMac.end(), frame.begin());
  const GptpSocket::Mac mac = socket_->mac();
  std::copy(mac.begin(), mac.end(), frame.begin() + 6);
  frame[12] = static_cast<std::uint8_t>(gptp::kEthertype >> 8);
  frame[13] = static_cast<std::uint8_t>(gptp::kEthertype & 0xFF);
  std::copy(message.begin(), message.end(), frame.begin() + kEthernetHeader);
  const bool sent = sent_ns != nullptr ? socket_->SendTimestamped(frame.data(), frame.size(), *sent_ns)
                                       : socket_->Send(frame.data(), frame.size());
  // The error may come to a send before any receive sees it: the interface
  // is looked at as after a failed receive.
  if (!sent && !lost_) {
    lost_ = true;
    loss_detail_ = "send failed: " + socket_->last_error();
  }
  return sent;
}

std::int64_t GptpWorker::AsCapableLimitNs() const {
  return socket_ != nullptr && socket_->timestamping_mode() == "hardware" ? kAsCapableHardwareNs
                                                                          : kAsCapableSoftwareNs;
}

GptpSnapshot GptpWorker::Snapshot() const {
  std::lock_guard state(state_mutex_);
  GptpSnapshot s;
  s.enabled = running_.load();
  s.running = s.enabled;
  s.synced = grandmaster_ || synced_;
  // A port whose frames cannot come and go has no neighbour to be capable with.
  s.as_capable = loss_detail_.empty() && link_delay_valid_ && std::llabs(link_delay_ns_) <= AsCapableLimitNs();
  s.grandmaster = grandmaster_;
  if (grandmaster_) {
    s.grandmaster_identity = gptp::FormatIdentity(own_clock_);
  } else if (current_master_) {
    s.grandmaster_identity = gptp::FormatIdentity(current_master_->grandmaster_identity);
  }
  s.interface_name = config_.interface_name;
  s.timestamping = socket_ != nullptr ? socket_->timestamping_mode() : std::string();
  s.detail = loss_detail_.empty() ? detail_ : loss_detail_;
  // Each figure is shown while it holds: the offset while a master is
  // followed (the servo's error since the following began), the neighbour
  // delay while it counts.
  s.offset_ns = !grandmaster_ && current_master_ ? last_offset_ns_ : 0;
  s.neighbor_prop_delay_ns = loss_detail_.empty() && link_delay_valid_ ? link_delay_ns_ : 0;
  s.domain = config_.domain;
  return s;
}

bool GptpWorker::ReadPublished(std::int64_t local_wall_ns, std::int64_t& gptp_ns, bool* locked) const {
  PublishedClock clock;
  {
    std::lock_guard hold(clock_mutex_);
    clock = published_;
  }
  if (!clock.running) return false;
  if (locked) *locked = clock.grandmaster || clock.synced;
  if (clock.grandmaster) {
    gptp_ns = local_wall_ns + (clocks_.ptp_ns() - clocks_.wall_ns());
    return true;
  }
  if (clock.synced || clock.holdover) {
    gptp_ns = local_wall_ns + clock.servo.OffsetAt(local_wall_ns);
    return true;
  }
  return false;
}

bool GptpWorker::Now(std::int64_t& gptp_ns, bool* locked) const {
  return ReadPublished(clocks_.wall_ns(), gptp_ns, locked);
}

bool GptpWorker::LocalToGptp(std::int64_t local_wall_ns, std::int64_t& gptp_ns, bool* locked) const {
  return ReadPublished(local_wall_ns, gptp_ns, locked);
}

}  // namespace orvex
