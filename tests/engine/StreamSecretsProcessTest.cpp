// The engine program in required mode over TLS made by openssl: viewer,
// operator and administrator keys read every Get and Stream method of the
// stream services and the configuration, and no answer carries an SRT
// passphrase, an AES-256 key or a passphrase, only key_set and
// passphrase_set; the stored document keeps the secrets, also after the
// redacted configuration has been read and applied again, a packet
// forwarder's SRT passphrase as well as the audio streams' secrets, and the
// two legs of one inbound session keyed apart each keep decrypting their own
// sender.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "auth.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "packet_forwarding.grpc.pb.h"
#include "support/FreePort.h"
#include "support/ApiKeys.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::TempFolder;

// The tests look for these four secrets as plain text in raw replies and in the stored document.
// Each must therefore differ from the others and must not occur in anything else the engine
// writes, or a find would give a false hit.
constexpr char kStreamKey[] = "4f0c1a9e7d3b5c2a8e6f1d0b9c7a5e3f2d1c0b9a8f7e6d5c4b3a291807f6e5d4";
constexpr char kInboundPhrase[] = "inbound-leg-passphrase";
constexpr char kOutboundSrtPhrase[] = "outbound-srt-passphrase";
constexpr char kForwarderSrtPhrase[] = "forwarder-srt-passphrase";
constexpr int kSecretsCallOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

// A self-signed certificate for localhost, made before the engine starts.
struct TlsCertificate {
  // A constructor cannot use ASSERT, so the outcome is kept in made and SetUp checks it. The key
  // is written without a passphrase (-nodes) so that it can be read unattended, and the
  // subjectAltName is needed because the TLS client compares the host name it dialled with the
  // names in the certificate.
  TlsCertificate() {
    made = RunShellCommand("cd '" + folder.path().string() +
                               "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                               "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                               "-keyout core.key -out core.crt 2>&1",
                           20s)
               .code == 0;
  }
  // The leading newline puts the first section header on a line of its own, whatever text comes
  // before it. The paths point into folder, so they hold only as long as this object lives.
  std::string Ini() const {
    return "\n[grpc_auth]\nmode = required\n[certificates]\ncertificate_file = " + folder.file("core.crt") +
           "\nprivate_key_file = " + folder.file("core.key") + "\n";
  }
  TempFolder folder;
  bool made = false;
};

// Two channels reach the same engine. The streams are added over local_ with no key in the call,
// while tcp_ is the TLS side, where the calls carry a bearer key and the redaction is tested.
class StreamSecretsProcessTest : public ::testing::Test {
 protected:
  // engine_ is a member, so it has already been constructed when this runs. A failed ASSERT here
  // keeps the test body from running, so no test goes on without the certificate.
  void SetUp() override {
    ASSERT_TRUE(certificate_.made);
    local_ = engine_.Channel();
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadWholeFile(certificate_.folder.file("core.crt"));
    tcp_ = grpc::CreateChannel("localhost:" + std::to_string(engine_.port()), grpc::SslCredentials(tls));
  }

  std::string MakeKey(audio_worker::AuthRole role) { return orvex::testing::CreateApiKey(local_, role); }

  // The configuration calls over TLS with a key; a call gRPC does not answer
  // OK fails the case and gives an empty answer.
  audio_worker::GetFullConfigurationResponse ReadConfiguration(const std::string& key) {
    audio_worker::GetFullConfigurationResponse read;
    grpc::ClientContext context;
    CallDeadline(context);
    // gRPC wants metadata names in lower case. The key travels with each call and not with the
    // channel, which lets one tcp_ channel serve every role.
    context.AddMetadata("authorization", "Bearer " + key);
    const grpc::Status status = audio_worker::SystemService::NewStub(tcp_)->GetFullConfiguration(&context, {}, &read);
    // EXPECT and not ASSERT, since a fatal assertion can only return from a void function. After a
    // failure the caller gets a message with empty lists, which its own size checks then catch.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return read;
  }
  // Two outcomes must be kept apart: the gRPC status says whether the call was answered, and the
  // status inside the answer says whether the configuration was taken. A refused configuration
  // still comes back over an OK call, so callers must look at the answer's own status.
  audio_worker::FullConfigurationResponse Replace(const std::string& key,
                                                  const audio_worker::FullConfigurationRequest& configuration) {
    audio_worker::FullConfigurationResponse answer;
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    context.AddMetadata("authorization", "Bearer " + key);
    const grpc::Status status =
        audio_worker::SystemService::NewStub(tcp_)->FullConfiguration(&context, configuration, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return answer;
  }
  audio_worker::ApplyConfigurationChangesResponse Apply(const std::string& key,
                                                        const audio_worker::FullConfigurationRequest& configuration) {
    // The delta apply wraps the same message type that Replace sends, so one configuration can be
    // put through both paths and the results compared.
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration() = configuration;
    audio_worker::ApplyConfigurationChangesResponse answer;
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    context.AddMetadata("authorization", "Bearer " + key);
    const grpc::Status status =
        audio_worker::SystemService::NewStub(tcp_)->ApplyConfigurationChanges(&context, request, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return answer;
  }

  // Outbound 60 sends AES-256 with a key to a UDP port and listens for SRT
  // callers with a passphrase; inbound 70 receives AES-256 keyed by a
  // passphrase.
  void AddStreamsWithSecrets() {
    audio_worker::AddOutboundAudioStreamsRequest outbound;
    auto* stream = outbound.add_streams();
    stream->set_session_id(60);
    stream->set_number_of_channels(2);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L24);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    stream->set_session_version(1);
    // The order of the two destinations matters: the tests look for key_set on destination 0, the
    // UDP one, and passphrase_set on destination 1, the SRT one.
    auto* udp = stream->add_destination_addresses();
    udp->set_ip_address("127.0.0.1");
    udp->set_port(FreePort(SOCK_DGRAM));
    udp->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
    udp->mutable_security()->set_key(kStreamKey);
    auto* srt = stream->add_destination_addresses();
    // No IP address is set, as this end listens for callers and does not dial out. SRT runs over
    // UDP, which is why the free port is sought with SOCK_DGRAM.
    srt->set_port(FreePort(SOCK_DGRAM));
    srt->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_SRT);
    srt->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
    srt->mutable_srt_settings()->set_latency_ms(40);
    srt->mutable_srt_settings()->set_passphrase(kOutboundSrtPhrase);
    audio_worker::AddOutboundAudioStreamsResponse outbound_answer;
    grpc::ClientContext outbound_context;
    CallDeadline(outbound_context, 20s);
    ASSERT_TRUE(audio_worker::OutboundAudioService::NewStub(local_)
                    ->AddOutboundAudioStreams(&outbound_context, outbound, &outbound_answer)
                    .ok());
    // The gRPC status covers the call as a whole, and the answer holds one status per stream, so
    // both are checked. The size check comes first because status(0) must not be read from an
    // empty list.
    ASSERT_EQ(outbound_answer.status_size(), 1);
    ASSERT_EQ(outbound_answer.status(0), kSecretsCallOk) << engine_.Log();

    audio_worker::AddInboundAudioStreamsRequest inbound;
    auto* in = inbound.add_inbound_streams();
    in->set_session_id(70);
    in->mutable_remote_address()->set_ip_address("127.0.0.1");
    in->mutable_remote_address()->set_port(FreePort(SOCK_DGRAM));
    in->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    in->mutable_remote_address()->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
    // Although this leg is keyed by a passphrase, a redacted reading reports it through key_set in
    // its security block; passphrase_set is the flag looked at in the SRT settings.
    in->mutable_remote_address()->mutable_security()->set_passphrase(kInboundPhrase);
    in->set_number_of_channels(2);
    in->set_sample_rate(48000);
    in->set_codec(audio_worker::CODEC_L24);
    in->set_packet_time(audio_worker::PACKETTIME_1MS);
    audio_worker::AddInboundAudioStreamsResponse inbound_answer;
    grpc::ClientContext inbound_context;
    CallDeadline(inbound_context, 20s);
    ASSERT_TRUE(audio_worker::InboundStreamService::NewStub(local_)
                    ->AddInboundAudioStreams(&inbound_context, inbound, &inbound_answer)
                    .ok());
    ASSERT_EQ(inbound_answer.status_size(), 1);
    ASSERT_EQ(inbound_answer.status(0), kSecretsCallOk) << engine_.Log();

    audio_worker::AddPacketForwardingStreamsRequest forwarding;
    auto* forwarder = forwarding.add_packet_forwarding_streams();
    forwarder->set_session_id(80);
    forwarder->set_stream_name("forwarder");
    forwarder->set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
    forwarder->set_sample_rate(48000);
    forwarder->set_number_of_channels(2);
    // The forwarder's secret sits on its source, not on a destination as with the outbound stream,
    // so a second place for SRT settings is covered. The onward destination is plain UDP and has
    // no secret.
    auto* source = forwarder->mutable_source_address();
    source->set_ip_address("127.0.0.1");
    source->set_port(FreePort(SOCK_DGRAM));
    source->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_SRT);
    source->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
    source->mutable_srt_settings()->set_latency_ms(120);
    source->mutable_srt_settings()->set_passphrase(kForwarderSrtPhrase);
    auto* onward = forwarder->add_destination_addresses();
    onward->set_ip_address("127.0.0.1");
    onward->set_port(FreePort(SOCK_DGRAM));
    onward->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    audio_worker::AddPacketForwardingStreamsResponse forwarding_answer;
    grpc::ClientContext forwarding_context;
    CallDeadline(forwarding_context, 20s);
    ASSERT_TRUE(audio_worker::PacketForwardingService::NewStub(local_)
                    ->AddPacketForwardingStreams(&forwarding_context, forwarding, &forwarding_answer)
                    .ok());
    ASSERT_EQ(forwarding_answer.status_size(), 1);
    ASSERT_EQ(forwarding_answer.status(0), kSecretsCallOk) << engine_.Log();
  }

  // Reads the file afresh at each call, so it can be polled after the streams were added. It is
  // true only when all four secrets are present as text, but it does not tell which stream holds
  // which; the test with two legs parses the document for that.
  bool StoredDocumentHoldsTheSecrets() {
    const std::string stored = ReadWholeFile(engine_.data().file("default.config.json"));
    return stored.find(kStreamKey) != std::string::npos && stored.find(kInboundPhrase) != std::string::npos &&
           stored.find(kOutboundSrtPhrase) != std::string::npos && stored.find(kForwarderSrtPhrase) != std::string::npos;
  }

  // Messages stay in their wire form because protobuf writes string fields as their plain bytes. A
  // search of the bytes thus finds a secret in any field, even one that a typed check would not
  // think to look at.
  struct Reply {
    grpc::Status status;
    std::vector<std::string> messages;  // serialized, as they came
  };

  // Calls the method over TLS with an empty request and the key, as raw
  // bytes; a server stream is read for its first messages, at most 600 ms.
  Reply Call(const std::string& method, const std::string& key, bool server_streaming) {
    // The generic stub takes the method as a path, so one function can call each method found
    // through the descriptors without knowing its request or reply type.
    grpc::GenericStub stub(tcp_);
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + key);
    // wait() has no time limit of its own, so this deadline is what ends a Read on a stream that
    // has gone quiet: the pending operation then completes with ok false.
    context.set_deadline(std::chrono::system_clock::now() + (server_streaming ? 600ms : 10s));
    // Each operation is started and then waited for before the next one, so only one is ever
    // outstanding and the null tag is enough. False means that the operation failed or, for a
    // Read, that no further message came.
    const auto wait = [&queue] {
      void* tag = nullptr;
      bool ok = false;
      return queue.Next(&tag, &ok) && ok;
    };
    Reply reply;
    auto call = stub.PrepareCall(&context, method, &queue);
    call->StartCall(nullptr);
    if (wait()) {
      // Zero bytes are a valid protobuf encoding of a message with all its fields at their
      // defaults, so this serves as the empty request of every method.
      grpc::Slice empty("");
      call->Write(grpc::ByteBuffer(&empty, 1), nullptr);
      wait();
      call->WritesDone(nullptr);
      wait();
      // A plain call stops after its single message and a stream after three at most. If a stream
      // sends two messages and then nothing, the third Read fails at the deadline and the two are
      // kept.
      for (grpc::ByteBuffer buffer; reply.messages.size() < 3;) {
        call->Read(&buffer, nullptr);
        if (!wait()) break;
        std::string bytes;
        // The for serves as an if with a scoped variable: the break leaves it after one pass. One
        // message may be spread over several slices, so they are joined first; otherwise a secret
        // lying across a boundary would be missed.
        for (std::vector<grpc::Slice> slices; buffer.Dump(&slices).ok();) {
          for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
          break;
        }
        reply.messages.push_back(std::move(bytes));
        if (!server_streaming) break;
      }
      // Finish completes only when the call has ended, and a stream could go on after its third
      // message, so it is cancelled first. The status of a streaming call is therefore often not
      // OK even when all went well.
      if (server_streaming) context.TryCancel();
    }
    // Reached also when the call could not be started, since this is where the reason is
    // delivered: without it reply.status would stay at its default, which is OK.
    call->Finish(&reply.status, nullptr);
    wait();
    // A completion queue must be shut down and then drained until Next returns false before it is
    // destroyed.
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    return reply;
  }

  // The order of these members matters. engine_ is initialised from certificate_.Ini(), so the
  // certificate must come first, and as members are destroyed in reverse order, its files stay in
  // place until the engine object is gone.
  TlsCertificate certificate_;
  RunningEngine engine_{certificate_.Ini()};
  std::shared_ptr<grpc::Channel> local_;
  std::shared_ptr<grpc::Channel> tcp_;
};

// The Get and Stream methods of the stream services, the configuration
// reply and the configuration stream, with whether each streams.
std::map<std::string, bool> StreamReadingMethods() {
  // The names come from the compiled service descriptors, so a Get or Stream method added to
  // either service later is tested without a change here. GetInboundAudioStreams, for example,
  // becomes "/audio_worker.InboundStreamService/GetInboundAudioStreams" with the value false, as
  // it answers with one message.
  std::map<std::string, bool> methods;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"audio_worker.InboundStreamService", "audio_worker.OutboundAudioService"}) {
    const auto* service = pool->FindServiceByName(name);
    EXPECT_NE(service, nullptr) << name;
    // The EXPECT above records a service that was not found but does not stop the function, so the
    // null pointer has to be skipped before it is used.
    if (service == nullptr) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      if (method->name().starts_with("Get") || method->name().starts_with("Stream"))
        methods["/" + std::string(name) + "/" + method->name()] = method->server_streaming();
    }
  }
  // These two are named by hand, because only the methods that give out the configuration are
  // wanted from this service.
  methods["/audio_worker.SystemService/GetFullConfiguration"] = false;
  methods["/audio_worker.SystemService/GetConfigStream"] = true;
  return methods;
}

TEST_F(StreamSecretsProcessTest, NoRoleReadsAStreamSecretAndTheStoredDocumentKeepsThem) {
  AddStreamsWithSecrets();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return StoredDocumentHoldsTheSecrets(); }, 10s)) << engine_.Log();

  const std::map<std::string, std::string> keys = {{"viewer", MakeKey(audio_worker::AUTH_ROLE_VIEWER)},
                                                   {"operator", MakeKey(audio_worker::AUTH_ROLE_OPERATOR)},
                                                   {"admin", MakeKey(audio_worker::AUTH_ROLE_ADMIN)}};
  const auto methods = StreamReadingMethods();
  // Two entries are always put in by hand, so eight means that at least six came from the
  // descriptors. Without this floor, a lookup that matched nothing would leave the loops below
  // with almost nothing to check.
  ASSERT_GE(methods.size(), 8u);
  for (const auto& [role, key] : keys) {
    for (const auto& [method, streaming] : methods) {
      const Reply reply = Call(method, key, streaming);
      const std::string where = role + " " + method;
      // Nothing is refused for lack of credentials, and every reading call answers.
      EXPECT_NE(reply.status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << where;
      // With no messages this loop checks nothing and passes, so the branches below insist on
      // exactly one message from the calls that must answer.
      for (const auto& bytes : reply.messages) {
        EXPECT_EQ(bytes.find(kStreamKey), std::string::npos) << where;
        EXPECT_EQ(bytes.find(kInboundPhrase), std::string::npos) << where;
        EXPECT_EQ(bytes.find(kOutboundSrtPhrase), std::string::npos) << where;
        EXPECT_EQ(bytes.find(kForwarderSrtPhrase), std::string::npos) << where;
      }
      // The slash in the suffix makes it match the whole method name and not just the end of a
      // longer one.
      if (method.ends_with("/GetInboundAudioStreams")) {
        ASSERT_EQ(reply.messages.size(), 1u) << where << ": " << reply.status.error_message();
        audio_worker::GetInboundAudioStreamsResponse answer;
        ASSERT_TRUE(answer.ParseFromString(reply.messages[0]));
        ASSERT_EQ(answer.inbound_streams_size(), 1) << where;
        EXPECT_TRUE(answer.inbound_streams(0).remote_address().security().key_set()) << where;
      }
      if (method.ends_with("/GetOutboundAudioStreams")) {
        ASSERT_EQ(reply.messages.size(), 1u) << where << ": " << reply.status.error_message();
        audio_worker::GetOutboundAudioStreamsResponse answer;
        ASSERT_TRUE(answer.ParseFromString(reply.messages[0]));
        ASSERT_EQ(answer.streams_size(), 1) << where;
        ASSERT_EQ(answer.streams(0).destination_addresses_size(), 2) << where;
        EXPECT_TRUE(answer.streams(0).destination_addresses(0).security().key_set()) << where;
        EXPECT_TRUE(answer.streams(0).destination_addresses(1).srt_settings().passphrase_set()) << where;
      }
      // A role may be turned away from this method, so the contents are checked only when the call
      // was OK. The call after the loops then requires OK for the administrator, so the check
      // cannot be skipped for every role.
      if (method.ends_with("/GetFullConfiguration") && reply.status.ok()) {
        ASSERT_EQ(reply.messages.size(), 1u) << where;
        audio_worker::GetFullConfigurationResponse answer;
        ASSERT_TRUE(answer.ParseFromString(reply.messages[0]));
        ASSERT_EQ(answer.outbound_streams_size(), 1) << where;
        EXPECT_TRUE(answer.outbound_streams(0).destination_addresses(0).security().key_set()) << where;
        EXPECT_TRUE(answer.outbound_streams(0).destination_addresses(1).srt_settings().passphrase_set()) << where;
        EXPECT_TRUE(answer.inbound_streams(0).remote_address().security().key_set()) << where;
      }
    }
  }
  // The administrator's view of the configuration is redacted too.
  EXPECT_TRUE(Call("/audio_worker.SystemService/GetFullConfiguration", keys.at("admin"), false).status.ok());
  // Checked once more after all the reading: redaction must act on the copy that is sent and not
  // on what the engine has stored.
  EXPECT_TRUE(StoredDocumentHoldsTheSecrets());
}

TEST_F(StreamSecretsProcessTest, ARedactedConfigurationAppliedAgainKeepsTheStoredSecrets) {
  AddStreamsWithSecrets();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return StoredDocumentHoldsTheSecrets(); }, 10s)) << engine_.Log();
  const std::string admin = MakeKey(audio_worker::AUTH_ROLE_ADMIN);

  const audio_worker::GetFullConfigurationResponse read = ReadConfiguration(admin);
  ASSERT_EQ(read.outbound_streams_size(), 1);
  // Makes sure that the reading really lacks the key. If it still held the secret, applying it
  // again would succeed trivially and the rest of the test would prove nothing.
  ASSERT_TRUE(read.outbound_streams(0).destination_addresses(0).security().key().empty());
  ASSERT_EQ(read.packet_forwarding_streams_size(), 1);
  ASSERT_TRUE(read.packet_forwarding_streams(0).source_address().srt_settings().passphrase_set());
  // Only the three lists that were read are copied, with their set flags and without the secrets,
  // and nothing is filled in. Any secret found in the stored document later must have come from
  // the engine itself.
  audio_worker::FullConfigurationRequest again;
  again.set_configuration_name("read back");
  *again.mutable_inbound_streams() = read.inbound_streams();
  *again.mutable_outbound_streams() = read.outbound_streams();
  *again.mutable_packet_forwarding_streams() = read.packet_forwarding_streams();

  // A full replacement and a delta apply of what was read.
  EXPECT_EQ(Replace(admin, again).status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_TRUE(StoredDocumentHoldsTheSecrets()) << ReadWholeFile(engine_.data().file("default.config.json"));
  {
    const audio_worker::ApplyConfigurationChangesResponse answer = Apply(admin, again);
    EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
    // Nothing differs from what runs: the secrets were the running ones.
    EXPECT_EQ(answer.changed(), 0u);
  }
  EXPECT_TRUE(StoredDocumentHoldsTheSecrets()) << ReadWholeFile(engine_.data().file("default.config.json"));
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// Inbound session 90 has two legs keyed apart: the first on a key, the second
// (its redundant leg) on a passphrase, each fed by an outbound stream of the
// engine keyed as its leg. What is read back redacted and applied again, as a
// full replacement and as a delta apply, leaves each leg decrypting its own
// sender, and the stored document holds each leg's own secret; so does a
// leg the client moved to another port. A sender moved without its key,
// which this core cannot take back, is refused before anything changes.
TEST_F(StreamSecretsProcessTest, ARedactedConfigurationAppliedAgainKeepsEachLegOfASessionItsOwnSecret) {
  constexpr char kSecondLegPhrase[] = "second-leg-passphrase";
  // The lambdas below capture this array by reference, so assigning ports[1] later also moves what
  // both_legs_decrypt looks at.
  int ports[2] = {FreePort(SOCK_DGRAM), FreePort(SOCK_DGRAM)};
  // Used for a sender's destination and for the leg that receives it, so the two ends agree on
  // port and secret. Leg 0 gets the key and leg 1 the passphrase.
  const auto secure = [&](audio_worker::RemoteAddress* address, int leg) {
    address->set_ip_address("127.0.0.1");
    address->set_port(ports[leg]);
    address->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
    if (leg == 0)
      address->mutable_security()->set_key(kStreamKey);
    else
      address->mutable_security()->set_passphrase(kSecondLegPhrase);
  };
  audio_worker::AddOutboundAudioStreamsRequest senders;
  audio_worker::AddInboundAudioStreamsRequest legs;
  // Pass 0 makes sender 91 and the main leg on ports[0], pass 1 makes sender 92 and the redundant
  // leg on ports[1]. Both legs carry session id 90, so only redundant_leg and the port tell them
  // apart.
  for (int leg = 0; leg < 2; ++leg) {
    auto* sender = senders.add_streams();
    sender->set_session_id(91 + leg);
    sender->set_number_of_channels(2);
    sender->set_sample_rate(48000);
    sender->set_codec(audio_worker::CODEC_L24);
    sender->set_packet_time(audio_worker::PACKETTIME_1MS);
    sender->set_session_version(1);
    secure(sender->add_destination_addresses(), leg);
    auto* in = legs.add_inbound_streams();
    in->set_session_id(90);
    in->set_redundant_leg(leg == 1);
    secure(in->mutable_remote_address(), leg);
    in->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    in->set_number_of_channels(2);
    in->set_sample_rate(48000);
    in->set_codec(audio_worker::CODEC_L24);
    in->set_packet_time(audio_worker::PACKETTIME_1MS);
  }
  {
    // The legs are added before the senders, so that they are already in place when the first
    // packets go out.
    audio_worker::AddInboundAudioStreamsResponse answer;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(audio_worker::InboundStreamService::NewStub(local_)->AddInboundAudioStreams(&context, legs, &answer).ok());
    ASSERT_EQ(answer.status_size(), 2);
    for (int status : answer.status()) ASSERT_EQ(status, kSecretsCallOk) << engine_.Log();
  }
  {
    audio_worker::AddOutboundAudioStreamsResponse answer;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(
        audio_worker::OutboundAudioService::NewStub(local_)->AddOutboundAudioStreams(&context, senders, &answer).ok());
    ASSERT_EQ(answer.status_size(), 2);
    for (int status : answer.status()) ASSERT_EQ(status, kSecretsCallOk) << engine_.Log();
  }

  // A condition asked every 20 ms (each asking is a call or a file read), at
  // most 10 s.
  const auto eventually = [](const std::function<bool()>& condition) {
    return orvex::testing::WaitUntil(
        [&] {
          if (condition()) return true;
          std::this_thread::sleep_for(20ms);
          return false;
        },
        10s);
  };
  // Each leg's counters by its port: packets taken in, and packets that
  // would not open.
  struct Leg {
    bool keyed = false;
    std::uint64_t received = 0, undecryptable = 0;
  };
  // Keyed by port, as both legs share one session id. A failed call leaves the map empty, which
  // the callers treat as not ready yet.
  const auto leg_counters = [&] {
    std::map<int, Leg> counted;
    audio_worker::GetInboundAudioStreamsResponse listed;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(
        audio_worker::InboundStreamService::NewStub(local_)->GetInboundAudioStreams(&context, {}, &listed).ok());
    for (const auto& stream : listed.inbound_streams()) {
      if (stream.session_id() != 90) continue;
      const auto& live = stream.remote_address().live_status();
      counted[stream.remote_address().port()] = {live.encryption_keyed(), live.receive_statistics().packets_received(),
                                                 live.packets_undecryptable()};
    }
    return counted;
  };
  const auto describe = [&](const std::map<int, Leg>& counted) {
    std::string text;
    for (const auto& [port, leg] : counted)
      text += "port " + std::to_string(port) + (leg.keyed ? " keyed" : " unkeyed") + ", received " +
              std::to_string(leg.received) + ", undecryptable " + std::to_string(leg.undecryptable) + "; ";
    return text;
  };
  // Both legs take in their senders' packets, and none fails to open while
  // each takes in 100 more.
  const auto both_legs_decrypt = [&](const char* when) {
    std::map<int, Leg> before;
    EXPECT_TRUE(eventually([&] {
      before = leg_counters();
      // The size is tested first, because operator[] would insert a missing port with zero
      // counters. It also demands exactly two legs, so a leg left behind on an old port would fail
      // the check after a move.
      return before.size() == 2 && before[ports[0]].received > 0 && before[ports[1]].received > 0;
    }))
        << when << ": " << describe(before) << engine_.Log();
    std::map<int, Leg> after;
    // The result is not used: on a timeout the checks below fail on their own and say which port
    // fell short.
    eventually([&] {
      after = leg_counters();
      return after[ports[0]].received >= before[ports[0]].received + 100 &&
             after[ports[1]].received >= before[ports[1]].received + 100;
    });
    for (const int port : ports) {
      EXPECT_TRUE(after[port].keyed) << when << ": " << describe(after);
      EXPECT_GE(after[port].received, before[port].received + 100) << when << ": " << describe(after);
      EXPECT_EQ(after[port].undecryptable, before[port].undecryptable) << when << ": " << describe(after);
    }
  };
  // The stored document's legs of session 90, by port: their key and passphrase.
  const auto stored_secrets = [&] {
    std::map<int, std::string> secrets;
    // With exceptions turned off, text that does not parse, such as a file caught half written,
    // gives a value that is not an object. That leads to an empty map, and a polling caller simply
    // tries again.
    const auto stored = nlohmann::json::parse(ReadWholeFile(engine_.data().file("default.config.json")), nullptr, false);
    const auto streams = stored.is_object() ? stored.value("inboundAudioStreams", nlohmann::json::array())
                                            : nlohmann::json::array();
    for (const auto& stream : streams) {
      if (stream.value("session_id", 0u) != 90u) continue;
      const auto address = stream.value("source_address", nlohmann::json::object());
      const auto security = address.value("security", nlohmann::json::object());
      // The key and the passphrase are joined with a bar so that the field counts as well as the
      // value. The first leg must read as the key followed by "|" and the second as "|" followed
      // by its passphrase; swapped secrets, or both on one leg, compare unequal.
      secrets[address.value("port", 0)] = security.value("key", std::string()) + "|" +
                                          security.value("passphrase", std::string());
    }
    return secrets;
  };
  // The port numbers are copied in here, so this map does not follow a later change of ports;
  // after the move a new one is built.
  const std::map<int, std::string> own_secrets = {{ports[0], std::string(kStreamKey) + "|"},
                                                  {ports[1], std::string("|") + kSecondLegPhrase}};
  both_legs_decrypt("before the configuration was read back");
  ASSERT_TRUE(eventually([&] { return stored_secrets() == own_secrets; }))
      << ReadWholeFile(engine_.data().file("default.config.json"));

  const std::string admin = MakeKey(audio_worker::AUTH_ROLE_ADMIN);
  const audio_worker::GetFullConfigurationResponse read = ReadConfiguration(admin);
  ASSERT_EQ(read.inbound_streams_size(), 2);
  for (const auto& leg : read.inbound_streams()) {
    ASSERT_TRUE(leg.remote_address().security().key_set());
    ASSERT_TRUE(leg.remote_address().security().passphrase().empty());
  }
  audio_worker::FullConfigurationRequest again;
  again.set_configuration_name("read back");
  *again.mutable_inbound_streams() = read.inbound_streams();
  *again.mutable_outbound_streams() = read.outbound_streams();

  // ASSERT, since the steps that follow start from the state this replacement leaves.
  ASSERT_EQ(Replace(admin, again).status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  // The stored document alone would not show that the running legs are right. Had the two secrets
  // been swapped or dropped, packets would fail to open or stop being counted here.
  both_legs_decrypt("after a full replacement");
  EXPECT_TRUE(eventually([&] { return stored_secrets() == own_secrets; }))
      << ReadWholeFile(engine_.data().file("default.config.json"));
  {
    const audio_worker::ApplyConfigurationChangesResponse answer = Apply(admin, again);
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
    // Nothing differs from what runs: each leg's secret was its own.
    EXPECT_EQ(answer.changed(), 0u);
  }
  both_legs_decrypt("after a delta apply");
  EXPECT_TRUE(eventually([&] { return stored_secrets() == own_secrets; }))
      << ReadWholeFile(engine_.data().file("default.config.json"));

  // The second leg moves to another port, and its sender with it (given its
  // passphrase, as a new destination is): the moved leg keeps its own secret.
  ports[1] = FreePort(SOCK_DGRAM);
  // Only the port is changed on the leg, and its secret stays redacted. The engine therefore has
  // to find the secret although the leg's old address no longer matches.
  for (auto& leg : *again.mutable_inbound_streams())
    if (leg.redundant_leg()) leg.mutable_remote_address()->set_port(ports[1]);
  for (auto& sender : *again.mutable_outbound_streams()) {
    // Sender 92 is the one that feeds the second leg; 91 stays as it was read.
    if (sender.session_id() != 92) continue;
    ASSERT_EQ(sender.destination_addresses_size(), 1);
    sender.mutable_destination_addresses(0)->set_port(ports[1]);
    sender.mutable_destination_addresses(0)->mutable_security()->set_passphrase(kSecondLegPhrase);
  }
  {
    const audio_worker::ApplyConfigurationChangesResponse answer = Apply(admin, again);
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  }
  both_legs_decrypt("after the second leg moved");
  const std::map<int, std::string> moved_secrets = {{ports[0], std::string(kStreamKey) + "|"},
                                                    {ports[1], std::string("|") + kSecondLegPhrase}};
  EXPECT_TRUE(eventually([&] { return stored_secrets() == moved_secrets; }))
      << ReadWholeFile(engine_.data().file("default.config.json"));

  // The first sender moved without its key, which no running destination
  // holds: refused as a whole replacement and as a delta apply, before
  // anything changes, naming the endpoint; both legs still hear their senders.
  for (auto& sender : *again.mutable_outbound_streams())
    if (sender.session_id() == 91) sender.mutable_destination_addresses(0)->set_port(FreePort(SOCK_DGRAM));
  // The request still carries the accepted move of the second leg, so the new port of sender 91 is
  // its only difference from what runs. The call itself must be answered OK, with the refusal in
  // the answer's status.
  EXPECT_EQ(Replace(admin, again).status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID) << engine_.Log();
  {
    const audio_worker::ApplyConfigurationChangesResponse answer = Apply(admin, again);
    EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID) << engine_.Log();
    // All three counts are expected to be zero, so the refusal must not have applied a part of the
    // changes.
    EXPECT_EQ(answer.changed() + answer.added() + answer.removed(), 0u);
    std::string problems;
    for (const auto& problem : answer.problems()) problems += problem + "\n";
    // The message is matched in two pieces around the stream's index, because the position of
    // sender 91 in the list that was read is not taken for granted.
    EXPECT_NE(problems.find("outbound_streams["), std::string::npos) << problems;
    EXPECT_NE(problems.find("].destination_addresses[0].security: its secret was redacted when read"),
              std::string::npos)
        << problems;
  }
  both_legs_decrypt("after a sender moved without its key was refused");
  // Compared at once and without polling, since nothing is expected to be written: the document
  // must still hold the state from after the second leg's move.
  EXPECT_EQ(stored_secrets(), moved_secrets) << ReadWholeFile(engine_.data().file("default.config.json"));
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

}  // namespace
