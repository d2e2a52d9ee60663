// The security settings of a failover group's active reaching its standby
// and witness: engines A, B and C in network namespaces on mutual TLS, core
// 1's group set by a python3-grpcio client. An API key made on A is taken
// from a python3-grpcio caller on B and on C, over mutual TLS, as it is on A;
// B and C, holding A's copy, refuse keys made or revoked on them. A browser
// panel certificate installed on A reaches B; A's panel file damaged on disk
// after its first block does not take the place of B's copy.

#include <string>

#include "mesh/MeshEngineFixture.h"
#include "support/ApiKeys.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "system.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

class SecurityCopies : public MeshEngines {
 protected:
  // GetAuthStatus as engine i sees it, called from its namespace with the
  // API key and the engine's own certificate; the answer's line.
  std::string AuthStatusOn(int i, const std::string& api_key) {
    const std::string folder = cores_[static_cast<std::size_t>(i)]->engine().data().path().string();
    const auto called = orvex::testing::PythonClient::Run(
        "mesh/mesh_files_client.py",
        {cores_[static_cast<std::size_t>(i)]->GrpcEndpoint(), authority_.path().string() + "/ca.crt",
         folder + "/grpc.crt", folder + "/grpc.key", api_key, "call", "AuthService/GetAuthStatus", "{}"},
        60s, hub_->Name(i));
    const auto lines = orvex::testing::OutputLines(called.out, "answer ");
    return lines.size() == 1 ? lines[0] : called.out + called.err;
  }
};

TEST_F(SecurityCopies, AnApiKeyMadeOnTheActiveWorksOnItsStandbyAndWitness) {
  MakeGroup("seccore");
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  const std::string key = orvex::testing::CreateApiKey(a.engine().Channel(), audio_worker::AUTH_ROLE_OPERATOR);
  ASSERT_FALSE(key.empty());
  const std::string taken = R"("kind": "AUTH_PRINCIPAL_KIND_API_KEY")";
  const std::string named = R"("name": "key-)" + std::to_string(audio_worker::AUTH_ROLE_OPERATOR) + "\"";
  EXPECT_NE(AuthStatusOn(0, key).find(named), std::string::npos) << AuthStatusOn(0, key);
  // The digests A publishes name no reason to withhold its settings: its port asks for certificates.
  ASSERT_TRUE(WaitUntil([&] { return a.State().cores().at(1).security().revision() > 0; }, kSettle));
  EXPECT_EQ(a.State().cores().at(1).security().refusal(), "");
  for (const int i : {1, 2}) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string status = AuthStatusOn(i, key);
          return status.find(taken) != std::string::npos && status.find(named) != std::string::npos;
        },
        60s))
        << AuthStatusOn(i, key) << LinesWith(cores_[static_cast<std::size_t>(i)]->engine().Log(), "ecurity");
    // A key A never made is no one's on the copies either.
    EXPECT_EQ(AuthStatusOn(i, "ox_0000000000000000.nothing").find(named), std::string::npos);
  }
  EXPECT_TRUE(cores_[1]->engine().WaitForLog("FailoverMonitor: copied core 1's security settings from ", 10s));
  EXPECT_TRUE(cores_[2]->engine().WaitForLog("FailoverMonitor: copied core 1's security settings from ", 10s));
  // The copies refuse changes of their own, which the next copy would undo
  // (a key revoked there admitted again): keys, revocations and the mode are
  // changed on the active. The copied key still serves.
  const std::string id = key.substr(3, 16);
  for (const int i : {1, 2}) {
    SCOPED_TRACE(i);
    const auto stub = audio_worker::AuthService::NewStub(cores_[static_cast<std::size_t>(i)]->engine().Channel());
    const std::string named_active = "on core 1's active instance";
    {
      audio_worker::CreateApiKeyRequest request;
      request.set_name("made on a copy");
      request.set_role(audio_worker::AUTH_ROLE_ADMIN);
      audio_worker::CreateApiKeyResponse response;
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context);
      ASSERT_TRUE(stub->CreateApiKey(&context, request, &response).ok());
      EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_FAIL);
      EXPECT_NE(response.error().find("make keys " + named_active), std::string::npos) << response.error();
    }
    {
      audio_worker::RevokeApiKeyRequest request;
      request.set_id(id);
      audio_worker::RevokeApiKeyResponse response;
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context);
      ASSERT_TRUE(stub->RevokeApiKey(&context, request, &response).ok());
      EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_FAIL);
    }
    {
      audio_worker::RevokeCertificateRequest request;
      request.set_serial("1A2B");
      audio_worker::RevokeCertificateResponse response;
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context);
      ASSERT_TRUE(stub->RevokeCertificate(&context, request, &response).ok());
      EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_FAIL);
      EXPECT_NE(response.error().find("revoke certificates " + named_active), std::string::npos) << response.error();
    }
    EXPECT_NE(AuthStatusOn(i, key).find(named), std::string::npos) << AuthStatusOn(i, key);
  }
  // The active copies nothing of its own.
  EXPECT_EQ(LinesWith(a.engine().LogThroughMarker(), "FailoverMonitor: copied core 1's security"), "");
}

TEST_F(SecurityCopies, APanelChainDamagedOnTheActiveLeavesTheStandbysCopy) {
  MakeGroup("secpanel");
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const std::string folder = a.engine().data().path().string();
  const auto made = orvex::testing::RunShellCommand(
      "cd " + orvex::testing::ShellQuoted(folder) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=panel.test "
      "-addext subjectAltName=DNS:panel.test -keyout panel.key -out panel.crt 2>&1");
  ASSERT_EQ(made.code, 0) << made.out;
  audio_worker::InstallCertificatesRequest install;
  install.set_certificate_chain_pem(orvex::testing::ReadWholeFile(folder + "/panel.crt"));
  install.set_private_key_pem(orvex::testing::ReadWholeFile(folder + "/panel.key"));
  {
    audio_worker::WebPanelActionResponse answer;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    ASSERT_TRUE(audio_worker::SystemService::NewStub(a.engine().Channel())
                    ->InstallWebPanelCertificates(&context, install, &answer)
                    .ok());
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
  }
  const std::string copy = b.engine().data().file("certs/web/current/server.crt");
  ASSERT_TRUE(WaitUntil([&] { return orvex::testing::ReadWholeFile(copy) == install.certificate_chain_pem(); }, 60s))
      << LinesWith(b.engine().Log(), "ecurity");
  // Written over in place, as a failing disk or a stray edit would leave it.
  std::ofstream(a.engine().data().file("certs/web/current/server.crt"), std::ios::app)
      << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(b.engine().WaitForLog("the copied panel certificate chain is damaged: certificate 2 of it is not a "
                                    "readable PEM certificate",
                                    60s))
      << LinesWith(b.engine().Log(), "ecurity");
  EXPECT_EQ(orvex::testing::ReadWholeFile(copy), install.certificate_chain_pem());
}

}  // namespace
