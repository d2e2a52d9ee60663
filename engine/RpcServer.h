#pragma once

// The engine's gRPC side. Start hands the engine's shared objects to one
// dedicated thread, the RPC thread, and returns at once. That thread builds
// every gRPC service, switches on the library's health and reflection
// services, starts the RpcListener on rpc_port and the local socket, runs the
// work of the start mode, blocks until the listener is shut down, and then
// destroys what it built in reverse order. Stop waits until the listener has
// started (or failed to), shuts it down with a 2-second deadline and joins
// the thread. A port that cannot be bound is tried again every few seconds
// until it can or the server is stopped.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/EngineConfigs.h"
#include "logging/WiringReport.h"

class AES67Worker;
class AutomationManager;
class AudioChannelManager;
class AudioRecordingManager;
class ConfigurationManager;
class RaftWorker;
class GrpcLogger;
class InboundStreamManager;
class OutboundStreamManager;
class OutputDeviceManager;
class PacketForwardingStreamManager;
class RpcListener;
class SdpWorker;
class SipAccountConfig;
class SipAccountRestore;
class TimestampPreservingInboundStreamManager;
class TimestampPreservingOutboundStreamManager;

namespace audio_worker {
class Transcriber;
}  // namespace audio_worker

class RpcServer {
 public:
  // How often a port that could not be bound is tried again.
  static constexpr std::chrono::milliseconds kBindRetryInterval{3000};
  // How often the SIP restore looks whether the SIP stack is up.
  static constexpr std::chrono::milliseconds kSipRestorePoll{100};

  // The engine's shared objects that the audio services act on. Without them
  // (an RPC server on its own) those services are not built.
  struct Engine {
    std::shared_ptr<AES67Worker> audio;
    std::shared_ptr<AudioChannelManager> channels;
    std::shared_ptr<InboundStreamManager> inbound_streams;
    std::shared_ptr<OutboundStreamManager> outbound_streams;
    std::shared_ptr<OutputDeviceManager> output_devices;
    std::shared_ptr<ConfigurationManager> configuration;
    std::shared_ptr<AudioRecordingManager> recordings;
    std::shared_ptr<PacketForwardingStreamManager> packet_forwarding;
    // The SAP/SDP worker (normal mode; null otherwise) behind the SDP service.
    std::shared_ptr<SdpWorker> sdp;
    std::shared_ptr<AutomationManager> automation;
    // The timestamp-preserving routing matrix behind the stream routing service.
    std::shared_ptr<TimestampPreservingInboundStreamManager> routing_inbound;
    std::shared_ptr<TimestampPreservingOutboundStreamManager> routing_outbound;
    // The engine's Raft node (created stopped); the mesh objects start it.
    std::shared_ptr<RaftWorker> raft;
  };

  explicit RpcServer(orvex::EngineConfigs settings);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Called once; port is the rpc_port setting.
  void Start(std::shared_ptr<GrpcLogger> log_sink, int port);
  // Refuses every new call and lets the calls still running finish (within
  // the stop's grace), so that no change is answered after the engine stops
  // saving them. Returns at once when no thread runs; Stop does it first
  // when it was not done.
  void StopCalls();
  // Returns at once when no thread runs; a second call does nothing.
  void Stop();
  // Before Start: the managers the services work on and the stored
  // configuration restores into.
  void SetEngine(Engine engine) { engine_ = std::move(engine); }
  // Before Start.
  void SetBindRetryInterval(std::chrono::milliseconds interval) { bind_retry_interval_ = interval; }

 private:
  void start_thread_(int port);
  // Adds the stored SIP accounts: at once when asked for and SIP is up,
  // otherwise on a thread of their own once it is. A restore that finds an
  // earlier one still waiting hands it its own list, which replaces the older.
  // `tried` is told once all of them were tried; false when no SIP stack
  // exists to add them (nothing is tried, nor told).
  bool RestoreSipAccounts(std::vector<SipAccountConfig> accounts, bool now, std::function<void()> tried = {});
  // The system service's steps of the restore.
  struct RestoreSteps {
    // Joins the stored party-line members.
    std::function<void()> party_line_members;
    // Keeps the stored entries that did not come back in the stored
    // configuration; true when the SIP accounts are judged apart, once their
    // own restore has tried them (sip_accounts_tried).
    std::function<void(bool)> keep_unrestored_entries;
    // Judges the stored SIP accounts that did not come back.
    std::function<void()> sip_accounts_tried;
    // Brings the transcribers to the stored list.
    std::function<void(const std::vector<audio_worker::Transcriber>&)> transcribers;
    // The members the running engine leaves empty: a restore needs them all.
    std::vector<std::string> Unset() const {
      return orvex::WiringReport::Unset({{"party_line_members", bool(party_line_members)},
                                         {"keep_unrestored_entries", bool(keep_unrestored_entries)},
                                         {"sip_accounts_tried", bool(sip_accounts_tried)},
                                         {"transcribers", bool(transcribers)}});
    }
  };
  // Brings the running engine back to the stored configuration (normal mode
  // only), entity kind by entity kind inside the crash guard of the restore
  // marker: every entity first, then the routes between them; the system
  // service joins the stored party-line members last.
  // The start-up restore leaves the SIP accounts to the waiting thread; a
  // restore the failover monitor asks for adds them at once.
  void RestoreStoredConfiguration(const RestoreSteps& steps, bool restore_sip_accounts_now);

  orvex::EngineConfigs settings_;
  Engine engine_;
  std::shared_ptr<GrpcLogger> log_sink_;
  std::promise<std::shared_ptr<RpcListener>> listener_promise_;
  std::shared_future<std::shared_ptr<RpcListener>> listener_future_;
  std::atomic<bool> stop_requested_{false};
  // When StopCalls began (set once it has run), and how long its wait took.
  std::optional<std::chrono::steady_clock::time_point> calls_stopped_at_;
  std::chrono::steady_clock::duration calls_wait_{};
  std::thread thread_;
  // Brings the stored SIP accounts back once the SIP stack is up (the SIP
  // thread starts after PTP locks); made by the first restore, stopped when
  // the RPC thread ends.
  std::mutex sip_restore_mutex_;
  std::unique_ptr<SipAccountRestore> sip_restore_;
  std::chrono::milliseconds bind_retry_interval_ = kBindRetryInterval;
};
