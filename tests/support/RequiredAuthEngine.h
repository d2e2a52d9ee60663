#pragma once

// The engine program in required access-control mode with a self-signed
// certificate for "localhost", for tests that call it as callers of several
// roles: its local socket (which needs no credentials), its API port over TLS,
// and API keys of a role made over the local socket.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "support/ApiKeys.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempFolder.h"

namespace orvex::testing {

class RequiredAuthEngine {
 public:
  RequiredAuthEngine()
      : certificate_(MakeSelfSignedCertificate(folder_.path().string(), "core", "localhost")),
        engine_("\n[grpc_auth]\nmode = required\n[certificates]\ncertificate_file = " + certificate_.certificate +
                "\nprivate_key_file = " + certificate_.key + "\n") {}

  // Waits, bounded, until the engine serves, then opens both channels.
  ::testing::AssertionResult Started() {
    if (!engine_.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << engine_.Log();
    local_ = engine_.Channel();
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadWholeFile(certificate_.certificate);
    tcp_ = grpc::CreateChannel("localhost:" + std::to_string(engine_.port()), grpc::SslCredentials(tls));
    return ::testing::AssertionSuccess();
  }

  RunningEngine& engine() { return engine_; }
  const std::shared_ptr<grpc::Channel>& local() const { return local_; }
  const std::shared_ptr<grpc::Channel>& tcp() const { return tcp_; }
  std::string Key(audio_worker::AuthRole role) { return CreateApiKey(local_, role); }

 private:
  TempFolder folder_;
  CertificateFiles certificate_;
  RunningEngine engine_;
  std::shared_ptr<grpc::Channel> local_;
  std::shared_ptr<grpc::Channel> tcp_;
};

}  // namespace orvex::testing
