#pragma once

// The gRPC service audio_worker.SipUserAgentService: SIP accounts added,
// removed and listed, calls placed, ended and answered, DTMF sent, engine
// channels put into and out of a call's send channel, and three server streams
// (incoming calls, received DTMF, the SIP status of every account once a
// second). Callback API. The SIP thread's notifications only queue a message
// per open stream (QueuedWriteReactor), so a client that does not read never
// holds up call signalling or audio; its full queue ends its stream with
// RESOURCE_EXHAUSTED. Included only by .cpp files; the RPC thread builds it
// through MakeSipUserAgentService.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "RpcServer/audio/SipUserAgentServiceFactory.h"
#include "sip_user_agent.grpc.pb.h"

class SipUserAgentService final : public audio_worker::SipUserAgentService::CallbackService {
 public:
  // Messages queued for one stream before it is ended as not reading.
  static constexpr std::size_t kStreamQueueLimit = 1000;

  SipUserAgentService(std::shared_ptr<AES67Worker> worker, std::shared_ptr<AudioChannelManager> channels,
                      SipAccountsAdded accounts_added);
  ~SipUserAgentService() override;
  SipUserAgentService(const SipUserAgentService&) = delete;
  SipUserAgentService& operator=(const SipUserAgentService&) = delete;

  grpc::ServerUnaryReactor* AddSipAccounts(grpc::CallbackServerContext* context,
                                           const audio_worker::AddSipAccountsRequest* request,
                                           audio_worker::AddSipAccountsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveSipAccount(grpc::CallbackServerContext* context,
                                             const audio_worker::RemoveSipAccountsRequest* request,
                                             audio_worker::RemoveSipAccountsResponse* response) override;
  grpc::ServerUnaryReactor* GetSipAccounts(grpc::CallbackServerContext* context,
                                           const audio_worker::GetSipAccountsRequest* request,
                                           audio_worker::GetSipAccountsResponse* response) override;
  grpc::ServerUnaryReactor* MakeCall(grpc::CallbackServerContext* context,
                                     const audio_worker::MakeCallRequest* request,
                                     audio_worker::MakeCallResponse* response) override;
  grpc::ServerUnaryReactor* EndCall(grpc::CallbackServerContext* context, const audio_worker::EndCallRequest* request,
                                    audio_worker::EndCallResponse* response) override;
  grpc::ServerUnaryReactor* SendDTMF(grpc::CallbackServerContext* context,
                                     const audio_worker::SendDTMFRequest* request,
                                     audio_worker::SendDTMFResponse* response) override;
  grpc::ServerUnaryReactor* AddChannelsToSipCall(grpc::CallbackServerContext* context,
                                                 const audio_worker::AddChannelsToSipCallRequest* request,
                                                 audio_worker::AddChannelsToSipCallResponse* response) override;
  grpc::ServerUnaryReactor* RemoveChannelsFromSipCall(grpc::CallbackServerContext* context,
                                                      const audio_worker::RemoveChannelsFromSipCallRequest* request,
                                                      audio_worker::RemoveChannelsFromSipCallResponse* response) override;
  grpc::ServerUnaryReactor* AdjustLevelOfChannelsToSipCall(
      grpc::CallbackServerContext* context, const audio_worker::AdjustLevelOfChannelsToSipCallRequest* request,
      audio_worker::AdjustLevelOfChannelsToSipCallResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::IncomingCallNotification>* ListenForIncomingCalls(
      grpc::CallbackServerContext* context, const audio_worker::ListenForIncomingCallsRequest* request) override;
  grpc::ServerUnaryReactor* AnswerCall(grpc::CallbackServerContext* context,
                                       const audio_worker::AnswerCallRequest* request,
                                       audio_worker::AnswerCallResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::SipStatusUpdate>* ListenForSipStatus(
      grpc::CallbackServerContext* context, const audio_worker::ListenForSipStatusRequest* request) override;
  grpc::ServerWriteReactor<audio_worker::DtmfEvent>* ListenForDtmf(
      grpc::CallbackServerContext* context, const audio_worker::ListenForDtmfRequest* request) override;

  audio_worker::SipStatusUpdate BuildStatusUpdate() const;
  void BuildAndSendStatusUpdate();

  // The open streams of one kind; shared with the SIP manager's callbacks, so
  // a notification that races the service's end still finds it.
  template <typename T>
  struct Listeners;
  template <typename T>
  class Writer;

 private:
  template <typename T, typename Request>
  grpc::ServerWriteReactor<T>* Open(const std::shared_ptr<Listeners<T>>& listeners, const Request& request,
                                    const char* name);
  void StatusThread();

  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<AES67Worker> worker_;
  const SipAccountsAdded accounts_added_;
  std::shared_ptr<Listeners<audio_worker::IncomingCallNotification>> incoming_;
  std::shared_ptr<Listeners<audio_worker::SipStatusUpdate>> status_;
  std::shared_ptr<Listeners<audio_worker::DtmfEvent>> dtmf_;
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread status_thread_;
};

template <typename T>
struct SipUserAgentService::Listeners {
  std::mutex mutex;
  std::vector<Writer<T>*> writers;
  // Queues the message on every open stream, each with its own user_data.
  void Send(T message);
};

template <typename T>
class SipUserAgentService::Writer final : public QueuedWriteReactor<T> {
 public:
  Writer(std::shared_ptr<Listeners<T>> listeners, std::int32_t user_data, const char* name)
      : QueuedWriteReactor<T>(kStreamQueueLimit), listeners_(std::move(listeners)), user_data_(user_data),
        name_(name) {}
  void OnClosing() override;
  std::int32_t user_data() const { return user_data_; }

 private:
  std::shared_ptr<Listeners<T>> listeners_;
  const std::int32_t user_data_;
  const char* name_;
  bool closed_ = false;  // under the listeners' mutex
};
