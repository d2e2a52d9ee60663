#pragma once

// What the RPC thread needs to build the web-user service without the
// generated API: the class is in WebUserService.h. It is shared, as the
// browser panel's server and services hold it too.

#include <functional>
#include <memory>
#include <string>

#include "mesh/MeshStateChanges.h"
#include "web_users/WebAudioHooks.h"
#include "web_users/WebUserMeshHooks.h"

class WebUserService;

namespace audio_worker {
class MeshState;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

namespace orvex {
struct EngineConfigs;
}  // namespace orvex

// Reads the users file at usersFile and starts the hourly sweep.
std::shared_ptr<WebUserService> MakeWebUserService(const std::string& usersFile, const orvex::EngineConfigs& configs);
// The service to register with the listener.
grpc::Service* WebUserGrpcService(WebUserService& service);
void SetWebUserMesh(WebUserService& service, WebUserMeshHooks hooks);
// What the service takes of each mesh state (the managed users' credentials,
// the users and roles, the sessions and the client routing), while it lives.
std::function<void(const audio_worker::MeshState&, const MeshStateChanges&)> WebUserMeshStateHandler(
    std::weak_ptr<WebUserService> service);
// Binds the browser panel service.
void SetWebUserAudio(WebUserService& service, WebAudioHooks hooks);
