/*
 * Answers the public-address lookup and the four source-route calls. The route handlers copy the
 * caller's user_data back, let the process-wide SourceRouteManager do the work, translate its
 * result into the response and finish through one helper. That helper ends the RPC with OK, so a
 * refused or failed route request shows in the response's status and error fields and not in the
 * gRPC status. Apply and remove also log who asked and leave a system event with the outcome. The
 * lookup differs: its reactor takes over the response and finishes the call itself.
 */
#include "RpcServer/system/SystemRouteService.h"

#include <grpcpp/grpcpp.h>

#include "RpcServer/system/PublicIpCallReactor.h"
#include "RpcServer/system/SystemDataService.h"
#include "auth/GrpcAuthCredentials.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"
#include "net/ReturnRoute.h"
#include "net/SourceRouteManager.h"
#include "system.pb.h"

namespace {

// Has to be the last step of a handler: once Finish is called gRPC may send the response and end
// the call, so neither the response nor the request may be touched afterwards.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// The source is passed in separately because a plan that failed can come back with an empty
// route.source, and the text should still name what was asked for. Gateway and table are mentioned
// only when set, table 0 counting as none: a route with table 101 and no gateway reads "traffic
// from S via eth1, table 101".
std::string Describe(const std::string& source, const orvex::SourceRoute& route) {
  std::string text = "traffic from " + source + " via " + route.interface;
  if (!route.gateway.empty()) text += ", gateway " + route.gateway;
  if (route.table != 0) text += ", table " + std::to_string(route.table);
  return text;
}

// What a source route request may carry: who asked is a name; the addresses
// are texts of the usual length. They go into the log and the system events,
// which held addresses of megabytes, so every request is judged before the
// manager sees it.
std::string RouteRequestProblem(const google::protobuf::Message& request, const std::string& requested_by) {
  // The name is judged first, so when both the name and another field are bad, the answer speaks
  // of the name. An empty result means the request may go on. PlanSourceRoute passes an empty
  // name, as it records nobody.
  if (std::string problem = RequestCheck::NameProblem("requested_by", requested_by); !problem.empty()) return problem;
  return RequestCheck::Problem(request);
}

}  // namespace

// The stop token is handed through to the default lookup, so whoever runs the shared lookup can
// end it before the timeout.
SystemRouteService::SystemRouteService(SharedPublicIpLookup::Lookup lookup)
    : lookup_(lookup ? std::move(lookup) : [](std::stop_token stop) {
        return orvex::LookUpPublicIp(kLookupTimeout, std::move(stop));
      }) {}

grpc::ServerUnaryReactor* SystemRouteService::GetMyPublicIp(grpc::CallbackServerContext* /*context*/,
                                                            const audio_worker::GetMyPublicIpRequest* request,
                                                            audio_worker::GetMyPublicIpResponse* response) {
  // Set before Start, because from then on the response belongs to the reactor, which may complete
  // the call at its own time.
  response->set_user_data(request->user_data());
  LOG(INFO) << "SystemService::GetMyPublicIp";
  return PublicIpCallReactor::Start(lookup_, response);
}

// Used both for the listed routes and for the route inside a plan, so a new field added here
// appears in the list, plan and apply answers alike.
void SystemRouteService::FillSourceRoute(const orvex::SourceRoute& route, audio_worker::SourceRoute& out) {
  out.set_interface_name(route.interface);
  out.set_source_address(route.source);
  out.set_subnet(route.subnet);
  out.set_gateway(route.gateway);
  out.set_table(route.table);
  out.set_applied(route.applied);
  out.set_error(route.error);
}

// Shared by plan and apply, so both report a result by the same rules.
void SystemRouteService::FillSourceRoutePlan(const orvex::SourceRoutePlan& plan, const std::string& peer_address,
                                             audio_worker::SourceRouteResponse& response) {
  // The order of the tests decides the status. No error is SUCCESS. With an error, a route lacking
  // its source or gateway was never complete, which is INVALID; a complete route with an error is
  // FAIL. For example, an error with a source but an empty gateway gives INVALID, and the same
  // error with both filled gives FAIL.
  if (plan.error.empty()) {
    response.set_status(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  } else if (plan.route.source.empty() || plan.route.gateway.empty()) {
    response.set_status(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
  } else {
    response.set_status(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }
  response.set_error(plan.error);
  response.set_supported(plan.supported);
  response.set_can_apply(plan.can_apply);
  response.set_cannot_apply_reason(plan.cannot_apply_reason);
  FillSourceRoute(plan.route, *response.mutable_route());
  for (const auto& gateway : plan.detected_gateways) response.add_detected_gateways(gateway);
  for (const auto& command : plan.commands) response.add_commands(command);
  for (const auto& command : plan.remove_commands) response.add_remove_commands(command);
  // The check needs both ends, so without a peer or a known source the two current_route fields
  // stay empty. It looks at the host at this moment: for a plan that is the routing as it stands,
  // for an apply the routing after the manager has finished.
  if (!peer_address.empty() && !plan.route.source.empty()) {
    const orvex::ReturnRoute check = orvex::checkReturnRoute(peer_address, plan.route.source);
    response.set_current_route(orvex::describeReturnRoute(check, peer_address, plan.route.source, false));
    response.set_current_route_problem(check.Problem(false));
  }
}

// The requested_by text is only what the client claims, so the authenticated caller stays in the
// result beside it. A principal "console" with requested_by "Night shift" gives "Night shift
// (through console)"; without requested_by it is just "console".
std::string SystemRouteService::Requester(const orvex::AuthPrincipal& principal, const std::string& requested_by) {
  const std::string caller = principal.name.empty() ? "an anonymous caller" : principal.name;
  if (requested_by.empty()) return caller;
  return requested_by + " (through " + caller + ")";
}

grpc::ServerUnaryReactor* SystemRouteService::ListSourceRoutes(grpc::CallbackServerContext* context,
                                                               const audio_worker::ListSourceRoutesRequest* request,
                                                               audio_worker::ListSourceRoutesResponse* response) {
  response->set_user_data(request->user_data());
  auto& manager = orvex::SourceRouteManager::Instance();
  response->set_supported(manager.Supported());
  // CanApply fills the reason through its reference, so the call must come before the reason is
  // copied into the response.
  std::string reason;
  response->set_can_apply(manager.CanApply(reason));
  response->set_cannot_apply_reason(reason);
  for (const orvex::SourceRoute& route : manager.List()) FillSourceRoute(route, *response->add_routes());
  return Done(context);
}

grpc::ServerUnaryReactor* SystemRouteService::PlanSourceRoute(grpc::CallbackServerContext* context,
                                                              const audio_worker::PlanSourceRouteRequest* request,
                                                              audio_worker::SourceRouteResponse* response) {
  response->set_user_data(request->user_data());
  // A refusal here is answered without a log line or an event, unlike in apply and remove, which
  // are recorded either way.
  if (std::string problem = RouteRequestProblem(*request, ""); !problem.empty()) {
    response->set_status(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    response->set_error(std::move(problem));
    return Done(context);
  }
  const orvex::SourceRoutePlan plan =
      orvex::SourceRouteManager::Instance().Plan(request->source_address(), request->gateway());
  FillSourceRoutePlan(plan, request->peer_address(), *response);
  return Done(context);
}

grpc::ServerUnaryReactor* SystemRouteService::ApplySourceRoute(grpc::CallbackServerContext* context,
                                                               const audio_worker::ApplySourceRouteRequest* request,
                                                               audio_worker::SourceRouteResponse* response) {
  response->set_user_data(request->user_data());
  // Judged before the first line that writes request texts to the log or an event. The problem is
  // logged before it is moved into the response, after which the string must not be read.
  if (std::string problem = RouteRequestProblem(*request, request->requested_by()); !problem.empty()) {
    LOG(ERROR) << "SystemService::ApplySourceRoute: refused, " << problem;
    response->set_status(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    response->set_error(std::move(problem));
    return Done(context);
  }
  // Worked out once, so that the log line and the event name the same person.
  const std::string who = Requester(orvex::CallerOf(*context), request->requested_by());
  LOG(INFO) << "SystemService::ApplySourceRoute " << request->source_address() << " by " << who;
  const orvex::SourceRoutePlan plan =
      orvex::SourceRouteManager::Instance().Apply(request->source_address(), request->gateway());
  FillSourceRoutePlan(plan, request->peer_address(), *response);
  const std::string description = Describe(request->source_address(), plan.route);
  // The event follows the applied flag and not the error text: a route can be in place and still
  // carry an error, which is then appended to the "added" event instead of turning it into a
  // warning.
  if (plan.route.applied) {
    SystemDataService::Note(SystemEventManager::Severity::kInfo, "Source route added",
                            who + ": " + description + (plan.error.empty() ? "" : ". " + plan.error));
  } else {
    SystemDataService::Note(SystemEventManager::Severity::kWarning, "Source route not added",
                            who + ": " + description + ". " + plan.error);
  }
  return Done(context);
}

grpc::ServerUnaryReactor* SystemRouteService::RemoveSourceRoute(grpc::CallbackServerContext* context,
                                                                const audio_worker::RemoveSourceRouteRequest* request,
                                                                audio_worker::RemoveSourceRouteResponse* response) {
  response->set_user_data(request->user_data());
  if (std::string problem = RouteRequestProblem(*request, request->requested_by()); !problem.empty()) {
    LOG(ERROR) << "SystemService::RemoveSourceRoute: refused, " << problem;
    response->set_status(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    response->set_error(std::move(problem));
    return Done(context);
  }
  const std::string who = Requester(orvex::CallerOf(*context), request->requested_by());
  // A reference into the request, which gRPC keeps until the call is finished; every use, the
  // event text included, therefore comes before Done.
  const std::string& source = request->source_address();
  LOG(INFO) << "SystemService::RemoveSourceRoute " << source << " by " << who;
  const orvex::SourceRouteRemoval removal = orvex::SourceRouteManager::Instance().Remove(source);
  // The removed flag alone decides the status. An error may accompany a successful removal and is
  // passed on in the response and at the end of the event.
  response->set_status(removal.removed ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS
                                       : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  response->set_error(removal.error);
  for (const auto& command : removal.commands) response->add_commands(command);
  if (removal.removed) {
    SystemDataService::Note(SystemEventManager::Severity::kInfo, "Source route removed",
                            who + ": traffic from " + source + " follows the main routing table again" +
                                (removal.error.empty() ? "" : ". " + removal.error));
  } else {
    SystemDataService::Note(SystemEventManager::Severity::kWarning, "Source route not removed",
                            who + ": " + source + ". " + removal.error);
  }
  return Done(context);
}
