#pragma once

// An API key of a role, made over the engine's local socket (which needs no
// credentials), for tests that call the engine as a caller of that role.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "auth.grpc.pb.h"
#include "support/RunningEngine.h"

namespace orvex::testing {

inline std::string CreateApiKey(const std::shared_ptr<grpc::Channel>& local, audio_worker::AuthRole role) {
  audio_worker::CreateApiKeyRequest request;
  request.set_name("key-" + std::to_string(role));
  request.set_role(role);
  audio_worker::CreateApiKeyResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  EXPECT_TRUE(audio_worker::AuthService::NewStub(local)->CreateApiKey(&context, request, &response).ok());
  EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.error();
  return response.api_key();
}

}  // namespace orvex::testing
