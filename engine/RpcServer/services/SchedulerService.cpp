/*
 * Answers the scheduler's gRPC calls by handing them to the event manager and translating its
 * results into protobuf answers. A handler first checks that there is a manager, logs what the
 * caller asked, echoes the caller's user data, calls the manager and copies outcome, message and
 * snapshot into the response. Outcomes the manager reports travel inside the response under an OK
 * gRPC status; a gRPC error is returned here when there is no manager, or when a query by id
 * outgrows one answer. The service itself holds only the manager and the text used without one, so
 * event state lives in the manager.
 */
#include "RpcServer/services/SchedulerService.h"

#include <cstdint>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include <google/protobuf/io/coded_stream.h>

#include "RpcServer/services/SchedulerServiceFactory.h"
#include "auth/RpcPeerNames.h"
#include "logging/Log.h"
#include "scheduler/EventManager.h"

namespace {

// Writes the outcome as its enum name; the colon appears only when there is a message, so a bare
// success leaves no dangling separator.
void LogAnswer(audio_worker::EventActionStatus status, const std::string& message) {
  LOG(INFO) << "  answering " << audio_worker::EventActionStatus_Name(status) << (message.empty() ? "" : ": ")
            << message;
}

}  // namespace

// A null manager is accepted: the handlers below test for it and answer with the text kept here,
// so the service can be registered even where no events are run.
SchedulerService::SchedulerService(std::shared_ptr<orvex::EventManager> manager, std::string unavailable)
    : manager_(std::move(manager)), unavailable_(std::move(unavailable)) {}

// Handlers must return this before they touch the manager, which is null whenever it is used. An
// empty reason falls back to a general sentence, so the client is not left with a bare status
// code.
grpc::Status SchedulerService::Unavailable() const {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      unavailable_.empty() ? std::string("this core runs no scheduled events") : unavailable_);
}

SchedulerService::~SchedulerService() = default;

// The switch has no default on purpose of coverage: a value without a case drops to the return
// below it and is answered as UNKNOWN, so a new outcome needs its own case here to reach clients
// by name.
audio_worker::EventActionStatus SchedulerService::toProtoStatus(orvex::EventOutcome outcome) {
  switch (outcome) {
    case orvex::EventOutcome::Success:
      return audio_worker::EVENT_ACTION_STATUS_SUCCESS;
    case orvex::EventOutcome::Failed:
      return audio_worker::EVENT_ACTION_STATUS_FAIL;
    case orvex::EventOutcome::Invalid:
      return audio_worker::EVENT_ACTION_STATUS_INVALID;
    case orvex::EventOutcome::Expired:
      return audio_worker::EVENT_ACTION_STATUS_EXPIRED;
    case orvex::EventOutcome::UnknownEvent:
      return audio_worker::EVENT_ACTION_STATUS_UNKNOWN_EVENT;
    case orvex::EventOutcome::NotServing:
      return audio_worker::EVENT_ACTION_STATUS_NOT_SERVING;
  }
  return audio_worker::EVENT_ACTION_STATUS_UNKNOWN;
}

// Same scheme as toProtoStatus. UNKNOWN is also what PrepareEvent and ExtendEvent set themselves
// when the manager returns no snapshot.
audio_worker::EventState SchedulerService::toProtoState(orvex::EventState state) {
  switch (state) {
    case orvex::EventState::Scheduled:
      return audio_worker::EVENT_STATE_SCHEDULED;
    case orvex::EventState::Loaded:
      return audio_worker::EVENT_STATE_LOADED;
    case orvex::EventState::Ended:
      return audio_worker::EVENT_STATE_ENDED;
    case orvex::EventState::Failed:
      return audio_worker::EVENT_STATE_FAILED;
  }
  return audio_worker::EVENT_STATE_UNKNOWN;
}

// Appends and does not clear, so the target must start out empty, as it does in a fresh response
// or a newly made map entry; a second call on the same field would list the party lines twice.
void SchedulerService::fillMaterialized(const orvex::EventConfig& config,
                                        google::protobuf::RepeatedPtrField<audio_worker::MaterializedPartyLine>* out) {
  // Keys and ids go out side by side, which lets the client match its own party line and peer keys
  // to the ids and the inbound and outbound stream sessions held for them.
  for (const auto& line : config.partyLines) {
    audio_worker::MaterializedPartyLine* materialized = out->Add();
    materialized->set_party_line_key(line.partyLineKey);
    materialized->set_party_line_id(line.partyLineId);
    for (const auto& peer : line.peers) {
      audio_worker::MaterializedPeerLink* link = materialized->add_peers();
      link->set_peer_key(peer.peerKey);
      link->set_inbound_stream_session_id(peer.inboundStreamSessionId);
      link->set_outbound_stream_session_id(peer.outboundStreamSessionId);
    }
  }
}

// Appends one entry per status in the manager's order, again without clearing the target.
void SchedulerService::fillResources(const std::vector<orvex::ResourceStatus>& statuses,
                                     google::protobuf::RepeatedPtrField<audio_worker::ResourceAttachStatus>* out) {
  for (const auto& status : statuses) {
    audio_worker::ResourceAttachStatus* attach = out->Add();
    attach->set_party_line_key(status.partyLineKey);
    attach->set_resource_key(status.resourceKey);
    // A state without a case leaves the field at its protobuf default, while the keys and the
    // message are still sent.
    switch (status.state) {
      case orvex::ResourceState::Pending:
        attach->set_state(audio_worker::RESOURCE_ATTACH_STATE_PENDING);
        break;
      case orvex::ResourceState::Attached:
        attach->set_state(audio_worker::RESOURCE_ATTACH_STATE_ATTACHED);
        break;
      case orvex::ResourceState::Missing:
        attach->set_state(audio_worker::RESOURCE_ATTACH_STATE_MISSING);
        break;
      case orvex::ResourceState::Failed:
        attach->set_state(audio_worker::RESOURCE_ATTACH_STATE_FAILED);
        break;
    }
    attach->set_message(status.message);
  }
}

// Describes one event for QueryEvents, using the snapshot alone, so nothing here goes back to the
// manager.
void SchedulerService::fillStatusInfo(const orvex::EventSnapshot& snapshot, audio_worker::EventStatusInfo* out) {
  const orvex::EventConfig& config = snapshot.config;
  out->set_event_id(config.eventId);
  out->set_event_name(config.eventName);
  out->set_state(toProtoState(snapshot.state));
  out->set_start_utc_ms(config.startUtcMs);
  out->set_total_duration_seconds(config.totalDurationSeconds);
  out->set_clock_offset_ms(config.clockOffsetMs);
  out->set_effective_start_unix_ms(config.effectiveStartUnixMs);
  out->set_effective_end_unix_ms(config.effectiveEndUnixMs);
  out->set_prepared_at_unix_ms(config.preparedAtUnixMs);
  out->set_restart_count(config.restartCount);
  out->set_load_attempts(config.loadAttempts);
  // The count is reduced to a yes or no: 0 gives false, 1 or 3 gives true.
  out->set_crashed_during_load(config.crashCount > 0);
  out->set_failure_reason(config.failureReason);
  fillMaterialized(config, out->mutable_materialized());
  fillResources(snapshot.resources, out->mutable_resources());
  // Set for a loaded event only; in the other states the field keeps its default, whatever the
  // config holds.
  if (snapshot.state == orvex::EventState::Loaded) out->set_panel_page(config.panelPage);
}

// Formats Unix milliseconds as UTC text for the log lines, and must cope with any 64-bit value
// because requests are logged before the manager checks them.
std::string SchedulerService::toUtcString(std::int64_t ms) {
  // Toward minus infinity, without a product that leaves 64 bits at the
  // earliest time a request may name.
  std::int64_t seconds = ms / 1000;
  // C++ division truncates toward zero, so a time before 1970 leaves a negative remainder that has
  // to be borrowed from the seconds. For -1 ms, seconds is 0 and rest is -1; they become -1 and
  // 999, printed as 1969-12-31 23:59:59.999Z.
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  const std::time_t when = static_cast<std::time_t>(seconds);
  // Filled through the reentrant gmtime_r, since handlers can run on several threads at once and
  // plain gmtime may share one static buffer between them.
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  std::ostringstream text;
  // The width applies to the next value only, so it stands directly before the milliseconds: a
  // rest of 7 prints as .007, not .7.
  text << std::put_time(&parts, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << rest << 'Z';
  return text.str();
}

// Shared by PrepareEvent and SetEventResources, so a binding reads the same in both logs. A
// binding may carry both directions, one, or neither.
void SchedulerService::logResource(const audio_worker::EventResourceBinding& binding) {
  LOG(INFO) << "    resource '" << binding.resource_key() << "' ('" << binding.label() << "') "
            << audio_worker::EntityType_Name(binding.channel().entity_type()) << " " << binding.channel().session_id()
            << "/" << binding.channel().channel_index() << (binding.inbound() ? " inbound" : "")
            << (binding.outbound() ? " outbound" : "");
}

grpc::Status SchedulerService::PrepareEvent(grpc::ServerContext* context,
                                            const audio_worker::PrepareEventRequest* request,
                                            audio_worker::PrepareEventResponse* response) {
  // Checked before the request is read or logged; the manager pointer is used without further
  // checks below.
  if (!manager_) return Unavailable();
  const std::int64_t now = orvex::EventManager::nowUnixMs();
  LOG(INFO) << request->event_id() << " ('" << request->event_name() << "') from " << orvex::PeerOf(*context);
  // The request's own numbers, which the manager checks after these lines:
  // a sum beyond 64 bits is written as such, never wrapped.
  std::int64_t duration_ms = 0, end_ms = 0, ahead_ms = 0;
  // The builtins return true on overflow, hence the negation. The && also stops the addition from
  // running on a duration that did not fit. A start of 5,000 ms with 60 seconds gives 60,000 and
  // then an end of 65,000.
  const bool end_held = !__builtin_mul_overflow(request->total_duration_seconds(), 1000, &duration_ms) &&
                        !__builtin_add_overflow(request->start_utc_ms(), duration_ms, &end_ms);
  // Core time minus admin time: with the core at 12,000 and the admin at 10,000 the log says
  // 2000ms ahead, and a negative number means the core is behind.
  const bool ahead_held = !__builtin_sub_overflow(now, request->admin_now_utc_ms(), &ahead_ms);
  LOG(INFO) << "  window " << toUtcString(request->start_utc_ms()) << " for " << request->total_duration_seconds()
            << "s, ending " << (end_held ? toUtcString(end_ms) : std::string("beyond any clock"));
  LOG(INFO) << "  admin clock " << toUtcString(request->admin_now_utc_ms()) << ", core clock " << toUtcString(now)
            << " (" << (ahead_held ? std::to_string(ahead_ms) + "ms" : std::string("more than 64 bits of ms"))
            << " ahead of admin)";
  LOG(INFO) << "  audio interface "
            << (request->audio_interface_address().empty() ? std::string("unset, using this core's system setting")
                                                           : request->audio_interface_address())
            << ", " << request->party_lines_size() << " party line(s)";
  for (const auto& line : request->party_lines()) {
    LOG(INFO) << "  party line '" << line.party_line_key() << "' ('" << line.label() << "') page='"
              << (line.page().empty() ? std::string("Main") : line.page()) << "' " << line.peers_size()
              << " peer(s), " << line.format().sample_rate() << "Hz " << line.format().number_of_channels() << "ch "
              << audio_worker::Codec_Name(line.format().codec()) << " "
              << audio_worker::PacketTime_Name(line.format().packet_time());
    if (line.peers().empty()) LOG(INFO) << "    no peers: this party line carries only local audio";
    // An empty expected source is logged as the send-to address, so the line names an address even
    // where the request left the field out.
    for (const auto& peer : line.peers())
      LOG(INFO) << "    peer '" << peer.peer_key() << "' ('" << peer.peer_label() << "') send to "
                << peer.send_to_ip_address() << ":" << peer.send_to_port() << ", listen on :" << peer.listen_port()
                << " expecting "
                << (peer.expect_source_ip_address().empty() ? peer.send_to_ip_address()
                                                            : peer.expect_source_ip_address())
                << " over " << audio_worker::TransportProtocol_Name(peer.transport_protocol());
    for (const auto& binding : line.resources()) logResource(binding);
  }
  // Echoed before the manager is called, so the client gets its own data back whatever the
  // outcome.
  response->set_user_data(request->user_data());
  const orvex::EventOperationResult result = manager_->Prepare(*request);
  response->set_status(toProtoStatus(result.outcome));
  response->set_message(result.message);
  LogAnswer(response->status(), result.message);
  // A result may come without a snapshot, so it has to be tested before it is read. Status and
  // message are already set and are sent either way.
  if (result.snapshot) {
    const orvex::EventConfig& config = result.snapshot->config;
    response->set_state(toProtoState(result.snapshot->state));
    response->set_clock_offset_ms(config.clockOffsetMs);
    response->set_effective_start_unix_ms(config.effectiveStartUnixMs);
    response->set_effective_end_unix_ms(config.effectiveEndUnixMs);
    fillMaterialized(config, response->mutable_materialized());
    fillResources(result.snapshot->resources, response->mutable_resources());
    LOG(INFO) << "  " << audio_worker::EventState_Name(response->state()) << ", running "
              << toUtcString(config.effectiveStartUnixMs) << " to " << toUtcString(config.effectiveEndUnixMs)
              << " (clock offset " << config.clockOffsetMs << "ms)";
  } else {
    response->set_state(audio_worker::EVENT_STATE_UNKNOWN);
  }
  return grpc::Status::OK;
}

grpc::Status SchedulerService::ExtendEvent(grpc::ServerContext* context,
                                           const audio_worker::ExtendEventRequest* request,
                                           audio_worker::ExtendEventResponse* response) {
  if (!manager_) return Unavailable();
  LOG(INFO) << request->event_id() << " from " << orvex::PeerOf(*context) << ": now starts "
            << toUtcString(request->start_utc_ms()) << " and runs for " << request->total_duration_seconds() << "s";
  response->set_user_data(request->user_data());
  // Three plain numbers follow the id: admin clock, start, duration. Swapped arguments would still
  // compile, so keep them in the order the manager declares.
  const orvex::EventOperationResult result = manager_->Extend(
      request->event_id(), request->admin_now_utc_ms(), request->start_utc_ms(), request->total_duration_seconds());
  response->set_status(toProtoStatus(result.outcome));
  response->set_message(result.message);
  if (result.snapshot) {
    response->set_state(toProtoState(result.snapshot->state));
    response->set_clock_offset_ms(result.snapshot->config.clockOffsetMs);
    response->set_effective_start_unix_ms(result.snapshot->config.effectiveStartUnixMs);
    response->set_effective_end_unix_ms(result.snapshot->config.effectiveEndUnixMs);
  } else {
    response->set_state(audio_worker::EVENT_STATE_UNKNOWN);
  }
  return grpc::Status::OK;
}

grpc::Status SchedulerService::CancelEvent(grpc::ServerContext* context,
                                           const audio_worker::CancelEventRequest* request,
                                           audio_worker::CancelEventResponse* response) {
  if (!manager_) return Unavailable();
  LOG(INFO) << request->event_id() << " from " << orvex::PeerOf(*context);
  response->set_user_data(request->user_data());
  const orvex::EventOperationResult result = manager_->Cancel(request->event_id());
  response->set_status(toProtoStatus(result.outcome));
  response->set_message(result.message);
  LogAnswer(response->status(), result.message);
  return grpc::Status::OK;
}

grpc::Status SchedulerService::QueryEvents(grpc::ServerContext*, const audio_worker::QueryEventsRequest* request,
                                           audio_worker::QueryEventsResponse* response) {
  if (!manager_) return Unavailable();
  response->set_user_data(request->user_data());
  response->set_core_now_unix_ms(orvex::EventManager::nowUnixMs());
  // Each held event is read and described once however often the list names
  // it; the answer repeats it for each naming, up to what one answer holds.
  std::vector<std::string> distinct;
  // The views point into the request's own strings, which stay in place for the whole call. Ids A,
  // B, A leave A and B in distinct, in the order first named.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : request->event_ids())
    if (seen.insert(id).second) distinct.push_back(id);
  // With no ids in the request this passes an empty list, which is the case handled below as a
  // listing of every event.
  const std::vector<orvex::EventSnapshot> snapshots = manager_->Query(distinct);
  std::map<std::string, audio_worker::EventStatusInfo> described;
  for (const auto& snapshot : snapshots) fillStatusInfo(snapshot, &described[snapshot.config.eventId]);
  // What a client receives is the whole answer: its other fields count too.
  std::size_t bytes = response->ByteSizeLong();
  // Adds an event only if the running total stays within the limit. The cost is a tag byte, the
  // length prefix and the message: an event of 300 bytes counts as 1 + 2 + 300 = 303. The total
  // grows even on a refusal, so it must not be used to go on adding afterwards.
  const auto fits = [&](const audio_worker::EventStatusInfo& info) {
    const std::size_t size = info.ByteSizeLong();
    bytes += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
    if (bytes > kMaxQueryAnswerBytes) return false;
    *response->add_events() = info;
    return true;
  };
  bool all = true;
  if (request->event_ids().empty()) {
    // A listing of every event is what a client finds its events by: it
    // lists as far as one answer holds and counts the rest, as the engine's
    // other listings do, rather than failing for every client at once.
    std::uint64_t left_out = 0;
    // Room for the left-out count is set aside before any event is added, since its value is not
    // known yet. It can be no larger than the number of snapshots, so that number's varint size is
    // enough: 2 bytes for 300 events.
    bytes += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(snapshots.size());
    // Once one event does not fit, the rest are counted without being tried, even if a smaller one
    // would fit. If the third of five is too large, two are listed and three are left out.
    for (const auto& snapshot : snapshots)
      if (left_out > 0 || !fits(described.at(snapshot.config.eventId))) ++left_out;
    response->set_events_left_out(left_out);
    if (left_out > 0)
      LOG(WARNING) << "QueryEvents: listed " << response->events_size() << " event(s) as far as one answer holds ("
                   << kMaxQueryAnswerBytes << " bytes), " << left_out << " left out";
  } else {
    // Walks the ids as the client sent them, repeats included, and each repeat takes its full size
    // again. An id the manager returned nothing for is skipped without an error, so the client
    // finds it by its absence.
    for (const std::string& id : request->event_ids())
      if (const auto it = described.find(id); it != described.end() && !(all = fits(it->second))) break;
  }
  // Reached only from the query by id, where a shortened answer could be mistaken for events that
  // are not held. The call is refused as a whole instead.
  if (!all) {
    response->clear_events();
    const grpc::Status refusal(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               "the events asked for are more than one answer holds (" +
                                   std::to_string(kMaxQueryAnswerBytes) + " bytes): ask for fewer");
    LOG(WARNING) << "QueryEvents: " << refusal.error_message();
    return refusal;
  }
  return grpc::Status::OK;
}

grpc::Status SchedulerService::SetEventResources(grpc::ServerContext* context,
                                                 const audio_worker::SetEventResourcesRequest* request,
                                                 audio_worker::SetEventResourcesResponse* response) {
  // The bindings are logged before the manager judges them, so a refused request can still be read
  // in the log.
  if (!manager_) return Unavailable();
  LOG(INFO) << request->event_id() << " from " << orvex::PeerOf(*context) << ": " << request->party_lines_size()
            << " party line(s)";
  response->set_user_data(request->user_data());
  for (const auto& entry : request->party_lines())
    for (const auto& binding : entry.resources()) logResource(binding);
  const orvex::EventOperationResult result = manager_->SetResources(*request);
  response->set_status(toProtoStatus(result.outcome));
  response->set_message(result.message);
  // Without a snapshot the resource list stays empty, and the client has to go by status and
  // message.
  if (result.snapshot) fillResources(result.snapshot->resources, response->mutable_resources());
  LogAnswer(response->status(), result.message);
  return grpc::Status::OK;
}

// Hands the service out as its grpc::Service base, so the caller needs no generated types. The
// service shares ownership of the manager for as long as it lives.
std::unique_ptr<grpc::Service> MakeSchedulerService(std::shared_ptr<orvex::EventManager> manager,
                                                    std::string unavailable) {
  return std::make_unique<SchedulerService>(std::move(manager), std::move(unavailable));
}
