#pragma once

// audio_worker.IntermeshConfigurationService: the administration and peer API
// of the mesh. Administrators add and remove member engines, read and change
// this engine's mesh settings, reset its membership, watch membership and
// node status, read the replicated state and set the routing of browser
// clients; other engines learn this engine's Raft identity and leader and ask
// to be added or removed; other engines also copy this core's files,
// recordings, transcripts and security settings. Administrators also define,
// remove, watch and switch the failover groups. The service keeps no state of
// its own.

#include <memory>

#include "config/ArcRwLock.h"
#include "config/IntrameshConfig.h"
#include "intermesh_configuration.grpc.pb.h"

class IntermeshMembership;
class IntrameshNode;
struct RaftMember;
class RaftWorker;

class IntermeshConfigurationService final
    : public audio_worker::IntermeshConfigurationService::WithCallbackMethod_WatchFailoverStatus<
          audio_worker::IntermeshConfigurationService::WithCallbackMethod_SetClientRouting<
              audio_worker::IntermeshConfigurationService::Service>> {
 public:
  IntermeshConfigurationService(std::shared_ptr<RaftWorker> raft, std::shared_ptr<IntermeshMembership> membership,
                                std::shared_ptr<IntrameshNode> node, orvex::ArcRwLock<orvex::IntrameshConfig> settings);

  grpc::Status AddIntermeshDevice(grpc::ServerContext* context, const audio_worker::AddIntermeshDeviceRequest* request,
                                  audio_worker::AddIntermeshDeviceResponse* response) override;
  grpc::Status RemoveIntermeshDevice(grpc::ServerContext* context,
                                     const audio_worker::RemoveIntermeshDeviceRequest* request,
                                     audio_worker::RemoveIntermeshDeviceResponse* response) override;
  grpc::Status GetIntermeshDevices(grpc::ServerContext* context, const audio_worker::GetIntermeshDevicesRequest* request,
                                   audio_worker::GetIntermeshDevicesResponse* response) override;
  grpc::Status StreamIntermeshStatus(grpc::ServerContext* context,
                                     const audio_worker::StreamIntermeshStatusRequest* request,
                                     grpc::ServerWriter<audio_worker::StreamIntermeshStatusResponse>* writer) override;
  grpc::Status GetLeader(grpc::ServerContext* context, const audio_worker::GetLeaderRequest* request,
                         audio_worker::GetLeaderResponse* response) override;
  grpc::Status GetRaftIdentity(grpc::ServerContext* context, const audio_worker::GetRaftIdentityRequest* request,
                               audio_worker::GetRaftIdentityResponse* response) override;
  grpc::Status ResetIntermeshMembership(grpc::ServerContext* context,
                                        const audio_worker::ResetIntermeshMembershipRequest* request,
                                        audio_worker::ResetIntermeshMembershipResponse* response) override;
  grpc::Status SetIntermeshEnabled(grpc::ServerContext* context, const audio_worker::SetIntermeshEnabledRequest* request,
                                   audio_worker::IntermeshActionResponse* response) override;
  grpc::Status GetIntermeshSettings(grpc::ServerContext* context,
                                    const audio_worker::GetIntermeshSettingsRequest* request,
                                    audio_worker::GetIntermeshSettingsResponse* response) override;
  grpc::Status SetIntermeshSettings(grpc::ServerContext* context,
                                    const audio_worker::SetIntermeshSettingsRequest* request,
                                    audio_worker::IntermeshActionResponse* response) override;
  grpc::Status GetIntermeshNodeStatus(grpc::ServerContext* context,
                                      const audio_worker::GetIntermeshNodeStatusRequest* request,
                                      audio_worker::IntermeshNodeStatus* response) override;
  grpc::Status StreamIntermeshNodeStatus(grpc::ServerContext* context,
                                         const audio_worker::StreamIntermeshNodeStatusRequest* request,
                                         grpc::ServerWriter<audio_worker::IntermeshNodeStatus>* writer) override;
  grpc::Status GetMeshState(grpc::ServerContext* context, const audio_worker::GetMeshStateRequest* request,
                            audio_worker::GetMeshStateResponse* response) override;
  // Answered once the change is committed, with no thread waiting for it.
  grpc::ServerUnaryReactor* SetClientRouting(grpc::CallbackServerContext* context,
                                             const audio_worker::SetClientRoutingRequest* request,
                                             audio_worker::IntermeshActionResponse* response) override;

  grpc::Status SetFailoverGroup(grpc::ServerContext* context, const audio_worker::SetFailoverGroupRequest* request,
                                audio_worker::IntermeshActionResponse* response) override;
  grpc::Status RemoveFailoverGroup(grpc::ServerContext* context, const audio_worker::RemoveFailoverGroupRequest* request,
                                   audio_worker::IntermeshActionResponse* response) override;
  grpc::Status GetFailoverStatus(grpc::ServerContext* context, const audio_worker::GetFailoverStatusRequest* request,
                                 audio_worker::GetFailoverStatusResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::GetFailoverStatusResponse>* WatchFailoverStatus(
      grpc::CallbackServerContext* context, const audio_worker::GetFailoverStatusRequest* request) override;
  grpc::Status SwitchActive(grpc::ServerContext* context, const audio_worker::SwitchActiveRequest* request,
                            audio_worker::IntermeshActionResponse* response) override;

  // The peer data methods (IntermeshPeerData.cpp).
  grpc::Status FetchMeshFile(grpc::ServerContext* context, const audio_worker::FetchMeshFileRequest* request,
                             grpc::ServerWriter<audio_worker::FetchMeshFileResponse>* writer) override;
  grpc::Status ListMeshRecordings(grpc::ServerContext* context, const audio_worker::ListMeshRecordingsRequest* request,
                                  audio_worker::ListMeshRecordingsResponse* response) override;
  grpc::Status ListMeshTranscripts(grpc::ServerContext* context,
                                   const audio_worker::ListMeshTranscriptsRequest* request,
                                   audio_worker::ListMeshTranscriptsResponse* response) override;
  grpc::Status FetchMeshTranscripts(grpc::ServerContext* context,
                                    const audio_worker::FetchMeshTranscriptsRequest* request,
                                    audio_worker::FetchMeshTranscriptsResponse* response) override;
  grpc::Status FetchSecurityBundle(grpc::ServerContext* context, const audio_worker::FetchSecurityBundleRequest* request,
                                   audio_worker::SecurityBundle* response) override;

 private:
  // Everything of a failover status answer but user_data.
  void FillFailoverStatus(audio_worker::GetFailoverStatusResponse* response) const;
  // Whether the member is a witness by its record or, for this engine, its
  // setting: no call to the member, so callback threads may ask.
  bool RecordedWitness(const RaftMember& member) const;

  std::shared_ptr<RaftWorker> raft_;
  std::shared_ptr<IntermeshMembership> membership_;
  std::shared_ptr<IntrameshNode> node_;
  orvex::ArcRwLock<orvex::IntrameshConfig> settings_;
};
