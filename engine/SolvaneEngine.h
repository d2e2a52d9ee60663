#pragma once

// The engine object that the process entry constructs, starts and stops.
// Start turns the data folder into a running engine in one fixed order:
// pending data-folder change, settings (or built-in defaults), address policy,
// log level, log sinks, container advice, the managers (the stored
// configuration, the audio channel pool, the input and output devices, the
// tones and the outbound and inbound stream managers, kept for the engine's
// life) and the audio engine facade over them, then the RPC server on its own
// thread, and in normal mode last the audio system (AES67Worker::StartSystem).
// Stop takes the running parts down again, the log sinks last.
//
// The start mode is decided once in Start: safe mode when the settings carry
// a safe-mode reason, witness mode when the mesh setting witness is on, else
// normal. Neither reduced mode starts clocks, audio or discovery.

#include <functional>
#include <memory>
#include <optional>

#include "config/EngineConfigs.h"

namespace nmos {
class NmosManager;
class NmosControllerManager;
}  // namespace nmos
class AES67Worker;
class AudioChannelManager;
class AutomationManager;
class AudioRecordingManager;
class ConfigurationManager;
class FileLogger;
class GrpcLogger;
class InboundStreamManager;
class TimestampPreservingInboundStreamManager;
class TimestampPreservingOutboundStreamManager;
class InputDeviceManager;
class OutboundStreamManager;
class OutputDeviceManager;
class PacketForwardingStreamManager;
class PanelConfigurationManager;
class PartyLineManager;
class RaftWorker;
class RpcServer;
class SdpWorker;
class SipUserAgentManager;
class ToneChannelManager;
class WavFileStreamManager;

class SolvaneEngine {
 public:
  // Sets the standard-error threshold (and, with a command-line level, the
  // minimum level), initialises logging once per process and logs the banner.
  SolvaneEngine();
  ~SolvaneEngine();
  SolvaneEngine(const SolvaneEngine&) = delete;
  SolvaneEngine& operator=(const SolvaneEngine&) = delete;

  // Once; returns when start-up is complete. Failures are logged. Between
  // its steps, and while the audio system waits for the PTP lock, Start asks
  // stop_requested (when given) and, once a stop is requested, starts
  // nothing more.
  void Start(const std::function<bool()>& stop_requested = {});
  // Only after Start has returned.
  void Stop();

 private:
  enum class StartMode { kNormal, kWitness, kSafe };

  void RemoveLogSinks();

  std::optional<orvex::EngineConfigs> settings_;
  std::unique_ptr<FileLogger> file_log_sink_;
  std::shared_ptr<GrpcLogger> grpc_log_sink_;
  // The automation engine, made before every manager and kept until the
  // engine is torn down.
  std::shared_ptr<AutomationManager> automation_manager_;
  // The stored configuration, read (with its crash guard) at start and kept for the engine's life.
  std::shared_ptr<ConfigurationManager> configuration_manager_;
  // The pool of audio channels, kept for the engine's life.
  std::shared_ptr<AudioChannelManager> audio_channel_manager_;
  std::shared_ptr<SipUserAgentManager> sip_user_agent_manager_;
  // The local input and output device streams.
  std::shared_ptr<InputDeviceManager> input_device_manager_;
  std::shared_ptr<OutputDeviceManager> output_device_manager_;
  std::shared_ptr<WavFileStreamManager> wav_file_stream_manager_;
  std::shared_ptr<ToneChannelManager> tone_channel_manager_;
  std::shared_ptr<AudioRecordingManager> audio_recording_manager_;
  // The packet forwarding streams.
  std::shared_ptr<PacketForwardingStreamManager> packet_forwarding_stream_manager_;
  std::shared_ptr<OutboundStreamManager> outbound_stream_manager_;
  // The party-line catalogue; its lines install routes on the outbound streams.
  std::shared_ptr<PartyLineManager> party_line_manager_;
  // The inbound AES67/RTP streams, kept for the engine's life.
  std::shared_ptr<InboundStreamManager> inbound_stream_manager_;
  // The timestamp-preserving routing matrix: incoming and outgoing streams.
  std::shared_ptr<TimestampPreservingInboundStreamManager> routing_inbound_;
  std::shared_ptr<TimestampPreservingOutboundStreamManager> routing_outbound_;
  // The stream-attached key panels.
  std::shared_ptr<PanelConfigurationManager> panel_configuration_manager_;
  // The audio engine facade over the managers; destroyed before them (the
  // RPC server's services share it while they run).
  std::shared_ptr<AES67Worker> aes67_worker_;
  // SAP announcements and listening; stopped after the audio system.
  std::shared_ptr<SdpWorker> sdp_worker_;
  std::shared_ptr<RaftWorker> raft_worker_;
  std::unique_ptr<RpcServer> rpc_server_;
  std::unique_ptr<nmos::NmosManager> nmos_manager_;
  std::unique_ptr<nmos::NmosControllerManager> nmos_controller_;
  StartMode mode_ = StartMode::kNormal;
};
