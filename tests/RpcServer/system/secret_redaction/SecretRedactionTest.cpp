// Stream secrets in API messages: which messages hold them or ask for
// encryption, what redaction leaves, and the server interceptor that sends
// redacted copies of unary answers and of each message of a server stream
// while the service's own messages keep their secrets.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include "RpcServer/system/secret_redaction/SecretRedaction.h"
#include "RpcServer/system/secret_redaction/SecretRedactionInterceptorFactory.h"
#include "system.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

// 64 hex digits stand for 32 bytes, the length of an AES-256 key.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kPhrase[] = "correct horse battery";
constexpr char kSrtPhrase[] = "srt stream phrase";

// A configuration with an encrypted outbound destination (key and SRT
// passphrase) and an inbound stream whose security holds a passphrase and a
// pairing code.
audio_worker::GetFullConfigurationResponse ConfigurationWithSecrets() {
  audio_worker::GetFullConfigurationResponse configuration;
  configuration.set_configuration_name("studio");
  // The secrets sit inside repeated and nested messages on purpose, so redaction has to walk the
  // whole tree and not just the top level.
  auto* destination = configuration.add_outbound_streams()->add_destination_addresses();
  destination->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
  destination->mutable_security()->set_key(kKey);
  // The pairing id here and the latency below are not secrets; they are set so that a redaction
  // clearing too much is noticed.
  destination->mutable_security()->set_pairing_id("pair-7");
  destination->mutable_srt_settings()->set_passphrase(kSrtPhrase);
  destination->mutable_srt_settings()->set_latency_ms(40);
  auto* inbound = configuration.add_inbound_streams()->mutable_remote_address();
  inbound->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
  inbound->mutable_security()->set_passphrase(kPhrase);
  inbound->mutable_security()->set_pairing_code("orvex-stream-v1:abc");
  return configuration;
}

// What redaction must leave of ConfigurationWithSecrets.
void ExpectRedacted(const audio_worker::GetFullConfigurationResponse& configuration) {
  // Asks the code under test first; the field checks below then confirm it without relying on
  // ContainsSecrets.
  EXPECT_FALSE(orvex::ContainsSecrets(configuration));
  EXPECT_EQ(configuration.configuration_name(), "studio");
  // The size is asserted because the next line indexes the list. A failed ASSERT leaves this
  // helper only, and the calling test goes on.
  ASSERT_EQ(configuration.outbound_streams_size(), 1);
  const auto& destination = configuration.outbound_streams(0).destination_addresses(0);
  EXPECT_TRUE(destination.security().key().empty());
  EXPECT_TRUE(destination.security().key_set());
  EXPECT_EQ(destination.security().encryption(), audio_worker::STREAM_ENCRYPTION_AES256);
  EXPECT_EQ(destination.security().pairing_id(), "pair-7");
  EXPECT_TRUE(destination.srt_settings().passphrase().empty());
  // SRT settings have a flag of their own, apart from the key_set flag of the security message.
  EXPECT_TRUE(destination.srt_settings().passphrase_set());
  EXPECT_EQ(destination.srt_settings().latency_ms(), 40);
  ASSERT_EQ(configuration.inbound_streams_size(), 1);
  const auto& inbound = configuration.inbound_streams(0).remote_address().security();
  EXPECT_TRUE(inbound.passphrase().empty());
  EXPECT_TRUE(inbound.pairing_code().empty());
  // The inbound stream had a passphrase and a pairing code but no key, so key_set stands for any
  // secret of the security message and not for the key alone.
  EXPECT_TRUE(inbound.key_set());
}

TEST(SecretRedactionTest, SecretsAreEmptiedAtAnyDepthWithTheirFlagsSet) {
  auto configuration = ConfigurationWithSecrets();
  EXPECT_TRUE(orvex::ContainsSecrets(configuration));
  EXPECT_TRUE(orvex::UsesStreamSecurity(configuration));
  orvex::RedactSecrets(&configuration);
  ExpectRedacted(configuration);
  // Encryption is still asked for after redaction, since this question depends on the encryption
  // setting and not on the secrets being present.
  EXPECT_TRUE(orvex::UsesStreamSecurity(configuration));

  // Twice is once; a null message is ignored.
  auto again = configuration;
  orvex::RedactSecrets(&again);
  // The second pass finds empty secrets with their flags already set, and must not clear those
  // flags.
  EXPECT_TRUE(MessageDifferencer::Equals(again, configuration));
  orvex::RedactSecrets(nullptr);
}

// A configuration read redacted and sent back takes each secret back from
// the running element it names, in every list: by session, stream or rule id
// (the legs of one session by their source too, a leg whose source moved by
// the legs left over), an endpoint by address and
// port, whatever the order; an element that names
// no running one, or that gives its own secret, keeps what it carries.
TEST(SecretRedactionTest, ARedactedConfigurationSentBackTakesEverySecretBackByIdentity) {
  // Holds one kind of stream per matching rule. Each secret names its owner, such as "forwarder 7"
  // or "video b", so a secret given back to the wrong element shows in the failed comparison.
  audio_worker::GetFullConfigurationResponse running;
  const auto srt_endpoint = [](audio_worker::RemoteAddress* address, const char* ip, int port, const std::string& phrase) {
    address->set_ip_address(ip);
    address->set_port(port);
    address->mutable_srt_settings()->set_passphrase(phrase);
  };
  // Sessions 7 and 8 use the same address, with ports 9007 and 9008.
  for (const std::uint32_t id : {7u, 8u}) {
    auto* forwarder = running.add_packet_forwarding_streams();
    forwarder->set_session_id(id);
    srt_endpoint(forwarder->mutable_source_address(), "10.0.0.1", 9000 + static_cast<int>(id),
                 "forwarder " + std::to_string(id));
  }
  auto* incoming_route = running.add_stream_routing_incoming_streams();
  incoming_route->set_stream_id(3);
  srt_endpoint(incoming_route->mutable_source_address(), "10.0.0.2", 9100, "routing 3");
  auto* video = running.add_video_outbound_streams();
  video->set_session_id(4);
  // The two destinations share an address and differ only in the port, so matching by address
  // alone would confuse them.
  srt_endpoint(video->add_destination_addresses(), "10.0.0.3", 9200, "video a");
  srt_endpoint(video->add_destination_addresses(), "10.0.0.3", 9201, "video b");
  auto* duplex = running.add_duplex_streams();
  duplex->set_session_id(5);
  auto* receive = duplex->mutable_receive()->mutable_remote_address();
  receive->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
  receive->mutable_security()->set_key(kKey);
  auto* rule = running.add_automation_rules();
  rule->set_rule_id(6);
  srt_endpoint(rule->add_condition()->mutable_stream_activity()->mutable_remote_address(), "10.0.0.4", 9300,
               "rule 6");

  // Two legs of one inbound session, each from its own source with its own
  // key; two more of session 10.
  const struct {
    std::uint32_t session;
    const char* ip;
    bool redundant;
  } legs[] = {{9, "10.0.0.5", false}, {9, "10.0.0.6", true}, {10, "10.0.0.7", false}, {10, "10.0.0.8", true}};
  for (const auto& [session, ip, redundant] : legs) {
    auto* leg = running.add_inbound_streams();
    leg->set_session_id(session);
    leg->set_redundant_leg(redundant);
    leg->mutable_remote_address()->set_ip_address(ip);
    leg->mutable_remote_address()->set_port(5004);
    leg->mutable_remote_address()->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
    leg->mutable_remote_address()->mutable_security()->set_passphrase(std::string("leg ") + ip);
  }

  // Redaction works in place, so it is done on a copy; running has to keep the secrets that are
  // handed back later.
  auto read = running;
  orvex::RedactSecrets(&read);
  audio_worker::FullConfigurationRequest back;
  // The legs come back in the other order.
  back.add_inbound_streams()->CopyFrom(read.inbound_streams(1));
  back.add_inbound_streams()->CopyFrom(read.inbound_streams(0));
  // Session 10's second leg comes back first, its source moved.
  back.add_inbound_streams()->CopyFrom(read.inbound_streams(3));
  back.mutable_inbound_streams(2)->mutable_remote_address()->set_ip_address("10.0.0.9");
  back.add_inbound_streams()->CopyFrom(read.inbound_streams(2));
  // The forwarders and the video destinations come back in another order.
  back.add_packet_forwarding_streams()->CopyFrom(read.packet_forwarding_streams(1));
  back.add_packet_forwarding_streams()->CopyFrom(read.packet_forwarding_streams(0));
  *back.mutable_stream_routing_incoming_streams() = read.stream_routing_incoming_streams();
  back.add_video_outbound_streams()->CopyFrom(read.video_outbound_streams(0));
  // Port 9201 now comes first, so "video b" is expected at index 0 and "video a" at index 1.
  back.mutable_video_outbound_streams(0)->mutable_destination_addresses()->SwapElements(0, 1);
  *back.mutable_duplex_streams() = read.duplex_streams();
  *back.mutable_automation_rules() = read.automation_rules();
  // A forwarder under a new id, and a routing stream given a new passphrase.
  auto* renamed = back.add_packet_forwarding_streams();
  renamed->CopyFrom(read.packet_forwarding_streams(0));
  // The source address is still that of forwarder 7, but no running forwarder has session 70. The
  // id decides here, so the passphrase is expected to stay empty.
  renamed->set_session_id(70);
  // The flag from the redacted copy is still set beside this new passphrase; the value given has
  // to win over the running one.
  back.mutable_stream_routing_incoming_streams(0)->mutable_source_address()->mutable_srt_settings()->set_passphrase(
      "routing new");

  // Fills in back directly and reads the secrets from running, so the order of the lists in back
  // stays as the caller sent it.
  orvex::KeepRedactedSecrets(&back, running);
  EXPECT_EQ(back.packet_forwarding_streams(0).source_address().srt_settings().passphrase(), "forwarder 8");
  EXPECT_EQ(back.packet_forwarding_streams(1).source_address().srt_settings().passphrase(), "forwarder 7");
  EXPECT_TRUE(back.packet_forwarding_streams(2).source_address().srt_settings().passphrase().empty());
  EXPECT_EQ(back.stream_routing_incoming_streams(0).source_address().srt_settings().passphrase(), "routing new");
  EXPECT_EQ(back.video_outbound_streams(0).destination_addresses(0).srt_settings().passphrase(), "video b");
  EXPECT_EQ(back.video_outbound_streams(0).destination_addresses(1).srt_settings().passphrase(), "video a");
  EXPECT_EQ(back.duplex_streams(0).receive().remote_address().security().key(), kKey);
  EXPECT_EQ(back.automation_rules(0).condition(0).stream_activity().remote_address().srt_settings().passphrase(),
            "rule 6");
  EXPECT_EQ(back.inbound_streams(0).remote_address().security().passphrase(), "leg 10.0.0.6");
  EXPECT_EQ(back.inbound_streams(1).remote_address().security().passphrase(), "leg 10.0.0.5");
  // This is the moved leg, which took the passphrase left over in session 10.
  EXPECT_EQ(back.inbound_streams(2).remote_address().security().passphrase(), "leg 10.0.0.8");
  EXPECT_EQ(back.inbound_streams(3).remote_address().security().passphrase(), "leg 10.0.0.7");
}

TEST(SecretRedactionTest, MessagesWithoutSecretsAreLeftAsTheyAre) {
  struct Case {
    const char* what;
    audio_worker::RemoteAddress address;
    // The expected answer of UsesStreamSecurity, which may be true although there is no secret to
    // redact.
    bool encrypts;
  };
  // The elements are value-initialized, so encrypts is false wherever a case does not set it. The
  // count has to cover the highest index used below.
  std::vector<Case> cases(4);
  cases[0].what = "no security at all";
  cases[0].address.set_ip_address("239.1.2.3");
  cases[1].what = "AES-256 asked for, no key, passphrase or pairing code";
  cases[1].address.mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
  cases[1].encrypts = true;
  cases[2].what = "an SRT passphrase already redacted";
  // A flag alone is not a secret: ContainsSecrets has to look at the values.
  cases[2].address.mutable_srt_settings()->set_passphrase_set(true);
  cases[3].what = "a security flag already set, secrets empty, no encryption";
  cases[3].address.mutable_security()->set_key_set(true);
  cases[3].address.mutable_security()->set_key_exchange_endpoint("core-b:50051");
  for (const auto& c : cases) {
    // The address is put into a stream so that the functions have to find it one level down.
    audio_worker::OutboundAudioStream stream;
    *stream.add_destination_addresses() = c.address;
    EXPECT_FALSE(orvex::ContainsSecrets(stream)) << c.what;
    EXPECT_EQ(orvex::UsesStreamSecurity(stream), c.encrypts) << c.what;
    auto redacted = stream;
    orvex::RedactSecrets(&redacted);
    // For the case that asks for AES-256 without any secret, this also shows that redaction sets
    // key_set only where something was removed.
    EXPECT_TRUE(MessageDifferencer::Equals(redacted, stream)) << c.what;
  }
}

// A secret read redacted and still empty (taken back from no running
// endpoint) is named by its path; a flag over a secret given, or over an
// endpoint that does not encrypt, is not.
TEST(SecretRedactionTest, ARedactedSecretLeftEmptyIsNamedByItsPath) {
  struct Case {
    const char* what;
    std::function<void(audio_worker::FullConfigurationRequest&)> make;
    // The path expected from RedactedSecretLeft, or an empty string when no secret is left open.
    const char* left;
  };
  // Makes an endpoint look as it does after redaction: encryption asked for, the flag set and the
  // secrets empty. It returns the security message so that a row can add a secret of its own.
  const auto aes = [](audio_worker::RemoteAddress* address) {
    address->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
    address->mutable_security()->set_key_set(true);
    return address->mutable_security();
  };
  // The path gives the field names from the top with the index of each list element, and ends at
  // the message that lacks its secret, not at the key or passphrase field. The rows expecting an
  // empty path differ from a redacted endpoint by a secret that is given or by encryption that is
  // not asked for.
  const std::vector<Case> cases = {
      {"nothing redacted", [](auto&) {}, ""},
      {"an outbound destination's key",
       [&](auto& c) {
         auto* stream = c.add_outbound_streams();
         // The first destination carries its key and must be passed over, so the path has to name
         // index 1.
         stream->add_destination_addresses()->mutable_security()->set_key(kKey);
         aes(stream->add_destination_addresses());
       },
       "outbound_streams[0].destination_addresses[1].security"},
      {"a forwarder's SRT passphrase",
       [](auto& c) {
         // An SRT passphrase needs no encryption setting to count; its own flag over an empty
         // value is enough.
         c.add_packet_forwarding_streams()->mutable_source_address()->mutable_srt_settings()->set_passphrase_set(true);
       },
       "packet_forwarding_streams[0].source_address.srt_settings"},
      {"an inbound leg's passphrase given", [&](auto& c) {
         // The flag does not say which secret was removed, so a passphrase given in place of a key
         // settles it, as the pairing code does in the next row.
         aes(c.add_inbound_streams()->mutable_remote_address())->set_passphrase("a passphrase given");
       }, ""},
      {"a pairing code given", [&](auto& c) {
         aes(c.add_inbound_streams()->mutable_remote_address())->set_pairing_code("orvex-stream-v1:code");
       }, ""},
      {"a flag on an endpoint that does not encrypt", [](auto& c) {
         // Nothing is needed for an endpoint without encryption, so the flag is ignored.
         c.add_inbound_streams()->mutable_remote_address()->mutable_security()->set_key_set(true);
       }, ""},
      {"an SRT passphrase given", [](auto& c) {
         auto* srt = c.add_packet_forwarding_streams()->mutable_source_address()->mutable_srt_settings();
         srt->set_passphrase_set(true);
         srt->set_passphrase("srt passphrase");
       }, ""},
  };
  for (const auto& c : cases) {
    audio_worker::FullConfigurationRequest configuration;
    c.make(configuration);
    EXPECT_EQ(orvex::RedactedSecretLeft(configuration), c.left) << c.what;
  }
}

// Answers with ConfigurationWithSecrets: once for GetFullConfiguration, and
// on the configuration stream three times (secrets, none, secrets again).
class SecretsService final : public audio_worker::SystemService::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetFullConfiguration(grpc::CallbackServerContext* context,
                                                 const audio_worker::GetFullConfigurationRequest* /*request*/,
                                                 audio_worker::GetFullConfigurationResponse* response) override {
    *response = ConfigurationWithSecrets();
    // The default reactor belongs to the call's context, so it is not deleted here, and it may be
    // finished before it is returned to gRPC.
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse>* GetConfigStream(
      grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) override {
    // Sends its messages one after another, since a reactor may have only one write in progress:
    // Next starts a write and OnWriteDone, called when it has ended, checks the message and calls
    // Next again. After the third message Next finishes the call.
    class Writer : public grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse> {
     public:
      Writer() {
        for (int i = 0; i < 3; ++i) {
          messages_[i].set_revision(static_cast<std::uint64_t>(i) + 1);
          // Revisions run from 1 to 3, and the one with revision 2 has no configuration. It lies
          // between two messages with secrets, so the interceptor has to treat every message by
          // itself.
          if (i != 1) *messages_[i].mutable_configuration() = ConfigurationWithSecrets();
        }
        Next();
      }
      void OnWriteDone(bool ok) override {
        // A failed write means the stream is broken, so no further message is tried.
        if (!ok) return Finish(grpc::Status::CANCELLED);
        // The message just sent still holds its secrets.
        EXPECT_EQ(orvex::ContainsSecrets(messages_[sent_ - 1]), sent_ != 2);
        Next();
      }
      // OnDone is the last call gRPC makes on a reactor. The object was made with new and has no
      // other owner, so it deletes itself here.
      void OnDone() override { delete this; }

     private:
      void Next() {
        if (sent_ == 3) return Finish(grpc::Status::OK);
        // StartWrite takes a pointer and the message has to stay in place until OnWriteDone, which
        // is why the messages are members and not locals.
        StartWrite(&messages_[sent_++]);
      }
      audio_worker::GetConfigStreamResponse messages_[3];
      int sent_ = 0;
    };
    return new Writer();
  }
};

// Runs SecretsService behind a real server with the interceptor in place, so what the client
// receives has passed through it while the service checks its own copies.
class SecretRedactionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<SecretRedactionInterceptorFactory>());
    // Interceptor factories are handed to the builder, so this has to come before BuildAndStart.
    // From then on they are asked for each call the server takes.
    builder.experimental().SetInterceptorCreators(std::move(factories));
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = audio_worker::SystemService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  // Declared before server_, and so destroyed after it: the server holds a plain pointer to this
  // object.
  SecretsService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::SystemService::Stub> stub_;
};

TEST_F(SecretRedactionServerTest, UnaryAnswersAndEachStreamMessageLeaveRedacted) {
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::GetFullConfigurationResponse answer;
    ASSERT_TRUE(stub_->GetFullConfiguration(&context, {}, &answer).ok());
    // The service filled its answer with all the secrets, so whatever is empty here was removed on
    // the way out.
    ExpectRedacted(answer);
  }
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = stub_->GetConfigStream(&context, {});
    std::vector<audio_worker::GetConfigStreamResponse> received;
    audio_worker::GetConfigStreamResponse message;
    while (reader->Read(&message)) received.push_back(message);
    // Read returns false at the end of the stream and also after an error; the status tells which
    // of the two it was.
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_EQ(received.size(), 3u);
    ExpectRedacted(received[0].configuration());
    EXPECT_EQ(received[1].revision(), 2u);
    // Redaction must not create a configuration in a message that has none, as reaching for a
    // mutable field would.
    EXPECT_FALSE(received[1].has_configuration());
    ExpectRedacted(received[2].configuration());
  }
}

// Redacts decides from the full gRPC method path, "/package.Service/Method", and is static, so no
// server is needed here.
TEST(SecretRedactionFactoryTest, OnlyTheEngineServicesAreRedacted) {
  EXPECT_TRUE(SecretRedactionInterceptorFactory::Redacts("/audio_worker.SystemService/GetFullConfiguration"));
  EXPECT_TRUE(SecretRedactionInterceptorFactory::Redacts("/audio_worker.InboundStreamService/GetInboundAudioStreams"));
  EXPECT_TRUE(SecretRedactionInterceptorFactory::Redacts("/audio_worker.OutboundAudioService/GetOutboundAudioStreams"));
  // Answers that cannot hold stream settings are not walked; a method the
  // schema does not name is.
  EXPECT_FALSE(SecretRedactionInterceptorFactory::Redacts("/audio_worker.PartyLineService/GetPartyLines"));
  EXPECT_FALSE(SecretRedactionInterceptorFactory::Redacts("/audio_worker.ToneChannelService/GetToneChannels"));
  // The same service is left alone for a known method whose answer cannot hold stream settings.
  // With an unknown method nothing can be told about the answer, so the choice falls on redacting.
  EXPECT_TRUE(SecretRedactionInterceptorFactory::Redacts("/audio_worker.PartyLineService/NoSuchMethod"));
  // The relay passes raw bytes; the library's own services carry no streams.
  EXPECT_FALSE(SecretRedactionInterceptorFactory::Redacts("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"));
  EXPECT_FALSE(SecretRedactionInterceptorFactory::Redacts("/grpc.health.v1.Health/Check"));
  // A null method name is answered with false and must not be read as a string.
  EXPECT_FALSE(SecretRedactionInterceptorFactory::Redacts(nullptr));
}

}  // namespace
