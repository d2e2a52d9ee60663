#pragma once

// The audio engine facade: the one object through which the engine starts,
// stops and drives the audio system. It owns the PTP slave and the audio
// provider selection, fans channel releases out to every manager that may hold
// a route from the channel, and forwards stream, route, device and tone
// operations to the manager that does the work.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/AudioChannelKey.h"
#include "mdns/MdnsWorker.h"
#include "common/EntityKey.h"
#include "InboundTransport/StreamKey.h"
#include "partylines/PanelEntity.h"
#include "partylines/PartyLineManager.h"
#include "partylines/PartyLinePanelAccess.h"
#include "audio_devices/ProviderSelection.h"
#include "config/EngineConfigs.h"
#include "config/AudioRecorderConfig.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/PanelConfigurationConfig.h"
#include "config/AudioFilesConfig.h"
#include "config/PartyLineConfig.h"
#include "config/ToneChannelConfig.h"
#include "outbound/OutboundStreamMarks.h"
#include "common/ConnectionLiveStatus.h"
#include "timing/PtpWorker.h"

class AudioChannel;
class AudioChannelManager;
class AudioRecordingManager;
class AutomationManager;
class InboundStream;
class InboundStreamManager;
class InputDeviceAudioStream;
class InputDeviceManager;
class OutboundStream;
class OutboundStreamManager;
class OutputDeviceAudioStream;
class OutputDeviceManager;
class PacketForwardingStreamManager;
class PanelConfiguration;
class PanelConfigurationManager;
class SipAccountConfig;
class SipUserAgentManager;
class ToneChannel;
class ToneChannelManager;
class WavFileStream;
class WavFileStreamManager;

class AES67Worker {
 public:
  // How long StartSystem waits for the PTP lock, and how it waits.
  static constexpr std::chrono::seconds kSyncWaitLimit{60};
  static constexpr std::chrono::seconds kSyncProgressInterval{10};
  static constexpr std::chrono::milliseconds kSyncPoll{200};
  struct SyncWait {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<bool()> locked;
  };

  // The managers of subsystems not built yet (timestamp-preserving streams)
  // take their places among these as they are added.
  AES67Worker(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
              std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound,
              std::shared_ptr<AudioChannelManager> channels, std::shared_ptr<OutputDeviceManager> output_devices,
              std::shared_ptr<InputDeviceManager> input_devices, std::shared_ptr<PanelConfigurationManager> panels,
              std::shared_ptr<PartyLineManager> party_lines, std::shared_ptr<WavFileStreamManager> wav_files,
              std::shared_ptr<ToneChannelManager> tones, std::shared_ptr<AudioRecordingManager> recordings = nullptr,
              std::shared_ptr<PacketForwardingStreamManager> forwarding = nullptr,
              std::shared_ptr<SipUserAgentManager> sip = nullptr);
  ~AES67Worker();
  AES67Worker(const AES67Worker&) = delete;
  AES67Worker& operator=(const AES67Worker&) = delete;

  // stop_requested (when given) is asked while the start waits for the PTP
  // lock: the process's stop signal arrives while its main thread is still
  // in this call, so the wait ends there, as StopSystem from another thread
  // ends it, and the audio system is not started.
  bool StartSystem(const std::string& provider, const std::string& ptp_interface, const std::string& audio_interface,
                   std::uint8_t domain, int sync_interval, bool free_running, std::uint32_t audio_drift_packets,
                   std::uint32_t playout_delay_ms, std::uint32_t resync_threshold_ms, int multicast_ttl,
                   const std::function<bool()>& stop_requested = {});
  void StopSystem();
  bool ReinitializeSystem();
  void RestartPtp();
  // The gRPC API moved to another port: a running mDNS responder announces it
  // at once, its other records kept as it started with them.
  void MoveMdnsPort(int port);
  // The gRPC API moved to another port: a running PTP clock starts again, as
  // its port identity carries the port (engines of one host that listen on
  // different ports have different identities).
  void MovePtpPort(int port);
  bool IsPtpSynced() const { return PtpWorker::GetIsSynced(); }
  std::string GetAudioProvider() const { return provider_selection_->Name(); }
  bool SetAudioProvider(const std::string& name);
  void OnChannelReleased(const AudioChannel& channel) const;
  // Called after a source started (a tone, an inbound stream that is not the
  // engine's own, an input device, an audio-file player) with its entity key:
  // the party-line members that talk on it join their lines again, as a
  // stopped source left them while it stayed their member. Set by the RPC
  // thread while the services run; empty otherwise.
  void SetSourceStartedHook(std::function<void(EntityKey)> hook);
  bool HasRemoteChannel(AudioChannelKey key) const;
  bool HasListenerChannel(AudioChannelKey key) const;
  void MarkInboundStreamInfrastructure(unsigned session_id) const;
  // routes_owned: what opened the stream alone routes into it
  // (AddOwnedRouteToOutboundStream).
  void MarkOutboundStreamInfrastructure(unsigned session_id, bool routes_owned = false) const;
  bool started() const;
  // Body of the SIP thread: the libre event loop until StopSystem ends it.
  void RunSipThread();
  // Ends the libre loop (the wake step of StopSystem, without the join).
  void WakeSipThreadForShutdown();
  // Waits until StartSystem has enabled the managers (before it waits for
  // PTP); false when the time-out passed first.
  bool WaitForManagersEnabled(std::chrono::milliseconds timeout) const;

  // SIP accounts and calls: forwarded to the SIP manager (false, or nothing,
  // without one or without the agent).
  std::shared_ptr<SipUserAgentManager> GetSipManager() const { return sip_; }
  bool AddSipUserAgent(const SipAccountConfig& account);
  bool RemoveSipUserAgent(std::uint32_t session_id);
  bool SipDial(std::uint32_t session_id, const std::string& uri);
  void SipHangup(std::uint32_t session_id);

  // --- Forwarding ---
  std::vector<std::shared_ptr<InputDeviceAudioStream>> GetInputDeviceAudioStreams() const;
  std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>> GetOutputDeviceAudioStreams() const;
  bool StartInputDeviceAudioStream(const InputAudioDeviceConfig& config);
  bool StopInputDeviceAudioStream(unsigned session_id);
  bool StartOutputDeviceAudioStream(const OutputAudioDeviceConfig& config);
  bool StopOutputDeviceAudioStream(int device_id);
  bool AddRemoteChannelToOutputDeviceAudioStream(EntityKey source, unsigned source_channel, int device,
                                                 int device_channel, float level_db);
  bool RemoveRemoteChannelFromOutputDeviceAudioStream(EntityKey source, unsigned source_channel, int device,
                                                      int device_channel);
  bool AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(EntityKey source, unsigned source_channel, int device,
                                                           int device_channel, float level_db);
  // False when the tone is not made; problem (when given) then says why.
  // alongside: what the caller changes in the same step as the tone (see
  // ToneChannelManager::Alongside), run only when the tone is added or removed.
  bool StartToneGeneratorChannel(const ToneChannelConfig& config, std::string* problem = nullptr,
                                 const std::function<void()>& alongside = {});
  std::map<unsigned, std::shared_ptr<ToneChannel>> GetToneGeneratorChannels() const;
  bool StopToneGeneratorChannel(unsigned session_id, const std::function<void()>& alongside = {});
  bool StartInboundStream(const InboundAudioStreamConfig& config, bool infrastructure = false);
  std::map<StreamKey, std::shared_ptr<InboundStream>> GetInboundStreams() const;
  // The live status of the transport that receives the stream of that key.
  orvex::ConnectionLiveStatus GetInboundStreamLiveStatus(const StreamKey& key) const;
  bool StopInboundStream(const std::string& address, unsigned port);
  bool StartOutboundStream(const OutboundAudioStreamConfig& config, const OutboundStreamMarks& marks = {});
  std::map<std::uint32_t, std::shared_ptr<OutboundStream>> GetOutboundStreams() const;
  bool StopOutboundStream(unsigned session_id);
  // The routes of clients and of the configuration: refused into a stream
  // whose routes are its opener's (RoutesOwned).
  bool AddChannelToOutboundStream(AudioChannelKey source, AudioChannelKey destination, float level_db);
  bool RemoveChannelFromOutboundStream(AudioChannelKey source, AudioChannelKey destination);
  bool AdjustLevelOfInboundChannelToOutboundAudioStream(AudioChannelKey source, AudioChannelKey destination,
                                                        float level_db);
  // Whether the destination is a channel of an outbound stream whose routes
  // are its opener's alone.
  bool RoutesOwned(AudioChannelKey destination) const;
  // A route of the opener of such a stream (the mesh router into its send).
  bool AddOwnedRouteToOutboundStream(AudioChannelKey source, AudioChannelKey destination, float level_db);
  // Audio-file players, passed to the WavFileStreamManager unchanged.
  bool AddWavFileStream(const AudioFilesConfig& config);
  bool RemoveWavFileStream(unsigned session_id);
  bool PlayWavFileStream(unsigned session_id);
  bool PauseWavFileStream(unsigned session_id);
  bool ResumeWavFileStream(unsigned session_id);
  bool StopWavFileStream(unsigned session_id);
  std::map<std::uint32_t, std::shared_ptr<WavFileStream>> GetWavFileStreams() const;
  bool AddToneChannelToOutboundStream(unsigned tone, unsigned stream, int channel, float level_db) const;
  bool RemoveToneChannelFromOutboundStream(unsigned tone, unsigned stream, int channel) const;
  bool AddAudioRecording(const AudioRecorderConfig& config);
  // What AddAudioRecording would refuse of the record itself (empty when it passes).
  std::string AudioRecordingProblem(const AudioRecorderConfig& config) const;
  bool RemoveAudioRecording(long long recording_id);
  bool HasAudioRecording(long long recording_id) const;
  bool StartAudioRecording(long long recording_id);
  bool StopAudioRecording(long long recording_id);
  bool PauseAudioRecording(long long recording_id);
  bool ResumeAudioRecording(long long recording_id);
  bool StopAllAudioRecordings();
  std::vector<std::int64_t> GetActiveAudioRecordings() const;
  bool AddChannelToAudioRecording(long long recording_id, int channel, AudioChannelKey source, float gain_db);
  bool RemoveChannelFromAudioRecording(long long recording_id, int channel, AudioChannelKey source);
  bool AdjustChannelLevelInAudioRecording(long long recording_id, int channel, AudioChannelKey source,
                                          float gain_db);

  // Party lines: each forwards unchanged to the PartyLineManager (false, or
  // empty, without one); a removed line's runtime joins go with it.
  std::shared_ptr<PartyLineManager> GetPartyLineManager() const { return party_lines_; }
  // The packet forwarding streams (empty without a manager).
  std::shared_ptr<PacketForwardingStreamManager> GetPacketForwardingStreamManager() const { return forwarding_; }
  std::shared_ptr<AudioChannelManager> GetAudioChannelManager() const { return channels_; }
  bool AddPartyLine(const PartyLineConfig& config, PartyLinePanelAccess access);
  bool RemovePartyLine(std::uint32_t id);
  // The line as the record describes it (name, page, categories, mesh line uuid), judged with its settings.
  bool UpdatePartyLine(const PartyLineConfig& record);
  bool UpdatePartyLine(std::uint32_t id, const std::string& name, const std::string& page,
                       const std::vector<std::string>& categories);
  bool SetPartyLineMeshUuid(std::uint32_t id, const std::string& uuid);
  bool SetPartyLinePanelAccess(std::uint32_t id, PartyLinePanelAccess access);
  bool PartyLineJoinTalk(std::uint32_t id, AudioChannelKey talker, EntityKey paired_entity, int paired_index,
                         const std::set<AudioChannelKey>& exclusions);
  bool PartyLineLeaveTalk(std::uint32_t id, AudioChannelKey talker, EntityKey paired_entity, int paired_index);
  bool PartyLineJoinListen(std::uint32_t id, AudioChannelKey listener, EntityKey paired_entity, int level_db,
                           int paired_index, bool no_remote_talkers, const std::set<AudioChannelKey>& exclusions);
  bool PartyLineLeaveListen(std::uint32_t id, AudioChannelKey listener, EntityKey paired_entity, int paired_index);
  std::map<std::uint32_t, std::shared_ptr<PartyLine>> GetPartyLines() const;
  bool PartyLineBridge(std::uint32_t target, std::uint32_t source, bool inbound, bool outbound);
  bool PartyLineUnbridge(std::uint32_t target, std::uint32_t source);
  std::map<std::uint32_t, std::vector<PartyLineManager::Bridge>> GetPartyLineBridges() const;

  // Stream-attached panels: each forwards unchanged to the
  // PanelConfigurationManager (false, or empty, without one).
  bool AddPanelConfiguration(const PanelConfigurationConfig& record, EntityKey key, std::uint32_t talk_session_id,
                             std::uint32_t listen_session_id, const std::vector<PanelEntity>& keys);
  bool RemovePanelConfiguration(EntityKey key);
  bool ReplacePanelConfiguration(const PanelConfigurationConfig& record, EntityKey key, std::uint32_t talk_session_id,
                                 std::uint32_t listen_session_id, const std::vector<PanelEntity>& keys,
                                 bool& new_streams);
  bool SetPanelConfiguration(const PanelConfigurationConfig& record, EntityKey key, std::uint32_t talk_session_id,
                             std::uint32_t listen_session_id, const std::vector<PanelEntity>& keys, bool& added,
                             bool& new_streams);
  bool ChangePanelKeyActivation(EntityKey key, std::uint32_t position, std::uint32_t request, bool momentary = false);
  bool ChangePanelKeyLevel(EntityKey key, std::uint32_t position, std::int32_t level_db);
  std::shared_ptr<PanelConfiguration> GetPanelConfiguration(EntityKey key) const;
  std::map<EntityKey, std::shared_ptr<PanelConfiguration>> GetPanelConfigurations() const;
  std::shared_ptr<PanelConfiguration> GetPanelConfigurationByName(const std::string& name) const;

  const std::shared_ptr<const orvex::audio_devices::ProviderSelection> provider_selection() const {
    return provider_selection_;
  }
  // The PTP lock wait's clock, sleep and lock test (the steady clock and PtpWorker when unset).
  void SetSyncWaitForTesting(SyncWait wait) { sync_wait_ = std::move(wait); }

 private:
  // The PTP worker's start with the stored interface and free-running flag.
  void StartPtp(std::uint8_t domain, int sync_interval, int multicast_ttl);
  // Starts the gPTP port when gptp_enabled is set with an avb_interface_name;
  // a failure is logged and the system runs without gPTP.
  void StartGptp();
  // Starts the mDNS responder when mdns_enabled, advertising the gRPC port on
  // the audio interface (with its routable IPv6 addresses when IPv6 was on at
  // engine start); the values are read once per start.
  void StartMdns();
  // False when the stop flag ended the wait.
  bool WaitForPtpLock(const std::function<bool()>& stop_requested);

  std::atomic<bool> stop_requested_{false};
  PtpWorker ptp_worker_;
  MdnsWorker mdns_;
  bool free_running_ = true;
  std::string ptp_interface_;
  std::string audio_interface_;
  bool started_ = false;
  // The PTP slave runs from StartSystem's start of it (its wait for the lock
  // included) until the audio system stops or a start is given up: only then
  // does a change of the PTP settings restart it. Guarded by system_mutex_.
  bool ptp_running_ = false;
  std::uint32_t audio_drift_packets_ = 0;
  std::uint32_t playout_delay_ms_ = 0;
  std::uint32_t resync_threshold_ms_ = 0;
  int multicast_ttl_ = 8;
  std::shared_ptr<orvex::audio_devices::ProviderSelection> provider_selection_;
  // The mDNS responder takes its place here once it exists.
  // The SIP thread: it runs the process's libre event loop (net/LibreLoop) from
  // StartSystem to StopSystem whether or not SIP is configured, because the
  // TURN transports need the loop too; the SIP manager comes up before the
  // loop and goes down after it.
  std::thread sip_thread_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<InboundStreamManager> inbound_;
  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<OutputDeviceManager> output_devices_;
  std::shared_ptr<InputDeviceManager> input_devices_;
  std::shared_ptr<WavFileStreamManager> wav_files_;
  std::shared_ptr<PanelConfigurationManager> panels_;
  std::shared_ptr<PartyLineManager> party_lines_;
  std::shared_ptr<ToneChannelManager> tones_;
  std::shared_ptr<AudioRecordingManager> recordings_;
  std::shared_ptr<PacketForwardingStreamManager> forwarding_;
  std::shared_ptr<SipUserAgentManager> sip_;
  // Copied under its mutex and called with it released (SetSourceStartedHook).
  mutable std::mutex source_hook_mutex_;
  std::function<void(EntityKey)> source_started_;
  void NotifySourceStarted(EntityKey source) const;
  mutable std::mutex system_mutex_;
  // Held from the look for a session id to the start of the stream that takes
  // it, by an input device whose direct out sends under that id and by an
  // outbound stream: two such starts at once would both find the id free.
  std::mutex sender_session_ids_;
  // Raised (under system_mutex_) once StartSystem has enabled the managers.
  bool managers_enabled_ = false;
  mutable std::condition_variable managers_enabled_changed_;
  std::uint64_t release_listener_id_ = 0;
  SyncWait sync_wait_;
};
