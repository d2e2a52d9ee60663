// SIP accounts as part of the whole configuration of the running engine: what
// GetFullConfiguration reads comes back through FullConfiguration and through
// ApplyConfigurationChanges, which keeps, changes, adds and removes accounts;
// an account's transport is judged alike from the API and the stored file, and
// its port and the limits of its texts and lists from those and a
// configuration applied, and an account lacking a
// username, password or domain runs by no way of applying, nor a configuration
// in which two accounts would have one username;
// the warning of a restart names only the stored entries that did not come back;
// a route into a call from a tone that was removed and added again is made anew;
// a configured party-line member on an account's channel is on its line again
// after a restart, once the stored accounts are back (as is the label of an
// account's channel, and the routes and recording channels from it), and at once when the
// account is added later, while a stored label of an account added after the
// start is not brought back; a route into an account's call made over the API
// is made again after a restart; an account sent with a
// mesh share is kept when sent again after a restart.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <grpcpp/grpcpp.h>

#include "channel.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "partyline.grpc.pb.h"
#include "sip_user_agent.grpc.pb.h"
#include "support/FreePort.h"
#include "support/NumberedPartyLines.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace sip_configuration_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

audio_worker::SipAccount Account(std::uint32_t session, const std::string& username) {
  audio_worker::SipAccount account;
  account.set_session_id(session);
  account.set_username(username);
  account.set_password("password-of-" + username);
  account.set_display_name(username);
  account.set_domain("127.0.0.1:9");
  account.set_skip_registration(true);
  return account;
}

// entries texts of `bytes` bytes each into the account's allow list.
void AddAllowList(audio_worker::SipAccount& account, int entries, std::size_t bytes) {
  for (int i = 0; i < entries; ++i) account.add_allow_list(std::string(bytes, 'a'));
}

class SipConfigurationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitForLog("SipUserAgentManager initialized successfully", 30s)) << engine_.Log();
    system_ = audio_worker::SystemService::NewStub(engine_.Channel());
    sip_ = audio_worker::SipUserAgentService::NewStub(engine_.Channel());
  }

  // The stored configuration document as the engine last wrote it
  // (discarded when it does not parse).
  nlohmann::json StoredDocument() {
    std::ifstream in(engine_.data().file("default.config.json"));
    return nlohmann::json::parse(in, nullptr, false);
  }

  audio_worker::GetFullConfigurationResponse Running() {
    audio_worker::GetFullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(system_->GetFullConfiguration(&context, {}, &response).ok());
    return response;
  }

  // One field of every running account, by session id; empty when the call fails.
  template <typename Field>
  std::map<std::uint32_t, std::int64_t> ById(Field field) {
    std::map<std::uint32_t, std::int64_t> found;
    audio_worker::GetSipAccountsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!sip_->GetSipAccounts(&context, {}, &response).ok()) return found;
    for (const auto& account : response.accounts()) found[account.session_id()] = field(account);
    return found;
  }

  // One account added; true once the engine answers SUCCESS.
  bool AddAccount(std::uint32_t session, const std::string& username) {
    audio_worker::AddSipAccountsRequest request;
    *request.add_accounts() = Account(session, username);
    audio_worker::AddSipAccountsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(sip_->AddSipAccounts(&context, request, &response).ok());
    return response.status_size() == 1 && response.status(0) == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  }

  // A 1 kHz tone at -20 dB; true once the engine answers SUCCESS.
  bool AddTone(std::uint32_t session, const std::string& name) {
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(session);
    tone->set_stream_name(name);
    tone->set_frequency(1000);
    tone->set_gain(-20);
    tone->set_sample_rate(48000);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(audio_worker::ToneChannelService::NewStub(engine_.Channel())->AddToneChannels(&context, request, &response).ok());
    return response.status_size() == 1 && response.status(0) == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  }

  std::set<std::string> Usernames() {
    audio_worker::GetSipAccountsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(sip_->GetSipAccounts(&context, {}, &response).ok());
    std::set<std::string> names;
    for (const auto& account : response.accounts()) names.insert(account.username());
    return names;
  }

  audio_worker::ApplyConfigurationChangesResponse Apply(const audio_worker::FullConfigurationRequest& desired) {
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration() = desired;
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    EXPECT_TRUE(system_->ApplyConfigurationChanges(&context, request, &response).ok());
    return response;
  }

  RunningEngine engine_;
  std::unique_ptr<audio_worker::SystemService::Stub> system_;
  std::unique_ptr<audio_worker::SipUserAgentService::Stub> sip_;
};

// The members of a party line as "talkers / listeners", each "type:session".
std::string LineMembers(RunningEngine& engine, std::uint32_t id) {
  audio_worker::GetPartyLineMembersRequest asked;
  asked.set_party_line_id(id);
  audio_worker::GetPartyLineMembersResponse answer;
  grpc::ClientContext context;
  CallDeadline(context);
  EXPECT_TRUE(audio_worker::PartyLineService::NewStub(engine.Channel())->GetPartyLineMembers(&context, asked, &answer).ok());
  std::string text;
  for (const auto& channel : answer.talkers())
    text += std::to_string(channel.entity_type()) + ":" + std::to_string(channel.session_id()) + " ";
  text += "/";
  for (const auto& channel : answer.listeners())
    text += " " + std::to_string(channel.entity_type()) + ":" + std::to_string(channel.session_id());
  return text;
}

TEST_F(SipConfigurationProcessTest, AccountsReadBackComeBackThroughBothWaysOfApplying) {
  ASSERT_TRUE(AddAccount(5, "first")) << engine_.Log();
  const auto read = Running();
  ASSERT_EQ(read.sip_accounts_size(), 1);
  EXPECT_EQ(read.sip_accounts(0).password(), "password-of-first");

  audio_worker::FullConfigurationRequest desired;
  *desired.mutable_sip_accounts() = read.sip_accounts();
  // What runs is kept.
  auto answer = Apply(desired);
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(answer.kept(), 1u);
  EXPECT_EQ(answer.added() + answer.changed() + answer.removed(), 0u);

  // A changed account is replaced, a new one added.
  desired.mutable_sip_accounts(0)->set_display_name("first, renamed");
  *desired.add_sip_accounts() = Account(6, "second");
  answer = Apply(desired);
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(answer.changed(), 1u);
  EXPECT_EQ(answer.added(), 1u);
  EXPECT_EQ(Usernames(), (std::set<std::string>{"first", "second"}));
  const auto changed = Running();
  ASSERT_EQ(changed.sip_accounts_size(), 2);
  for (const auto& account : changed.sip_accounts())
    if (account.session_id() == 5) {
      EXPECT_EQ(account.display_name(), "first, renamed");
    }

  // An empty configuration removes them.
  answer = Apply({});
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(answer.removed(), 2u);
  EXPECT_TRUE(Usernames().empty());

  // A full replacement with what was read brings the account back.
  audio_worker::FullConfigurationRequest full;
  full.set_configuration_name("read back");
  *full.mutable_sip_accounts() = read.sip_accounts();
  audio_worker::FullConfigurationResponse replaced;
  grpc::ClientContext context;
  CallDeadline(context, 30s);
  ASSERT_TRUE(system_->FullConfiguration(&context, full, &replaced).ok());
  EXPECT_EQ(replaced.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(Usernames(), (std::set<std::string>{"first"}));
}

// The transport of an account, through AddSipAccounts and from the stored
// file at the next start: 2 to 6 stand, any other number is UDP (1), and a
// stored one replaced is logged.
TEST_F(SipConfigurationProcessTest, AnAccountsTransportIsJudgedAlikeFromTheApiAndTheStoredFile) {
  // The number given, what the API keeps of its low 32 bits, what the stored file's whole number becomes.
  struct Case {
    std::int64_t given;
    audio_worker::TransportProtocol api, stored;
  };
  using enum audio_worker::TransportProtocol;
  const Case cases[] = {{0, TRANSPORT_PROTOCOL_UDP, TRANSPORT_PROTOCOL_UDP},
                        {3, TRANSPORT_PROTOCOL_TLS, TRANSPORT_PROTOCOL_TLS},
                        {6, TRANSPORT_PROTOCOL_SRT, TRANSPORT_PROTOCOL_SRT},
                        {9, TRANSPORT_PROTOCOL_UDP, TRANSPORT_PROTOCOL_UDP},
                        {-1, TRANSPORT_PROTOCOL_UDP, TRANSPORT_PROTOCOL_UDP},
                        {4294967298, TRANSPORT_PROTOCOL_TCP, TRANSPORT_PROTOCOL_UDP}};
  audio_worker::AddSipAccountsRequest request;
  std::uint32_t session = 40;
  for (const Case& c : cases) {
    audio_worker::SipAccount account = Account(session, "transport" + std::to_string(session));
    // The API's field is 32 bits; the stored file's number may be any.
    account.set_transport_protocol(static_cast<audio_worker::TransportProtocol>(static_cast<std::int32_t>(c.given)));
    *request.add_accounts() = account;
    ++session;
  }
  audio_worker::AddSipAccountsResponse added;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(sip_->AddSipAccounts(&context, request, &added).ok());
  }
  ASSERT_EQ(added.status_size(), static_cast<int>(std::size(cases)));
  const auto transports = [&] {
    return ById([](const audio_worker::SipAccount& account) { return account.transport_protocol(); });
  };
  auto found = transports();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(found[40 + i], cases[i].api) << "through the API: " << cases[i].given;

  // The same numbers written into the stored file, read at the next start.
  const std::string stored = engine_.data().file("default.config.json");
  const auto saved = [&] {
    std::ifstream in(stored);
    const auto document = nlohmann::json::parse(in, nullptr, false);
    return document.is_object() && document.contains("sipAccounts") &&
           document["sipAccounts"].size() == std::size(cases);
  };
  ASSERT_TRUE(WaitUntil(saved, 20s));
  engine_.Stop();
  nlohmann::json document;
  {
    std::ifstream in(stored);
    document = nlohmann::json::parse(in);
  }
  for (auto& account : document["sipAccounts"])
    account["transport_protocol"] = cases[account["session_id"].get<std::uint32_t>() - 40].given;
  std::ofstream(stored, std::ios::trunc) << document.dump(2);
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("SipUserAgentManager initialized successfully", 30s)) << engine_.Log();
  sip_ = audio_worker::SipUserAgentService::NewStub(engine_.Channel());
  ASSERT_TRUE(WaitUntil([&] { return transports().size() == std::size(cases); }, 20s)) << engine_.Log();
  found = transports();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(found[40 + i], cases[i].stored) << "from the stored file: " << cases[i].given;
  // Told once, by the read of the file, however many readers parse the section.
  EXPECT_EQ(engine_.CountInLog("SIP account 45: transport_protocol 4294967298 is no known transport, set to 1 (UDP)"), 1u)
      << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("is no known transport"), 4u) << engine_.Log();
}

// An account's port is 0 (the default) or 1-65535, judged alike from the API,
// a configuration applied and the stored file; a port past it is refused
// naming it, and a stored one is kept as written rather than as its low bits.
TEST_F(SipConfigurationProcessTest, AnAccountsPortIsZeroOrOneTo65535WhicheverWayItArrives) {
  struct Case {
    std::int64_t port;  // the stored file's number may be past the API's 32 bits
    bool taken;
  };
  const Case cases[] = {{0, true},      {1, true},      {5060, true},       {65535, true},
                        {65536, false}, {-1, false},    {2147483647, false}, {-2147483648LL, false}};
  const auto refusal = [](std::int64_t port) {
    return "the port " + std::to_string(port) + " is outside 1-65535 (0 takes the default)";
  };
  const auto ports = [&] { return ById([](const audio_worker::SipAccount& account) { return account.port(); }); };
  std::map<std::uint32_t, std::int64_t> expected;

  // Through AddSipAccounts.
  audio_worker::AddSipAccountsRequest request;
  std::vector<int> outcomes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto session = static_cast<std::uint32_t>(60 + i);
    audio_worker::SipAccount account = Account(session, "port" + std::to_string(session));
    account.set_port(static_cast<std::int32_t>(cases[i].port));
    *request.add_accounts() = account;
    outcomes.push_back(cases[i].taken ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                      : audio_worker::AUDIO_ACTION_STATUS_INVALID);
    if (cases[i].taken) expected[session] = cases[i].port;
  }
  audio_worker::AddSipAccountsResponse added;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(sip_->AddSipAccounts(&context, request, &added).ok());
  }
  EXPECT_EQ(std::vector<int>(added.status().begin(), added.status().end()), outcomes) << engine_.Log();
  for (const Case& c : cases)
    if (!c.taken) EXPECT_TRUE(engine_.WaitForLog("Invalid SIP account: " + refusal(c.port), 5s)) << c.port;
  EXPECT_EQ(ports(), expected);

  // Through a configuration applied: what runs stays, the port past the range is named.
  audio_worker::FullConfigurationRequest desired;
  *desired.mutable_sip_accounts() = Running().sip_accounts();
  audio_worker::SipAccount over = Account(80, "port80");
  over.set_port(70000);
  *desired.add_sip_accounts() = over;
  const auto answer = Apply(desired);
  EXPECT_NE(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(answer.added(), 0u);
  bool named = false;
  for (const std::string& problem : answer.problems()) named = named || problem.find(refusal(70000)) != std::string::npos;
  EXPECT_TRUE(named) << answer.DebugString() << engine_.Log();
  EXPECT_EQ(ports(), expected);

  // From the stored file at the next start: the accounts with stored ports
  // past the range do not come back, and the file keeps what was written.
  const std::string stored = engine_.data().file("default.config.json");
  ASSERT_TRUE(WaitUntil([&] {
    const auto document = StoredDocument();
    return document.is_object() && document.contains("sipAccounts") &&
           document["sipAccounts"].size() == expected.size();
  }, 20s)) << engine_.Log();
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  nlohmann::json document = StoredDocument();
  // 2^32 + 5: its low 32 bits would be port 5.
  const std::int64_t past_32_bits = 4294967301LL;
  for (auto& account : document["sipAccounts"]) {
    const auto session = account["session_id"].get<std::uint32_t>();
    if (session == 61) account["port"] = 70000;
    if (session == 62) account["port"] = past_32_bits;
  }
  std::ofstream(stored, std::ios::trunc) << document.dump(2);
  engine_.Restart();
  sip_ = audio_worker::SipUserAgentService::NewStub(engine_.Channel());
  const std::size_t back = expected.size() - 2;
  ASSERT_TRUE(engine_.WaitForLog("The restore of the stored SIP accounts is done: " + std::to_string(back) + " of " +
                                     std::to_string(expected.size()) + " run",
                                 60s))
      << engine_.Log();
  expected.erase(61);
  expected.erase(62);
  EXPECT_EQ(ports(), expected);
  for (const std::int64_t port : {std::int64_t{70000}, past_32_bits})
    EXPECT_TRUE(engine_.WaitForLog(refusal(port), 5s)) << port << "\n" << engine_.Log();
  // Kept in the stored file as written, for a hand to mend.
  ASSERT_TRUE(WaitUntil([&] {
    const auto again = StoredDocument();
    if (!again.is_object() || !again.contains("sipAccounts")) return false;
    std::map<std::uint32_t, std::int64_t> kept;
    for (const auto& account : again["sipAccounts"])
      kept[account["session_id"].get<std::uint32_t>()] = account["port"].get<std::int64_t>();
    return kept.size() == expected.size() + 2 && kept[61] == 70000 && kept[62] == past_32_bits;
  }, 20s)) << StoredDocument().dump(1);
}

// An account's texts and lists keep the limits of every other item of a
// request (a name 256 bytes, any other text 4096, a list 64 entries), judged
// alike from the API, a configuration applied and the stored file: without
// them, accounts taken one by one made a listing of the accounts, and the
// whole configuration, that no client could receive.
TEST_F(SipConfigurationProcessTest, AnAccountsTextsAndListsKeepTheLimitsOfARequestWhicheverWayTheyArrive) {
  struct Case {
    const char* what;
    void (*change)(audio_worker::SipAccount&);
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"display name of 256 bytes", [](audio_worker::SipAccount& a) { a.set_display_name(std::string(256, 'd')); }, ""},
      {"display name of 257 bytes", [](audio_worker::SipAccount& a) { a.set_display_name(std::string(257, 'd')); },
       "display_name is 257 bytes long, over the limit of 256 bytes"},
      {"username of 257 bytes", [](audio_worker::SipAccount& a) { a.set_username(std::string(257, 'u')); },
       "username is 257 bytes long, over the limit of 256 bytes"},
      {"domain of 4097 bytes", [](audio_worker::SipAccount& a) { a.set_domain(std::string(4097, 'h')); },
       "domain is 4097 bytes long, over the limit of 4096 bytes"},
      {"password of 4097 bytes", [](audio_worker::SipAccount& a) { a.set_password(std::string(4097, 'p')); },
       "password is 4097 bytes long, over the limit of 4096 bytes"},
      {"outbound proxy of 4097 bytes", [](audio_worker::SipAccount& a) { a.set_outbound_proxy(std::string(4097, 'o')); },
       "outbound_proxy is 4097 bytes long, over the limit of 4096 bytes"},
      {"allow list of 64 entries of 4096 bytes", [](audio_worker::SipAccount& a) { AddAllowList(a, 64, 4096); }, ""},
      {"allow list of 65 entries", [](audio_worker::SipAccount& a) { AddAllowList(a, 65, 8); },
       "allow_list has 65 entries, over the limit of 64"},
      {"allow list entry of 4097 bytes", [](audio_worker::SipAccount& a) { AddAllowList(a, 1, 4097); },
       "allow_list[0] is 4097 bytes long, over the limit of 4096 bytes"},
  };
  const auto running = [&] { return ById([](const audio_worker::SipAccount& account) { return account.port(); }); };
  std::map<std::uint32_t, std::int64_t> expected;

  // Through AddSipAccounts, one request per account (each within what a request carries).
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto session = static_cast<std::uint32_t>(110 + i);
    audio_worker::AddSipAccountsRequest request;
    audio_worker::SipAccount& account = *request.add_accounts();
    account = Account(session, "limit" + std::to_string(session));
    cases[i].change(account);
    audio_worker::AddSipAccountsResponse added;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(sip_->AddSipAccounts(&context, request, &added).ok()) << cases[i].what;
    const bool taken = std::string(cases[i].refusal).empty();
    ASSERT_EQ(added.status_size(), 1) << cases[i].what;
    EXPECT_EQ(added.status(0), taken ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                     : audio_worker::AUDIO_ACTION_STATUS_INVALID)
        << cases[i].what << "\n" << engine_.Log();
    if (taken) {
      expected[session] = 0;
    } else {
      EXPECT_TRUE(engine_.WaitForLog(std::string("Invalid SIP account: ") + cases[i].refusal, 5s)) << cases[i].what;
    }
  }
  EXPECT_EQ(running(), expected);

  // Through a configuration applied: what runs stays, the account past a limit is named.
  audio_worker::FullConfigurationRequest desired;
  *desired.mutable_sip_accounts() = Running().sip_accounts();
  audio_worker::SipAccount over = Account(130, "limit130");
  over.set_display_name(std::string(257, 'd'));
  *desired.add_sip_accounts() = over;
  const auto answer = Apply(desired);
  EXPECT_NE(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(answer.added(), 0u);
  bool named = false;
  for (const std::string& problem : answer.problems())
    named = named || problem.find("display_name is 257 bytes long") != std::string::npos;
  EXPECT_TRUE(named) << answer.DebugString() << engine_.Log();
  EXPECT_EQ(running(), expected);

  // From the stored file at the next start: an account whose stored display
  // name is past the limit does not come back.
  const std::string stored = engine_.data().file("default.config.json");
  ASSERT_TRUE(WaitUntil([&] {
    const auto document = StoredDocument();
    return document.is_object() && document.contains("sipAccounts") &&
           document["sipAccounts"].size() == expected.size();
  }, 20s)) << engine_.Log();
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  nlohmann::json document = StoredDocument();
  for (auto& account : document["sipAccounts"])
    if (account["session_id"].get<std::uint32_t>() == 110) account["display_name"] = std::string(300, 'd');
  std::ofstream(stored, std::ios::trunc) << document.dump(2);
  engine_.Restart();
  sip_ = audio_worker::SipUserAgentService::NewStub(engine_.Channel());
  ASSERT_TRUE(engine_.WaitForLog("The restore of the stored SIP accounts is done: " +
                                     std::to_string(expected.size() - 1) + " of " + std::to_string(expected.size()) +
                                     " run",
                                 60s))
      << engine_.Log();
  expected.erase(110);
  EXPECT_EQ(running(), expected);
  EXPECT_TRUE(engine_.WaitForLog("display_name is 300 bytes long, over the limit of 256 bytes", 5s)) << engine_.Log();
}

// A username that two accounts of one configuration would have refuses the
// configuration before anything changes, by both ways of applying: the
// account that ran stays, and the delta apply names the clash. A session id
// named twice runs its last record, so only that record's username counts.
TEST_F(SipConfigurationProcessTest, AUsernameTwoAccountsWouldHaveRefusesTheConfigurationBeforeAnythingChanges) {
  ASSERT_TRUE(AddAccount(1, "alice")) << engine_.Log();
  audio_worker::FullConfigurationRequest desired;
  *desired.add_sip_accounts() = Account(1, "alice");
  *desired.add_sip_accounts() = Account(2, "carol");
  *desired.add_sip_accounts() = Account(3, "carol");
  const std::string clash = "the accounts 2 and 3 both have the username carol";

  auto answer = Apply(desired);
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID) << answer.DebugString() << engine_.Log();
  EXPECT_EQ(answer.added() + answer.changed() + answer.removed(), 0u);
  bool named = false;
  for (const std::string& problem : answer.problems()) named = named || problem.find(clash) != std::string::npos;
  EXPECT_TRUE(named) << answer.DebugString();
  EXPECT_EQ(Usernames(), (std::set<std::string>{"alice"}));

  audio_worker::FullConfigurationResponse replaced;
  {
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    ASSERT_TRUE(system_->FullConfiguration(&context, desired, &replaced).ok());
  }
  EXPECT_EQ(replaced.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("SystemService::FullConfiguration: refused, sip_accounts: " + clash, 5s))
      << engine_.Log();
  EXPECT_EQ(Usernames(), (std::set<std::string>{"alice"})) << "the running account was torn down";

  // Account 2 named again as dave: carol is then account 3's alone.
  *desired.add_sip_accounts() = Account(2, "dave");
  answer = Apply(desired);
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.DebugString() << engine_.Log();
  EXPECT_EQ(Usernames(), (std::set<std::string>{"alice", "carol", "dave"}));
}

// AddSipAccounts and FullConfiguration refuse an account without a username,
// password or domain; a delta apply makes none either, and names why.
TEST_F(SipConfigurationProcessTest, AnAccountWithoutUsernamePasswordOrDomainRunsByNoWayOfApplying) {
  struct Case {
    const char* missing;
    void (audio_worker::SipAccount::*clear)();
  };
  const Case cases[] = {{"username", &audio_worker::SipAccount::clear_username},
                        {"password", &audio_worker::SipAccount::clear_password},
                        {"domain", &audio_worker::SipAccount::clear_domain}};
  const std::string refusal = "it lacks a username, password or domain, which every account needs";
  std::uint32_t session = 90;
  for (const Case& c : cases) {
    audio_worker::FullConfigurationRequest desired;
    audio_worker::SipAccount account = Account(session, "lacking" + std::to_string(session));
    (account.*c.clear)();
    ++session;
    *desired.add_sip_accounts() = account;
    const auto answer = Apply(desired);
    EXPECT_NE(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << c.missing;
    EXPECT_EQ(answer.added(), 0u) << c.missing;
    bool named = false;
    for (const std::string& problem : answer.problems()) named = named || problem.find(refusal) != std::string::npos;
    EXPECT_TRUE(named) << c.missing << "\n" << answer.DebugString() << engine_.Log();
    EXPECT_TRUE(ById([](const audio_worker::SipAccount& running) { return running.port(); }).empty()) << c.missing;
  }
}

// SIP accounts come back once the SIP stack is up, after the rest of the
// restore: the warning of the entries that did not come back names none of
// them when all do, and exactly the one a damaged stored file cannot bring back.
TEST_F(SipConfigurationProcessTest, ARestartsWarningNamesOnlyTheStoredEntriesThatDidNotComeBack) {
  {
    audio_worker::AddSipAccountsRequest request;
    for (std::uint32_t session : {5u, 6u, 7u}) *request.add_accounts() = Account(session, "user" + std::to_string(session));
    audio_worker::AddSipAccountsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(sip_->AddSipAccounts(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 3);
  }
  ASSERT_TRUE(orvex::testing::AddNumberedPartyLines(engine_.Channel(), 2));
  ASSERT_TRUE(AddTone(30, "ident")) << engine_.Log();
  const std::string stored = engine_.data().file("default.config.json");
  const auto section_size = [](const nlohmann::json& document, const char* key) -> std::size_t {
    return document.is_object() && document.contains(key) && document[key].is_array() ? document[key].size() : 0;
  };
  ASSERT_TRUE(WaitUntil([&] {
    const auto document = StoredDocument();
    return section_size(document, "sipAccounts") == 3 && section_size(document, "partyLines") == 2 &&
           section_size(document, "toneChannels") == 1;
  }, 20s)) << engine_.Log();

  // A restart brings every entry back, so no warning counts any.
  const auto restart = [&] {
    engine_.Restart();
    sip_ = audio_worker::SipUserAgentService::NewStub(engine_.Channel());
  };
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  restart();
  ASSERT_TRUE(engine_.WaitForLog("The restore of the stored SIP accounts is done: 3 of 3 run", 60s)) << engine_.Log();
  EXPECT_EQ(Usernames(), (std::set<std::string>{"user5", "user6", "user7"}));
  EXPECT_EQ(orvex::testing::PartyLineCount(engine_.Channel()), 2);
  EXPECT_EQ(engine_.CountInLog("stored entries could not be restored"), 0u) << engine_.Log();

  // A hand edit gives account 7 the username of account 5: it cannot come
  // back, and the warning names it alone; the stored file keeps it.
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  nlohmann::json document = StoredDocument();
  ASSERT_EQ(section_size(document, "sipAccounts"), 3u) << document.dump(1);
  for (auto& account : document["sipAccounts"])
    if (account["session_id"] == 7) account["username"] = "user5";
  std::ofstream(stored, std::ios::trunc) << document.dump(2);
  restart();
  ASSERT_TRUE(engine_.WaitForLog("The restore of the stored SIP accounts is done: 2 of 3 run", 60s)) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("1 stored entries could not be restored (SIP account 7);", 5s)) << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("stored entries could not be restored"), 1u) << engine_.Log();
  EXPECT_EQ(Usernames(), (std::set<std::string>{"user5", "user6"}));
  EXPECT_EQ(orvex::testing::PartyLineCount(engine_.Channel()), 2);
}

// The stored accounts come back once the SIP stack is up, after the stored
// party-line members were restored: a member on an account's channel joins
// its line then, as it was before the restart.
TEST_F(SipConfigurationProcessTest, AConfiguredMemberOnAnAccountsChannelIsOnItsLineAgainAfterARestart) {
  audio_worker::ApplyConfigurationChangesRequest request;
  auto& configuration = *request.mutable_configuration();
  *configuration.add_sip_accounts() = Account(71, "desk");
  auto& line = *configuration.add_party_lines();
  line.set_party_line_id(5);
  line.set_party_line_name("Production");
  auto& talker = *request.add_party_line_members();
  talker.set_party_line_id(5);
  talker.mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_SIP_CHANNEL);
  talker.mutable_talk_channel()->set_session_id(71);
  auto& listener = *request.add_party_line_members();
  listener.set_party_line_id(5);
  listener.mutable_listen_channel()->set_entity_type(audio_worker::ENTITYTYPE_SIP_CHANNEL);
  listener.mutable_listen_channel()->set_session_id(71);
  listener.set_listen_db_level(-3);
  request.set_replace_party_line_members(true);
  {
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    ASSERT_TRUE(system_->ApplyConfigurationChanges(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS)
        << ::testing::PrintToString(response.problems());
  }
  const auto members = [&] { return LineMembers(engine_, 5); };
  ASSERT_EQ(members(), "13:71 / 13:71");
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("The restore of the stored SIP accounts is done: 1 of 1 run")) << engine_.Log();
  EXPECT_EQ(members(), "13:71 / 13:71") << engine_.Log();
}

// The stored labels are put on their channels before the stored accounts
// come back: a label on an account's channel goes on it once the account
// runs again, and stays stored, restart after restart, with no warning
// naming it as not restored.
TEST_F(SipConfigurationProcessTest, ALabelOnAnAccountsChannelIsThereAgainAfterARestart) {
  ASSERT_TRUE(AddAccount(71, "desk")) << engine_.Log();
  const auto set_label = [&] {
    audio_worker::SetChannelLabelsRequest request;
    auto* entry = request.add_channels();
    entry->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_SIP_CHANNEL);
    entry->mutable_audio_channel()->set_session_id(71);
    entry->set_label("Desk 71");
    audio_worker::SetChannelLabelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(audio_worker::ChannelService::NewStub(engine_.Channel())->SetChannelLabels(&context, request, &response).ok());
    return response.status_size() == 1 && response.status(0) == audio_worker::CHANNEL_ACTION_STATUS_SUCCESS;
  };
  ASSERT_TRUE(set_label()) << engine_.Log();
  const auto shown = [&] {
    audio_worker::GetChannelLabelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(audio_worker::ChannelService::NewStub(engine_.Channel())->GetChannelLabels(&context, {}, &response).ok());
    std::string labels;
    for (const auto& labelled : response.channels())
      labels += std::to_string(labelled.audio_channel().entity_type()) + ":" +
                std::to_string(labelled.audio_channel().session_id()) + " " + labelled.label() + ";";
    return labels;
  };
  const auto stored = [&] {
    std::ifstream in(engine_.data().file("default.config.json"));
    const auto document = nlohmann::json::parse(in, nullptr, false);
    std::string labels;
    if (document.is_object() && document.contains("channelLabels") && document["channelLabels"].is_array())
      for (const auto& label : document["channelLabels"])
        labels += label.value("entity_type", 0) == 13 ? label.value("label", std::string()) + ";" : std::string();
    return labels;
  };
  ASSERT_TRUE(WaitUntil([&] { return stored() == "Desk 71;"; }, 20s)) << stored();
  for (int start = 1; start <= 2; ++start) {
    engine_.Restart();
    ASSERT_EQ(engine_.WaitForLogCount("The restore of the stored SIP accounts is done: 1 of 1 run", 1, 60s), 1u)
        << engine_.Log();
    EXPECT_EQ(shown(), "13:71 Desk 71;") << "start " << start << "\n" << engine_.Log();
    // Nor does a warning of the start name it among what did not come back.
    EXPECT_EQ(engine_.CountInLog("stored entries could not be restored"), 0u) << "start " << start;
    EXPECT_EQ(stored(), "Desk 71;") << "start " << start;
  }
}

// The stored routes from an account's channel (onto an output device, into
// an outbound stream) and its recording channels are made before the stored
// accounts come back: each is made once the account runs again, restart after
// restart, with no warning naming it as not restored.
TEST_F(SipConfigurationProcessTest, RoutesAndRecordingChannelsFromAnAccountsChannelAreMadeAgainAfterARestart) {
  audio_worker::FullConfigurationRequest desired;
  *desired.add_sip_accounts() = Account(71, "desk");
  audio_worker::AudioChannel account_channel;
  account_channel.set_entity_type(audio_worker::ENTITYTYPE_SIP_CHANNEL);
  account_channel.set_session_id(71);
  auto& device = *desired.add_output_devices();
  device.set_device_id(3);
  device.set_out_channels(2);
  device.set_sample_rate(48000);
  device.set_device_uid("no such output");  // runs as a stream, waiting for the device
  auto& device_route = *desired.add_remote_to_output_channel_associations();
  *device_route.mutable_audio_channel() = account_channel;
  device_route.set_device_id(3);
  device_route.set_output_device_channels_index(1);
  device_route.set_gain(-6);
  auto& stream = *desired.add_outbound_streams();
  stream.set_session_id(40);
  stream.set_number_of_channels(1);
  stream.set_sample_rate(48000);
  stream.set_codec(audio_worker::CODEC_L24);
  stream.set_packet_time(audio_worker::PACKETTIME_1MS);
  auto& destination = *stream.add_destination_addresses();
  destination.set_ip_address("127.0.0.1");
  destination.set_port(orvex::testing::FreePort(SOCK_DGRAM));
  auto& stream_route = *desired.add_outbound_channel_associations();
  *stream_route.mutable_source_channel() = account_channel;
  stream_route.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  stream_route.mutable_destination_channel()->set_session_id(40);
  stream_route.set_gain(-3);
  auto& recording = *desired.add_audio_recordings();
  recording.set_recording_id(77);
  recording.set_number_of_channels(1);
  recording.set_sample_rate(48000);
  recording.set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
  recording.set_file_path("desk.wav");
  auto& recorded = *desired.add_add_inbound_channels_to_audio_recordings();
  recorded.set_recording_id(77);
  auto& recorded_channel = *recorded.add_channel_associations();
  *recorded_channel.mutable_source_channel() = account_channel;
  recorded_channel.set_gain(-9);
  {
    const auto response = Apply(desired);
    ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS)
        << ::testing::PrintToString(response.problems()) << engine_.Log();
  }
  // Each kind of entry, by whether the running configuration holds it from the account's channel.
  struct Row {
    const char* what;
    std::function<bool(const audio_worker::GetFullConfigurationResponse&)> holds;
  };
  const auto from_account = [](const audio_worker::AudioChannel& channel) {
    return channel.entity_type() == audio_worker::ENTITYTYPE_SIP_CHANNEL && channel.session_id() == 71;
  };
  const std::vector<Row> rows = {
      {"the route onto the output device",
       [&](const auto& running) {
         for (const auto& route : running.remote_to_output_channel_associations())
           if (from_account(route.audio_channel()) && route.device_id() == 3 && route.gain() == -6) return true;
         return false;
       }},
      {"the route into the outbound stream",
       [&](const auto& running) {
         for (const auto& route : running.outbound_channel_associations())
           if (from_account(route.source_channel()) && route.destination_channel().session_id() == 40) return true;
         return false;
       }},
      {"the recording channel",
       [&](const auto& running) {
         for (const auto& channels : running.add_inbound_channels_to_audio_recordings())
           for (const auto& channel : channels.channel_associations())
             if (channels.recording_id() == 77 && from_account(channel.source_channel())) return true;
         return false;
       }},
  };
  for (const Row& row : rows) ASSERT_TRUE(row.holds(Running())) << row.what;
  for (int start = 1; start <= 2; ++start) {
    engine_.Restart();
    ASSERT_EQ(engine_.WaitForLogCount("The restore of the stored SIP accounts is done: 1 of 1 run", 1, 60s), 1u)
        << engine_.Log();
    system_ = audio_worker::SystemService::NewStub(engine_.Channel());
    const auto running = Running();
    for (const Row& row : rows) EXPECT_TRUE(row.holds(running)) << row.what << ", start " << start;
    EXPECT_EQ(engine_.CountInLog("stored entries could not be restored"), 0u) << "start " << start << "\n" << engine_.Log();
  }
}

// A stored label of an account that is not stored came at no start; the
// account added later runs its channel without it, and that (no label) is
// what the next start brings back, as for any channel that came after the
// start. The accounts' restore, which had nothing to add, was over before the
// start's restore kept its leftovers, and then held the label as waiting for it.
TEST_F(SipConfigurationProcessTest, AStoredLabelOfAnAccountAddedAfterTheStartIsNotBroughtBack) {
  ASSERT_TRUE(AddTone(30, "ident")) << engine_.Log();
  const std::string stored = engine_.data().file("default.config.json");
  ASSERT_TRUE(WaitUntil([&] {
    const auto document = StoredDocument();
    return document.is_object() && document.contains("toneChannels") && document["toneChannels"].size() == 1;
  }, 20s)) << engine_.Log();
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  nlohmann::json document = StoredDocument();
  document["channelLabels"] =
      nlohmann::json::array({{{"entity_type", 13}, {"session_id", 71}, {"channel_index", 0}, {"label", "Desk"}}});
  std::ofstream(stored, std::ios::trunc) << document.dump(2);
  const auto labels = [&] {
    audio_worker::GetChannelLabelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(audio_worker::ChannelService::NewStub(engine_.Channel())->GetChannelLabels(&context, {}, &response).ok());
    return response.channels_size();
  };
  engine_.Restart();
  ASSERT_EQ(engine_.WaitForLogCount("The restore of the stored SIP accounts is done: 0 of 0 run", 1, 60s), 1u)
      << engine_.Log();
  sip_ = audio_worker::SipUserAgentService::NewStub(engine_.Channel());
  ASSERT_TRUE(AddAccount(71, "desk")) << engine_.Log();
  EXPECT_EQ(labels(), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const auto now = StoredDocument();
    return now.is_object() && now.contains("sipAccounts") && now["sipAccounts"].size() == 1 &&
           now.contains("channelLabels") && now["channelLabels"].empty();
  }, 20s)) << StoredDocument().dump(1);
  engine_.Restart();
  ASSERT_EQ(engine_.WaitForLogCount("The restore of the stored SIP accounts is done: 1 of 1 run", 1, 60s), 1u)
      << engine_.Log();
  EXPECT_EQ(labels(), 0) << "a label the account did not run with came back";
}

// An account sent with a mesh share, which accounts do not take and report as
// false, is sent again unchanged after a restart: it is kept, not removed and
// added again (which would end its calls and register it anew).
TEST_F(SipConfigurationProcessTest, AnAccountSentWithAMeshShareIsKeptWhenSentAgainAfterARestart) {
  audio_worker::FullConfigurationRequest desired;
  *desired.add_sip_accounts() = Account(71, "desk");
  desired.mutable_sip_accounts(0)->set_intramesh_global(true);
  ASSERT_EQ(Apply(desired).status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("The restore of the stored SIP accounts is done: 1 of 1 run")) << engine_.Log();
  system_ = audio_worker::SystemService::NewStub(engine_.Channel());
  const auto response = Apply(desired);
  EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS)
      << ::testing::PrintToString(response.problems());
  EXPECT_EQ(response.kept(), 1u);
  EXPECT_EQ(response.changed(), 0u);
}

// Members configured on the channels of accounts that do not run yet: an
// account added later, over AddSipAccounts or by an apply, puts its members
// on their line at once, as the next start would.
TEST_F(SipConfigurationProcessTest, ConfiguredMembersOnTheChannelOfAnAccountAddedLaterJoinTheirLine) {
  struct Row {
    const char* how;
    std::uint32_t line;
    std::uint32_t session;
  };
  const std::vector<Row> rows = {{"AddSipAccounts", 5, 71}, {"ApplyConfigurationChanges", 6, 72}};
  audio_worker::FullConfigurationRequest desired;
  audio_worker::ApplyConfigurationChangesRequest request;
  for (const Row& row : rows) {
    auto& line = *desired.add_party_lines();
    line.set_party_line_id(row.line);
    line.set_party_line_name(std::string("Line of ") + row.how);
    auto& talker = *request.add_party_line_members();
    talker.set_party_line_id(row.line);
    talker.mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_SIP_CHANNEL);
    talker.mutable_talk_channel()->set_session_id(row.session);
    auto& listener = *request.add_party_line_members();
    listener.set_party_line_id(row.line);
    listener.mutable_listen_channel()->set_entity_type(audio_worker::ENTITYTYPE_SIP_CHANNEL);
    listener.mutable_listen_channel()->set_session_id(row.session);
    listener.set_listen_db_level(-3);
  }
  *request.mutable_configuration() = desired;
  request.set_replace_party_line_members(true);
  {
    // The accounts' channels do not run: the joins are refused, the members stay configured.
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    ASSERT_TRUE(system_->ApplyConfigurationChanges(&context, request, &response).ok());
  }
  const auto members = [&](std::uint32_t id) { return LineMembers(engine_, id); };
  for (const Row& row : rows) ASSERT_EQ(members(row.line), "/") << row.how;
  for (const Row& row : rows) {
    const std::string account = "desk" + std::to_string(row.session);
    if (std::string(row.how) == "AddSipAccounts") {
      ASSERT_TRUE(AddAccount(row.session, account)) << engine_.Log();
      *desired.add_sip_accounts() = Account(row.session, account);
    } else {
      *desired.add_sip_accounts() = Account(row.session, account);
      const auto response = Apply(desired);
      ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS)
          << ::testing::PrintToString(response.problems());
    }
    const std::string joined = "13:" + std::to_string(row.session);
    EXPECT_EQ(members(row.line), joined + " / " + joined) << row.how << "\n" << engine_.Log();
  }
}

// A tone routed into an account's send channel, then removed and added again
// under its session id: routing it again makes the route, and removing it
// takes the route away, as for a tone that was never removed.
TEST_F(SipConfigurationProcessTest, ARouteIntoACallFromASourceThatCameBackIsMadeAgain) {
  ASSERT_TRUE(AddAccount(71, "router")) << engine_.Log();
  const auto tones = audio_worker::ToneChannelService::NewStub(engine_.Channel());
  const auto add_tone = [&] { return AddTone(72, "call feed"); };
  const auto outbound = audio_worker::OutboundAudioService::NewStub(engine_.Channel());
  audio_worker::AudioStreamChannelAssociation route;
  route.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  route.mutable_source_channel()->set_session_id(72);
  route.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_SIP_CHANNEL);
  route.mutable_destination_channel()->set_session_id(71);
  const auto add_route = [&] {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    *request.add_associations() = route;
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(outbound->AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok());
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_FAIL;
  };
  const auto remove_route = [&] {
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamRequest request;
    *request.add_associations() = route;
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(outbound->RemoveSourceChannelsFromOutboundAudioStream(&context, request, &response).ok());
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_FAIL;
  };

  ASSERT_TRUE(add_tone()) << engine_.Log();
  ASSERT_EQ(add_route(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  {
    audio_worker::RemoveToneChannelsRequest request;
    request.add_session_ids(72);
    audio_worker::RemoveToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(tones->RemoveToneChannels(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  }
  ASSERT_TRUE(add_tone()) << engine_.Log();
  EXPECT_EQ(add_route(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      << "the route of the removed tone was still held, so the new one was never put into the call\n"
      << engine_.Log();
  EXPECT_EQ(remove_route(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_NE(remove_route(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << "a route removed twice";
}

// A tone routed over the API into an account's send channel is saved with
// the other routes and made again once the stored account is back, restart
// after restart, at its level; sent back as it is read, by an apply, it is
// kept as it is, and re-levelled by one that asks so.
TEST_F(SipConfigurationProcessTest, ARouteIntoAnAccountsCallMadeOverTheApiIsMadeAgainAfterARestart) {
  ASSERT_TRUE(AddAccount(71, "desk")) << engine_.Log();
  ASSERT_TRUE(AddTone(72, "call feed")) << engine_.Log();
  audio_worker::AudioStreamChannelAssociation route;
  route.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  route.mutable_source_channel()->set_session_id(72);
  route.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_SIP_CHANNEL);
  route.mutable_destination_channel()->set_session_id(71);
  route.set_gain(-7);
  {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    *request.add_associations() = route;
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::OutboundAudioService::NewStub(engine_.Channel())
                    ->AddSourceChannelsToOutboundAudioStream(&context, request, &response)
                    .ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  }
  // The gain of the route from the tone into the account's call as the running configuration lists it, or 1.
  const auto listed_gain = [](const audio_worker::GetFullConfigurationResponse& running) {
    for (const auto& listed : running.outbound_channel_associations())
      if (listed.source_channel().entity_type() == audio_worker::ENTITYTYPE_TONE_CHANNEL &&
          listed.source_channel().session_id() == 72 &&
          listed.destination_channel().entity_type() == audio_worker::ENTITYTYPE_SIP_CHANNEL &&
          listed.destination_channel().session_id() == 71 && listed.destination_channel().channel_index() == 0)
        return listed.gain();
    return 1.0f;
  };
  ASSERT_EQ(listed_gain(Running()), -7.0f) << "the route is not in the running configuration";
  ASSERT_TRUE(WaitUntil([&] {
    const auto document = StoredDocument();
    return document.is_object() && document.contains("inboundChannelAssociations") &&
           document["inboundChannelAssociations"].size() == 1;
  }, 20s)) << StoredDocument().dump(1);
  for (int start = 1; start <= 2; ++start) {
    engine_.Restart();
    ASSERT_EQ(engine_.WaitForLogCount("The restore of the stored SIP accounts is done: 1 of 1 run", 1, 60s), 1u)
        << engine_.Log();
    system_ = audio_worker::SystemService::NewStub(engine_.Channel());
    EXPECT_EQ(listed_gain(Running()), -7.0f) << "start " << start;
    EXPECT_EQ(engine_.CountInLog("stored entries could not be restored"), 0u) << "start " << start;
  }
  // The running configuration sent back keeps the route; one asking -4 dB re-levels it.
  const audio_worker::GetFullConfigurationResponse running = Running();
  audio_worker::FullConfigurationRequest desired;
  *desired.mutable_sip_accounts() = running.sip_accounts();
  *desired.mutable_tone_channels() = running.tone_channels();
  *desired.mutable_outbound_channel_associations() = running.outbound_channel_associations();
  for (const float gain : {-7.0f, -4.0f}) {
    for (auto& listed : *desired.mutable_outbound_channel_associations()) listed.set_gain(gain);
    const auto response = Apply(desired);
    EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS)
        << gain << " dB: " << ::testing::PrintToString(response.problems()) << engine_.Log();
    EXPECT_EQ(listed_gain(Running()), gain) << "after an apply at " << gain << " dB";
  }
}

}  // namespace sip_configuration_process_test
