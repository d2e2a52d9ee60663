#include "RpcServer/system/SystemEventServiceFactory.h"

#include <deque>
#include <mutex>
#include <ranges>

#include "RpcServer/reactors/OneAnswer.h"
#include "RpcServer/reactors/OpenServerStreams.h"
#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "system_events.grpc.pb.h"

namespace {

constexpr char kNotReadingEvents[] = "Client is not reading system events";

SystemEventManager::Severity SeverityOf(audio_worker::SystemEventSeverity severity) {
  return static_cast<SystemEventManager::Severity>(severity);
}

void ToEventMessage(const SystemEventManager::Event& event, audio_worker::SystemEvent* out) {
  out->set_sequence(event.sequence);
  out->set_boot_id(event.boot_id);
  out->set_kind(static_cast<audio_worker::SystemEventKind>(event.kind));
  out->set_severity(static_cast<audio_worker::SystemEventSeverity>(event.severity));
  out->set_category(static_cast<audio_worker::SystemEventCategory>(event.category));
  out->set_condition_id(event.condition_id);
  out->set_title(event.title);
  out->set_detail(event.detail);
  out->set_timestamp_unix_ms(event.timestamp_unix_ms);
  out->set_raised_at_unix_ms(event.raised_at_unix_ms);
  out->set_entity_type(static_cast<audio_worker::EntityType>(event.entity_type));
  out->set_session_id(event.session_id);
}

// What one answer of the unary calls holds at most: what a gRPC client
// receives by default, less room for the answer's other fields. A log of 1000
// changes with long texts (a title and a detail may be 9 KiB together) is
// twice that, and an answer of all of them reached no client at all.
constexpr std::size_t kAnswerBytes = OneAnswer::kClientBytes - 256;

// Lists the events as far as one answer holds, in their order: the longest
// run from the front (the first matter most), or with newest_first from the
// back (the last matter most); returns how many were left out.
std::uint64_t ListWithinOneAnswer(const std::vector<SystemEventManager::Event>& events, bool newest_first,
                                  google::protobuf::RepeatedPtrField<audio_worker::SystemEvent>* out) {
  const auto fill = [](const SystemEventManager::Event& event, audio_worker::SystemEvent* message) {
    ToEventMessage(event, message);
  };
  if (!newest_first) return OneAnswer::List(events, out, kAnswerBytes, fill);
  const int first = out->size();
  const std::uint64_t left_out = OneAnswer::List(std::views::reverse(events), out, kAnswerBytes, fill);
  // Listed newest first: back in the log's order.
  for (int i = first, j = out->size() - 1; i < j; ++i, --j) out->SwapElements(i, j);
  return left_out;
}

void LogLeftOut(const char* method, int listed, std::uint64_t left_out) {
  if (left_out == 0) return;
  LOG(WARNING) << "SystemEventService::" << method << ": " << listed << " listed, " << left_out
               << " more left out: the answer holds " << kAnswerBytes << " bytes";
}

// One open stream. The manager's callback queues under the reactor's mutex
// (lock order: the manager's, then the reactor's; the open streams'
// registry's, then the reactor's); the handler subscribes
// without holding the reactor's mutex and then puts the backlog in front of
// whatever the callback queued meanwhile, which can only be newer.
class SystemEventReactor final : public grpc::ServerWriteReactor<audio_worker::SystemEvent> {
 public:
  explicit SystemEventReactor(const audio_worker::StreamSystemEventsRequest& request) {
    SystemEventManager::SubscribeRequest subscribe;
    subscribe.min_severity = SeverityOf(request.min_severity());
    subscribe.replay_after_sequence = request.replay_after_sequence();
    subscribe.boot_id = request.boot_id();
    const auto backlog = SystemEventManager::Instance().Subscribe(
        Id(), subscribe, [this](const SystemEventManager::Event& event) { Queue(event); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::deque<Queued> front(backlog.size());
      for (std::size_t i = 0; i < backlog.size(); ++i) ToEventMessage(backlog[i], &front[i].event);
      queue_.insert(queue_.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
      ready_ = true;
      WriteNextLocked();
    }
    // Without the reactor's mutex: the registry's lock comes first, and a
    // stream opened while the engine stops is ended here, inside Add.
    open_token_ = OpenServerStreams::Instance().Add([this](const grpc::Status& status) { FinishOnce(status); });
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status::OK);
      return;
    }
    bool overflowed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty()) {
        live_bytes_ -= queue_.front().bytes;
        queue_.pop_front();
      }
      in_flight_ = false;
      overflowed = overflowed_;
      if (!overflowed) WriteNextLocked();
    }
    if (overflowed) FinishOnce(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kNotReadingEvents));
  }

  void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }

  void OnDone() override {
    OpenServerStreams::Instance().Remove(open_token_);
    SystemEventManager::Instance().Unsubscribe(Id());
    delete this;
  }

 private:
  std::int64_t Id() const { return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this)); }

  // Runs inside the manager's lock on the publishing thread: only queues. A
  // client that has fallen too far behind (by count, or by the bytes of the
  // live events beside one) is cut off: what it queued is let go now, for a
  // client that never reads would keep its write in flight, and the queue,
  // for good; only the event being written stays until its write ends.
  void Queue(const SystemEventManager::Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || overflowed_) return;
    audio_worker::SystemEvent message;
    ToEventMessage(event, &message);
    const std::size_t bytes = message.ByteSizeLong();
    if (queue_.size() >= kSystemEventQueueLimit || (live_bytes_ > 0 && live_bytes_ + bytes > kQueuedBytesLimit)) {
      overflowed_ = true;
      queue_.erase(queue_.begin() + (in_flight_ ? 1 : 0), queue_.end());
      live_bytes_ = in_flight_ ? queue_.front().bytes : 0;
      return;
    }
    live_bytes_ += bytes;
    queue_.push_back({std::move(message), bytes});
    WriteNextLocked();
  }

  // One write at a time; the message stays at the front until it is written.
  void WriteNextLocked() {
    if (!ready_ || in_flight_ || finished_ || queue_.empty()) return;
    in_flight_ = true;
    StartWrite(&queue_.front().event);
  }

  void FinishOnce(const grpc::Status& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  // A queued event and its serialized bytes (0 for the backlog the stream
  // opened with, which its client is owed whole).
  struct Queued {
    audio_worker::SystemEvent event;
    std::size_t bytes = 0;
  };

  std::mutex mutex_;
  std::deque<Queued> queue_;
  std::size_t live_bytes_ = 0;  // of the live events queued
  bool ready_ = false;  // the backlog is in place
  bool in_flight_ = false;
  bool overflowed_ = false;
  bool finished_ = false;
  std::uint64_t open_token_ = 0;
};

}  // namespace

class SystemEventService final : public audio_worker::SystemEventService::CallbackService {
 public:
  SystemEventService(SystemHealthMonitor::Sources sources, SystemHealthMonitor::Clock clock)
      : monitor_(std::move(sources), std::move(clock)) {
    monitor_.Start();
  }
  ~SystemEventService() override { monitor_.Stop(); }

  grpc::ServerWriteReactor<audio_worker::SystemEvent>* StreamSystemEvents(
      grpc::CallbackServerContext* /*context*/, const audio_worker::StreamSystemEventsRequest* request) override {
    LOG(INFO) << "SystemEventService::StreamSystemEvents";
    return new SystemEventReactor(*request);
  }

  grpc::ServerUnaryReactor* GetActiveConditions(grpc::CallbackServerContext* context,
                                                const audio_worker::GetActiveConditionsRequest* request,
                                                audio_worker::GetActiveConditionsResponse* response) override {
    auto& manager = SystemEventManager::Instance();
    std::uint64_t sequence = 0;
    // The most severe and the oldest first, as far as one answer holds.
    const auto conditions = manager.Active(SeverityOf(request->min_severity()), &sequence);
    response->set_conditions_left_out(ListWithinOneAnswer(conditions, false, response->mutable_conditions()));
    LogLeftOut("GetActiveConditions", response->conditions_size(), response->conditions_left_out());
    response->set_sequence(sequence);
    response->set_boot_id(manager.BootId());
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* GetRecentEvents(grpc::CallbackServerContext* context,
                                            const audio_worker::GetRecentEventsRequest* request,
                                            audio_worker::GetRecentEventsResponse* response) override {
    auto& manager = SystemEventManager::Instance();
    // The newest as far as one answer holds, oldest of them first.
    const auto events = manager.Recent(SeverityOf(request->min_severity()), request->limit());
    response->set_events_left_out(ListWithinOneAnswer(events, true, response->mutable_events()));
    LogLeftOut("GetRecentEvents", response->events_size(), response->events_left_out());
    response->set_boot_id(manager.BootId());
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  SystemHealthMonitor monitor_;
};

std::unique_ptr<grpc::Service> MakeSystemEventService(SystemHealthMonitor::Sources sources,
                                                      SystemHealthMonitor::Clock clock) {
  return std::make_unique<SystemEventService>(std::move(sources), std::move(clock));
}
