/*
 * Runs the audio engine as a whole and is the single entry point for changes to its streams,
 * routes, recordings, panels and party lines. StartSystem enables the managers, starts mDNS, PTP
 * and gPTP, waits for the clock with system_mutex_ released, and then starts the SIP thread;
 * StopSystem undoes a completed start, and a start that is cancelled cleans up after itself. Most
 * other methods hand the call to one manager and, once a stream has started, tell the panels, the
 * party lines or the source hook so that waiting members can join again. Two further locks stand
 * beside system_mutex_: one keeps sender session ids unique between outbound streams and direct
 * outs, the other guards the hook.
 */
#include "AES67Worker.h"

#include <thread>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "recordings/AudioRecordingManager.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "devices/InputDeviceAudioStream.h"
#include "devices/InputDeviceManager.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "outbound/RouteSink.h"
#include "forwarding/PacketForwardingStreamManager.h"
#include "devices/OutputDeviceAudioStream.h"
#include "devices/OutputDeviceManager.h"
#include "partylines/PanelConfigurationManager.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "mesh/MeshLineSlots.h"
#include "sip/SipUserAgent.h"
#include "sip/SipUserAgentManager.h"
#include "audio/StreamActivator.h"
#include "outbound/ToneChannel.h"
#include "outbound/ToneChannelManager.h"
#include "files/WavFileStreamManager.h"
#include "logging/Log.h"
#include "net/LibreLoop.h"
#include "common/NetworkPolicy.h"
#include "config/Gain.h"
#include "config/HostText.h"
#include "config/InterfaceLookup.h"
#include "timing/GptpWorker.h"

namespace {

// Monotonic time, so a change of the wall clock never makes a later activation look older. The
// epoch of this clock is arbitrary, so the values can be compared with each other but not read as
// a date.
std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes a new timestamp on each call, so two routes made one after the other carry their own
// times. Removals pass a level of 0, since they set no level.
Orvex::StreamActivator SystemTag(float level_db) { return Orvex::StreamActivator::System(level_db, SteadyNs()); }

// The level of a route made or re-levelled through the worker, whichever path
// it came by (the API, a configuration applied whole or as changes, the stored
// configuration): held to the range the API holds, NaN as 0 dB.
float RouteLevel(float level_db) { return orvex::gain::clampDb(level_db, "gain"); }

}  // namespace

// Stores the managers and creates the provider selection; no thread or clock runs until
// StartSystem. Starting, stopping and reinitializing skip a manager that was passed as null.
AES67Worker::AES67Worker(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                         std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound,
                         std::shared_ptr<AudioChannelManager> channels,
                         std::shared_ptr<OutputDeviceManager> output_devices,
                         std::shared_ptr<InputDeviceManager> input_devices,
                         std::shared_ptr<PanelConfigurationManager> panels,
                         std::shared_ptr<PartyLineManager> party_lines,
                         std::shared_ptr<WavFileStreamManager> wav_files, std::shared_ptr<ToneChannelManager> tones,
                         std::shared_ptr<AudioRecordingManager> recordings,
                         std::shared_ptr<PacketForwardingStreamManager> forwarding,
                         std::shared_ptr<SipUserAgentManager> sip)
    : provider_selection_(std::make_shared<orvex::audio_devices::ProviderSelection>()),
      settings_(std::move(settings)),
      automation_(std::move(automation)),
      outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      channels_(std::move(channels)),
      output_devices_(std::move(output_devices)),
      input_devices_(std::move(input_devices)),
      wav_files_(std::move(wav_files)),
      panels_(std::move(panels)),
      party_lines_(std::move(party_lines)),
      tones_(std::move(tones)),
      recordings_(std::move(recordings)),
      forwarding_(std::move(forwarding)),
      sip_(std::move(sip)) {
  // The callback holds a bare pointer to this worker, so the id is kept for the destructor to
  // unregister with. Otherwise a channel released later would call into a destroyed object.
  if (channels_ != nullptr) {
    release_listener_id_ =
        channels_->RegisterReleaseListener([this](const AudioChannel& channel) { OnChannelReleased(channel); });
  }
}

// Stops first and unregisters second, so a channel released while the streams are being torn down
// still has its routes removed through OnChannelReleased. The stop also joins the SIP thread,
// which would end the process if its std::thread were destroyed while joinable.
AES67Worker::~AES67Worker() {
  StopSystem();
  if (channels_ != nullptr) channels_->UnregisterReleaseListener(release_listener_id_);
}

// Stays false while StartSystem is still waiting for the PTP lock. The call does not block for
// that wait, because the mutex is free during it.
bool AES67Worker::started() const {
  std::lock_guard<std::mutex> guard(system_mutex_);
  return started_;
}

// Returns true as soon as the managers are enabled, which comes before mDNS, the clocks and the
// SIP thread are up. On a timeout it returns false. StopSystem does not clear the flag, so after
// one start later calls return at once.
bool AES67Worker::WaitForManagersEnabled(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(system_mutex_);
  return managers_enabled_changed_.wait_for(guard, timeout, [this] { return managers_enabled_; });
}

// Called with system_mutex_ held. The interface and the free-running switch come from the members,
// so a caller that changes them must do so before this call; the RPC port always comes from the
// current settings.
void AES67Worker::StartPtp(std::uint8_t domain, int sync_interval, int multicast_ttl) {
  // Copied whole, so the IPv6 switch and the RPC port used below come from the same state of the
  // settings.
  const orvex::SystemConfigData system = settings_.system.read()->data;
  // The family of the start also when a settings change restarts the clock:
  // a change of the IPv6 switch takes effect at the next start.
  const bool ipv6 = orvex::NetworkPolicy::Instance().ipv6_at_start() && system.ptp_over_ipv6;
  ptp_worker_.Start(ptp_interface_, domain, sync_interval, free_running_, multicast_ttl, system.base.rpc_port, ipv6);
}

// Works in two locked steps with the PTP wait between them, so that StopSystem, RestartPtp and the
// queries can get the mutex while a start is waiting. Returns false when the system already runs
// or the start was cancelled; a wait that merely times out still leads to a started system.
bool AES67Worker::StartSystem(const std::string& provider, const std::string& ptp_interface,
                              const std::string& audio_interface, std::uint8_t domain, int sync_interval,
                              bool free_running, std::uint32_t audio_drift_packets, std::uint32_t playout_delay_ms,
                              std::uint32_t resync_threshold_ms, int multicast_ttl,
                              const std::function<bool()>& stop_requested) {
  {
    // This guard's scope must end before WaitForPtpLock, which takes the same non-recursive mutex
    // when it is cancelled.
    std::lock_guard<std::mutex> guard(system_mutex_);
    LOG(INFO) << "AES67Worker::StartSystem";
    if (started_) return false;
    // Forgets a stop from an earlier run. A stop that comes after this line is noticed either by
    // the wait loop or by the check that follows it.
    stop_requested_ = false;
    // Set before the device managers are enabled, since they are handed this same shared object.
    // SetAudioProvider later changes the selection through it.
    provider_selection_->Set(provider);
    // Kept as members because they outlive this call: MovePtpPort starts the clock again with the
    // same interface and free-running switch, and StartOutboundStream falls back on the drift,
    // playout and resync values.
    ptp_interface_ = ptp_interface;
    audio_interface_ = audio_interface;
    free_running_ = free_running;
    audio_drift_packets_ = audio_drift_packets;
    playout_delay_ms_ = playout_delay_ms;
    resync_threshold_ms_ = resync_threshold_ms;
    multicast_ttl_ = multicast_ttl;
    LOG(INFO) << "AES67Worker: audio provider \"" << provider << "\", PTP interface \"" << ptp_interface
              << "\", audio interface \"" << audio_interface << "\", domain " << static_cast<int>(domain)
              << ", free running " << (free_running ? "yes" : "no") << ", drift packets " << audio_drift_packets
              << ", playout delay " << playout_delay_ms << " ms, resync threshold " << resync_threshold_ms
              << " ms, multicast TTL " << multicast_ttl;

    // The managers in their fixed order; each logs its own refusal.
    if (inbound_ != nullptr) inbound_->enable(audio_interface_, multicast_ttl_, audio_drift_packets_);
    if (outbound_ != nullptr) outbound_->enable(audio_interface_, audio_drift_packets_, playout_delay_ms_, resync_threshold_ms_);
    // The input device manager also receives the channel manager, which the output side is not
    // given.
    if (input_devices_ != nullptr) {
      input_devices_->enable(provider_selection_, static_cast<int>(audio_drift_packets_),
                             static_cast<int>(resync_threshold_ms_), channels_);
    }
    if (output_devices_ != nullptr) output_devices_->enable(provider_selection_, audio_drift_packets_, playout_delay_ms_);
    // The WAV file manager is enabled here once it exists.
    if (wav_files_ != nullptr) {
      wav_files_->enable(static_cast<int>(audio_drift_packets_), static_cast<int>(resync_threshold_ms_));
    }
    if (tones_ != nullptr) tones_->enable(static_cast<int>(audio_drift_packets_), static_cast<int>(resync_threshold_ms_));
    // Recordings always run at 48000 Hz, reading their sources a playout delay behind.
    if (recordings_ != nullptr)
      recordings_->enable(48000, static_cast<int>(audio_drift_packets_), static_cast<int>(playout_delay_ms_));
    // Then the timestamp-preserving inbound manager, once it exists, and packet forwarding.
    if (forwarding_ != nullptr)
      forwarding_->Enable(audio_interface_, multicast_ttl_, audio_drift_packets_, playout_delay_ms_);

    // Set and announced under the mutex, so a waiter cannot miss it between testing the flag and
    // going to sleep. It comes before the clocks so that waiters need not sit through the PTP
    // wait.
    managers_enabled_ = true;
    managers_enabled_changed_.notify_all();

    StartMdns();
    StartPtp(domain, sync_interval, multicast_ttl_);
    // From here RestartPtp and MovePtpPort act on the clock, even while this start is still
    // waiting for its lock.
    ptp_running_ = true;
    StartGptp();
  }

  // When the wait is cancelled it has already stopped mDNS and both clocks, so there is nothing to
  // undo here. The managers stay enabled.
  if (!WaitForPtpLock(stop_requested)) return false;

  std::lock_guard<std::mutex> guard(system_mutex_);
  // Catches a stop that arrived after the last poll but before this lock was taken. StopSystem
  // found started_ false and returned without stopping anything, so the services begun above have
  // to be stopped here.
  if (stop_requested_) {
    LOG(WARNING) << "stop requested during startup so AES67 worker will not start";
    mdns_.Stop();
    orvex::GptpWorker::Instance().Stop();
    ptp_worker_.Stop();
    ptp_running_ = false;
    return false;
  }
  // The thread and the flag are set under one lock, so StopSystem sees either both or neither. If
  // the flag were visible without the thread, a stop would skip the join.
  sip_thread_ = std::thread([this] { RunSipThread(); });
  started_ = true;
  return true;
}

// Called with system_mutex_ held. With mDNS disabled in the settings it returns without touching
// the responder.
void AES67Worker::StartMdns() {
  const orvex::SystemConfigData system = settings_.system.read()->data;
  if (!system.base.mdns_enabled) return;
  std::vector<std::array<std::uint8_t, 16>> ipv6;
  // Stays 0, with the address list empty, unless the audio interface has at least one routable
  // IPv6 address. The responder therefore gets either both an index and addresses or neither.
  unsigned index = 0;
  // IPv6 has to be on at the start, and an audio interface has to be configured, before any
  // address is looked up.
  const bool with_ipv6 = orvex::NetworkPolicy::Instance().ipv6_at_start() && system.base.audio_interface_address;
  // Captures a copy of the interface text rather than this worker, so the responder can call it
  // later without reading a member that system_mutex_ guards.
  const auto routable_ipv6 = [interface_address = audio_interface_] {
    std::vector<std::array<std::uint8_t, 16>> addresses;
    // Looks the interface up afresh on each call, which is how changed addresses are noticed. An
    // interface that cannot be found gives an empty list, not an error.
    if (const auto interface = orvex::InterfaceAddressesFor(interface_address))
      for (const orvex::IpAddr& address : interface->RoutableIpv6()) addresses.push_back(address.bytes());
    return addresses;
  };
  if (with_ipv6) {
    if (const auto interface = orvex::InterfaceAddressesFor(audio_interface_)) {
      ipv6 = routable_ipv6();
      if (!ipv6.empty()) index = interface->index;
    }
  }
  // The AAAA records follow the interface's addresses while the responder
  // runs (renumbered, temporary addresses renewed); it answers on the IPv6
  // group when the interface had some at the start.
  mdns_.FollowIpv6(with_ipv6 ? MdnsWorker::Ipv6Source(routable_ipv6) : MdnsWorker::Ipv6Source());
  mdns_.Start(audio_interface_, orvex::MdnsHostName(system.base.mdns_host_name), system.base.mdns_service_name,
              system.base.rpc_port, system.base.mdns_ttl, ipv6, index);
}

// A failure is logged and goes no further: the audio system starts without gPTP, and StartSystem
// waits for the PTP worker's lock only.
void AES67Worker::StartGptp() {
  const orvex::SystemConfigData system = settings_.system.read()->data;
  // Turned on without an interface, the port is still started, to fail with
  // its reason in the status rather than stay silently off.
  if (!system.gptp_enabled) return;
  orvex::GptpConfig config;
  config.interface_name = system.avb_interface_name;
  config.domain = system.gptp_domain;
  config.priority1 = system.gptp_priority1;
  config.priority2 = system.gptp_priority2;
  std::string error;
  if (!orvex::GptpWorker::Instance().Start(config, error)) {
    LOG(WARNING) << "gPTP did not start" << (config.interface_name.empty() ? "" : " on " + config.interface_name)
                 << ": " << error;
  }
}

// The body of sip_thread_. It ends once WakeSipThreadForShutdown has stopped the libre loop, and
// StopSystem joins it after that.
void AES67Worker::RunSipThread() {
  // The SIP manager comes up on this thread before the loop runs (its libre
  // work then runs here) and goes down after the loop; without it, or when it
  // fails, the loop still runs for the TURN transports.
  bool sip_up = false;
  // Three outcomes need different cleanup: a failed Initialize needs no Shutdown, a failed enable
  // is shut down at once, and a manager that came up is shut down after the loop. sip_up records
  // the last case, so that Shutdown runs at most once here.
  if (sip_ == nullptr) {
    LOG(WARNING) << "SIP manager not created";
  } else if (!sip_->Initialize()) {
    LOG(ERROR) << "Failed to initialize SIP manager";
  } else if (!sip_->enable()) {
    LOG(ERROR) << "Failed to enable SIP manager";
    sip_->Shutdown();
  } else {
    sip_up = true;
  }
  // Blocks for as long as the system runs; a false result means the loop did not run.
  if (!orvex::LibreLoop::Instance().Run()) LOG(ERROR) << "AES67Worker: the libre event loop did not run";
  if (sip_up) sip_->Shutdown();
}

bool AES67Worker::AddSipUserAgent(const SipAccountConfig& account) {
  if (sip_ == nullptr) {
    LOG(ERROR) << "SIP manager not initialized";
    return false;
  }
  return sip_->AddSipUserAgent(account);
}

bool AES67Worker::RemoveSipUserAgent(std::uint32_t session_id) {
  if (sip_ == nullptr) {
    LOG(ERROR) << "SIP manager not initialized";
    return false;
  }
  return sip_->RemoveSipUserAgent(session_id);
}

// The agent's call() reports success as 0, which becomes true here. An absent SIP manager and an
// agent that cannot be found both give false, so the caller cannot tell these apart from a failed
// call.
bool AES67Worker::SipDial(std::uint32_t session_id, const std::string& uri) {
  const auto agent = sip_ ? sip_->GetSipUserAgent(session_id) : nullptr;
  return agent != nullptr && agent->call(uri) == 0;
}

// Does nothing when the manager or the agent is absent, and tells the caller nothing about it.
void AES67Worker::SipHangup(std::uint32_t session_id) {
  if (const auto agent = sip_ ? sip_->GetSipUserAgent(session_id) : nullptr) agent->hangup();
}

// Makes Run() return in RunSipThread. StopSystem has to call this before it joins the thread, or
// the join would wait for a loop that nobody has ended.
void AES67Worker::WakeSipThreadForShutdown() { orvex::LibreLoop::Instance().Stop(); }

// Returns true when the clock is locked and also when the time limit has passed; only a cancelled
// wait returns false. Must be called without system_mutex_ held, because the cancel path takes it.
bool AES67Worker::WaitForPtpLock(const std::function<bool()>& stop_requested) {
  // Each of the three hooks in sync_wait_ can replace its real counterpart on its own, so the wait
  // can be run with a simulated clock. A hook left empty falls back to the steady clock, a real
  // sleep or the PTP worker's state.
  const auto now = sync_wait_.now ? sync_wait_.now : [] { return std::chrono::steady_clock::now(); };
  const auto sleep = sync_wait_.sleep ? sync_wait_.sleep
                                      : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto locked = sync_wait_.locked ? sync_wait_.locked : [] { return PtpWorker::GetPtpSynced(); };
  const auto t0 = now();
  auto progress = t0;
  // Tested before the loop, so an already locked clock costs no sleep. A StopSystem call pending
  // at this moment is not looked at here; StartSystem checks stop_requested_ once more after the
  // wait.
  if (locked()) {
    LOG(INFO) << "Aes67 worker started after ptp sync";
    return true;
  }
  while (true) {
    // A stop can come from StopSystem, through the member, or from the caller's own callback,
    // which may be empty. Since this is polled, cancelling takes up to one kSyncPoll.
    if (stop_requested_ || (stop_requested && stop_requested())) {
      LOG(WARNING) << "PTP sync wait cancelled so AES67 worker will not start";
      // Taken only for the cleanup. Held through the whole loop, it would block started(),
      // RestartPtp and StopSystem until the clock locked.
      std::lock_guard<std::mutex> guard(system_mutex_);
      mdns_.Stop();
      // A start that does not complete leaves no gPTP port running either.
      orvex::GptpWorker::Instance().Stop();
      ptp_worker_.Stop();
      // Cleared along with the clock, so that a settings change after a cancelled start does not
      // open PTP sockets again.
      ptp_running_ = false;
      return false;
    }
    const auto t = now();
    const auto elapsed = t - t0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // Reaching the limit exactly counts as expired. The PTP worker is left running, so it can
    // still lock after the system has started.
    if (elapsed >= kSyncWaitLimit) {
      LOG(WARNING) << "no PTP sync after " << seconds
                   << "s so starting anyway. Audio this core transmits will be rejected by receivers that are PTP "
                      "locked until it acquires a grandmaster.";
      return true;
    }
    // Measured from the previous message rather than from the start, and tested only once per
    // poll, so the spacing rounds up to whole polls. With an interval of 10 s and a poll of 3 s,
    // say, the messages would come at 12 s and 24 s.
    if (t - progress >= kSyncProgressInterval) {
      LOG(INFO) << "waiting for PTP sync (" << seconds << "s)";
      progress = t;
    }
    sleep(kSyncPoll);
    // Asked straight after the sleep and before the stop and limit tests of the next round, so a
    // lock gained during the last poll wins over both.
    if (locked()) {
      LOG(INFO) << "Aes67 worker started after ptp sync";
      return true;
    }
  }
}

// Raises the flag before taking the mutex, so a start in its PTP wait is cancelled without this
// call having to wait for it. That start then stops its own services.
void AES67Worker::StopSystem() {
  stop_requested_ = true;
  std::lock_guard<std::mutex> guard(system_mutex_);
  // Covers a system that never started, a second stop, the destructor after a stop, and a start
  // still in its wait.
  if (!started_) return;
  started_ = false;
  LOG(INFO) << "AES67Worker::StopSystem";
  orvex::GptpWorker::Instance().Stop();
  // Wake first, then join. The join happens with system_mutex_ held, so nothing that runs on the
  // SIP thread may take that mutex, or both threads would wait for each other.
  WakeSipThreadForShutdown();
  if (sip_thread_.joinable()) sip_thread_.join();
  ptp_worker_.Stop();
  ptp_running_ = false;
  mdns_.Stop();
  // Then packet forwarding.
  if (forwarding_ != nullptr) forwarding_->Disable();
  // Only device, file, tone and recording streams are torn down at this point. Inbound and
  // outbound streams, panels, party lines and channels are left to ReinitializeSystem.
  if (output_devices_ != nullptr) output_devices_->TeardownAllOutputDeviceAudioStreams();
  if (input_devices_ != nullptr) input_devices_->TeardownAllInputDeviceAudioStreams();
  if (wav_files_ != nullptr) wav_files_->TeardownAllWavFileStreams();
  if (tones_ != nullptr) tones_->TeardownAllToneChannels();
  if (recordings_ != nullptr) recordings_->TeardownAllAudioRecordings();
}

// Empties the managers of what they hold without stopping the clocks, mDNS or the SIP thread, so
// the system can be filled again while it runs. Returns true only when no teardown reported a
// failure; absent managers do not count as failures.
bool AES67Worker::ReinitializeSystem() {
  std::lock_guard<std::mutex> guard(system_mutex_);
  bool ok = true;
  // The teardown stands to the left of && so that it runs even after an earlier one failed. If the
  // SIP teardown returns false, for instance, the output devices are still torn down and ok stays
  // false to the end. With the operands swapped, the first failure would skip all the rest.
  if (sip_ != nullptr) ok = sip_->TeardownAllSipUserAgents() && ok;
  if (output_devices_ != nullptr) ok = output_devices_->TeardownAllOutputDeviceAudioStreams() && ok;
  if (input_devices_ != nullptr) ok = input_devices_->TeardownAllInputDeviceAudioStreams() && ok;
  if (panels_ != nullptr) ok = panels_->TeardownAllPanels() && ok;
  if (outbound_ != nullptr) ok = outbound_->TeardownAllOutboundAudioStreams() && ok;
  if (inbound_ != nullptr) ok = inbound_->TeardownAllInboundStreams() && ok;
  // Then the timestamp-preserving streams, once they exist.
  if (party_lines_ != nullptr) ok = party_lines_->TeardownAllPartyLines() && ok;
  if (wav_files_ != nullptr) ok = wav_files_->TeardownAllWavFileStreams() && ok;
  if (tones_ != nullptr) ok = tones_->TeardownAllToneChannels() && ok;
  if (recordings_ != nullptr) ok = recordings_->TeardownAllAudioRecordings() && ok;
  if (forwarding_ != nullptr) ok = forwarding_->TeardownAllStreams() && ok;
  // Channels go last, after the streams, lines and recordings that may still have them as sources.
  if (channels_ != nullptr) ok = channels_->TeardownAllChannels() && ok;
  return ok;
}

// Applies the saved PTP settings to a running clock. The interface and the free-running switch
// given to StartSystem are replaced by those from the settings, and later restarts use the new
// ones.
void AES67Worker::RestartPtp() {
  std::lock_guard<std::mutex> guard(system_mutex_);
  // A core that runs no audio system (safe mode, a mesh witness, one stopping
  // or not started yet) runs no PTP either: its new settings are in the
  // settings file for the next start, and no socket is opened for them now.
  if (!ptp_running_) {
    LOG(INFO) << "PTP settings changed; the PTP clock is not running on this core, so they take effect when it "
                 "starts";
    return;
  }
  const orvex::SystemConfigData system = settings_.system.read()->data;
  // Both members have to be updated before StartPtp, which reads them instead of taking them as
  // arguments.
  ptp_interface_ = orvex::interfaceIpv4Text(system.base.ptp_interface_address);
  free_running_ = system.base.ignore_master_clock;
  LOG(INFO) << "re-applying PTP settings: interface " << ptp_interface_ << ", domain "
            << static_cast<int>(system.base.domain) << ", free running " << (free_running_ ? "yes" : "no");
  // The TTL from the settings goes to the clock alone; multicast_ttl_ keeps the value the managers
  // were enabled with.
  StartPtp(system.base.domain, static_cast<int>(system.base.sync_interval), system.base.multicast_ttl);
}

// The port argument is used only in the log line. StartPtp reads the RPC port from the settings,
// so the new port must be saved there before this is called. The interface and the free-running
// switch stay as they are.
void AES67Worker::MovePtpPort(int port) {
  std::lock_guard<std::mutex> guard(system_mutex_);
  if (!ptp_running_) return;  // it starts with the saved port
  LOG(INFO) << "the gRPC port moved to " << port << ", so the PTP clock starts again with a port identity that "
            << "carries it";
  const orvex::SystemConfigData system = settings_.system.read()->data;
  StartPtp(system.base.domain, static_cast<int>(system.base.sync_interval), system.base.multicast_ttl);
}

// Unlike the PTP clock, the responder is given the new port directly, so this does not depend on
// the settings having been saved.
void AES67Worker::MoveMdnsPort(int port) {
  std::lock_guard<std::mutex> guard(system_mutex_);
  mdns_.MovePort(port);
}

// Changes the selection shared with both device managers and returns false if it refuses the name.
// The stream counts are there for the log line only, and an absent manager counts as 0.
bool AES67Worker::SetAudioProvider(const std::string& name) {
  if (!provider_selection_->Set(name)) return false;
  const std::size_t inputs = input_devices_ != nullptr ? input_devices_->GetInputDeviceAudioStreams().size() : 0;
  const std::size_t outputs = output_devices_ != nullptr ? output_devices_->GetOutputDeviceAudioStreams().size() : 0;
  LOG(INFO) << "AES67Worker: audio provider is now " << name << ", reopening " << inputs << " input and " << outputs
            << " output device streams on it";
  return true;
}

// Called for each released channel so that whatever mixes, records or sends it drops it as a
// source. It takes none of the worker's locks, so it can run while StopSystem or
// ReinitializeSystem holds system_mutex_; adding that lock here could deadlock a teardown that
// releases channels.
void AES67Worker::OnChannelReleased(const AudioChannel& channel) const {
  if (outbound_ != nullptr) outbound_->RemoveSourceChannel(channel);
  if (output_devices_ != nullptr) output_devices_->RemoveSourceChannel(channel);
  if (recordings_ != nullptr) recordings_->RemoveSourceChannel(channel);
  if (sip_ != nullptr) sip_->RemoveSourceChannel(channel);
  if (party_lines_ != nullptr) party_lines_->RemoveSourceChannel(channel);
}

// An empty function turns the notices off. A hook copied by NotifySourceStarted just before the
// change may still run once after this returns.
void AES67Worker::SetSourceStartedHook(std::function<void(EntityKey)> hook) {
  std::lock_guard hold(source_hook_mutex_);
  source_started_ = std::move(hook);
}

// Copies the hook under the lock and calls it with the lock released, so the hook may start
// further streams, or replace itself, without deadlock.
void AES67Worker::NotifySourceStarted(EntityKey source) const {
  std::function<void(EntityKey)> hook;
  {
    std::lock_guard hold(source_hook_mutex_);
    hook = source_started_;
  }
  if (hook) hook(source);
}

// The pointer that the lookup fills in is dropped; only whether the channel exists is reported.
// The answer holds for the moment of the call.
bool AES67Worker::HasRemoteChannel(AudioChannelKey key) const {
  AudioChannel* channel = nullptr;
  return channels_ != nullptr && channels_->FindRemoteChannel(key, &channel);
}

// Tells whether a key names an existing channel that can receive audio: on an output device, an
// outbound stream or a SIP call. Every other entity type gives false.
bool AES67Worker::HasListenerChannel(AudioChannelKey key) const {
  // Turned away before any manager sees it, and before the cast to unsigned below, which would
  // turn -1 into 4294967295.
  if (key.channel_index < 0) return false;
  switch (EntityKeyType(key.key)) {
    case kEntityTypeOutputDevice:
      return output_devices_ != nullptr && output_devices_->HasChannel(key);
    case kEntityTypeOutboundChannel: {
      if (outbound_ == nullptr) return false;
      // The pointer is copied under the manager's mutex and used after it is released. The shared
      // ownership keeps the stream alive even if it is stopped in between.
      std::shared_ptr<OutboundStream> stream;
      {
        std::lock_guard<std::mutex> guard(outbound_->mutex());
        const auto it = outbound_->streams().find(EntityKeySession(key.key));
        if (it != outbound_->streams().end()) stream = it->second;
      }
      // Indexes count from 0: a stream of two channels accepts 0 and 1 and refuses 2.
      return stream != nullptr && static_cast<unsigned>(key.channel_index) < stream->get_channel_count();
    }
    case kEntityTypeSipChannel:
      return sip_ != nullptr && sip_->HasSendChannel(key);
    default:
      return false;
  }
}

// The map is keyed by StreamKey, not by session id, so it has to be searched through. The loop
// does not stop at the first match, so every stream with the id is marked.
void AES67Worker::MarkInboundStreamInfrastructure(unsigned session_id) const {
  for (const auto& [key, stream] : inbound_->GetInboundStreams()) {
    if (stream->session_id() == session_id) stream->infrastructure = true;
  }
}

// Both marks change later behaviour: infrastructure keeps StopOutboundStream from taking the
// listeners off their party lines, and routes_owned makes the client route calls refuse the
// stream. The marks are only ever set here, so passing routes_owned as false does not clear an
// earlier one. An unknown id changes nothing.
void AES67Worker::MarkOutboundStreamInfrastructure(unsigned session_id, bool routes_owned) const {
  std::shared_ptr<OutboundStream> stream;
  {
    std::lock_guard<std::mutex> guard(outbound_->mutex());
    const auto it = outbound_->streams().find(session_id);
    if (it != outbound_->streams().end()) stream = it->second;
  }
  if (stream == nullptr) return;
  stream->infrastructure = true;
  if (routes_owned) stream->routes_owned = true;
}

std::vector<std::shared_ptr<InputDeviceAudioStream>> AES67Worker::GetInputDeviceAudioStreams() const {
  return input_devices_->GetInputDeviceAudioStreams();
}
std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>> AES67Worker::GetOutputDeviceAudioStreams() const {
  if (output_devices_ == nullptr) return {};
  return output_devices_->GetOutputDeviceAudioStreams();
}
// A direct out is an outbound stream of its own, sending under its session id
// (its RTP source and its SDP session): no outbound stream may have that id,
// whichever of the two comes first and by whatever path (the API, a
// configuration apply, the stored configuration at start).
bool AES67Worker::StartInputDeviceAudioStream(const InputAudioDeviceConfig& config) {
  {
    // Held across both the check and the start, so StartOutboundStream cannot claim the same id
    // between them. GetOutboundStreams takes the outbound manager's mutex inside this one, so the
    // two must not be taken in the opposite order elsewhere.
    std::lock_guard claiming(sender_session_ids_);
    if (config.direct_out.enabled && outbound_ != nullptr &&
        GetOutboundStreams().contains(config.direct_out.session_id)) {
      LOG(ERROR) << "Failed to add input device stream " << config.session_id << ", direct out session "
                 << config.direct_out.session_id << " is already an outbound stream";
      return false;
    }
    if (!input_devices_->StartInputDeviceAudioStream(config)) return false;
  }
  // Panel keys left listening to a device stream removed before hear it again, as an inbound stream's.
  if (panels_) panels_->SourceStarted(MakeEntityKey(config.session_id, kEntityTypeInputDevice));
  // Reached only once the stream exists and the id lock has been released, so the hook is free to
  // start other streams.
  NotifySourceStarted(MakeEntityKey(config.session_id, kEntityTypeInputDevice));
  return true;
}
bool AES67Worker::StopInputDeviceAudioStream(unsigned session_id) {
  return input_devices_->StopInputDeviceAudioStream(session_id);
}
bool AES67Worker::StartOutputDeviceAudioStream(const OutputAudioDeviceConfig& config) {
  if (!output_devices_->StartOutputDeviceAudioStream(config)) return false;
  // Party-line listeners on a device that stopped and starts again stay members: they join again.
  const EntityKey sink = MakeEntityKey(static_cast<std::uint32_t>(config.device_id), kEntityTypeOutputDevice);
  if (party_lines_) party_lines_->SinkStarted(sink);
  // So do latched panel keys' crosspoints into it.
  if (panels_) panels_->SinkStarted(sink);
  // The hook is called for outputs as well as sources; the entity type in the key tells them
  // apart.
  NotifySourceStarted(sink);
  return true;
}
// The party lines are told only after the device has really stopped. Start and stop cast the
// device id in the same way, so both arrive at the same key, even for a negative id.
bool AES67Worker::StopOutputDeviceAudioStream(int device_id) {
  if (!output_devices_->StopOutputDeviceAudioStream(device_id)) return false;
  // Its listeners leave their lines while it is gone, and join again as it starts.
  if (party_lines_) party_lines_->SinkStopped(MakeEntityKey(static_cast<std::uint32_t>(device_id), kEntityTypeOutputDevice));
  return true;
}
// The level is limited once, before use, so the route and its activation tag carry the same value.
bool AES67Worker::AddRemoteChannelToOutputDeviceAudioStream(EntityKey source, unsigned source_channel, int device,
                                                            int device_channel, float level_db) {
  level_db = RouteLevel(level_db);
  return output_devices_->AddRemoteChannelToOutputDeviceAudioStream(source, source_channel, device, device_channel,
                                                                     level_db, SystemTag(level_db));
}
bool AES67Worker::RemoveRemoteChannelFromOutputDeviceAudioStream(EntityKey source, unsigned source_channel, int device,
                                                                 int device_channel) {
  return output_devices_->RemoveRemoteChannelFromOutputDeviceAudioStream(source, source_channel, device,
                                                                          device_channel, SystemTag(0));
}
bool AES67Worker::AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(EntityKey source, unsigned source_channel,
                                                                      int device, int device_channel, float level_db) {
  level_db = RouteLevel(level_db);
  return output_devices_->AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(source, source_channel, device,
                                                                               device_channel, level_db,
                                                                               SystemTag(level_db));
}
bool AES67Worker::AddWavFileStream(const AudioFilesConfig& config) {
  if (wav_files_ == nullptr || !wav_files_->AddWavFileStream(config)) return false;
  NotifySourceStarted(MakeEntityKey(config.session_id, kEntityTypeAudioFileChannel));
  return true;
}
// Like the playback calls below, this returns false both when there is no WAV file manager and
// when the manager refuses.
bool AES67Worker::RemoveWavFileStream(unsigned session_id) {
  return wav_files_ != nullptr && wav_files_->RemoveWavFileStream(session_id);
}
bool AES67Worker::PlayWavFileStream(unsigned session_id) {
  return wav_files_ != nullptr && wav_files_->PlayWavFileStream(session_id);
}
bool AES67Worker::PauseWavFileStream(unsigned session_id) {
  return wav_files_ != nullptr && wav_files_->PauseWavFileStream(session_id);
}
bool AES67Worker::ResumeWavFileStream(unsigned session_id) {
  return wav_files_ != nullptr && wav_files_->ResumeWavFileStream(session_id);
}
bool AES67Worker::StopWavFileStream(unsigned session_id) {
  return wav_files_ != nullptr && wav_files_->StopWavFileStream(session_id);
}
std::map<std::uint32_t, std::shared_ptr<WavFileStream>> AES67Worker::GetWavFileStreams() const {
  if (wav_files_ == nullptr) return {};
  return wav_files_->GetWavFileStreams();
}
// Neither problem nor alongside is used here; both are passed on to the tone manager. The panels
// and the hook hear of the channel only if it was added.
bool AES67Worker::StartToneGeneratorChannel(const ToneChannelConfig& config, std::string* problem,
                                            const std::function<void()>& alongside) {
  if (!tones_->AddToneChannel(config, config.session_id, problem, alongside)) return false;
  // As an inbound stream's.
  if (panels_) panels_->SourceStarted(MakeEntityKey(config.session_id, kEntityTypeToneChannel));
  NotifySourceStarted(MakeEntityKey(config.session_id, kEntityTypeToneChannel));
  return true;
}
std::map<unsigned, std::shared_ptr<ToneChannel>> AES67Worker::GetToneGeneratorChannels() const {
  return tones_->GetToneChannels();
}
bool AES67Worker::StopToneGeneratorChannel(unsigned session_id, const std::function<void()>& alongside) {
  return tones_->RemoveToneChannel(session_id, alongside);
}
// The panels are told of every started stream, while the hook is skipped for infrastructure
// streams.
bool AES67Worker::StartInboundStream(const InboundAudioStreamConfig& config, bool infrastructure) {
  if (!inbound_->StartInboundStream(config, infrastructure)) return false;
  // Panel keys left listening to a stream removed before hear it again.
  if (panels_) panels_->SourceStarted(MakeEntityKey(config.session_id, kEntityTypeInboundChannel));
  // The mesh's own receives are no configured or joined members.
  if (!infrastructure) NotifySourceStarted(MakeEntityKey(config.session_id, kEntityTypeInboundChannel));
  return true;
}
std::map<StreamKey, std::shared_ptr<InboundStream>> AES67Worker::GetInboundStreams() const {
  return inbound_->GetInboundStreams();
}
orvex::ConnectionLiveStatus AES67Worker::GetInboundStreamLiveStatus(const StreamKey& key) const {
  return inbound_->GetLiveStatus(key);
}
// Inbound streams are stopped by address and port, whereas the notices sent at their start go by
// session id.
bool AES67Worker::StopInboundStream(const std::string& address, unsigned port) {
  return inbound_->StopInboundStream(address, port);
}
// Settles the timing values, claims the session id and starts the stream under one lock, then lets
// listeners and panel keys back onto it. A refusal at any step returns before anyone is notified.
bool AES67Worker::StartOutboundStream(const OutboundAudioStreamConfig& config, const OutboundStreamMarks& marks) {
  // Live tuning, when present, wins over the values given to StartSystem, so a changed setting
  // applies to streams started from then on without a restart of the system.
  const auto& tuning = settings_.audioTuning;
  const unsigned drift = tuning != nullptr ? tuning->audioDriftPackets.load() : audio_drift_packets_;
  const unsigned playout =
      tuning != nullptr ? static_cast<unsigned>(tuning->playoutDelay.load().count()) : playout_delay_ms_;
  const unsigned resync =
      tuning != nullptr ? static_cast<unsigned>(tuning->resyncThreshold.load().count()) : resync_threshold_ms_;
  {
    // The other half of the claim made in StartInputDeviceAudioStream. Both use this lock, so
    // whichever comes second finds the first one's id.
    std::lock_guard claiming(sender_session_ids_);
    if (input_devices_ != nullptr) {
      for (const auto& device : input_devices_->GetInputDeviceAudioStreams()) {
        // Only an enabled direct out occupies an id. If device stream 3 has a direct out with
        // session 7, outbound stream 7 is refused, while the device stream's own id 3 does not
        // count here.
        if (!device->has_direct_out_stream() || device->direct_out_settings().session_id != config.session_id) continue;
        LOG(ERROR) << "refusing outbound stream " << config.session_id
                   << ", its session id is the direct out of input device stream " << device->configuration().session_id;
        return false;
      }
    }
    if (!outbound_->StartOutboundStream(config, drift, playout, resync, {}, marks)) return false;
  }
  // Party-line listeners on a stream that stopped and starts again (a changed
  // configuration, a panel that connects) stay members: a client's stream's
  // join again, the routes into the engine's own come back.
  const EntityKey sink = MakeEntityKey(config.session_id, kEntityTypeOutboundChannel);
  if (party_lines_) party_lines_->SinkStarted(sink);
  // So do latched panel keys' crosspoints into it.
  if (panels_) panels_->SinkStarted(sink);
  // Infrastructure streams still regain their listeners and panel crosspoints above; only the hook
  // is left out for them.
  if (!marks.infrastructure) NotifySourceStarted(sink);
  return true;
}
// Returns a copy of the map made under the manager's mutex. Later starts and stops do not show in
// it, and the streams in it stay alive for as long as the caller keeps the copy.
std::map<std::uint32_t, std::shared_ptr<OutboundStream>> AES67Worker::GetOutboundStreams() const {
  std::lock_guard<std::mutex> guard(outbound_->mutex());
  return outbound_->streams();
}
// The stream and its infrastructure mark are fetched before the stop, because the mark is still
// needed to decide about the listeners once the manager has dropped the stream.
bool AES67Worker::StopOutboundStream(unsigned session_id) {
  const std::shared_ptr<OutboundStream> stream = outbound_->GetOutboundStream(session_id);
  const bool own = stream != nullptr && stream->infrastructure.load();
  if (!outbound_->StopOutboundStream(session_id)) return false;
  // A client's stream: its listeners leave their lines while it is gone, and
  // join again as it starts. The engine's own streams (the mesh's, a panel's)
  // keep their listeners, which what opened them manages.
  if (party_lines_ && stream != nullptr && !own)
    party_lines_->SinkStopped(MakeEntityKey(session_id, kEntityTypeOutboundChannel));
  return true;
}
// False also when no such stream exists, so a route to an unknown destination is not refused here
// but goes on to the manager.
bool AES67Worker::RoutesOwned(AudioChannelKey destination) const {
  // Judged by the sink the route reaches, as the manager dispatches it: any
  // entity type but an output device's and a SIP call's names the outbound
  // stream of that session id, so no other spelling gets past.
  if (RouteSinkKindOf(destination) != RouteSinkKind::kOutboundStream) return false;
  const std::shared_ptr<OutboundStream> stream = outbound_->GetOutboundStream(EntityKeySession(destination.key));
  return stream != nullptr && stream->routes_owned.load();
}
namespace {
// A mesh send left to a client's routes put other audio under the entity the
// receiving core asked for, or took the exported channel off it.
bool RefusedIntoOwnedRoutes(const AES67Worker& worker, const char* what, AudioChannelKey destination) {
  if (!worker.RoutesOwned(destination)) return false;
  LOG(ERROR) << "AES67Worker::" << what << ": refusing a route into OUT:" << EntityKeySession(destination.key) << "/"
             << destination.channel_index << ", a stream the engine opened and routes itself";
  return true;
}
}  // namespace
// The entry for client routes: it checks who owns the routes, then continues on the same path as
// the engine's own.
bool AES67Worker::AddChannelToOutboundStream(AudioChannelKey source, AudioChannelKey destination, float level_db) {
  if (RefusedIntoOwnedRoutes(*this, "AddChannelToOutboundStream", destination)) return false;
  return AddOwnedRouteToOutboundStream(source, destination, level_db);
}
// The engine's way into streams marked routes_owned. Nothing is checked here, so a route asked for
// by a client must come through AddChannelToOutboundStream instead.
bool AES67Worker::AddOwnedRouteToOutboundStream(AudioChannelKey source, AudioChannelKey destination,
                                                float level_db) {
  level_db = RouteLevel(level_db);
  return outbound_->AddChannelToOutboundStream(source, destination, level_db, SystemTag(level_db), true);
}
bool AES67Worker::RemoveChannelFromOutboundStream(AudioChannelKey source, AudioChannelKey destination) {
  if (RefusedIntoOwnedRoutes(*this, "RemoveChannelFromOutboundStream", destination)) return false;
  return outbound_->RemoveChannelFromOutboundStream(source, destination, SystemTag(0), true);
}
bool AES67Worker::AdjustLevelOfInboundChannelToOutboundAudioStream(AudioChannelKey source,
                                                                   AudioChannelKey destination, float level_db) {
  // Refused before the level is looked at: changing the level of an engine route would alter a
  // mesh send just as adding a route would.
  if (RefusedIntoOwnedRoutes(*this, "AdjustLevelOfInboundChannelToOutboundAudioStream", destination)) return false;
  level_db = RouteLevel(level_db);
  return outbound_->AdjustLevelOfInboundChannelToOutboundAudioStream(source, destination, level_db,
                                                                     SystemTag(level_db));
}
bool AES67Worker::AddToneChannelToOutboundStream(unsigned, unsigned, int, float) const {
  return outbound_->AddToneChannelToOutboundStream();
}
bool AES67Worker::RemoveToneChannelFromOutboundStream(unsigned, unsigned, int) const {
  return outbound_->RemoveToneChannelFromOutboundStream();
}

// Logged before the manager is asked, as in the recording calls below, so the line shows a request
// and not its success.
bool AES67Worker::AddAudioRecording(const AudioRecorderConfig& config) {
  LOG(INFO) << "AES67Worker::AddAudioRecording - ID: " << config.recording_id << ", Name: " << config.recording_name
            << ", File: " << config.file_path << ", Channels: " << config.number_of_channels
            << ", Start immediately: " << config.start_immediately;
  return recordings_ != nullptr && recordings_->AddAudioRecording(config);
}

// Gives an answer even without a recording manager: the static check then judges the settings
// alone.
std::string AES67Worker::AudioRecordingProblem(const AudioRecorderConfig& config) const {
  return recordings_ != nullptr ? recordings_->RecordProblem(config) : AudioRecordingManager::SettingsProblem(config);
}

bool AES67Worker::RemoveAudioRecording(long long recording_id) {
  LOG(INFO) << "AES67Worker::RemoveAudioRecording - ID: " << recording_id;
  return recordings_ != nullptr && recordings_->RemoveAudioRecording(recording_id);
}

bool AES67Worker::HasAudioRecording(long long recording_id) const {
  return recordings_ != nullptr && recordings_->GetAudioRecording(recording_id) != nullptr;
}

bool AES67Worker::StartAudioRecording(long long recording_id) {
  LOG(INFO) << "AES67Worker::StartAudioRecording - ID: " << recording_id;
  return recordings_ != nullptr && recordings_->StartAudioRecording(recording_id);
}

bool AES67Worker::StopAudioRecording(long long recording_id) {
  LOG(INFO) << "AES67Worker::StopAudioRecording - ID: " << recording_id;
  return recordings_ != nullptr && recordings_->StopAudioRecording(recording_id);
}

bool AES67Worker::PauseAudioRecording(long long recording_id) {
  LOG(INFO) << "AES67Worker::PauseAudioRecording - ID: " << recording_id;
  return recordings_ != nullptr && recordings_->PauseAudioRecording(recording_id);
}

bool AES67Worker::ResumeAudioRecording(long long recording_id) {
  LOG(INFO) << "AES67Worker::ResumeAudioRecording - ID: " << recording_id;
  return recordings_ != nullptr && recordings_->ResumeAudioRecording(recording_id);
}

bool AES67Worker::StopAllAudioRecordings() {
  LOG(INFO) << "AES67Worker::StopAllAudioRecordings";
  return recordings_ != nullptr && recordings_->StopAllAudioRecordings();
}

std::vector<std::int64_t> AES67Worker::GetActiveAudioRecordings() const {
  return recordings_ != nullptr ? recordings_->GetActiveRecordingIds() : std::vector<std::int64_t>{};
}

// The gain goes to the recording manager as given; RouteLevel is applied only to routes into
// output devices and outbound streams.
bool AES67Worker::AddChannelToAudioRecording(long long recording_id, int channel, AudioChannelKey source,
                                             float gain_db) {
  LOG(INFO) << "AES67Worker::AddChannelToAudioRecording - Recording: " << recording_id << ", Channel: " << channel
            << ", Source: " << EntityKeySession(source.key) << ":" << source.channel_index;
  return recordings_ != nullptr && recordings_->AddChannelToRecording(recording_id, channel, source, gain_db);
}

bool AES67Worker::RemoveChannelFromAudioRecording(long long recording_id, int channel, AudioChannelKey source) {
  LOG(INFO) << "AES67Worker::RemoveChannelFromAudioRecording - Recording: " << recording_id << ", Channel: "
            << channel << ", Source: " << EntityKeySession(source.key) << ":" << source.channel_index;
  return recordings_ != nullptr && recordings_->RemoveChannelFromRecording(recording_id, channel, source);
}

bool AES67Worker::AdjustChannelLevelInAudioRecording(long long recording_id, int channel, AudioChannelKey source,
                                                     float gain_db) {
  LOG(INFO) << "AES67Worker::AdjustChannelLevelInAudioRecording - Recording: " << recording_id << ", Channel: "
            << channel << ", Source: " << EntityKeySession(source.key) << ":" << source.channel_index
            << ", Gain: " << gain_db;
  return recordings_ != nullptr && recordings_->AdjustChannelLevelInRecording(recording_id, channel, source, gain_db);
}

bool AES67Worker::AddPanelConfiguration(const PanelConfigurationConfig& record, EntityKey key,
                                        std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                        const std::vector<PanelEntity>& keys) {
  if (panels_ == nullptr) {
    LOG(ERROR) << "Panel configuration manager not initialized";
    return false;
  }
  if (!panels_->AddPanelConfiguration(record, key, talk_session_id, listen_session_id, keys)) {
    LOG(ERROR) << "Adding the panel failed";
    return false;
  }
  return true;
}

bool AES67Worker::RemovePanelConfiguration(EntityKey key) {
  return panels_ != nullptr && panels_->RemovePanelConfiguration(key);
}

// When there is no panel manager, new_streams is left untouched, so the caller has to initialize
// it before the call.
bool AES67Worker::ReplacePanelConfiguration(const PanelConfigurationConfig& record, EntityKey key,
                                            std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                            const std::vector<PanelEntity>& keys, bool& new_streams) {
  return panels_ != nullptr &&
         panels_->ReplacePanelConfiguration(record, key, talk_session_id, listen_session_id, keys, new_streams);
}

// As with a replacement, added and new_streams are written by the manager if at all; without one
// they keep the caller's values.
bool AES67Worker::SetPanelConfiguration(const PanelConfigurationConfig& record, EntityKey key,
                                        std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                        const std::vector<PanelEntity>& keys, bool& added, bool& new_streams) {
  return panels_ != nullptr &&
         panels_->SetPanelConfiguration(record, key, talk_session_id, listen_session_id, keys, added, new_streams);
}

bool AES67Worker::ChangePanelKeyActivation(EntityKey key, std::uint32_t position, std::uint32_t request,
                                           bool momentary) {
  return panels_ != nullptr && panels_->ChangePanelKeyActivation(key, position, request, momentary);
}

bool AES67Worker::ChangePanelKeyLevel(EntityKey key, std::uint32_t position, std::int32_t level_db) {
  return panels_ != nullptr && panels_->ChangePanelKeyLevel(key, position, level_db);
}

std::shared_ptr<PanelConfiguration> AES67Worker::GetPanelConfiguration(EntityKey key) const {
  return panels_ != nullptr ? panels_->GetPanelConfiguration(key) : nullptr;
}

std::map<EntityKey, std::shared_ptr<PanelConfiguration>> AES67Worker::GetPanelConfigurations() const {
  // The empty map is written out in full because both branches of the conditional need a common
  // type, which a bare pair of braces cannot supply.
  return panels_ != nullptr ? panels_->GetPanelConfigurations()
                            : std::map<EntityKey, std::shared_ptr<PanelConfiguration>>{};
}

std::shared_ptr<PanelConfiguration> AES67Worker::GetPanelConfigurationByName(const std::string& name) const {
  return panels_ != nullptr ? panels_->GetPanelConfigurationByName(name) : nullptr;
}

// The panels are told only after the line exists, since their latched keys join it by its id. The
// access value is moved on to the manager and is not available afterwards.
bool AES67Worker::AddPartyLine(const PartyLineConfig& config, PartyLinePanelAccess access) {
  if (party_lines_ == nullptr || !party_lines_->AddPartyLine(config, std::move(access))) return false;
  // Panel keys left latched on a removed line of this id take their places on the new one.
  if (panels_) panels_->PartyLineAdded(config.party_line_id);
  return true;
}

// The joins and mesh slots live in process-wide objects outside the manager, so removing the line
// there does not clear them. A failed removal returns first and leaves them alone, because the
// line may still be in use.
bool AES67Worker::RemovePartyLine(std::uint32_t id) {
  if (party_lines_ == nullptr || !party_lines_->RemovePartyLine(id)) return false;
  // Its joins went with it, whoever removed it (the API, an apply, a
  // scheduled event's end): a line added again under the id starts without them.
  RuntimePartyLineMembers::Instance().ForgetLine(id);
  // So did its member slots: shared again under the id, a line starts with
  // the slots and the capacity of a new one, not those of its last talkers.
  MeshLineSlots::Instance().Forget(id);
  return true;
}

bool AES67Worker::UpdatePartyLine(const PartyLineConfig& record) {
  return party_lines_ != nullptr && party_lines_->UpdatePartyLine(record);
}
// Changes the name, page and categories only; the overload above takes a whole record.
bool AES67Worker::UpdatePartyLine(std::uint32_t id, const std::string& name, const std::string& page,
                                  const std::vector<std::string>& categories) {
  return party_lines_ != nullptr && party_lines_->UpdatePartyLine(id, name, page, categories);
}

bool AES67Worker::SetPartyLineMeshUuid(std::uint32_t id, const std::string& uuid) {
  return party_lines_ != nullptr && party_lines_->SetMeshLineUuid(id, uuid);
}

bool AES67Worker::SetPartyLinePanelAccess(std::uint32_t id, PartyLinePanelAccess access) {
  return party_lines_ != nullptr && party_lines_->SetPanelAccess(id, std::move(access));
}

// The exclusions are given only when joining. Leaving identifies the talker by the line, the
// channel and the paired entity with its index.
bool AES67Worker::PartyLineJoinTalk(std::uint32_t id, AudioChannelKey talker, EntityKey paired_entity,
                                    int paired_index, const std::set<AudioChannelKey>& exclusions) {
  return party_lines_ != nullptr && party_lines_->JoinTalk(id, talker, paired_entity, paired_index, exclusions);
}

bool AES67Worker::PartyLineLeaveTalk(std::uint32_t id, AudioChannelKey talker, EntityKey paired_entity,
                                     int paired_index) {
  return party_lines_ != nullptr && party_lines_->LeaveTalk(id, talker, paired_entity, paired_index);
}

// level_db stands between paired_entity and paired_index, unlike in the talk call. Both are plain
// integers, so swapped arguments would still compile.
bool AES67Worker::PartyLineJoinListen(std::uint32_t id, AudioChannelKey listener, EntityKey paired_entity,
                                      int level_db, int paired_index, bool no_remote_talkers,
                                      const std::set<AudioChannelKey>& exclusions) {
  return party_lines_ != nullptr && party_lines_->JoinListen(id, listener, paired_entity, level_db, paired_index,
                                                             no_remote_talkers, exclusions);
}

bool AES67Worker::PartyLineLeaveListen(std::uint32_t id, AudioChannelKey listener, EntityKey paired_entity,
                                       int paired_index) {
  return party_lines_ != nullptr && party_lines_->LeaveListen(id, listener, paired_entity, paired_index);
}

std::map<std::uint32_t, std::shared_ptr<PartyLine>> AES67Worker::GetPartyLines() const {
  if (party_lines_ == nullptr) return {};
  return party_lines_->GetPartyLines();
}

// The target comes first and the source second, here and in PartyLineUnbridge. Both ids have the
// same type, so the compiler does not notice a swap.
bool AES67Worker::PartyLineBridge(std::uint32_t target, std::uint32_t source, bool inbound, bool outbound) {
  return party_lines_ != nullptr && party_lines_->BridgePartyLine(target, source, inbound, outbound);
}

bool AES67Worker::PartyLineUnbridge(std::uint32_t target, std::uint32_t source) {
  return party_lines_ != nullptr && party_lines_->UnbridgePartyLine(target, source);
}

std::map<std::uint32_t, std::vector<PartyLineManager::Bridge>> AES67Worker::GetPartyLineBridges() const {
  if (party_lines_ == nullptr) return {};
  return party_lines_->GetAllBridges();
}
