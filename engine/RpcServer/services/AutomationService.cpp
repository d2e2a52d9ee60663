#include "RpcServer/services/AutomationService.h"

#include "RpcServer/system/secret_redaction/AccountCredentials.h"
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "auth/GrpcAuthCredentials.h"
#include "mesh/MeshChannels.h"
#include "RpcServer/services/AutomationServiceFactory.h"
#include "RpcServer/audio/RemoteChannelRefusal.h"
#include "RpcServer/system/secret_redaction/AccountCredentials.h"
#include "events/SystemEventManager.h"
#include "automation/AutomationManager.h"
#include "config/UnrestoredRemovals.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"

namespace {

// Events a subscriber may have waiting before its stream is ended.
constexpr std::size_t kQueueLimit = 64;

// How long an answer to a run by hand waits for the run at most: a rule with
// delayed actions or slow requests may run for longer. Within a call's own
// deadline it answers when a quarter of the time left remains, so that the
// answer still reaches the caller.
constexpr std::chrono::seconds kTriggerAnswerWait{30};
// How often a waiting answer looks whether its call was cancelled (the caller
// gone, the server stopping), which no run wakes it for.
constexpr std::chrono::milliseconds kCancelLook{100};
// Answers waiting at once, each on a server thread; past it a run is answered
// as queued, not waited for.
constexpr int kWaitingAnswerLimit = 32;

// A description goes to its client in one answer, and clients read answers of
// at most 4 MiB: a server's descriptors may fill most of that, and the fields
// listed from them and its service names come on top, so a description past
// it would reach the client only as the library's "larger than max".
constexpr std::size_t kDescriptionAnswerBytes = 4u << 20;

}  // namespace

class AutomationService::EventWriter final
    : public QueuedWriteReactor<audio_worker::StreamAutomationEventsResponse> {
 public:
  explicit EventWriter(std::shared_ptr<Subscribers> subscribers)
      : QueuedWriteReactor(kQueueLimit), subscribers_(std::move(subscribers)) {}

  void OnClosing() override {
    std::lock_guard hold(subscribers_->mutex);
    if (closed_) return;
    closed_ = true;
    auto& writers = subscribers_->writers;
    writers.erase(std::remove(writers.begin(), writers.end(), this), writers.end());
    LOG(INFO) << "AutomationService::StreamAutomationEvents - client disconnected";
  }

 private:
  const std::shared_ptr<Subscribers> subscribers_;
  bool closed_ = false;  // guarded by the subscribers' mutex
};

std::unique_ptr<grpc::Service> MakeAutomationService(std::shared_ptr<AutomationManager> manager) {
  return std::make_unique<AutomationService>(std::move(manager));
}

AutomationService::AutomationService(std::shared_ptr<AutomationManager> manager) : manager_(std::move(manager)) {
  manager_->SetTriggerCallback([this](const AutomationRuleConfig& rule, const AutomationRunReport& report) {
    NotifyAutomationTriggered(rule, report);
  });
}

AutomationService::~AutomationService() { manager_->SetTriggerCallback(nullptr); }

void AutomationService::CopyRuleConfigToProto(const AutomationRuleConfig& rule, audio_worker::AutomationRule* message) {
  rule.ToProto(message);
}

void AutomationService::NotifyAutomationTriggered(const AutomationRuleConfig& rule, const AutomationRunReport& report) {
  audio_worker::StreamAutomationEventsResponse response;
  auto* event = response.mutable_event();
  event->set_rule_id(rule.rule_id);
  event->set_rule_name(rule.rule_name);
  event->set_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  event->set_success(report.success);
  for (const std::string& result : report.action_results) event->add_action_results(result);
  event->set_condition_details(report.condition_details);

  std::string detail = "Rule " + std::to_string(rule.rule_id);
  for (const std::string& result : report.action_results) detail += "; " + result;
  SystemEventManager::Instance().Note(
      report.success ? SystemEventManager::Severity::kInfo : SystemEventManager::Severity::kWarning,
      SystemEventManager::Category::kAutomation,
      "Automation rule \"" + rule.rule_name + "\" triggered" + (report.success ? "" : " with failures"), detail);

  // Each writer queues its own copy; a full queue ends that stream.
  std::lock_guard hold(subscribers_->mutex);
  for (EventWriter* writer : subscribers_->writers) writer->Send(response);
}

namespace {

// A rule is judged as a configuration's or the stored document's rules are
// (AutomationRuleConfig::Problem), so that a rule those would refuse is not
// taken here either.
bool RulePasses(const audio_worker::AutomationRule& rule, const char* method) {
  const std::string problem = AutomationRuleConfig::Problem(rule);
  if (problem.empty()) return true;
  LOG(ERROR) << method << ": refusing rule " << rule.rule_id() << ", " << problem;
  return false;
}

}  // namespace

grpc::Status AutomationService::AddAutomationRules(grpc::ServerContext*,
                                                   const audio_worker::AddAutomationRulesRequest* request,
                                                   audio_worker::AddAutomationRulesResponse* response) {
  response->set_user_data(request->user_data());
  if (MeshChannels::Instance().ContainsRemote(*request)) return RemoteChannelRefusal("AddAutomationRules", *request);
  // The rules that pass are added as one batch, so that a rule without an id
  // is not given one a later rule of the request names.
  std::vector<AutomationRuleConfig> passing;
  for (const auto& rule : request->rules()) {
    const bool passes = RulePasses(rule, "AddAutomationRules");
    if (passes) passing.emplace_back(rule);
    response->add_status(passes ? audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS
                                : audio_worker::AUTOMATION_ACTION_STATUS_INVALID);
    response->add_assigned_rule_ids(0);
  }
  const std::vector<std::uint32_t> ids = manager_->AddAutomationRules(std::move(passing));
  std::size_t next = 0;
  for (int i = 0; i < response->status_size(); ++i) {
    if (response->status(i) != audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS) continue;
    const std::uint32_t id = ids[next++];
    response->set_assigned_rule_ids(i, id);
    if (id != 0) continue;
    // The core holds as many rules as it may: the rule is not added.
    response->set_status(i, audio_worker::AUTOMATION_ACTION_STATUS_INVALID);
    LOG(ERROR) << "AddAutomationRules: refusing rule " << request->rules(i).rule_id()
               << ", this core holds as many automation rules as it may (" << AutomationRuleConfig::kMaxRules
               << " rules, " << AutomationRuleConfig::kMaxTableBytes << " bytes of them)";
  }
  return grpc::Status::OK;
}

grpc::Status AutomationService::RemoveAutomationRules(grpc::ServerContext*,
                                                      const audio_worker::RemoveAutomationRulesRequest* request,
                                                      audio_worker::RemoveAutomationRulesResponse* response) {
  response->set_user_data(request->user_data());
  // A stored rule the restore could not take goes from the stored document too.
  for (const std::uint32_t id : request->rule_ids())
    response->add_status(
        UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kAutomationRule, id,
                                               manager_->RemoveAutomationRule(id))
            ? audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS
            : audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
  return grpc::Status::OK;
}

grpc::Status AutomationService::UpdateAutomationRules(grpc::ServerContext*,
                                                      const audio_worker::UpdateAutomationRulesRequest* request,
                                                      audio_worker::UpdateAutomationRulesResponse* response) {
  response->set_user_data(request->user_data());
  if (MeshChannels::Instance().ContainsRemote(*request)) return RemoteChannelRefusal("UpdateAutomationRules", *request);
  for (const auto& rule : request->rules()) {
    if (!RulePasses(rule, "UpdateAutomationRules")) {
      response->add_status(audio_worker::AUTOMATION_ACTION_STATUS_INVALID);
      continue;
    }
    response->add_status(manager_->UpdateAutomationRule(AutomationRuleConfig(rule))
                             ? audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS
                             : audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
  }
  return grpc::Status::OK;
}

grpc::Status AutomationService::GetAutomationRules(grpc::ServerContext* context, const google::protobuf::Empty*,
                                                   audio_worker::GetAutomationRulesResponse* response) {
  const bool configures = orvex::CallerHolds(*context, orvex::Permission::kConfigure);
  for (const AutomationRuleConfig& rule : manager_->GetAutomationRules()) {
    audio_worker::AutomationRule* message = response->add_rules();
    CopyRuleConfigToProto(rule, message);
    if (!configures) orvex::RemoveAccountCredentials(message);
  }
  return grpc::Status::OK;
}

grpc::Status AutomationService::GetAutomationRule(grpc::ServerContext* context,
                                                  const audio_worker::GetAutomationRuleRequest* request,
                                                  audio_worker::GetAutomationRuleResponse* response) {
  response->set_user_data(request->user_data());
  AutomationRuleConfig rule;
  if (!manager_->GetAutomationRule(request->rule_id(), rule))
    return {grpc::StatusCode::NOT_FOUND, "rule not found"};
  CopyRuleConfigToProto(rule, response->mutable_rule());
  if (!orvex::CallerHolds(*context, orvex::Permission::kConfigure)) orvex::RemoveAccountCredentials(response->mutable_rule());
  return grpc::Status::OK;
}

grpc::Status AutomationService::SetAutomationRuleEnabled(grpc::ServerContext*,
                                                         const audio_worker::SetAutomationRuleEnabledRequest* request,
                                                         audio_worker::SetAutomationRuleEnabledResponse* response) {
  response->set_user_data(request->user_data());
  response->set_status(manager_->SetAutomationRuleEnabled(request->rule_id(), request->enabled())
                           ? audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS
                           : audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<audio_worker::StreamAutomationEventsResponse>* AutomationService::StreamAutomationEvents(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  LOG(INFO) << "AutomationService::StreamAutomationEvents - client connected";
  auto* writer = new EventWriter(subscribers_);
  std::lock_guard hold(subscribers_->mutex);
  subscribers_->writers.push_back(writer);
  return writer;
}

grpc::Status AutomationService::TriggerAutomationRule(grpc::ServerContext* context,
                                                      const audio_worker::TriggerAutomationRuleRequest* request,
                                                      audio_worker::TriggerAutomationRuleResponse* response) {
  response->set_user_data(request->user_data());
  // The answer waits for the run, so that it tells how the actions went; the
  // watcher owns the promise, which breaks when the run ends unreported.
  auto outcome = std::make_shared<std::promise<AutomationRunReport>>();
  std::future<AutomationRunReport> ended = outcome->get_future();
  const auto arrived = std::chrono::system_clock::now();
  const bool queued = manager_->TriggerAutomationRule(
      request->rule_id(), [outcome](const AutomationRunReport& report) { outcome->set_value(report); });
  if (!queued) {
    response->set_status(audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
    response->set_message("no enabled rule has id " + std::to_string(request->rule_id()));
    return grpc::Status::OK;
  }
  outcome.reset();
  // A run refused at once (the queue of runs full) is answered at once.
  const bool decided = ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const std::string still_running = "the run of rule " + std::to_string(request->rule_id()) +
                                    " has not ended yet; its outcome goes to the automation event stream";
  const int waiting = waiting_answers_.fetch_add(1) + 1;
  const struct Leave {
    std::atomic<int>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{waiting_answers_};
  if (!decided && waiting > kWaitingAnswerLimit) {
    response->set_status(audio_worker::AUTOMATION_ACTION_STATUS_UNKNOWN);
    response->set_message(still_running + " (" + std::to_string(kWaitingAnswerLimit) +
                          " answers already wait for their runs)");
    return grpc::Status::OK;
  }
  auto due = arrived + kTriggerAnswerWait;
  if (const auto deadline = context->deadline(); deadline < due) due = deadline - (deadline - arrived) / 4;
  while (ended.wait_for(kCancelLook) != std::future_status::ready) {
    if (context->IsCancelled()) return {grpc::StatusCode::CANCELLED, "the call was cancelled before the run ended"};
    if (std::chrono::system_clock::now() >= due) {
      response->set_status(audio_worker::AUTOMATION_ACTION_STATUS_UNKNOWN);
      response->set_message(still_running);
      return grpc::Status::OK;
    }
  }
  AutomationRunReport report;
  try {
    report = ended.get();
  } catch (const std::future_error&) {
    response->set_status(audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
    response->set_message("the run of rule " + std::to_string(request->rule_id()) +
                          " ended without a report (the engine stopping, or a failure the log names)");
    return grpc::Status::OK;
  }
  response->set_status(report.success ? audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS
                                      : audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
  std::string text;
  for (const std::string& result : report.action_results) text += (text.empty() ? "" : "; ") + result;
  response->set_message(text);
  return grpc::Status::OK;
}

grpc::Status AutomationService::DescribeGrpcServer(grpc::ServerContext*,
                                                   const audio_worker::DescribeGrpcServerRequest* request,
                                                   audio_worker::DescribeGrpcServerResponse* response) {
  response->set_user_data(request->user_data());
  const GrpcConnectionConfig connection = GrpcConnectionConfig::from_proto(request->connection());
  if (connection.target.empty()) {
    response->set_status(audio_worker::AUTOMATION_ACTION_STATUS_INVALID);
    response->set_message("a target address is required");
    return grpc::Status::OK;
  }
  std::optional<HttpAuthProfileConfig> profile;
  if (request->has_auth_profile()) profile = HttpAuthProfileConfig(request->auth_profile());
  const std::optional<std::string> error =
      manager_->DescribeGrpcServer(connection, profile, request->service(), response);
  response->set_status(error ? audio_worker::AUTOMATION_ACTION_STATUS_FAIL
                             : audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS);
  if (error) response->set_message(*error);
  if (const std::size_t answer = response->ByteSizeLong(); answer > kDescriptionAnswerBytes) {
    const std::string too_large = "the description would take " + std::to_string(answer) + " bytes, more than the " +
                                  std::to_string(kDescriptionAnswerBytes) +
                                  " a client reads in one answer; the service's calls still work by reflection";
    response->Clear();
    response->set_user_data(request->user_data());
    response->set_status(audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
    response->set_message(too_large);
    LOG(WARNING) << "AutomationService::DescribeGrpcServer " << connection.target << ": " << too_large;
    return grpc::Status::OK;
  }
  if (!error) return grpc::Status::OK;
  LOG(WARNING) << "AutomationService::DescribeGrpcServer " << connection.target << ": " << *error;
  return grpc::Status::OK;
}
