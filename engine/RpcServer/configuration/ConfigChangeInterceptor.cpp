#include "RpcServer/configuration/ConfigChangeInterceptor.h"

#include <array>

#include "RpcServer/configuration/ConfigChangePublisher.h"

bool ConfigChangeInterceptor::Marks(std::string_view full_method) {
  if (full_method.empty()) return false;
  const std::size_t slash = full_method.rfind('/');
  const std::string_view method = slash == std::string_view::npos ? full_method : full_method.substr(slash + 1);
  const std::string_view service = slash == std::string_view::npos ? std::string_view{} : full_method.substr(0, slash);
  // The library's health and reflection services only read.
  if (service.find("grpc.health.") != std::string_view::npos ||
      service.find("grpc.reflection.") != std::string_view::npos)
    return false;
  if (method == "Check") return false;
  // The panel users and roles are part of the configuration only while the
  // administration application manages them, and then the web-user service
  // marks their changes itself; otherwise such a call changes nothing a
  // configuration build would see, however many party lines it would walk.
  constexpr std::array<std::string_view, 6> kSelfMarking = {"CreateUser", "DeleteUser", "ResetUser",
                                                            "UpdateUser", "SetRoles",   "RemoveRoles"};
  if (service.ends_with("audio_worker.WebUserService"))
    for (const auto name : kSelfMarking)
      if (method == name) return false;
  constexpr std::array<std::string_view, 5> kReading = {"Get", "List", "Stream", "Watch", "Listen"};
  for (const auto prefix : kReading)
    if (method.starts_with(prefix)) return false;
  return true;
}

void ConfigChangeInterceptor::Intercept(grpc::experimental::InterceptorBatchMethods* methods) {
  if (marks_ && methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS) &&
      methods->GetSendStatus().ok())
    publisher_.MarkDirty();
  methods->Proceed();
}
