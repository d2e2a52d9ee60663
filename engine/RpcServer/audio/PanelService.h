#pragma once

// The gRPC service audio_worker.PanelService: stream-attached key panels in
// the registry (set, read, remove), their keys and key levels, and the panel
// connection. A panel connects by opening StreamPanelConfiguration: while the
// call is open its talk stream (inbound, from the caller's address at
// talk_port) and its listen stream (outbound, to the caller's address at
// listen_port) run and every change of its configuration is pushed to it;
// when the call ends the streams stop (a panel configured only after it
// connected has its streams started then). A panel's streams run for one address:
// that of its newest connection. A panel that connects again from another
// address while its old connection is still open (it moved, and the old call
// has not timed out yet) takes its streams to the new address; when the
// connection they run for closes while another stays open, they go on for
// that one. StreamKeyChanges pushes one panel's
// key changes, StreamConnectedPanels the connected panels every second.
// Callback API throughout. Included only by .cpp files and the service's own
// tests; the RPC thread builds it through MakePanelService
// (PanelServiceFactory.h).
//
// The stream registries are process-wide. Lock order: the lock of starting
// and stopping panel streams (panel_streams_mutex_), the panel-stream lock
// (panel_writer_locker_), the registry's lock, a panel's lock, a writer's
// queue lock; a panel tells of its changes with none of its own locks held
// (PanelChangeNotifier).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AudioChannelKey.h"
#include "partylines/PanelEntity.h"
#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "config/PanelConfigurationConfig.h"
#include "panel.grpc.pb.h"

class AES67Worker;
class InboundStreamManager;
class OutboundStreamManager;
class PanelConfiguration;

class PanelService final : public audio_worker::PanelService::CallbackService {
 public:
  static constexpr std::size_t kQueueLimit = 1000;

  PanelService(std::shared_ptr<AES67Worker> worker, std::shared_ptr<InboundStreamManager> inbound,
               std::shared_ptr<OutboundStreamManager> outbound);
  ~PanelService() override;
  PanelService(const PanelService&) = delete;
  PanelService& operator=(const PanelService&) = delete;

  grpc::ServerUnaryReactor* SetPanelConfiguration(grpc::CallbackServerContext* context,
                                                  const audio_worker::SetPanelConfigurationRequest* request,
                                                  audio_worker::SetPanelConfigurationResponse* response) override;
  grpc::ServerUnaryReactor* SetPanelConfigurations(grpc::CallbackServerContext* context,
                                                   const audio_worker::SetPanelConfigurationsRequest* request,
                                                   audio_worker::SetPanelConfigurationsResponse* response) override;
  grpc::ServerUnaryReactor* GetPanelConfiguration(grpc::CallbackServerContext* context,
                                                  const audio_worker::GetPanelConfigurationRequest* request,
                                                  audio_worker::GetPanelConfigurationResponse* response) override;
  grpc::ServerUnaryReactor* GetPanelConfigurationByName(
      grpc::CallbackServerContext* context, const audio_worker::GetPanelConfigurationByNameRequest* request,
      audio_worker::GetPanelConfigurationByNameResponse* response) override;
  grpc::ServerUnaryReactor* RemovePanelConfigurations(grpc::CallbackServerContext* context,
                                                      const audio_worker::RemovePanelConfigurationsRequest* request,
                                                      audio_worker::RemovePanelConfigurationsResponse* response) override;
  grpc::ServerUnaryReactor* GetPanelConfigurations(grpc::CallbackServerContext* context,
                                                   const audio_worker::GetPanelConfigurationsRequest* request,
                                                   audio_worker::GetPanelConfigurationsResponse* response) override;
  grpc::ServerUnaryReactor* ChangeKeyState(grpc::CallbackServerContext* context,
                                           const audio_worker::ChangeKeyStateRequest* request,
                                           audio_worker::ChangeKeyStateResponse* response) override;
  grpc::ServerUnaryReactor* ChangeKeyVolume(grpc::CallbackServerContext* context,
                                            const audio_worker::ChangeKeyVolumeRequest* request,
                                            audio_worker::ChangeKeyVolumeResponse* response) override;
  grpc::ServerUnaryReactor* GetMyPanelConfiguration(grpc::CallbackServerContext* context,
                                                    const google::protobuf::Empty* request,
                                                    audio_worker::GetPanelConfigurationResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::StreamPanelConfigurationResponse>* StreamPanelConfiguration(
      grpc::CallbackServerContext* context, const audio_worker::StreamPanelConfigurationRequest* request) override;
  grpc::ServerWriteReactor<audio_worker::StreamPanelKeyChangeResponse>* StreamKeyChanges(
      grpc::CallbackServerContext* context, const audio_worker::StreamPanelKeyChangeRequest* request) override;
  grpc::ServerUnaryReactor* GetConnectedPanels(grpc::CallbackServerContext* context,
                                               const audio_worker::GetConnectedPanelsRequest* request,
                                               audio_worker::GetConnectedPanelsResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::StreamConnectedPanelsResponse>* StreamConnectedPanels(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;

  // Checks one panel definition (formats, custom packet times, key channels)
  // and adds the panel or replaces the registered one; false, logged, when a
  // check fails or the registry refuses. keep_pending (a configuration
  // applied): a key's listen channel on another core that the mesh cannot
  // receive yet waits for it (MeshChannels' pending listens) instead of
  // failing the panel. The panel's earlier waiting listens go either way.
  static bool SendPanelConfigurationToAes67Worker(const audio_worker::PanelConfiguration& message,
                                                  const std::shared_ptr<AES67Worker>& worker,
                                                  bool keep_pending = false);
  // The start-up restore of stored panels: channels that cannot be used are
  // left out of their key; no format checks; registered ids are kept.
  static void ApplyConfig(const std::vector<PanelConfigurationConfig>& records,
                          const std::shared_ptr<AES67Worker>& worker);
  // A panel as its message. Always true.
  static bool ExtractAes67WorkerPanelConfiguration(const PanelConfiguration& panel,
                                                   audio_worker::PanelConfiguration* out);
  // The record of a panel message (codes mapped; activation_state and
  // intramesh_global are not taken).
  static PanelConfigurationConfig RecordFromMessage(const audio_worker::PanelConfiguration& message);
  // One key channel: true for a channel of this core; another core's party
  // line never; another core's channel through the mesh when allowed.
  static bool PanelKeyChannel(std::int32_t core_id, std::uint32_t entity_type, std::uint32_t session_id,
                              std::int32_t channel_index, AudioChannelKey* key, std::string* error,
                              bool allow_other_cores);
  // The caller's IP address in a gRPC peer text (orvex::ParseRpcPeer);
  // empty when the text holds none.
  static std::string PeerIp(const std::string& peer);
  // A key's state bits as the API's ActivationState.
  static audio_worker::ActivationState ActivationStateOf(std::uint32_t state);

  // The stream notifications, reached by panels through PanelChangeNotifier.
  static bool SendPanelChanges(std::int32_t panel_id, const std::shared_ptr<AES67Worker>& worker);
  static void DisconnectPanel(std::int32_t panel_id, const grpc::Status& status);
  static void SendKeyChange(std::int32_t panel_id, std::uint32_t key_position, std::uint32_t state,
                            std::int32_t level_db);
  static void CloseKeyChangeStreams(std::int32_t panel_id, const grpc::Status& status);
  // Every panel went with the audio system (a configuration replaced, the
  // system reinitialised): each connection is told its panel is gone and
  // waits for it as one opened before its panel was configured, so that the
  // panel made again starts its new streams for it.
  static void PanelsGone();
  // The panels with an open configuration stream, ascending.
  static std::vector<std::int32_t> ConnectedPanelIds();
  // The panel ids the connections' table holds an entry for. Tests only.
  static std::size_t PanelIdsHeldForTests();
  // Called with the panel id when StreamPanelConfiguration or StreamKeyChanges
  // has found the panel and not yet registered its stream: the moment a
  // removal of the panel may come between. Tests only; empty to stop.
  static void SetPanelFoundForTests(std::function<void(std::int32_t)> hook);

  class PanelWriter;
  class KeyChangeWriter;
  class ConnectedPanelsWriter;

 private:
  // Starts the panel's talk and listen streams for the address (the sides
  // with channels), each logged as it starts or fails.
  static void StartPanelStreams(AES67Worker& worker, PanelConfiguration& panel, const std::string& address);
  // A panel just configured: its connections opened before (they carry no
  // session ids) take the panel's, and its streams start for the newest of
  // them, as they would had it connected now.
  static void StartStreamsOfWaitingConnections(std::int32_t panel_id, const std::shared_ptr<AES67Worker>& worker);
  // The open connection of the panel whose address its streams (of these
  // session ids) run for, or none. Under panel_streams_mutex_ and
  // panel_writer_locker_.
  static PanelWriter* StreamsOwnerLocked(std::int32_t panel_id, std::uint32_t talk_session_id,
                                         std::uint32_t listen_session_id);

  static std::mutex panel_writer_locker_;
  static std::map<std::int32_t, std::vector<PanelWriter*>> panel_writers_;
  // Held while a connection starts its streams and registers, and while a
  // closing connection unregisters and stops them; taken before
  // panel_writer_locker_.
  static std::mutex panel_streams_mutex_;
  static std::mutex key_change_writers_mutex_;
  static std::map<std::int32_t, std::vector<KeyChangeWriter*>> key_change_writers_;
  static std::mutex connected_panels_writers_mutex_;
  static std::vector<ConnectedPanelsWriter*> connected_panels_writers_;
  // Told when a connected-panels stream registers and when a ticker stops.
  static std::condition_variable connected_panels_changed_;
  // Writes each connected-panels stream its next message when it is due: one
  // thread for every such stream, however many a client opens.
  void TickConnectedPanels();
  static void PanelFoundForTests(std::int32_t panel_id);
  static std::mutex panel_found_for_tests_mutex_;
  static std::function<void(std::int32_t)> panel_found_for_tests_;

  std::shared_ptr<AES67Worker> worker_;
  std::shared_ptr<InboundStreamManager> inbound_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  bool ticker_stop_ = false;  // under connected_panels_writers_mutex_
  std::thread ticker_;
};

// The writer of one panel connection. The panel's streams run for the address
// of one of its connections, their owner; the owner's closing hook hands them
// to another open connection of the panel from the same address, or stops
// them and starts them again for the newest other open connection.
class PanelService::PanelWriter final : public QueuedWriteReactor<audio_worker::StreamPanelConfigurationResponse> {
 public:
  PanelWriter(std::int32_t panel_id, std::uint32_t talk_session_id, std::uint32_t listen_session_id,
              std::shared_ptr<AES67Worker> worker, std::shared_ptr<InboundStreamManager> inbound,
              std::shared_ptr<OutboundStreamManager> outbound, std::string peer_address);
  void OnClosing() override;
  void FinishWith(const grpc::Status& status);
  // Stops the panel's streams of this connection's session ids. Under
  // panel_streams_mutex_.
  void StopStreams();

  const std::int32_t panel_id;
  // The panel's session ids; 0 while the panel was not configured when the
  // connection opened, until it is. Under panel_streams_mutex_ (written under
  // panel_writer_locker_ too).
  std::uint32_t talk_session_id;
  std::uint32_t listen_session_id;
  const std::string peer_address;
  // The panel's streams run for this connection's address. Under panel_streams_mutex_.
  bool owns_streams = false;
  // The panel was not configured when the connection opened. Under panel_streams_mutex_.
  bool awaits_panel = false;

 private:
  const std::shared_ptr<AES67Worker> worker_;
  const std::shared_ptr<InboundStreamManager> inbound_;
  const std::shared_ptr<OutboundStreamManager> outbound_;
  bool closed_ = false;  // under panel_streams_mutex_
};

class PanelService::KeyChangeWriter final : public QueuedWriteReactor<audio_worker::StreamPanelKeyChangeResponse> {
 public:
  explicit KeyChangeWriter(std::int32_t panel_id);
  void OnClosing() override;
  void FinishWith(const grpc::Status& status);

  const std::int32_t panel_id;

 private:
  bool closed_ = false;  // under key_change_writers_mutex_
};

// Is written the connected panels at once and then every second, by the
// service's ticker.
class PanelService::ConnectedPanelsWriter final
    : public QueuedWriteReactor<audio_worker::StreamConnectedPanelsResponse> {
 public:
  ConnectedPanelsWriter();
  void OnClosing() override;

  // When its next message is due. Under connected_panels_writers_mutex_.
  std::chrono::steady_clock::time_point next_due;
};
