#include "linktest/LinkTestRunner.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "linktest/LinkChannel.h"
#include "linktest/LinkRecord.h"
#include "linktest/LinkSession.h"

namespace orvex::linktest {
namespace {

std::atomic<bool> g_claimed{false};

audio_worker::LinkTestOutcome OutcomeOf(OpenKind kind) {
  switch (kind) {
    case OpenKind::Connected:
      return audio_worker::LINK_TEST_OUTCOME_CONNECTED;
    case OpenKind::Refused:
      return audio_worker::LINK_TEST_OUTCOME_REFUSED;
    case OpenKind::TimedOut:
      return audio_worker::LINK_TEST_OUTCOME_TIMED_OUT;
    case OpenKind::HandshakeFailed:
      return audio_worker::LINK_TEST_OUTCOME_HANDSHAKE_FAILED;
    case OpenKind::BindFailed:
      return audio_worker::LINK_TEST_OUTCOME_BIND_FAILED;
    case OpenKind::Cancelled:
      return audio_worker::LINK_TEST_OUTCOME_CANCELLED;
    default:
      return audio_worker::LINK_TEST_OUTCOME_ERROR;
  }
}

}  // namespace

LinkTestRunner::LinkTestRunner(audio_worker::LinkTestPlan plan, Hooks hooks)
    : plan_(std::move(plan)), hooks_(std::move(hooks)) {}

LinkTestRunner::~LinkTestRunner() {
  Cancel();
  Join();
  // Destroyed by its own thread (its owner went away in an update it emitted):
  // the thread ends right after, touching nothing of the runner.
  if (thread_.joinable()) thread_.detach();
}

void LinkTestRunner::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void LinkTestRunner::Go(std::uint32_t step) {
  {
    std::lock_guard hold(mutex_);
    released_ = std::max<std::int64_t>(released_, step);
  }
  wake_.notify_all();
}

void LinkTestRunner::Cancel() {
  {
    std::lock_guard hold(mutex_);
    cancel_.store(true);
    if (connection_ != nullptr) connection_->Close();
  }
  wake_.notify_all();
}

void LinkTestRunner::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool LinkTestRunner::TryClaim() {
  bool expected = false;
  return g_claimed.compare_exchange_strong(expected, true);
}

void LinkTestRunner::Release() { g_claimed.store(false); }

bool LinkTestRunner::WaitForGo(std::uint32_t step) {
  const std::int64_t deadline = hooks_.timers.Now() + std::int64_t{plan_.go_timeout_s()} * 1000000000;
  std::unique_lock hold(mutex_);
  const auto released = [&] { return cancel_.load() || released_ >= std::int64_t{step}; };
  // Short slices, so that the deadline follows the runner's clock.
  while (!released() && hooks_.timers.Now() < deadline) wake_.wait_for(hold, std::chrono::milliseconds(10), released);
  return released_ >= std::int64_t{step} && !cancel_.load();
}

void LinkTestRunner::Run() {
  const std::vector<audio_worker::LinkTestStep> steps = BuildSteps(plan_);
  {
    audio_worker::LinkTestUpdate update;
    audio_worker::LinkTestAccepted& accepted = *update.mutable_accepted();
    accepted.set_test_id(plan_.test_id());
    for (const auto& step : steps) *accepted.add_steps() = step;
    accepted.set_core_id(hooks_.core_id);
    const std::uint64_t grandmaster = hooks_.clock.grandmaster ? hooks_.clock.grandmaster() : 0;
    accepted.set_ptp_grandmaster(grandmaster);
    accepted.set_ptp_synced(grandmaster != 0);
    hooks_.emit(update);
  }
  for (const auto& step : steps) {
    if (cancel_.load()) break;
    audio_worker::LinkTestUpdate update;
    *update.mutable_result() = RunStep(step);
    hooks_.emit(update);
  }
  audio_worker::LinkTestUpdate update;
  update.mutable_finished()->set_test_id(plan_.test_id());
  update.mutable_finished()->set_cancelled(cancel_.load());
  hooks_.emit(update);
}

audio_worker::LinkTestStepResult LinkTestRunner::RunStep(const audio_worker::LinkTestStep& step) {
  const bool source = plan_.role() == audio_worker::LINK_TEST_ROLE_SOURCE;
  const audio_worker::LinkTestEndpoint& own = source ? plan_.source() : plan_.destination();
  const audio_worker::LinkTestEndpoint& peer = source ? plan_.destination() : plan_.source();
  const auto protocol = step.protocol();
  const bool udp = protocol == audio_worker::LINK_TEST_PROTOCOL_UDP;
  const bool listens = !udp && step.listener() == plan_.role();

  audio_worker::LinkTestStepResult result;
  result.set_test_id(plan_.test_id());
  result.set_role(plan_.role());
  *result.mutable_step() = step;
  OpenResult open;

  StreamOpen parameters;
  parameters.bind_address = own.bind_address();
  parameters.port = own.port();
  parameters.peer = SocketAddress{peer.address(), peer.port()};
  parameters.timeout_ms = static_cast<int>(plan_.connect_timeout_s() * 1000);

  std::unique_ptr<PendingListener> listener;
  std::unique_ptr<LinkChannel> channel;
  bool ready = true;
  if (udp) {
    channel = OpenUdp(UdpOpen{parameters.bind_address, parameters.port, parameters.peer}, open);
    ready = channel != nullptr;
  } else if (listens) {
    listener = protocol == audio_worker::LINK_TEST_PROTOCOL_TCP ? ListenTcp(parameters, open) : ListenSrt(parameters, open);
    ready = listener != nullptr;
  }
  result.set_peer_address(parameters.peer.ToString());

  {
    audio_worker::LinkTestUpdate update;
    update.mutable_ready()->set_step(step.index());
    hooks_.emit(update);
  }
  if (!WaitForGo(step.index())) {
    result.set_outcome(audio_worker::LINK_TEST_OUTCOME_CANCELLED);
    result.set_detail(cancel_.load() ? "cancelled"
                                     : "no Go for this step within " + std::to_string(plan_.go_timeout_s()) + " s");
    Cancel();
    return result;
  }
  if (!ready) {
    result.set_outcome(OutcomeOf(open.kind));
    result.set_detail(open.detail);
    return result;
  }
  if (!udp) {
    if (listens) {
      channel = listener->Accept(parameters.timeout_ms + 5000, cancel_, open);
      listener.reset();
    } else {
      channel = protocol == audio_worker::LINK_TEST_PROTOCOL_TCP ? ConnectTcp(parameters, cancel_, open)
                                                                 : ConnectSrt(parameters, cancel_, open);
    }
    result.set_connect_ms(open.connect_ms);
    if (!channel) {
      result.set_outcome(OutcomeOf(open.kind));
      result.set_detail(open.detail);
      return result;
    }
  }
  result.set_local_address(channel->local_address);
  if (!udp) result.set_observed_peer_address(channel->peer_address);
  // A connection is Cancel's to close from here until it goes (declared
  // after the channel, the registration ends first); a cancel that came
  // before is applied now.
  struct Registration {
    LinkTestRunner* runner = nullptr;
    void End() {
      if (runner == nullptr) return;
      std::lock_guard hold(runner->mutex_);
      runner->connection_ = nullptr;
      runner = nullptr;
    }
    ~Registration() { End(); }
  } registration;
  if (!udp) {
    std::lock_guard hold(mutex_);
    connection_ = channel.get();
    if (cancel_.load()) channel->Close();
    registration.runner = this;
  }

  const bool no_load = hooks_.live_streams && hooks_.live_streams() && !plan_.allow_with_live_streams();
  SessionConfig config;
  config.token = RecordToken(plan_.test_id());
  config.transport = udp ? 0 : protocol == audio_worker::LINK_TEST_PROTOCOL_TCP ? 1 : 2;
  config.phases = BuildPhases(plan_, plan_.role(), no_load, kLiveStreamsReason);
  config.packet_size = plan_.packet_size();
  config.probe_rate_hz = static_cast<std::int32_t>(plan_.probe_rate_hz());
  config.start_mbps = plan_.capacity().start_mbps();
  config.max_mbps = plan_.capacity().max_mbps();
  config.loss_limit = plan_.capacity().loss_limit();
  config.step_ms = plan_.capacity().step_ms();
  config.rate_mode = plan_.sustained().rate_mode();
  config.mbps = plan_.sustained().mbps();
  config.share = plan_.sustained().share();
  config.audio_channels = plan_.sustained().audio_channels();
  config.audio_packet_time_us = plan_.sustained().audio_packet_time_us();
  config.report_interval_s = plan_.sustained().report_interval_s();
  config.clock = hooks_.clock;
  config.timers = hooks_.timers;
  config.limit_mbps = hooks_.max_mbps;

  const std::uint32_t index = step.index();
  auto session = std::make_unique<LinkSession>(*channel, std::move(config), cancel_,
                                               [this, index](const SessionProgress& progress) {
                                                 audio_worker::LinkTestUpdate update;
                                                 audio_worker::LinkTestProgress& p = *update.mutable_progress();
                                                 p.set_step(index);
                                                 p.set_phase(progress.phase);
                                                 p.set_offered_mbps(progress.offered_mbps);
                                                 p.set_received_mbps(progress.received_mbps);
                                                 p.set_rtt_ms(progress.rtt_ms);
                                                 p.set_loss(progress.loss);
                                                 p.set_elapsed_s(progress.elapsed_s);
                                                 p.set_total_s(progress.total_s);
                                                 hooks_.emit(update);
                                               });
  if (udp) {
    const ContactResult contact =
        session->Contact(std::min<std::int64_t>(std::int64_t{plan_.connect_timeout_s()} * 1000, 5000));
    result.set_udp_heard(contact.udp_heard);
    result.set_udp_peer_heard(contact.udp_peer_heard);
    result.set_observed_peer_address(contact.observed_peer);
    const bool heard = contact.udp_heard != audio_worker::LINK_TEST_UDP_PATH_NONE;
    const bool peer_heard = contact.udp_peer_heard != audio_worker::LINK_TEST_UDP_PATH_NONE;
    if (cancel_.load()) {
      result.set_outcome(audio_worker::LINK_TEST_OUTCOME_CANCELLED);
      return result;
    }
    if (!heard && !peer_heard) {
      result.set_outcome(audio_worker::LINK_TEST_OUTCOME_TIMED_OUT);
      result.set_detail("no UDP packets from " + parameters.peer.ToString() + " arrived");
      return result;
    }
    if (!heard) {
      result.set_outcome(audio_worker::LINK_TEST_OUTCOME_ONE_WAY);
      result.set_detail("this core's packets arrive at the other, but none come back");
      return result;
    }
    if (!peer_heard) {
      result.set_outcome(audio_worker::LINK_TEST_OUTCOME_ONE_WAY);
      result.set_detail("packets from the other core arrive, but it never heard this one");
      return result;
    }
  }
  for (auto& phase : session->Run()) *result.add_phases() = std::move(phase);
  result.set_ptp_common_clock(session->ptp_common_clock());
  if (cancel_.load()) {
    result.set_outcome(audio_worker::LINK_TEST_OUTCOME_CANCELLED);
  } else {
    result.set_outcome(audio_worker::LINK_TEST_OUTCOME_CONNECTED);
    if (session->peer_closed_early()) result.set_detail("the other core closed the connection early");
  }
  if (udp) {
    if (const std::string observed = session->ObservedPeer(); !observed.empty()) result.set_observed_peer_address(observed);
  }
  session.reset();
  registration.End();
  channel.reset();
  return result;
}

}  // namespace orvex::linktest
