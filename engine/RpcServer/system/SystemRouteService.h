#pragma once

// The methods of audio_worker.SystemService about how the engine is reached
// from outside and how its replies leave the host: the public-address lookup
// (one at a time, shared by the callers that ask meanwhile) and the source
// routes of orvex::SourceRouteManager, with the return-route check against a
// peer and a system event naming who asked for each change. SystemService
// forwards its calls here.

#include <grpcpp/support/server_callback.h>

#include <string>

#include "RpcServer/system/SharedPublicIpLookup.h"
#include "auth/GrpcAuth.h"
#include "net/SourceRoute.h"

namespace grpc {
class CallbackServerContext;
}
namespace audio_worker {
class ApplySourceRouteRequest;
class GetMyPublicIpRequest;
class GetMyPublicIpResponse;
class ListSourceRoutesRequest;
class ListSourceRoutesResponse;
class PlanSourceRouteRequest;
class RemoveSourceRouteRequest;
class RemoveSourceRouteResponse;
class SourceRoute;
class SourceRouteResponse;
}  // namespace audio_worker

class SystemRouteService {
 public:
  // Each service of the public-address lookup gets this long.
  static constexpr std::chrono::milliseconds kLookupTimeout{3000};

  // lookup empty: the build's services (orvex::LookUpPublicIp).
  explicit SystemRouteService(SharedPublicIpLookup::Lookup lookup = {});

  grpc::ServerUnaryReactor* GetMyPublicIp(grpc::CallbackServerContext* context,
                                          const audio_worker::GetMyPublicIpRequest* request,
                                          audio_worker::GetMyPublicIpResponse* response);
  static grpc::ServerUnaryReactor* ListSourceRoutes(grpc::CallbackServerContext* context,
                                                    const audio_worker::ListSourceRoutesRequest* request,
                                                    audio_worker::ListSourceRoutesResponse* response);
  static grpc::ServerUnaryReactor* PlanSourceRoute(grpc::CallbackServerContext* context,
                                                   const audio_worker::PlanSourceRouteRequest* request,
                                                   audio_worker::SourceRouteResponse* response);
  static grpc::ServerUnaryReactor* ApplySourceRoute(grpc::CallbackServerContext* context,
                                                    const audio_worker::ApplySourceRouteRequest* request,
                                                    audio_worker::SourceRouteResponse* response);
  static grpc::ServerUnaryReactor* RemoveSourceRoute(grpc::CallbackServerContext* context,
                                                     const audio_worker::RemoveSourceRouteRequest* request,
                                                     audio_worker::RemoveSourceRouteResponse* response);

  static void FillSourceRoute(const orvex::SourceRoute& route, audio_worker::SourceRoute& out);
  static void FillSourceRoutePlan(const orvex::SourceRoutePlan& plan, const std::string& peer_address,
                                  audio_worker::SourceRouteResponse& response);
  // Who asked: the caller's name (or "an anonymous caller"), behind the
  // person or tool it acts for when one is named.
  static std::string Requester(const orvex::AuthPrincipal& principal, const std::string& requested_by);

 private:
  SharedPublicIpLookup lookup_;
};
