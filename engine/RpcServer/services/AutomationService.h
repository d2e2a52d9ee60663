#pragma once

// audio_worker.AutomationService: rules added, changed, listed, switched and
// run by hand through the automation manager, every rule run streamed to the
// subscribers, and gRPC servers described for building gRPC actions.
//
// Each subscriber of StreamAutomationEvents has a bounded queue of its own: a
// run hands its event to every queue and never waits for a client; a client
// that stops reading has its stream ended with RESOURCE_EXHAUSTED once its
// queue is full.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "automation.grpc.pb.h"

class AutomationManager;
class AutomationRuleConfig;
struct AutomationRunReport;

class AutomationService final
    : public audio_worker::AutomationService::WithCallbackMethod_StreamAutomationEvents<
          audio_worker::AutomationService::Service> {
 public:
  explicit AutomationService(std::shared_ptr<AutomationManager> manager);
  // Withdraws the report callback; a run ending meanwhile finishes first.
  ~AutomationService() override;

  static void CopyRuleConfigToProto(const AutomationRuleConfig& rule, audio_worker::AutomationRule* message);
  void NotifyAutomationTriggered(const AutomationRuleConfig& rule, const AutomationRunReport& report);

  grpc::Status AddAutomationRules(grpc::ServerContext* context, const audio_worker::AddAutomationRulesRequest* request,
                                  audio_worker::AddAutomationRulesResponse* response) override;
  grpc::Status RemoveAutomationRules(grpc::ServerContext* context,
                                     const audio_worker::RemoveAutomationRulesRequest* request,
                                     audio_worker::RemoveAutomationRulesResponse* response) override;
  grpc::Status UpdateAutomationRules(grpc::ServerContext* context,
                                     const audio_worker::UpdateAutomationRulesRequest* request,
                                     audio_worker::UpdateAutomationRulesResponse* response) override;
  grpc::Status GetAutomationRules(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                  audio_worker::GetAutomationRulesResponse* response) override;
  grpc::Status GetAutomationRule(grpc::ServerContext* context, const audio_worker::GetAutomationRuleRequest* request,
                                 audio_worker::GetAutomationRuleResponse* response) override;
  grpc::Status SetAutomationRuleEnabled(grpc::ServerContext* context,
                                        const audio_worker::SetAutomationRuleEnabledRequest* request,
                                        audio_worker::SetAutomationRuleEnabledResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::StreamAutomationEventsResponse>* StreamAutomationEvents(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::Status TriggerAutomationRule(grpc::ServerContext* context,
                                     const audio_worker::TriggerAutomationRuleRequest* request,
                                     audio_worker::TriggerAutomationRuleResponse* response) override;
  grpc::Status DescribeGrpcServer(grpc::ServerContext* context, const audio_worker::DescribeGrpcServerRequest* request,
                                  audio_worker::DescribeGrpcServerResponse* response) override;

 private:
  class EventWriter;
  struct Subscribers {
    std::mutex mutex;
    std::vector<EventWriter*> writers;
  };

  const std::shared_ptr<AutomationManager> manager_;
  // Answers of TriggerAutomationRule waiting for their runs.
  std::atomic<int> waiting_answers_{0};
  // Shared with the writers, which may outlive the service by a moment.
  const std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
};
