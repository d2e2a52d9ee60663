// IS-08 channel mapping in process, over a catalog of streams and a crosspoint
// recorder of the test's own and the TAI clock in the test's hand: inputs,
// outputs and their documents, actions and the crosspoints they route, the
// output lock, immediate, scheduled and due activations, the state file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/EntityKey.h"
#include "common/AudioPayloadFormat.h"
#include "events/SystemEventManager.h"
#include "nmos/NmosChannelMapManager.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosIdStore.h"
#include "nmos/TaiClock.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "support/UnreadableFile.h"

namespace nmos_channel_map_test {

using nlohmann::json;
using nmos::NmosChannelMapManager;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;

// Times in the tests are nanoseconds in one signed 64-bit count. Dividing by this gives the
// seconds and the remainder gives the nanoseconds of a "seconds:nanoseconds" text.
constexpr long long kSecond = 1000000000LL;
// A whole number of seconds, so a map activated at the start reads "1800000000:0". The product is
// 1.8e18, well below the 64-bit limit of about 9.2e18, which leaves room for the offsets the tests
// add.
constexpr long long kStart = 1800000000LL * kSecond;

// One crosspoint call as the stream manager got it.
struct Call {
  bool add = true;
  std::uint32_t input = 0;
  std::int32_t input_channel = 0;
  std::uint32_t output = 0;
  std::int32_t output_channel = 0;
  // The defaulted comparison covers all five fields, so comparing two vectors of calls checks
  // direction, both ends and the order of the calls.
  friend bool operator==(const Call&, const Call&) = default;
};
// GoogleTest finds this through the namespace of Call, so it has to stay beside the type. A failed
// comparison then prints calls such as "+11/1->21/0" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Call& c) {
  return out << (c.add ? "+" : "-") << c.input << "/" << c.input_channel << "->" << c.output << "/" << c.output_channel;
}

// Fixture that stands in for everything around the manager. The manager's callbacks capture this
// object, read views and held, and write calls and held, so a test changes the streams or the
// clock between two calls and the manager meets the new state at its next query.
class NmosChannelMap : public ::testing::Test {
 protected:
  // The order matters: the clock is set before a manager can ask for the time, and the id store
  // exists before MakeManager hands it over.
  void SetUp() override {
    // The clock source is process-wide state and the lambda points into this fixture, so TearDown
    // has to replace it before the fixture goes away.
    nmos::TaiClock::Set([this] { return now.load(); });
    nmos::StreamViews& v = views;
    v.has_outbound = v.has_inbound = true;
    // One stream for each case: 21 is an ordinary output with four channels, 22 is ruled out by
    // its format, 23 by its AVB destination, 24 has no name and needs a substitute, 25 has no
    // channels but still counts as an output.
    v.outbound = {Out(21, "to the truck", 4, kPayloadL24), Out(22, "opus", 2, kPayloadOpus), Out(23, "avb", 2, kPayloadL24, true),
                  Out(24, "", 2, kPayloadL16), Out(25, "none", 0, kPayloadL24)};
    // Streams 11 and 12 differ in channel count, so a bound of 0-1 in an error text can be told
    // from 0-7. Their order here matters to tests that erase by position.
    v.inbound = {In(11, "from the desk", 2, kPayloadL24), In(12, "", 8, kPayloadL16), In(13, "avb in", 2, kPayloadL24, true)};
    ids = std::make_shared<nmos::NmosIdStore>(folder.file("nmos_resources.json"));
    for (std::uint32_t s : {21u, 22u, 23u, 24u, 25u}) out[s] = ids->GetOrCreateSenderIds(s).sender_id;
    for (std::uint32_t s : {11u, 12u, 13u}) in[s] = ids->GetOrCreateReceiverIds(s);
    MakeManager();
  }
  // Takes the place of the lambda from SetUp, which would otherwise keep a dangling pointer to
  // this fixture into the next test.
  void TearDown() override { nmos::TaiClock::Set({}); }

  // Fields not set here keep the defaults of the view. The AVB mark of an outbound stream lies in
  // has_avb_destination, that of an inbound one in avb.
  static nmos::OutboundStreamView Out(std::uint32_t id, std::string name, std::uint8_t channels, std::uint64_t format,
                                      bool avb = false) {
    nmos::OutboundStreamView view;
    view.session_id = id;
    view.name = std::move(name);
    view.channels = channels;
    view.payload_format = format;
    view.has_avb_destination = avb;
    return view;
  }
  static nmos::InboundStreamView In(std::uint32_t id, std::string name, std::uint8_t channels, std::uint64_t format,
                                    bool avb = false) {
    nmos::InboundStreamView view;
    view.session_id = id;
    view.name = std::move(name);
    view.channels = channels;
    view.payload_format = format;
    view.avb = avb;
    return view;
  }
  // Also serves as a restart: called a second time, it builds a new manager on the same map file
  // and id store. The recorder is not reset, so calls, held and callbacks carry over and a test
  // clears what it wants to count afresh.
  void MakeManager() {
    NmosChannelMapManager::Engine engine;
    // Returns a copy of views as it stands at the call, so a test that edits views needs no new
    // manager.
    engine.streams = [this] { return views; };
    // Checks the tag and both key types, writes the call to the ordered log, then updates the set
    // of standing crosspoints. The expectations inside record a failure without stopping the call.
    engine.route = [this](bool add, const AudioChannelKey& source, const AudioChannelKey& destination,
                          const Orvex::StreamActivator& tag) {
      EXPECT_EQ(tag.type, kEntityTypeNmos);
      EXPECT_EQ(tag.db_level, 0);
      EXPECT_EQ(EntityKeyType(source.key), kEntityTypeInboundChannel);
      EXPECT_EQ(EntityKeyType(destination.key), kEntityTypeOutboundChannel);
      const Call call{add, EntityKeySession(source.key), source.channel_index, EntityKeySession(destination.key),
                      destination.channel_index};
      calls.push_back(call);
      // A set hides repetition: adding a standing crosspoint or erasing an absent one changes
      // nothing here. Repeated routing shows in calls alone.
      if (add) held.insert(std::tuple{call.input, call.input_channel, call.output, call.output_channel});
      else held.erase(std::tuple{call.input, call.input_channel, call.output, call.output_channel});
      return true;
    };
    // Answers from held and not from the manager's map, so clearing held imitates an engine that
    // lost its crosspoints while the map still wants them.
    engine.routed = [this](const AudioChannelKey& source, const AudioChannelKey& destination) {
      return held.contains(std::tuple{EntityKeySession(source.key), source.channel_index,
                                      EntityKeySession(destination.key), destination.channel_index});
    };
    manager = std::make_unique<NmosChannelMapManager>(std::move(engine), ids);
    // The map file is loaded before the callback below is registered, so callbacks counts nothing
    // that happens during loading.
    manager->InitializeAt(folder.file("nmos_channelmap.json"));
    manager->SetOnActivated([this] { ++callbacks; });
  }
  // An action {output: {channel: {"input": ..., "channel_index": ...}}} from a
  // text where $21, $11 ... stand for the stream's id.
  std::string Named(std::string text) const {
    // The replaced length 3 is "$" plus two digits, so the stream numbers in these tests must have
    // exactly two digits. The search starts again from the front after each replacement and ends
    // when the mark no longer occurs.
    for (const auto& [s, id] : out) for (std::size_t at; (at = text.find("$" + std::to_string(s))) != std::string::npos;) text.replace(at, 3, id);
    for (const auto& [s, id] : in) for (std::size_t at; (at = text.find("$" + std::to_string(s))) != std::string::npos;) text.replace(at, 3, id);
    return text;
  }
  // The ids are put in before parsing, so a mark works as an object key as well as a value. Text
  // that is not JSON throws and fails the test.
  json Ids(const std::string& text) const { return json::parse(Named(text)); }
  // The map file once the saves asked for so far are written.
  std::string MapFile() {
    manager->FlushSaves();
    return ReadWholeFile(folder.file("nmos_channelmap.json"));
  }
  // Both time arguments stay empty, since an immediate activation takes its time from the clock.
  NmosChannelMapManager::Outcome Immediate(const std::string& action) {
    return manager->Activate("activate_immediate", Ids(action), "", "");
  }
  // The due time goes in as its own argument beside the requested time, which is a fixed "0:0"
  // here. A due time of kStart plus 5 s becomes "1800000005:0".
  NmosChannelMapManager::Outcome Scheduled(const std::string& action, long long due) {
    return manager->Activate("activate_scheduled_absolute", Ids(action), "0:0",
                             std::to_string(due / kSecond) + ":" + std::to_string(due % kSecond));
  }

  // Declared first and so destroyed last: the manager, which writes its file in here, is gone
  // before the folder object.
  TempFolder folder;
  // Atomic because the clock may be read on a thread other than the test's, for example while
  // several threads schedule at once.
  std::atomic<long long> now{kStart};
  nmos::StreamViews views;
  std::shared_ptr<nmos::NmosIdStore> ids;
  // Stream number to the id its output goes by in actions and documents; the map below does the
  // same for inputs.
  std::map<std::uint32_t, std::string> out;
  std::map<std::uint32_t, std::string> in;
  std::unique_ptr<NmosChannelMapManager> manager;
  // Calls in the order they came, refilled across steps, so a test clears it before the step it
  // wants to look at.
  std::vector<Call> calls;
  // The crosspoints now standing, as input, input channel, output, output channel.
  std::set<std::tuple<std::uint32_t, std::int32_t, std::uint32_t, std::int32_t>> held;
  int callbacks = 0;
  // Constructed before SetUp runs, so it also holds what is logged while the first manager is
  // made.
  orvex::testing::CapturingLogSink log;
};

// The same selection of streams is checked twice, first in the enumerations and then in the JSON
// documents built from them. The last step changes the streams under the living manager, which
// shows that the document is built from the streams of the moment.
TEST_F(NmosChannelMap, InputsOutputsAndTheirDocumentsFollowTheStreams) {
  const auto outputs = manager->EnumerateOutputs();
  // Opus and AVB streams are no outputs, an AVB inbound stream no input.
  EXPECT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs.at(out[21]).name, "to the truck");
  // An empty stream name is replaced by "Output " and the stream number; inputs follow the same
  // rule with "Input ".
  EXPECT_EQ(outputs.at(out[24]).name, "Output 24");
  EXPECT_EQ(outputs.at(out[21]).source_id, ids->GetOrCreateSenderIds(21).source_id);
  EXPECT_FALSE(outputs.contains(out[22]));
  EXPECT_FALSE(outputs.contains(out[23]));
  const auto inputs = manager->EnumerateInputs();
  EXPECT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs.at(in[12]).name, "Input 12");
  EXPECT_EQ(inputs.at(in[12]).channel_count, 8);

  const json io = manager->BuildIo();
  // A set turns into a JSON array sorted by id, and arrays compare in order. The manager therefore
  // has to list its inputs sorted by id, with null last.
  json routable = json(std::set<std::string>{in[11], in[12]});
  routable.push_back(nullptr);  // a channel may be left unrouted
  // The parent receiver carries the same id as the input. Labels count from 1 while channel
  // indexes count from 0, so "Channel 2" is index 1.
  EXPECT_EQ(io["inputs"][in[11]], Ids(R"({"properties":{"name":"from the desk","description":""},
      "parent":{"type":"receiver","id":"$11"},"channels":[{"label":"Channel 1"},{"label":"Channel 2"}],
      "caps":{"reordering":true,"block_size":1}})"));
  EXPECT_EQ(io["outputs"][out[24]]["properties"], json::parse(R"({"name":"Output 24","description":""})"));
  EXPECT_EQ(io["outputs"][out[24]]["source_id"], ids->GetOrCreateSenderIds(24).source_id);
  EXPECT_EQ(io["outputs"][out[21]]["channels"].size(), 4u);
  // An output without channels shows an empty array, not null.
  EXPECT_EQ(io["outputs"][out[25]]["channels"], json::array());
  for (const auto& [id, output] : io["outputs"].items()) EXPECT_EQ(output["caps"]["routable_inputs"], routable) << id;
  // An output without channels, a stream that is no output and an id nobody knows give the same
  // empty object; the caller gets no error from any of them.
  EXPECT_EQ(manager->ActiveMapForOutput(out[25]), json::object());
  EXPECT_EQ(manager->ActiveMapForOutput(out[22]), json::object());
  EXPECT_EQ(manager->ActiveMapForOutput("nothing"), json::object());
  // Outputs 21, 24 and 25 appear although nothing was activated yet, so the document covers
  // outputs without a stored map.
  EXPECT_EQ(manager->BuildActiveMap().size(), 3u);

  // Without inputs an output can only be left unrouted.
  views.inbound.clear();
  EXPECT_EQ(manager->BuildIo()["outputs"][out[21]]["caps"]["routable_inputs"], json::array({nullptr}));
}

// The exact text is compared, so the table also fixes which check speaks first when an entry has
// two faults. In {"4294967296":7} the key is out of range and the value is no object, and the
// range is what gets reported.
TEST_F(NmosChannelMap, ActionsAreValidatedInOrder) {
  // Both texts may hold stream marks; an empty error means the action is accepted. The large
  // numbers guard against narrowing: 4294967296 cut to 32 bits would be channel 0, and
  // 18446744073709551615 read as signed would be -1, so the values must be judged and printed at
  // full width.
  const struct {
    const char* action;
    const char* error;
  } cases[] = {
      {R"([1])", "action must be an object"},
      {R"({"nobody":{}})", "Unknown output nobody"},
      {R"({"$21":[]})", "output map must be an object"},
      {R"({"$21":{"0":{"input":"stranger","channel_index":0}}})", "Unknown input stranger"},
      // Judged whole, whatever else the action holds.
      {R"({"$21":{"abc":{"input":null},"0":{"input":"$11","channel_index":0}}})",
       R"(Channel key "abc" of output $21 is not a channel index)"},
      {R"({"$21":{"0":7}})", "Channel 0 of output $21 must be an object of input and channel_index"},
      {R"({"$21":{"1":{"input":null},"2":{}}})", ""},
      {R"({"$21":{"2":{"input":"$11"}}})",
       "Channel 2 of output $21: input and channel_index must both be null or both be given"},
      {R"({"$21":{"2":{"channel_index":0}}})",
       "Channel 2 of output $21: input and channel_index must both be null or both be given"},
      {R"({"$21":{"2":{"input":5,"channel_index":1}}})", "Channel 2 of output $21: input must be an input id or null"},
      {R"({"$21":{"2":{"input":"$11","channel_index":1.5}}})",
       "Channel 2 of output $21: channel_index 1.5 is no channel of input $11 (0-1)"},
      {R"({"$21":{"2":{"input":"$11","channel_index":-1}}})",
       "Channel 2 of output $21: channel_index -1 is no channel of input $11 (0-1)"},
      // A channel the output or input does not have: the last one passes,
      // the next is refused.
      {R"({"$21":{"3":{"input":"$12","channel_index":7},"0":{"input":"$11","channel_index":1}}})", ""},
      {R"({"$21":{"4":{"input":"$12","channel_index":0}}})", "Channel 4 of output $21 is outside 0-3"},
      {R"({"$21":{"3":{"input":"$12","channel_index":8}}})",
       "Channel 3 of output $21: channel_index 8 is no channel of input $12 (0-7)"},
      {R"({"$21":{"0":{"input":"$11","channel_index":18446744073709551615}}})",
       "Channel 0 of output $21: channel_index 18446744073709551615 is no channel of input $11 (0-1)"},
      {R"({"$21":{"0":{"input":null},"-1":{"input":null}}})", R"(Channel key "-1" of output $21 is not a channel index)"},
      {R"({"$21":{"256":{"input":"$11","channel_index":0}}})", "Channel 256 of output $21 is outside 0-3"},
      {R"({"$21":{"4294967296":7}})", "Channel 4294967296 of output $21 is outside 0-3"},
      {R"({"$21":{"99999999999999999999":7}})", "Channel 99999999999999999999 of output $21 is outside 0-3"},
      {R"({"$21":{" 3":{"input":null}}})", R"(Channel key " 3" of output $21 is not a channel index)"},
      {R"({"$21":{"03":{"input":null}}})", R"(Channel key "03" of output $21 is not a channel index)"},
      {R"({"$21":{"3x":{"input":null}}})", R"(Channel key "3x" of output $21 is not a channel index)"},
      {R"({"$25":{}})", ""},
      {R"({"$25":{"0":{"input":null}}})", "Channel 0 of output $25 is outside the output: it has no channels"},
      // Streams the io document does not list are no outputs or inputs,
      // though the id store knows their senders and receivers.
      {R"({"$22":{"0":{"input":"$11","channel_index":0}}})", "Unknown output $22"},
      {R"({"$23":{}})", "Unknown output $23"},
      {R"({"$21":{"0":{"input":"$13","channel_index":0}}})", "Unknown input $13"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a text left by the case before cannot pass for this one's.
    std::string error;
    EXPECT_EQ(manager->ValidateAction(Ids(c.action), error), std::string(c.error).empty()) << c.action;
    EXPECT_EQ(error, Named(c.error)) << c.action;
  }
}

// The steps run on one manager and build on each other: the second unroutes the crosspoint the
// first one made. Moving or removing a step changes the calls expected from those after it.
TEST_F(NmosChannelMap, ActionsRouteUnrouteAndShowTheirAssignments) {
  const json unmapped = json::parse(R"({"input":null,"channel_index":null})");
  // For an applied step calls is the full list in order, with the removal before the addition. In
  // shown stand just the entries worth checking; a channel left out is not compared.
  const struct {
    const char* what;
    const char* action;
    std::vector<Call> calls;
    std::map<std::string, json> shown;  // output channel of 21 -> its entry
    unsigned status;
    const char* debug;
  } steps[] = {
      {"channel 1 of the desk onto channel 0", R"({"$21":{"0":{"input":"$11","channel_index":1}}})",
       {{true, 11, 1, 21, 0}}, {{"0", Ids(R"({"input":"$11","channel_index":1})")}, {"1", unmapped}}, 200, ""},
      {"a second input first unroutes the old one", R"({"$21":{"0":{"input":"$12","channel_index":7}}})",
       {{false, 11, 1, 21, 0}, {true, 12, 7, 21, 0}}, {{"0", Ids(R"({"input":"$12","channel_index":7})")}}, 200, ""},
      {"the same assignment again routes it again", R"({"$21":{"0":{"input":"$12","channel_index":7}}})",
       {{false, 12, 7, 21, 0}, {true, 12, 7, 21, 0}}, {}, 200, ""},
      {"null unmaps", R"({"$21":{"0":{"input":null,"channel_index":null}}})", {{false, 12, 7, 21, 0}},
       {{"0", unmapped}}, 200, ""},
      {"the last channel of the output from the input's last", R"({"$21":{"3":{"input":"$12","channel_index":7}}})",
       {{true, 12, 7, 21, 3}}, {{"3", Ids(R"({"input":"$12","channel_index":7})")}}, 200, ""},
      // A bad action is refused whole: none of it routes, the map and its
      // file stay as they were, the reason names the key.
      {"an input without a channel index is refused",
       R"({"$21":{"1":{"input":"$11","channel_index":0},"2":{"input":"$11"}}})", {}, {{"1", unmapped}, {"2", unmapped}},
       400, "Channel 2 of output $21: input and channel_index must both be null or both be given"},
      {"a channel key without a number is refused, the good entry beside it too",
       R"({"$21":{"abc":{"input":"$11","channel_index":0},"1":{"input":"$11","channel_index":0}}})", {},
       {{"1", unmapped}}, 400, R"(Channel key "abc" of output $21 is not a channel index)"},
      {"a key with a leading number is refused", R"({"$21":{"2x":{"input":"$12","channel_index":3}}})", {},
       {{"2", unmapped}}, 400, R"(Channel key "2x" of output $21 is not a channel index)"},
      {"an Opus sender's stream is no output", R"({"$22":{"1":{"input":"$11","channel_index":0}}})", {}, {}, 400,
       "Unknown output $22"},
      {"beyond the output's channels", R"({"$21":{"9":{"input":"$11","channel_index":0}}})", {}, {}, 400,
       "Channel 9 of output $21 is outside 0-3"},
      {"beyond the input's channels, with a good output beside it",
       R"({"$24":{"0":{"input":"$11","channel_index":0}},"$21":{"0":{"input":"$11","channel_index":2}}})", {},
       {{"0", unmapped}}, 400, "Channel 0 of output $21: channel_index 2 is no channel of input $11 (0-1)"},
      {"an input channel beyond 32 bits", R"({"$21":{"0":{"input":"$11","channel_index":4294967296}}})", {},
       {{"0", unmapped}}, 400, "Channel 0 of output $21: channel_index 4294967296 is no channel of input $11 (0-1)"},
  };
  for (const auto& step : steps) {
    calls.clear();
    const int before = callbacks;
    // Reading through MapFile flushes earlier saves first, so a late write from the step before
    // cannot look like a change made by a refused action.
    const std::string file_before = MapFile();
    const auto outcome = Immediate(step.action);
    const bool applied = step.status == 200;
    EXPECT_EQ(outcome.status, step.status) << step.what;
    EXPECT_EQ(outcome.debug, Named(step.debug)) << step.what;
    EXPECT_EQ(calls, step.calls) << step.what;
    // An applied action calls back once, however many crosspoints it moved; a refused one does not
    // call back.
    EXPECT_EQ(callbacks, before + (applied ? 1 : 0)) << step.what;
    const json map = manager->ActiveMapForOutput(out[21]);
    // Output 21 lists all of its four channels, mapped or not.
    EXPECT_EQ(map.size(), 4u) << step.what;
    for (const auto& [channel, entry] : step.shown) EXPECT_EQ(map[channel], entry) << step.what << " " << channel;
    // Holds after refused steps too, because a refusal leaves the previous activation in place and
    // the first step is one that applies. The clock stands still, so the time is the same
    // throughout.
    EXPECT_EQ(manager->ActiveActivation()["mode"], "activate_immediate") << step.what;
    EXPECT_EQ(manager->ActiveActivation()["activation_time"], "1800000000:0") << step.what;
    if (applied) {
      // Channel 0 is compared even when the step changed channel 3, so an earlier entry must
      // survive a later action that does not name it.
      EXPECT_EQ(json::parse(MapFile())[out[21]]["0"], map["0"]) << step.what;
    } else {
      EXPECT_EQ(MapFile(), file_before) << step.what;
      EXPECT_TRUE(outcome.id.empty()) << step.what;
    }
  }
  // The stored map is looked at directly here, since ActiveMapForOutput shows the channels of the
  // stream and could hide a leftover entry for channel 9.
  EXPECT_FALSE(manager->ActiveMapCopy().at(out[21]).contains(9));
  EXPECT_FALSE(manager->ActiveMapCopy().contains(out[22]));
  // In the refused step naming two outputs the entry for 24 was valid, yet it must not have been
  // applied.
  EXPECT_EQ(manager->ActiveMapForOutput(out[24])["0"], unmapped);

  // ApplyAction itself with an input the store does not know: the channel is
  // unmapped, the text names it.
  std::string error;
  // Starts as true, so the false expected below can come from the call alone.
  bool applied = true;
  {
    applied = manager->ApplyAction(Ids(R"({"$21":{"1":{"input":"stranger","channel_index":0}}})"), error);
  }
  EXPECT_FALSE(applied);
  EXPECT_EQ(error, "Unknown input stranger");
  EXPECT_EQ(manager->ActiveMapForOutput(out[21])["1"], unmapped);
}

// Time moves in this test just where now is set, and a waiting activation applies when
// ProcessDueActivations is called, not when the clock passes it. Output 21 is locked from the
// first request to the pass that applies it.
TEST_F(NmosChannelMap, ScheduledActivationsLockTheirOutputsUntilDue) {
  const auto first = Scheduled(R"({"$21":{"0":{"input":"$11","channel_index":0}}})", kStart + 5 * kSecond);
  // Stops the test on failure, since the checks below use the id and the record of this outcome.
  ASSERT_EQ(first.status, 202u);
  // The requested time is kept as it was given, while activation_time is the due time: kStart plus
  // 5 s is "1800000005:0".
  EXPECT_EQ(first.record["activation"],
            json::parse(R"({"mode":"activate_scheduled_absolute","requested_time":"0:0","activation_time":"1800000005:0"})"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(callbacks, 0);
  // The file keeps it waiting, and no map yet.
  manager->FlushSaves();
  // The nested lists of pairs become JSON objects, giving one key, pending_activations, that maps
  // the activation's id to its record.
  EXPECT_EQ(json::parse(MapFile()), json({{"pending_activations", {{first.id, first.record}}}}));

  // Any activation naming output 21 meets the lock; others pass.
  const struct {
    bool immediate;
    const char* action;
    unsigned status;
  } attempts[] = {
      {true, R"({"$21":{"3":{"input":null}}})", 423},
      {false, R"({"$24":{},"$21":{}})", 423},
      {true, R"({"$24":{"0":{"input":"$12","channel_index":0}}})", 200},
  };
  for (const auto& a : attempts) {
    const auto outcome = a.immediate ? Immediate(a.action) : Scheduled(a.action, kStart);
    EXPECT_EQ(outcome.status, a.status) << a.action;
    if (a.status == 423) {
      // On a 423 the debug text is the id of the activation that holds the lock.
      EXPECT_EQ(outcome.debug, first.id) << a.action;
    }
  }
  // A requested time that gave no due time is judged after the lock, under
  // the hold that would store it (a lock the request saw may be gone by
  // then): 423 while the output is locked, else 400, never a record due at once.
  const auto untimed = [&](const char* action) {
    return manager->Activate("activate_scheduled_relative", Ids(action), "soon", "");
  };
  // The time is just as unusable as in the next request, but the lock is judged first and decides
  // the status.
  EXPECT_EQ(untimed(R"({"$21":{}})").status, 423u);
  const auto refused = untimed(R"({"$24":{"0":{"input":"$12","channel_index":0}}})");
  EXPECT_EQ(refused.status, 400u);
  // The flag marks a 400 that comes from the time and not from the action, which is valid here.
  EXPECT_TRUE(refused.unparsable_time);
  EXPECT_TRUE(refused.id.empty());
  EXPECT_EQ(manager->PendingActivations().size(), 1u);
  manager->ProcessDueActivations();
  EXPECT_EQ(manager->PendingActivations().size(), 1u);
  // One nanosecond early the activation still waits; at the exact due time below it applies, so
  // the due time itself counts as due.
  now = kStart + 5 * kSecond - 1;
  manager->ProcessDueActivations();
  EXPECT_EQ(manager->PendingActivations().size(), 1u);
  // Drops the crosspoint recorded by the immediate activation on output 24 above.
  calls.clear();
  now = kStart + 5 * kSecond;
  manager->ProcessDueActivations();
  EXPECT_TRUE(manager->PendingActivations().empty());
  EXPECT_EQ(calls, std::vector<Call>({{true, 11, 0, 21, 0}}));
  // The applied activation is shown with its own record, so its time is the due time.
  EXPECT_EQ(manager->ActiveActivation(), first.record["activation"]);
  EXPECT_TRUE(log.any("NMOS IS-08 scheduled activation applied " + first.id));
  // Once applied, the output is free again; a removed pending one frees it too.
  EXPECT_EQ(Immediate(R"({"$21":{"3":{"input":null}}})").status, 200u);
  const auto again = Scheduled(R"({"$21":{}})", kStart + 60 * kSecond);
  EXPECT_TRUE(manager->RemovePendingActivation(again.id));
  // The second removal finds nothing under the id and says so.
  EXPECT_FALSE(manager->RemovePendingActivation(again.id));
  EXPECT_EQ(Immediate(R"({"$21":{}})").status, 200u);

  // Requests racing for one free output: one is accepted, however their lock
  // checks interleave.
  std::atomic<int> accepted{0};
  std::atomic<int> locked{0};
  std::vector<std::thread> racers;
  for (int t = 0; t < 8; ++t)
    racers.emplace_back([&] { ++(Scheduled(R"({"$25":{}})", kStart + 60 * kSecond).status == 202 ? accepted : locked); });
  // The counters are read after every thread is joined. All eight name output 25, so one request
  // gets 202 and the other seven meet its lock.
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(locked.load(), 7);
}

// The two activations use different outputs, because a second one on the same output would be
// refused by the lock. They are due at 1 s and 2 s: at 0.5 s neither applies, at 3 s one pass
// takes both.
TEST_F(NmosChannelMap, ActivationsDueInOnePassSaveAndCallBackOnce) {
  const auto a = Scheduled(R"({"$21":{"0":{"input":"$11","channel_index":0}}})", kStart + kSecond);
  const auto b = Scheduled(R"({"$24":{"1":{"input":"$12","channel_index":5}}})", kStart + 2 * kSecond);
  ASSERT_EQ(a.status, 202u);
  ASSERT_EQ(b.status, 202u);
  now = kStart + kSecond / 2;
  manager->ProcessDueActivations();
  EXPECT_EQ(callbacks, 0);
  manager->FlushSaves();
  EXPECT_EQ(json::parse(MapFile()), json({{"pending_activations", {{a.id, a.record}, {b.id, b.record}}}}));
  now = kStart + 3 * kSecond;
  manager->ProcessDueActivations();
  // Two crosspoints were routed but the callback ran once, for the pass as a whole.
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(calls.size(), 2u);
  // The record left as the active one is that of the greater id, not that of the later due time.
  // The test does not know beforehand which id is greater, so it compares them.
  EXPECT_EQ(manager->ActiveActivation(), (a.id > b.id ? a : b).record["activation"]);
  const json file = json::parse(MapFile());
  EXPECT_EQ(file[out[21]]["0"], Ids(R"({"input":"$11","channel_index":0})"));
  EXPECT_EQ(file[out[24]]["1"], Ids(R"({"input":"$12","channel_index":5})"));
  // With nothing waiting the key is left out of the file altogether, not written as an empty
  // object.
  EXPECT_FALSE(file.contains("pending_activations")) << file;
  manager->ProcessDueActivations();
  EXPECT_EQ(callbacks, 1);
  // A record whose due time does not parse is due at the next pass.
  ASSERT_EQ(manager->Activate("activate_scheduled_absolute", Ids(R"({"$25":{}})"), "x", "soon").status, 202u);
  manager->ProcessDueActivations();
  EXPECT_EQ(callbacks, 2);
  EXPECT_TRUE(manager->PendingActivations().empty());
}

// A scheduled map that no longer holds when due (its input gone since it was
// taken) applies nothing, on any of its outputs, and is reported as a
// condition of each until that output's map applies.
TEST_F(NmosChannelMap, AFailedScheduledActivationIsReported) {
  // The entry for 24 uses input 11, which stays, so it could be routed alone. It must not be,
  // because the entry for 21 fails.
  const auto failing = Scheduled(R"({"$21":{"0":{"input":"$12","channel_index":7}},"$24":{"1":{"input":"$11","channel_index":1}}})",
                                 kStart + kSecond);
  const auto working = Scheduled(R"({"$25":{}})", kStart + kSecond);
  ASSERT_EQ(failing.status, 202u);
  ASSERT_EQ(working.status, 202u);
  // Position 1 is stream 12 by the order given in SetUp.
  views.inbound.erase(views.inbound.begin() + 1);  // input 12 goes
  now = kStart + 2 * kSecond;
  manager->ProcessDueActivations();
  // A condition's name is this prefix followed by the output's id, so each output has its own.
  const std::string condition = NmosChannelMapManager::kOutputActivationCondition;
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(manager->ActiveMapForOutput(out[24])["1"], json::parse(R"({"input":null,"channel_index":null})"));
  EXPECT_TRUE(SystemEventManager::Instance().IsActive(condition + out[21]));
  EXPECT_TRUE(SystemEventManager::Instance().IsActive(condition + out[24]));
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(condition + out[25]));
  EXPECT_FALSE(log.matching("NMOS IS-08 scheduled activation " + failing.id + " failed: Unknown input " + in[12]).empty());
  // The failed activation does not become the active one, whichever of the two the pass took
  // first.
  EXPECT_EQ(manager->ActiveActivation(), working.record["activation"]);
  // A failed activation is dropped and not tried again, which also frees its outputs: the
  // immediate one below gets 200 and not 423.
  EXPECT_TRUE(manager->PendingActivations().empty());
  EXPECT_EQ(Immediate(R"({"$21":{"0":{"input":"$11","channel_index":0}}})").status, 200u);
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(condition + out[21]));
  // The map just applied names output 21 alone, so the condition of 24 stays up.
  EXPECT_TRUE(SystemEventManager::Instance().IsActive(condition + out[24]));
  // The input of a scheduled one gone before it is taken: refused at once.
  const auto refused = Scheduled(R"({"$24":{"0":{"input":"$12","channel_index":0}}})", kStart + 3 * kSecond);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.debug, "Unknown input " + in[12]);
  EXPECT_TRUE(manager->PendingActivations().empty());
}

// Loading is more lenient than ValidateAction. Keys such as " 3", "4x" and "06" are refused in an
// action but load as channels 3, 4 and 6, and a bad channel_index such as 1.0 or -4 keeps the
// input without an index.
TEST_F(NmosChannelMap, FilesLoadAsFarAsTheyCanBeRead) {
  const std::string path = folder.file("nmos_channelmap.json");
  using Map = NmosChannelMapManager::ActiveMap;
  // Entries are visited in the sorted order of their keys, not in file order. So "01" comes before
  // "1" and the latter's input "a" wins, and "1" is still loaded before "x" ends the loading.
  // After an error the entries read so far stay, and the line for a loaded file is not logged.
  const struct {
    const char* what;
    std::string text;  // empty: no file
    Map loaded;
    bool error;
    bool info;
  } cases[] = {
      {"no file", "", {}, false, false},
      {"empty file", " ", {}, true, false},
      {"not JSON", "{", {}, true, false},
      {"null", "null", {}, false, true},
      {"empty array", "[]", {}, false, true},
      {"array", "[1]", {}, true, false},
      {"scalar", "7", {}, true, false},
      {"assignments",
       R"({"o":{"0":{"input":"i","channel_index":1},"1":{"input":null,"channel_index":null},"2":{"input":"i","channel_index":1.0},
           " 3":{"input":"i","channel_index":-4},"4x":{"input":"i","channel_index":2},"5":[1],"06":{"input":"j","channel_index":0}},
           "empty":{},"gone":null})",
       {{"o", {{0, {"i", 1}}, {1, {}}, {2, {"i", {}}}, {3, {"i", {}}}, {4, {"i", 2}}, {5, {}}, {6, {"j", 0}}}}}, false, true},
      {"indexes beyond 32 bits are kept",
       R"({"o":{"0":{"input":"i","channel_index":4294967296},"1":{"input":"i","channel_index":18446744073709551615}}})",
       {{"o", {{0, {"i", 4294967296u}}, {1, {"i", 18446744073709551615u}}}}}, false, true},
      {"a later duplicate replaces", R"({"o":{"1":{"input":"a","channel_index":0},"01":{"input":"b","channel_index":1}}})",
       {{"o", {{1, {"a", 0}}}}}, false, true},
      {"stops at a key without a number",
       R"({"a":{"0":{"input":"i","channel_index":0}},"b":{"x":{"input":"i","channel_index":0},"1":{"input":"i","channel_index":0}}})",
       {{"a", {{0, {"i", 0}}}}, {"b", {{1, {"i", 0}}}}}, true, false},
      {"a key beyond 32 bits", R"({"a":{"4294967296":{"input":"i","channel_index":0}}})", {}, true, false},
      {"a key beyond the channels a stream has",
       R"({"a":{"255":{"input":"i","channel_index":0},"256":{"input":"i","channel_index":0}}})", {{"a", {{255, {"i", 0}}}}},
       true, false},
      {"a negative key", R"({"a":{"-1":{"input":null,"channel_index":null}}})", {}, true, false},
      {"an output that is a scalar", R"({"a":{"0":{"input":"i","channel_index":0}},"b":3})", {{"a", {{0, {"i", 0}}}}},
       true, false},
  };
  for (const auto& c : cases) {
    // Takes away the file of the case before, which the case without a file depends on.
    std::filesystem::remove(path);
    // The stream is a temporary, closed and flushed at the end of this statement, so the load
    // below reads the whole text.
    if (!c.text.empty()) std::ofstream(path) << c.text;
    log.clear();
    // The same manager loads every case, so loading must replace the map it holds; entries merged
    // from an earlier case would show in the comparison.
    manager->InitializeAt(path);
    EXPECT_EQ(manager->ActiveMapCopy(), c.loaded) << c.what;
    EXPECT_EQ(log.has(orvex::log::LogSeverity::kError, "NMOS channel map load failed: "), c.error) << c.what;
    EXPECT_EQ(log.any("NMOS channel map loaded from " + path), c.info) << c.what;
  }
}

// A map file that is there but cannot be read may hold every output's map:
// it is left as it is, under an ALARM, and a map activated meanwhile holds
// for the run.
TEST_F(NmosChannelMap, AMapFileThatCannotBeReadIsNeverWrittenOver) {
  const std::string path = folder.file("nmos_channelmap.json");
  // Clears the path so that the unreadable file can be put there; removing a file that does not
  // exist is no error.
  std::filesystem::remove(path);
  const orvex::testing::UnreadableFile unreadable(path);
  ASSERT_TRUE(unreadable.ok());
  // The event manager is shared by the whole process. Cleared first, the condition can be active
  // below just because of this load.
  SystemEventManager::Instance().Clear(NmosChannelMapManager::kStoredMapCondition);
  manager->InitializeAt(path);
  EXPECT_TRUE(SystemEventManager::Instance().IsActive(NmosChannelMapManager::kStoredMapCondition));
  ASSERT_EQ(Immediate(R"({"$21":{"0":{"input":"$11","channel_index":1}}})").status, 200u);
  // Without the flush the next check could pass merely because a save was still waiting.
  manager->FlushSaves();
  EXPECT_TRUE(unreadable.Untouched()) << "written over";
  EXPECT_EQ(manager->ActiveMapCopy().at(out[21]).at(0).input, in[11]) << "the map holds for the run";
  // Leaves no active condition behind for tests that run later in the same process.
  SystemEventManager::Instance().Clear(NmosChannelMapManager::kStoredMapCondition);
}

// One saved map goes through a failed save, parallel saves, a restart with foreign entries added
// and finally an engine that lost its crosspoints.
TEST_F(NmosChannelMap, SavedMapsComeBackWholeAndAreRoutedAgain) {
  ASSERT_EQ(Immediate(R"({"$21":{"0":{"input":"$11","channel_index":1},"1":{"input":null},"2":{"input":"$11","channel_index":0}},
                          "$24":{"1":{"input":"$12","channel_index":3}}})").status, 200u);
  const std::string path = folder.file("nmos_channelmap.json");
  const json saved = json::parse(MapFile());
  // Channel 1 was given without a channel_index and is saved with both fields null. Channel 3 was
  // not named in the action and is absent from the file.
  EXPECT_EQ(saved[out[21]], Ids(R"({"0":{"input":"$11","channel_index":1},"1":{"input":null,"channel_index":null},
                                    "2":{"input":"$11","channel_index":0}})"));
  // The temporary file beside the map must be gone after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A failed save leaves the old file whole.
  std::filesystem::create_directory(path + ".tmp");
  std::filesystem::create_directory(path + ".tmp/blocker");
  EXPECT_FALSE(manager->Save());
  EXPECT_EQ(json::parse(ReadWholeFile(path)), saved);
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kError, "NMOS channel map not saved"));
  // The saves below need the temporary path free again.
  std::filesystem::remove_all(path + ".tmp");

  // Saves from two threads never interleave: the file is always one document.
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t)
    savers.emplace_back([this] { for (int i = 0; i < 25; ++i) manager->Save(); });
  // All the threads save the same map, so the file must equal the earlier one whichever save came
  // last.
  for (auto& s : savers) s.join();
  EXPECT_EQ(json::parse(ReadWholeFile(path)), saved);

  // A restart: the map is loaded and routed again; an unknown input or
  // output in the file routes nothing.
  std::ofstream(path) << saved.dump().insert(1, R"("ghost":{"0":{"input":"$11","channel_index":0}},)");
  {
    json with_stranger = json::parse(ReadWholeFile(path));
    // Here the output is known and the input is not, the opposite of the entry added above.
    with_stranger[out[24]]["0"] = {{"input", "stranger"}, {"channel_index", 0}};
    std::ofstream(path) << with_stranger.dump();
  }
  MakeManager();
  // Drops what was recorded so far, so the calls below come from ReapplyActiveMap.
  calls.clear();
  manager->ReapplyActiveMap();
  // Three crosspoints from the five entries of known outputs and the foreign one: the null
  // channel, the unknown input and the unknown output give none.
  const std::vector<Call> reapplied = {{true, 11, 1, 21, 0}, {true, 11, 0, 21, 2}, {true, 12, 3, 24, 1}};
  // The order of re-routing is left open. This form of is_permutation also compares the lengths,
  // so an extra call fails the check.
  EXPECT_TRUE(std::is_permutation(calls.begin(), calls.end(), reapplied.begin(), reapplied.end()))
      << testing::PrintToString(calls);
  EXPECT_TRUE(log.any("NMOS channel map re-applied to engine"));
  // The map survives the restart but the activation that set it does not: the new manager shows
  // the default one.
  EXPECT_EQ(manager->ActiveActivation(), nmos::DefaultActivation());

  // Crosspoints that are held are left alone; a stream that is back gets its own.
  calls.clear();
  // Re-applying filled held again, so nothing is missing and the result is false.
  EXPECT_FALSE(manager->RouteMissingCrosspoints());
  EXPECT_TRUE(calls.empty());
  // All three crosspoints now count as missing, but two of them come from stream 11. With that
  // stream gone just 12/3->24/1 can be routed, and one routed crosspoint is enough for true.
  held.clear();
  views.inbound.erase(views.inbound.begin());  // the desk (11) is not running
  EXPECT_TRUE(manager->RouteMissingCrosspoints());
  EXPECT_EQ(calls, std::vector<Call>({{true, 12, 3, 24, 1}}));
}

}  // namespace nmos_channel_map_test
