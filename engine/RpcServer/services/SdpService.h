#pragma once

// The gRPC service audio_worker.SdpService: scanning for SAP/SDP announcements
// (StartSdpScan, StopSdpScan; a client cannot stop the listening that
// listen_for_sdp keeps on), the heard and the engine's own announcements as
// whole SAP datagrams, and a stream of every announcement heard while it is
// open. A thin front end over the SdpWorker; callback API. Included only by
// .cpp files; the RPC thread builds it through MakeSdpService.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "RpcServer/services/SdpServiceFactory.h"
#include "sdp.grpc.pb.h"

class SdpService final : public audio_worker::SdpService::CallbackService {
 public:
  // Records queued for one stream before it is ended as not reading.
  static constexpr std::size_t kStreamQueueLimit = 1000;
  // The most a GetMySdpRecords reply holds: what a client receives by default.
  static constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

  SdpService(std::shared_ptr<SdpWorker> worker, orvex::ArcRwLock<orvex::SystemConfig> settings);
  ~SdpService() override;
  SdpService(const SdpService&) = delete;
  SdpService& operator=(const SdpService&) = delete;

  grpc::ServerUnaryReactor* StartSdpScan(grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
                                         google::protobuf::Empty* response) override;
  grpc::ServerUnaryReactor* StopSdpScan(grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
                                        google::protobuf::Empty* response) override;
  grpc::ServerUnaryReactor* GetSdpRecords(grpc::CallbackServerContext* context,
                                          const google::protobuf::Empty* request,
                                          audio_worker::GetSdpRecordsResponse* response) override;
  grpc::ServerUnaryReactor* GetMySdpRecords(grpc::CallbackServerContext* context,
                                            const google::protobuf::Empty* request,
                                            audio_worker::GetMySdpRecordsResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::SdpRecordMessage>* StreamSdpRecords(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;

  // Sends one heard datagram to every open stream; the worker's record callback.
  void PushSdpRecordToStreams(const std::string& record);

  // One open StreamSdpRecords call.
  class SdpRecordWriter final : public QueuedWriteReactor<audio_worker::SdpRecordMessage> {
   public:
    explicit SdpRecordWriter(SdpService* service)
        : QueuedWriteReactor<audio_worker::SdpRecordMessage>(kStreamQueueLimit), service_(service) {}
    void OnClosing() override;

   private:
    SdpService* service_;
    bool closed_ = false;  // under the service mutex
  };

 private:
  std::shared_ptr<SdpWorker> worker_;
  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  std::mutex mutex_;
  std::vector<SdpRecordWriter*> streams_;
  bool callback_installed_ = false;  // under mutex_
};
