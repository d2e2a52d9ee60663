#pragma once

// The gRPC service audio_worker.SchedulerService: a thin front over the event
// manager through which the administration application prepares, extends,
// cancels and queries scheduled events and replaces the bindings of their
// party lines. Each request is logged in readable form; every call answers
// gRPC OK with the outcome as an EventActionStatus and a message. Synchronous
// API. Included only by .cpp files; the RPC thread builds it through
// MakeSchedulerService (SchedulerServiceFactory.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scheduler.grpc.pb.h"
#include "scheduler/EventOperationResult.h"

namespace orvex {
class EventManager;
}  // namespace orvex

class SchedulerService final : public audio_worker::SchedulerService::Service {
 public:
  // Without a manager (a core that runs no events: a mesh witness, safe
  // mode) every method answers FAILED_PRECONDITION with the reason.
  SchedulerService(std::shared_ptr<orvex::EventManager> manager, std::string unavailable = {});
  ~SchedulerService() override;

  grpc::Status PrepareEvent(grpc::ServerContext* context, const audio_worker::PrepareEventRequest* request,
                            audio_worker::PrepareEventResponse* response) override;
  grpc::Status ExtendEvent(grpc::ServerContext* context, const audio_worker::ExtendEventRequest* request,
                           audio_worker::ExtendEventResponse* response) override;
  grpc::Status CancelEvent(grpc::ServerContext* context, const audio_worker::CancelEventRequest* request,
                           audio_worker::CancelEventResponse* response) override;
  grpc::Status QueryEvents(grpc::ServerContext* context, const audio_worker::QueryEventsRequest* request,
                           audio_worker::QueryEventsResponse* response) override;
  grpc::Status SetEventResources(grpc::ServerContext* context, const audio_worker::SetEventResourcesRequest* request,
                                 audio_worker::SetEventResourcesResponse* response) override;

  // The most a QueryEvents answer holds: what a client receives by default.
  // A list may name an event any number of times, each naming answered, so
  // without it a small request could make the engine build an answer of
  // gigabytes.
  static constexpr std::size_t kMaxQueryAnswerBytes = 4 * 1024 * 1024;

  static audio_worker::EventActionStatus toProtoStatus(orvex::EventOutcome outcome);
  static audio_worker::EventState toProtoState(orvex::EventState state);
  static void fillMaterialized(const orvex::EventConfig& config,
                               google::protobuf::RepeatedPtrField<audio_worker::MaterializedPartyLine>* out);
  static void fillResources(const std::vector<orvex::ResourceStatus>& statuses,
                            google::protobuf::RepeatedPtrField<audio_worker::ResourceAttachStatus>* out);
  static void fillStatusInfo(const orvex::EventSnapshot& snapshot, audio_worker::EventStatusInfo* out);
  // "%Y-%m-%d %H:%M:%S.mmmZ" in UTC, for any ms value (before 1970 too).
  static std::string toUtcString(std::int64_t ms);
  static void logResource(const audio_worker::EventResourceBinding& binding);

 private:
  // Why there is no manager; the answer of every method then.
  grpc::Status Unavailable() const;

  std::shared_ptr<orvex::EventManager> manager_;
  std::string unavailable_;
};
