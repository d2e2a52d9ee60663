// The IS-04 records' JSON (judged by the AMWA schemas through
// python3-jsonschema), the TAI time stamps and version order, and the
// persistent id store's file: restarts, damaged files and failed saves.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "events/SystemEventManager.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosDevice.h"
#include "nmos/NmosFlow.h"
#include "nmos/NmosIdStore.h"
#include "nmos/NmosManager.h"
#include "nmos/NmosNode.h"
#include "nmos/NmosNodeManager.h"
#include "nmos/NmosReceiver.h"
#include "nmos/NmosRoutes.h"
#include "nmos/NmosSender.h"
#include "nmos/NmosSource.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UnreadableFile.h"

namespace nmos_records_test {

using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;

// The three ids are well-formed lower-case version 4 UUIDs that differ in their first digit alone,
// so a field filled from the wrong id fails a comparison. The store tests also write kUuid2 in
// upper case, so changing its digits means changing those literals too.
constexpr const char* kUuid1 = "0f3c2a1e-6b2d-4c1e-9a7b-1d2e3f405162";
constexpr const char* kUuid2 = "1f3c2a1e-6b2d-4c1e-9a7b-1d2e3f405162";
constexpr const char* kUuid3 = "2f3c2a1e-6b2d-4c1e-9a7b-1d2e3f405162";

// Each document against its schema in one python run; the failures, or why
// nothing could be checked.
std::string SchemaFailures(const std::vector<std::pair<nlohmann::json, std::string>>& documents) {
  // The folder has to stay in scope until the command has returned, because the script reads
  // docs.json from it.
  TempFolder folder;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [document, schema] : documents) list.push_back({{"doc", document}, {"schema", schema}});
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before python opens it. A named stream would need an explicit close here.
  std::ofstream(folder.file("docs.json")) << list.dump();
  const auto result = RunShellCommand("/usr/bin/python3 " + ShellQuoted(std::string(ORVEX_TESTS_DIR) + "/nmos/check_schemas.py") +
                                      " " + ShellQuoted(folder.file("docs.json")));
  // Callers compare with an empty string, so exit code 0 becomes "" and any other code hands back
  // both output streams, which puts the reason into the failed expectation.
  return result.code == 0 ? std::string() : result.out + result.err;
}

// Probes the same interpreter path that SchemaFailures runs, so the answer holds for it. A missing
// interpreter gives a non-zero code as well and counts as not available.
bool SchemasAvailable() {
  return RunShellCommand("/usr/bin/python3 -c 'import jsonschema'").code == 0;
}

// The direct expectations come first and run on every machine. The schema pass comes last because
// it may be skipped, and a skip leaves the test body at that point.
TEST(NmosRecords, EveryRecordPassesItsSchemaAndDefaultsAreWrittenAsIs04Expects) {
  nmos::NmosNode node;
  node.id = kUuid1;
  node.version = "10:5";
  // With no host and port set, the href is still built from the empty host and port 0. This has to
  // be checked before both are assigned below.
  EXPECT_EQ(node.to_json()["href"], "http://:0/");
  EXPECT_EQ(node.to_json()["clocks"][0], (nlohmann::json{{"name", "clk0"}, {"ref_type", "internal"}}));
  EXPECT_TRUE(node.to_json()["interfaces"][0]["chassis_id"].is_null());
  node.host = "node.example";
  node.port = 80;
  // Copied after host and port are set, so the PTP variant is complete and differs just in the
  // fields overwritten next.
  nmos::NmosNode ptp = node;
  ptp.ptp_clock = true;
  ptp.host = "10.0.0.5";
  ptp.port = 8080;
  // Nothing sets a grandmaster here, so these are the defaults of a PTP clock: eight zero octets
  // and not traceable.
  EXPECT_EQ(ptp.to_json()["clocks"][0]["gmid"], "00-00-00-00-00-00-00-00");
  EXPECT_EQ(ptp.to_json()["clocks"][0]["traceable"], false);

  nmos::NmosDevice device;
  device.id = kUuid2;
  device.version = "1:0";
  device.node_id = kUuid1;
  device.senders = {kUuid3};
  device.controls = {{{"href", "http://10.0.0.5:8080/x-nmos/connection/v1.1/"}, {"type", "urn:x-nmos:control:sr-ctrl/v1.1"}}};

  nmos::NmosSource audio;
  audio.id = kUuid1;
  audio.version = "1:0";
  audio.device_id = kUuid2;
  audio.channels = {"Channel 1", "Channel 2"};
  // The copy keeps the two audio channels on purpose. Their absence from the JSON further down
  // then shows that the format decides what is written, not whether the list is empty.
  nmos::NmosSource data = audio;
  data.format = nmos::kFormatData;
  data.event_type = "boolean";
  nmos::NmosSource untyped = data;
  // An empty event type leaves the key out altogether rather than writing an empty string.
  untyped.event_type.clear();
  EXPECT_FALSE(untyped.to_json().contains("event_type"));
  EXPECT_FALSE(data.to_json().contains("channels"));

  nmos::NmosFlow flow;
  flow.id = kUuid1;
  flow.version = "1:0";
  flow.device_id = kUuid2;
  flow.source_id = kUuid3;
  // The flow was given no rate or depth, so 48000/1 and 24 bits are its defaults.
  EXPECT_EQ(flow.to_json()["sample_rate"], (nlohmann::json{{"numerator", 48000}, {"denominator", 1}}));
  EXPECT_EQ(flow.to_json()["bit_depth"], 24);
  // The event flow inherits the same rate from the copy, so the missing sample_rate below comes
  // from its data format.
  nmos::NmosFlow event_flow = flow;
  event_flow.format = nmos::kFormatData;
  event_flow.media_type = "application/json";
  event_flow.event_type = "boolean";
  EXPECT_FALSE(event_flow.to_json().contains("sample_rate"));

  nmos::NmosSender sender;
  sender.id = kUuid1;
  sender.version = "1:0";
  sender.device_id = kUuid2;
  // A sender with no flow, manifest or receiver writes null for them, not an empty string.
  EXPECT_TRUE(sender.to_json()["flow_id"].is_null());
  EXPECT_TRUE(sender.to_json()["manifest_href"].is_null());
  EXPECT_TRUE(sender.to_json()["subscription"]["receiver_id"].is_null());
  nmos::NmosReceiver receiver;
  receiver.id = kUuid1;
  receiver.version = "1:0";
  receiver.device_id = kUuid2;

  // Reading a record replaces what was there: an object without tags empties the earlier ones
  // instead of leaving them in place. JSON that is not an object throws type_error, so callers
  // that pass on foreign input have to expect it.
  nmos::NmosResource tagged;
  tagged.tags["a"] = {"b"};
  tagged.from_json({{"id", "x"}});
  EXPECT_TRUE(tagged.tags.empty());
  EXPECT_THROW(tagged.from_json(nlohmann::json::array()), nlohmann::json::type_error);

  if (!SchemasAvailable()) GTEST_SKIP() << "python3-jsonschema is missing for /usr/bin/python3 (scripts/packages/nmos.txt)";
  EXPECT_EQ(SchemaFailures({{node.to_json(), "node.json"},
                            {ptp.to_json(), "node.json"},
                            {device.to_json(), "device.json"},
                            {audio.to_json(), "source.json"},
                            {data.to_json(), "source.json"},
                            {flow.to_json(), "flow.json"},
                            {event_flow.to_json(), "flow.json"},
                            {sender.to_json(), "sender.json"},
                            {receiver.to_json(), "receiver.json"}}),
            "");
}

// Every answer of 400 or more leaves with the NMOS error object, and keeps
// what its body said.
TEST(NmosRecords, ErrorAnswersCarryTheErrorObjectAndKeepWhatTheySaid) {
  struct Case {
    unsigned status;
    std::string body;
    std::string type;
    std::string expected;  // the body sent; empty: unchanged
  };
  // The expected debug text in the 413 case is cut from this one with the same constant, so the
  // limit can change without touching the table, as long as it stays below 5000.
  const std::string long_text(5000, 'x');
  // Plain text moves into debug, except where it just repeats the status, as "Not Found" does on a
  // 404, which gives null. JSON that is broken or no object is treated as text too. In an error
  // object the response status wins over the code in the body (423 over 400), a debug object
  // becomes a string, and a missing debug becomes null.
  const std::vector<Case> cases = {
      {404, "", "", R"({"code":404,"debug":null,"error":"Error"})"},
      {404, "Not Found", "text/plain", R"({"code":404,"debug":null,"error":"Error"})"},
      {400, "Request body nested too deeply", "text/plain",
       R"({"code":400,"debug":"Request body nested too deeply","error":"Error"})"},
      {413, long_text, "text/plain", R"({"code":413,"debug":")" + long_text.substr(0, nmos::kMaxDebugBytes) +
                                         R"(","error":"Error"})"},
      {500, "[1,2]", "application/json", R"({"code":500,"debug":"[1,2]","error":"Error"})"},
      {400, "{broken", "application/json", R"({"code":400,"debug":"{broken","error":"Error"})"},
      {400, R"({"code":400,"error":"Invalid JSON"})", "application/json",
       R"({"code":400,"debug":null,"error":"Invalid JSON"})"},
      {423, R"({"code":400,"error":"Locked","debug":{"id":1}})", "application/json",
       R"({"code":423,"debug":"{\"id\":1}","error":"Locked"})"},
      {404, R"({"code":404,"debug":"abc","error":"Not found"})", "application/json", ""},
      {200, "fine", "text/plain", ""},
  };
  std::vector<std::pair<nlohmann::json, std::string>> documents;
  for (const Case& c : cases) {
    orvex::http::Response response;
    response.status = c.status;
    // The case with an empty body gets no content type either, so the application/json expected
    // below has to come from CompleteErrorBody.
    if (!c.body.empty()) response.setContent(c.body, c.type);
    nmos::CompleteErrorBody(response);
    EXPECT_EQ(response.body, c.expected.empty() ? c.body : c.expected) << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(response.status, c.status);
    if (c.status >= 400) {
      EXPECT_EQ(response.contentType, "application/json");
      // Parsing with exceptions turned off yields a discarded value for a bad body, so the loop
      // still goes through the remaining cases.
      documents.emplace_back(nlohmann::json::parse(response.body, nullptr, false), "error.json");
    }
  }
  if (!SchemasAvailable()) GTEST_SKIP() << "python3-jsonschema is missing for /usr/bin/python3 (scripts/packages/nmos.txt)";
  EXPECT_EQ(SchemaFailures(documents), "");
}

TEST(NmosRecords, TaiTimestampsAreWrittenParsedAndOrderedAsNumbers) {
  EXPECT_EQ(nmos::FormatTaiTimestamp(0, 0), "0:0");
  EXPECT_EQ(nmos::FormatTaiTimestamp(7, 5), "7:5");
  EXPECT_EQ(nmos::FormatTaiTimestamp(1, 500000000), "1:500000000");
  // The valid form is seconds, a colon and nanoseconds below 1000000000, with both parts present
  // and no sign. "10:5" gives 10 * 1000000000 + 5 = 10000000005.
  const struct {
    const char* text;
    bool ok;
    long long ns;
  } parses[] = {{"10:5", true, 10000000005LL}, {"0:0", true, 0},       {":5", false, 0},
                {"5:", false, 0},              {"5:1000000000", false, 0}, {"a:1", false, 0},
                {"1:2:3", false, 0},           {"", false, 0},          {"-1:0", false, 0}};
  for (const auto& c : parses) {
    // Starting from -1 makes the "0:0" case meaningful: the parser must really store 0 for it to
    // pass.
    long long ns = -1;
    EXPECT_EQ(nmos::ParseTaiTimestamp(c.text, ns), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ns, c.ns) << c.text;
    }
  }
  // Compared as text, "10:0" would sort before "9:999999999" and "5:10" before "5:9". Both seconds
  // and nanoseconds have to be compared as numbers.
  EXPECT_GT(nmos::CompareVersion("10:0", "9:999999999"), 0);
  EXPECT_GT(nmos::CompareVersion("5:10", "5:9"), 0);
  // An empty version counts as the zero time, so a record that has none compares equal to "0:0".
  EXPECT_EQ(nmos::CompareVersion("", "0:0"), 0);
  // With false the time is absolute and comes back as given, even when empty. With true it is an
  // offset added to the current TAI time, so "0:0" below yields now.
  EXPECT_EQ(nmos::ScheduledActivationTime(false, "10:5"), "10:5");
  EXPECT_EQ(nmos::ScheduledActivationTime(false, ""), "");
  long long now = 0;
  ASSERT_TRUE(nmos::ParseTaiTimestamp(nmos::ScheduledActivationTime(true, "0:0"), now));
  const long long utc = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // TAI runs 37 seconds ahead of UTC. The second of tolerance covers the time between the two
  // clock readings. The difference is taken in integers before the cast, since a double cannot
  // hold present-day nanosecond counts exactly.
  EXPECT_NEAR(static_cast<double>(now - utc), 37e9, 1e9);
}

TEST(NmosIdStore, IdsAreMadeOnceKeptAcrossRestartsAndWrittenInKeyOrder) {
  TempFolder folder;
  const std::string path = folder.file("nmos_resources.json");
  nmos::SenderIds first;
  {
    // The inner scope ends this store before another one opens the same path, which stands in for
    // a restart.
    nmos::NmosIdStore store(path);
    first = store.GetOrCreateSenderIds(7);
    EXPECT_TRUE(nmos::IsValidUuid(first.source_id));
    EXPECT_NE(first.source_id, first.flow_id);
    EXPECT_NE(first.flow_id, first.sender_id);
    // No batch is open, so the file must already be complete when the call returns.
    const auto written = nlohmann::json::parse(ReadWholeFile(path));
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(written["senders"]["7"]["sender_id"], first.sender_id);
    // Removing the file makes writes visible: asking for known ids must not bring it back, while
    // the new sessions below must. That later save writes the whole state from memory, so session
    // 7 is in the file again.
    std::filesystem::remove(path);
    EXPECT_EQ(store.GetOrCreateSenderIds(7).sender_id, first.sender_id);
    EXPECT_FALSE(std::filesystem::exists(path)) << "known ids are not written again";
    store.GetOrCreateSenderIds(9);
    store.GetOrCreateSenderIds(10);
    store.GetOrCreateReceiverIds(3);
    // Saves go through a file with this suffix, and none may be left behind once they succeed.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  const std::string text = ReadWholeFile(path);
  // Keys are ordered as text, not as numbers, so "10" comes before "9".
  EXPECT_LT(text.find("\"10\""), text.find("\"9\""));
  EXPECT_LT(text.find("receiver_events"), text.find("\"senders\""));
  nmos::NmosIdStore again(path);
  EXPECT_EQ(again.GetOrCreateSenderIds(7).flow_id, first.flow_id);
  // The reverse lookup goes from an id to its session number and works on ids loaded from the
  // file.
  std::uint32_t session = 0;
  EXPECT_TRUE(again.FindSenderSession(first.sender_id, session));
  EXPECT_EQ(session, 7u);
  // A failed lookup leaves the output untouched, so the 99 must survive.
  std::uint64_t key = 99;
  EXPECT_FALSE(again.FindReceiverSession("unknown", key));
  EXPECT_EQ(key, 99u);
  // Receiver 3 has a stored id, yet it must not be found among the senders: the two kinds are
  // looked up separately.
  EXPECT_FALSE(again.FindSenderSession(again.GetOrCreateReceiverIds(3), session));
}

// The first pass over thousands of streams wrote the growing file once per
// new session: inside a batch the ids are made and returned at once and the
// file is written once, when the last batch ends.
TEST(NmosIdStore, IdsMadeInABatchAreWrittenOnceWhenTheLastBatchEnds) {
  TempFolder folder;
  const std::string path = folder.file("nmos_resources.json");
  nmos::NmosIdStore store(path);
  std::vector<nmos::SenderIds> made;
  std::string receiver;
  {
    // Batches nest. The end of the inner one must not write, because the outer one is still open.
    nmos::NmosIdStore::Batch outer(store);
    {
      nmos::NmosIdStore::Batch inner(store);
      for (std::uint32_t session = 0; session < 50; ++session) made.push_back(store.GetOrCreateSenderIds(session));
      receiver = store.GetOrCreateReceiverIds(4);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "written while a batch is open";
    // Ids made inside the open batch are already known to the store, so a repeated request returns
    // the same one although nothing is on disk yet.
    EXPECT_EQ(store.GetOrCreateSenderIds(3).sender_id, made[3].sender_id);
  }
  const auto written = nlohmann::json::parse(ReadWholeFile(path));
  EXPECT_EQ(written["senders"].size(), 50u);
  EXPECT_EQ(written["senders"]["49"]["flow_id"], made[49].flow_id);
  EXPECT_EQ(written["receivers"]["4"]["receiver_id"], receiver);
  // With the file gone, any write by the next batch would show. That batch asks for session 7,
  // which exists already.
  std::filesystem::remove(path);
  { nmos::NmosIdStore::Batch nothing_new(store); store.GetOrCreateSenderIds(7); }
  EXPECT_FALSE(std::filesystem::exists(path)) << "a batch that made nothing writes nothing";
  // Sessions 0 to 49 exist, so 50 is the first new one.
  store.GetOrCreateSenderIds(50);
  EXPECT_TRUE(std::filesystem::exists(path)) << "outside a batch a new id is written at once";
}

TEST(NmosIdStore, DamagedEntriesAndFilesAreRenewedAndRewritten) {
  // Each case is the file found at start, and session 5 is then asked for. The two odd keys must
  // not pass for it: 4294967301 cut to 32 bits would be 5, and a lenient number parser reads "+5"
  // as 5. An id may also belong to one place only, whether the second use is in another session or
  // in the same entry, and letter case does not make it a different id.
  const struct {
    const char* name;
    std::string content;
    // True where the stored entry is good enough to keep; false where session 5 must get new ids.
    bool keeps_sender_id;
  } cases[] = {
      {"missing flow id", std::string("{\"senders\":{\"5\":{\"source_id\":\"") + kUuid1 + "\",\"sender_id\":\"" + kUuid2 + "\"}}}", false},
      {"upper-case id", std::string("{\"senders\":{\"5\":{\"source_id\":\"") + kUuid1 + "\",\"flow_id\":\"" + kUuid3 +
                            "\",\"sender_id\":\"1F3C2A1E-6B2D-4C1E-9A7B-1D2E3F405162\"}}}", true},
      {"an array", "[]", false},
      {"a syntax error", "{\"senders\": {", false},
      {"a key that is no number", "{\"senders\":{\"x\":{}}}", false},
      {"a key beyond 32 bits (2^32 + 5)", std::string("{\"senders\":{\"4294967301\":{\"source_id\":\"") + kUuid1 +
                                              "\",\"flow_id\":\"" + kUuid3 +
                                              "\",\"sender_id\":\"1F3C2A1E-6B2D-4C1E-9A7B-1D2E3F405162\"}}}",
       false},
      {"a key with a sign (+5)", std::string("{\"senders\":{\"+5\":{\"source_id\":\"") + kUuid1 +
                                     "\",\"flow_id\":\"" + kUuid3 +
                                     "\",\"sender_id\":\"1F3C2A1E-6B2D-4C1E-9A7B-1D2E3F405162\"}}}",
       false},
      {"ids session 4 holds (the sender id in lower case)",
       std::string("{\"senders\":{\"4\":{\"source_id\":\"") + kUuid1 + "\",\"flow_id\":\"" + kUuid3 +
           "\",\"sender_id\":\"1f3c2a1e-6b2d-4c1e-9a7b-1d2e3f405162\"},\"5\":{\"source_id\":\"" + kUuid1 +
           "\",\"flow_id\":\"" + kUuid3 + "\",\"sender_id\":\"1F3C2A1E-6B2D-4C1E-9A7B-1D2E3F405162\"}}}",
       false},
      {"one id as source and flow", std::string("{\"senders\":{\"5\":{\"source_id\":\"") + kUuid1 +
                                        "\",\"flow_id\":\"" + kUuid1 +
                                        "\",\"sender_id\":\"1F3C2A1E-6B2D-4C1E-9A7B-1D2E3F405162\"}}}",
       false},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const std::string path = folder.file("nmos_resources.json");
    std::ofstream(path) << c.content;
    nmos::NmosIdStore store(path);
    const nmos::SenderIds ids = store.GetOrCreateSenderIds(5);
    EXPECT_TRUE(nmos::IsValidUuid(ids.flow_id)) << c.name;
    // A kept id is published in lower case, as IS-04 writes ids.
    EXPECT_EQ(ids.sender_id == "1f3c2a1e-6b2d-4c1e-9a7b-1d2e3f405162", c.keeps_sender_id) << c.name;
    // In the missing flow id case the stored source id is well formed, yet it has to go as well,
    // so that old and new ids are never mixed in one entry. The renewed entry must be on disk at
    // once, since no batch is open.
    if (!c.keeps_sender_id) {
      EXPECT_NE(ids.source_id, kUuid1) << c.name << ": a renewed entry is renewed whole";
      EXPECT_EQ(nlohmann::json::parse(ReadWholeFile(path))["senders"]["5"]["flow_id"], ids.flow_id) << c.name;
    }
  }
}

TEST(NmosIdStore, AFailedSaveLeavesTheOldFileWholeAndTheIdsValid) {
  TempFolder folder;
  const std::string path = folder.file("nmos_resources.json");
  nmos::SenderIds kept;
  {
    nmos::NmosIdStore store(path);
    kept = store.GetOrCreateSenderIds(1);
  }
  // The exact bytes are kept, so the comparisons below also catch a truncated or partly written
  // file.
  const std::string before = ReadWholeFile(path);
  // A folder that is not empty where the temporary file goes: no write gets through.
  std::filesystem::create_directories(path + ".tmp/blocker");
  // This store still loads session 1 from the intact file; what fails is the save that session 2
  // sets off. The caller gets a usable id all the same, with no exception.
  nmos::NmosIdStore store(path);
  const nmos::SenderIds fresh = store.GetOrCreateSenderIds(2);
  EXPECT_TRUE(nmos::IsValidUuid(fresh.sender_id));
  EXPECT_EQ(store.GetOrCreateSenderIds(2).sender_id, fresh.sender_id) << "ids hold in memory after a failed save";
  EXPECT_EQ(ReadWholeFile(path), before) << "the old file stays whole";
  // A pass while the disk still refuses tries again, and fails again.
  { nmos::NmosIdStore::Batch pass(store); store.GetOrCreateSenderIds(2); }
  // The batch asked for a known id, so the attempt it makes at its end comes from the save still
  // owed.
  EXPECT_EQ(ReadWholeFile(path), before);
  // Clearing the blocker lets the next save through.
  std::filesystem::remove_all(path + ".tmp");
  // The next pass writes them, though it made no id: they were lost at the
  // next start unless another stream was made meanwhile.
  { nmos::NmosIdStore::Batch pass(store); store.GetOrCreateSenderIds(1); }
  // Session 2 must be in the file although the last pass asked for session 1 alone: a save that is
  // still owed writes the whole state.
  const auto written = nlohmann::json::parse(ReadWholeFile(path));
  EXPECT_EQ(written["senders"]["2"]["sender_id"], fresh.sender_id) << "the next pass writes them";
  EXPECT_EQ(written["senders"]["1"]["sender_id"], kept.sender_id);
  store.GetOrCreateSenderIds(3);
  EXPECT_TRUE(nlohmann::json::parse(ReadWholeFile(path))["senders"].contains("3")) << "a new id is written at once";
  // A separate store has nothing but the file to go by, so an equal id proves that it was really
  // saved.
  EXPECT_EQ(nmos::NmosIdStore(path).GetOrCreateSenderIds(2).sender_id, fresh.sender_id) << "and kept by a restart";
}

// A file that is there but cannot be read (permissions or I/O; here a socket
// in its place, which no one can open as a file) may hold every stream's
// ids: the store leaves it as it is, under an ALARM, and the ids it makes
// hold for the run.
TEST(NmosIdStore, AFileThatCannotBeReadIsNeverWrittenOver) {
  TempFolder folder;
  const std::string path = folder.file("nmos_resources.json");
  // Put in place before the store is created, because the store reads the path in its constructor.
  const orvex::testing::UnreadableFile unreadable(path);
  // Without the unreadable file the remaining checks would say nothing, so the test stops here if
  // it could not be set up.
  ASSERT_TRUE(unreadable.ok());
  // The event manager is shared by the whole process. Clearing the condition first means that the
  // alarm seen below was raised by this store, and clearing it at the end keeps it from leaking
  // into later tests.
  SystemEventManager::Instance().Clear(nmos::NmosIdStore::kStoredIdsCondition);
  nmos::NmosIdStore store(path);
  EXPECT_TRUE(SystemEventManager::Instance().IsActive(nmos::NmosIdStore::kStoredIdsCondition));
  const nmos::SenderIds ids = store.GetOrCreateSenderIds(7);
  EXPECT_TRUE(nmos::IsValidUuid(ids.sender_id));
  { nmos::NmosIdStore::Batch pass(store); store.GetOrCreateReceiverIds(3); }
  EXPECT_EQ(store.GetOrCreateSenderIds(7).sender_id, ids.sender_id) << "the ids hold for the run";
  // By now both ways of saving have had their chance, the immediate one for session 7 and the one
  // at the end of a batch for receiver 3.
  EXPECT_TRUE(unreadable.Untouched()) << "written over";
  SystemEventManager::Instance().Clear(nmos::NmosIdStore::kStoredIdsCondition);
}

TEST(NmosIdStore, UuidsAreVersionFourAndTheFormIsChecked) {
  // The fixed 4 is the version digit, and 8, 9, a or b is the variant digit. Generated ids have to
  // be in lower case.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // One draw could pass by luck: random digits in those two places fit once in 16 * 4 = 64 tries.
  // Twenty in a row leave practically no room for that.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(nmos::GenerateUuidV4(), form));
  // The check is looser than the generator: upper case and other versions pass, here version 1, so
  // ids that were not made by GenerateUuidV4 are accepted as well.
  EXPECT_TRUE(nmos::IsValidUuid("ABCDEF00-0000-1000-0000-000000000000"));
  // The rejected forms are a last group of 11 digits, a plus sign where a dash belongs, and a
  // letter beyond f.
  EXPECT_FALSE(nmos::IsValidUuid("abcdef00-0000-1000-0000-00000000000"));
  EXPECT_FALSE(nmos::IsValidUuid("abcdef00+0000-1000-0000-000000000000"));
  EXPECT_FALSE(nmos::IsValidUuid("abcdef00-0000-1000-0000-00000000000g"));
}

}  // namespace nmos_records_test
