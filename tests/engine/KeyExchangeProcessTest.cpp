// The engine program's MlkemKeyExchangeService, called over TCP as another
// engine calls it: the manager's refusals arrive as status and sentence, and
// with access control required the two PUBLIC methods stay reachable while
// the others are refused before any handler runs.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "auth.grpc.pb.h"
#include "crypto/MlkemChannel.h"
#include "key_exchange.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::ChildProcess;

class KeyExchangeProcessTest : public ::testing::Test {
 protected:
  void Start(const std::string& mode) {
    std::ofstream ini(data_.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << port_ << "\n" << orvex::testing::ListenerPorts(data_.path())
        << "\n[grpc_auth]\nmode = " << mode << "\n";
    ini.close();
    engine_ = std::make_unique<ChildProcess>(
        ORVEX_ENGINE_PATH, std::vector<std::string>{"--data-dir", data_.path().string(), "--no-startup-delay"});
    ASSERT_TRUE(engine_->started());
    ASSERT_TRUE(WaitAnswering()) << engine_->err();
  }

  void TearDown() override {
    if (!engine_) return;
    engine_->Signal(SIGTERM);
    EXPECT_EQ(engine_->Wait(20s), 0) << engine_->err();
  }

  std::unique_ptr<audio_worker::MlkemKeyExchangeService::Stub> Stub() const {
    return audio_worker::MlkemKeyExchangeService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

  bool WaitAnswering() {
    auto stub = Stub();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 200ms);
      context.set_wait_for_ready(true);
      audio_worker::MlkemRekeyRequest request;
      audio_worker::MlkemRekeyResponse response;
      const auto status = stub->RequestRekey(&context, request, &response);
      if (status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED &&
          status.error_code() != grpc::StatusCode::UNAVAILABLE)
        return true;
      engine_->ReadFor(20ms);
    }
    return false;
  }

  template <typename Request, typename Response, typename Method>
  grpc::Status Call(Method method, const Request& request, Response& response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    return ((*Stub()).*method)(&context, request, &response);
  }

  static std::string PublicKey() {
    const auto pair = MlkemChannel::KeyPair::Generate();
    return std::string(reinterpret_cast<const char*>(pair->public_key()), MlkemChannel::KeyPair::kPublicKeyBytes);
  }

  orvex::testing::TempFolder data_;
  int port_ = orvex::testing::FreePort();
  std::unique_ptr<ChildProcess> engine_;
};

using KeyService = audio_worker::MlkemKeyExchangeService::Stub;

TEST_F(KeyExchangeProcessTest, RefusalsArriveAsTheManagersSentences) {
  Start("off");
  audio_worker::MlkemRekeyRequest rekey;
  rekey.set_destination_port(5004);
  audio_worker::MlkemRekeyResponse rekey_answer;
  auto status = Call(&KeyService::RequestRekey, rekey, rekey_answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no ML-KEM stream to 127.0.0.1 on port 5004");

  audio_worker::MlkemPublicKeyMessage offer;
  offer.set_public_key(PublicKey());
  offer.set_destination_port(5004);
  offer.set_key_id(1);
  audio_worker::MlkemCiphertextMessage answer;
  status = Call(&KeyService::InitiateKeyExchange, offer, answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "no ML-KEM stream from 127.0.0.1 on port 5004");

  audio_worker::MlkemGroupKeyRequest group;
  group.set_group_address("239.3.3.3");
  group.set_port(5004);
  group.set_public_key(PublicKey());
  audio_worker::MlkemGroupKeyResponse keys;
  status = Call(&KeyService::RequestGroupKeys, group, keys);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no ML-KEM multicast stream to 239.3.3.3:5004 for this caller");

  // A caller's text is judged before any sentence quotes it: a 3 MB group
  // address is neither logged nor sent back whole.
  group.set_group_address(std::string(3'000'000, '2'));
  status = Call(&KeyService::RequestGroupKeys, group, keys);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "group_address is 3000000 bytes long, over the limit of 4096 bytes");

  audio_worker::PairedKeyRequest paired;
  paired.set_pairing_id(std::string(16, '\x01'));
  paired.set_nonce(std::string(16, '\x02'));
  paired.set_key_id(3);
  paired.set_timestamp_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  audio_worker::PairedKeyResponse paired_answer;
  status = Call(&KeyService::PairedKeyExchange, paired, paired_answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no stream here holds that pairing code (yet)");

  paired.set_group_address(std::string(3'000'000, '2'));
  status = Call(&KeyService::PairedKeyExchange, paired, paired_answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "group_address is 3000000 bytes long, over the limit of 4096 bytes");
}

TEST_F(KeyExchangeProcessTest, RequiredAccessControlKeepsOnlyThePublicMethodsOpen) {
  Start("required");
  audio_worker::MlkemPublicKeyMessage offer;
  offer.set_public_key(PublicKey());
  offer.set_destination_port(5004);
  offer.set_key_id(1);
  audio_worker::MlkemCiphertextMessage answer;
  auto status = Call(&KeyService::InitiateKeyExchange, offer, answer);
  EXPECT_TRUE(status.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
              status.error_code() == grpc::StatusCode::PERMISSION_DENIED)
      << status.error_code() << " " << status.error_message();
  EXPECT_EQ(status.error_message().find("no ML-KEM stream"), std::string::npos) << status.error_message();

  audio_worker::MlkemRekeyRequest rekey;
  rekey.set_destination_port(5004);
  audio_worker::MlkemRekeyResponse rekey_answer;
  status = Call(&KeyService::RequestRekey, rekey, rekey_answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no ML-KEM stream to 127.0.0.1 on port 5004");
}

}  // namespace
