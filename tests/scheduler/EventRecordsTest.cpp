/*
 * Builds wire messages, turns them into the scheduler's event records and checks three things
 * about those: the values they hold, the first complaint `validate()` returns, and their JSON
 * form. A record is formed in one of two ways, from a request message or from stored JSON, and the
 * two differ on purpose: a request's odd values are mapped to defaults, while stored ones are
 * often kept as read and left for `validate()` to refuse. Constructors therefore accept bad input,
 * and a caller learns of it by validating. Most tests are tables of cases around a limit, each
 * with its exact error text. The records nest, so an event's validation also reports faults of its
 * lines, peers, bindings and formats.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/delta/RequestCheck.h"
#include "scheduler.pb.h"
#include "scheduler/EventConfig.h"
#include "scheduler/SchedulerTestEvents.h"

namespace {

using orvex::EventConfig;
using orvex::EventPartyLine;
using orvex::EventPeerLink;
using orvex::EventResourceBinding;
using orvex::EventStreamFormat;
using orvex::SchedulerPortRange;
using orvex::testing::BindingMessage;
using orvex::testing::EventRequest;
using orvex::testing::LineMessage;
using orvex::testing::PeerMessage;

// Success becomes the empty string, so one table column can hold both outcomes. This works as long
// as no failure carries an empty text, since that would read as success.
std::string ErrorOf(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

// The constructor maps the message and `validate()` judges the result, so the refused rows still
// state the values the record holds. Zero and negative channel counts are mended to one, but a
// count that is too high is kept whole for the error to name.
TEST(EventStreamFormatTest, ReadsAndValidatesRequestFormats) {
  // Codec and packet time are plain ints so that a row can hold a number the enum lacks, such as
  // 99 or 9. The wanted values are the record's own numbers, not the message's: an unsupported
  // codec gives format 0, and an unsupported packet time gives 0.
  struct Case {
    const char* name;
    int channels;
    int rate;
    int codec;
    int packet_time;
    std::uint32_t custom_us;
    unsigned want_channels;
    std::uint64_t want_format;
    std::uint64_t want_packet_time;
    const char* error;
  };
  // 257 and 512 are chosen because an 8-bit count would turn them into 1 and 0. The custom lengths
  // sit around the rounding points at 48 kHz: 10011 us is 480.528 frames, so 481; 60010 us is
  // 2880.48, so 2880 and allowed; 60011 us is 2880.528, so 2881 and refused; 10 us is 0.48, so 0
  // and refused.
  const std::vector<Case> cases = {
      {"zero channels become one", 0, 48000, audio_worker::CODEC_L16, 3, 0, 1, 2, 3, ""},
      {"negative channels become one", -4, 48000, audio_worker::CODEC_L16, 3, 0, 1, 2, 3, ""},
      {"256 channels are kept", 256, 48000, audio_worker::CODEC_L16, 3, 0, 256, 2, 3, ""},
      {"257 channels are refused, not cut to one", 257, 48000, audio_worker::CODEC_L16, 3, 0, 257, 2, 3,
       "format has 257 channels, more than the 256 a stream carries"},
      {"512 channels are refused, not cut to none", 512, 48000, audio_worker::CODEC_L16, 3, 0, 512, 2, 3,
       "format has 512 channels, more than the 256 a stream carries"},
      {"unknown codec is L16", 1, 48000, audio_worker::CODEC_UNKNOWN, 3, 0, 1, 2, 3, ""},
      {"Codec2 is unsupported", 1, 48000, audio_worker::CODEC_CODEC2, 3, 0, 1, 0, 3,
       "format has an unsupported codec"},
      {"a codec number outside the enum", 1, 48000, 99, 3, 0, 1, 0, 3, "format has an unsupported codec"},
      {"unknown packet time is 10 ms", 1, 48000, audio_worker::CODEC_L24, 0, 0, 1, 4, 5, ""},
      {"a packet time outside the enum", 1, 48000, audio_worker::CODEC_L24, 9, 0, 1, 4, 0,
       "format has an unsupported packet time"},
      {"custom 10000 us is 480 frames", 1, 48000, audio_worker::CODEC_L24, 7, 10000, 1, 4, 7, ""},
      // Up to 60 ms, as every stream's packet time (an Opus stream of 60 ms); once 480 frames.
      {"custom 10011 us rounds to 481 frames", 1, 48000, audio_worker::CODEC_L24, 7, 10011, 1, 4, 7, ""},
      {"custom 60010 us rounds to 2880 frames", 1, 48000, audio_worker::CODEC_L24, 7, 60010, 1, 4, 7, ""},
      {"custom 60011 us rounds to 2881 frames", 1, 48000, audio_worker::CODEC_L24, 7, 60011, 1, 4, 7,
       "custom packet time yields an unusable frames-per-packet count"},
      {"custom 10 us rounds to no frame", 1, 48000, audio_worker::CODEC_L24, 7, 10, 1, 4, 7,
       "custom packet time yields an unusable frames-per-packet count"},
      {"custom without a length", 1, 48000, audio_worker::CODEC_L24, 7, 0, 1, 4, 7,
       "custom packet time needs packet_time_custom_microseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_worker::EventStreamFormat message;
    message.set_number_of_channels(c.channels);
    message.set_sample_rate(c.rate);
    // The cast carries numbers outside the enum into the message unchanged, as a sender with
    // another schema could, so the record's own mapping is what gets tested.
    message.set_codec(static_cast<audio_worker::Codec>(c.codec));
    message.set_packet_time(static_cast<audio_worker::PacketTime>(c.packet_time));
    message.set_packet_time_custom_microseconds(c.custom_us);
    const EventStreamFormat format(message);
    EXPECT_EQ(format.numberOfChannels, c.want_channels);
    EXPECT_EQ(format.audioFormat, c.want_format);
    EXPECT_EQ(format.packetTime, c.want_packet_time);
    // Checked after the fields, because a refusal comes from `validate()` and not from the
    // constructor. Code that skips this call would go on with a format of 0 or 257 channels.
    EXPECT_EQ(ErrorOf(format.validate()), c.error);
  }
  // An absent format message: one channel, 48 kHz, L16, 10 ms.
  const EventPartyLine line{audio_worker::EventPartyLine()};
  // Compared with a default-constructed format, so the member defaults and the meaning of an
  // absent message have to change together.
  EXPECT_EQ(line.format, EventStreamFormat());
}

TEST(EventPeerLinkTest, ValidatesPortsAndAddresses) {
  // Both ends belong to the range: 42000 and 44000 pass, 41999 and 44001 do not.
  const SchedulerPortRange range{42000, 44000};
  // The range is optional per case. Without one, the port only has to be a usable port number, so
  // port 1 passes.
  struct Case {
    const char* name;
    audio_worker::EventPeerLink peer;
    std::optional<SchedulerPortRange> range;
    const char* error;
  };
  // Starts from a peer that passes, on port 42000 inside the range, and changes one field. The
  // error expected can then come from that field alone.
  auto with = [](auto change) {
    audio_worker::EventPeerLink peer = PeerMessage("p1", 42000);
    change(peer);
    return peer;
  };
  // Ports 65536 and -1 show that the number is judged at full width: cut to 16 bits they would be
  // 0 and 65535, and the second would pass. The address cases show that four numeric IPv4 parts
  // are needed; a host name and an IPv6 address count as malformed, and a fault in the expected
  // source is named separately from one in the send-to address.
  const std::vector<Case> cases = {
      {"the range's first port", PeerMessage("p1", 42000), range, ""},
      {"the range's last port", PeerMessage("p1", 44000), range, ""},
      {"one below the range", PeerMessage("p1", 41999), range,
       "peer 'p1' asks this core to listen on port 41999, outside its scheduler port range 42000-44000"},
      {"one above the range", PeerMessage("p1", 44001), range,
       "peer 'p1' asks this core to listen on port 44001, outside its scheduler port range 42000-44000"},
      {"any port without a range", PeerMessage("p1", 1), std::nullopt, ""},
      {"listen port 0", PeerMessage("p1", 0), std::nullopt, "peer 'p1' has an out-of-range listen_port"},
      {"listen port 65536", PeerMessage("p1", 65536), std::nullopt, "peer 'p1' has an out-of-range listen_port"},
      {"a negative listen port", PeerMessage("p1", -1), std::nullopt, "peer 'p1' has an out-of-range listen_port"},
      {"send port 0", with([](auto& p) { p.set_send_to_port(0); }), range,
       "peer 'p1' has an out-of-range send_to_port"},
      {"no key", with([](auto& p) { p.set_peer_key(""); }), range, "peer link has no peer_key"},
      {"a host name", with([](auto& p) { p.set_send_to_ip_address("peer.example"); }), range,
       "peer 'p1' has a malformed send_to_ip_address"},
      {"an IPv6 address", with([](auto& p) { p.set_send_to_ip_address("::1"); }), range,
       "peer 'p1' has a malformed send_to_ip_address"},
      {"three parts", with([](auto& p) { p.set_send_to_ip_address("192.168.1"); }), range,
       "peer 'p1' has a malformed send_to_ip_address"},
      {"a bad expected source", with([](auto& p) { p.set_expect_source_ip_address("x"); }), range,
       "peer 'p1' has a malformed expect_source_ip_address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is built from the message first and the range is given only to `validate()`, so
    // the same peer can be judged with and without one.
    EXPECT_EQ(ErrorOf(EventPeerLink(c.peer).validate(c.range)), c.error);
  }
}

// The request path mends values and the stored path does not. The same two fields are taken
// through both, so a default added to the JSON reader by mistake would show here.
TEST(EventPeerLinkTest, MapsRequestFields) {
  audio_worker::EventPeerLink message = PeerMessage("p1", 42001);
  // Each pair is the number in the request and the one wanted in the record: 0 and 7 both become
  // 1, while 2 and 6 pass through unchanged.
  for (const auto& [protocol, want] : std::vector<std::pair<int, std::uint32_t>>{{0, 1}, {7, 1}, {2, 2}, {6, 6}}) {
    message.set_transport_protocol(static_cast<audio_worker::TransportProtocol>(protocol));
    EXPECT_EQ(EventPeerLink(message).transportProtocol, want) << protocol;
  }
  // An empty expected source is the send-to address in a request, but stays
  // as stored when read back.
  EXPECT_EQ(EventPeerLink(message).expectSourceIpAddress, "192.168.1.10");
  // A real record's JSON is altered rather than written by hand, so every other member stays valid
  // and only these two differ.
  nlohmann::json stored = EventPeerLink(message).toJson();
  stored["expectSourceIpAddress"] = "";
  stored["transportProtocol"] = 9;
  const EventPeerLink read(stored);
  EXPECT_EQ(read.expectSourceIpAddress, "");
  // 9 is kept, although a request's 7 was turned into 1 above. Reading back must not hide what the
  // file holds.
  EXPECT_EQ(read.transportProtocol, 9u);
  // Because the empty source was not replaced on reading, validation sees it and refuses the peer.
  EXPECT_EQ(ErrorOf(read.validate(std::nullopt)), "peer 'p1' has a malformed expect_source_ip_address");
}

TEST(EventResourceBindingTest, ValidatesAndJudgesDirections) {
  // Two separate verdicts: `error` is for a binding that is wrong in itself, `unsupported` for a
  // sound binding whose direction this kind of resource cannot serve. A row with an empty error
  // and a filled reason shows that the second does not make the binding invalid.
  struct Case {
    const char* name;
    audio_worker::EventResourceBinding binding;
    const char* error;
    const char* unsupported;
  };
  // 0xEFFFFFFF and 0xF0000000 are neighbours, so the pair fixes where the event band begins; ids
  // from there on name entities that events create for themselves. The last three rows cover the
  // directions: inbound feeds a party line, outbound takes audio from it, and a SIP channel can do
  // both.
  const std::vector<Case> cases = {
      {"the last id below the event band", BindingMessage("r", audio_worker::ENTITYTYPE_TONE_CHANNEL, 0xEFFFFFFF, 0,
                                                          true, false),
       "", ""},
      {"the first id of the event band",
       BindingMessage("r", audio_worker::ENTITYTYPE_TONE_CHANNEL, 0xF0000000, 0, true, false),
       "resource 'r' names an event's own entity", ""},
      {"no direction", BindingMessage("r", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, false, false),
       "resource 'r' is neither inbound nor outbound", ""},
      {"a negative channel", BindingMessage("r", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, -1, true, false),
       "resource 'r' has a negative channel index", ""},
      {"no key", BindingMessage("", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, true, false),
       "resource binding has no resource_key", ""},
      {"an output device that talks", BindingMessage("r", audio_worker::ENTITYTYPE_OUTPUT_DEVICE, 5, 0, true, false),
       "", "this kind of resource cannot feed audio into a party line"},
      {"a tone that listens", BindingMessage("r", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, false, true), "",
       "this kind of resource cannot take audio from a party line"},
      {"a SIP channel both ways", BindingMessage("r", audio_worker::ENTITYTYPE_SIP_CHANNEL, 5, 0, true, true), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventResourceBinding binding(c.binding);
    EXPECT_EQ(ErrorOf(binding.validate()), c.error);
    // Asked even for bindings that `validate()` refuses, and empty there: the reason looks at the
    // kind and its direction, not at the id, key or channel.
    EXPECT_EQ(binding.unsupportedReason(), c.unsupported);
  }
  // Video inbound (21) is no audio type; a party line has no channel index.
  EXPECT_EQ(EventResourceBinding(BindingMessage("v", audio_worker::ENTITYTYPE_VIDEO_INBOUND, 5, 3, true, false))
                .entityType(),
            0u);
  // The message asks for channel 3 and the record holds 0. Bindings to the same party line thus
  // end up equal in their channel, whatever index each was sent with.
  EXPECT_EQ(EventResourceBinding(BindingMessage("l", audio_worker::ENTITYTYPE_PARTYLINE, 5, 3, true, false))
                .channel.channel_index,
            0);
}

// The rules between members of one line: keys and ports are compared within the list, and the
// line's format is judged together with the peers that would stream it. Each text begins with the
// line's key, so a fault can be found in an event of several lines.
TEST(EventPartyLineTest, ValidatesPeersAndBindings) {
  // The two keys differ while entity type, id and channel index are equal, so the clash is found
  // by the channel and not by the name.
  auto same_channel = LineMessage("main");
  *same_channel.add_resources() = BindingMessage("a", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, true, false);
  *same_channel.add_resources() = BindingMessage("b", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, true, false);
  // The second `p1` listens on 42011, away from the first one's 42010, so the repeated key is the
  // only fault. The next case turns this round: a new key on the same port.
  auto twice = LineMessage("main");
  *twice.add_peers() = PeerMessage("p1", 42011);
  auto shared_port = LineMessage("main");
  *shared_port.add_peers() = PeerMessage("p2", 42010);
  // Zero is refused as a role id rather than skipped.
  auto role_zero = LineMessage("main");
  role_zero.add_role_ids(0);
  auto bad_format = LineMessage("main");
  bad_format.mutable_format()->set_codec(audio_worker::CODEC_CODEC2);
  // Peer streams the stream checks would refuse to start: judged as the
  // streams are, with the neighbour that fits.
  auto channels = [](int count) {
    // A new line for each count, so the two cases share no state.
    auto line = LineMessage("main");
    line.mutable_format()->set_number_of_channels(count);
    return line;
  };
  // Only the codec changes. The error names 1 ms, the packet time the test line comes with, which
  // is fine for its usual codec but too short for Opus.
  auto opus_1ms = LineMessage("main");
  opus_1ms.mutable_format()->set_codec(audio_worker::CODEC_OPUS);
  // 10 and 11 channels lie on either side of the packet limit. The 1596 bytes fit 11 channels of
  // 48 three-byte samples, which is 1584, plus a 12-byte header; ten channels then make 1452,
  // under the 1500 allowed.
  const std::vector<std::pair<audio_worker::EventPartyLine, std::string>> cases = {
      {same_channel, "party line 'main': binds resources 'a' and 'b' to the same channel"},
      {twice, "party line 'main' names peer 'p1' twice"},
      {shared_port, "party line 'main': peers 'p1' and 'p2' share a source address and listen port"},
      {role_zero, "party line 'main' names role id 0"},
      {bad_format, "party line 'main': format has an unsupported codec"},
      {channels(10), ""},
      {channels(11),
       "party line 'main': peer 'p1' inbound stream: packets of 1596 bytes are over the 1500 byte UDP limit; use "
       "fewer channels or a shorter packet time"},
      {opus_1ms, "party line 'main': peer 'p1' inbound stream: Opus packet time must be 10, 20, 40 or 60 ms, not 1.000000 ms"},
  };
  // No port range is passed, so no row can fail on one.
  for (const auto& [line, error] : cases) EXPECT_EQ(ErrorOf(EventPartyLine(line).validate(std::nullopt)), error);
  // One channel bound on two lines is fine.
  audio_worker::PrepareEventRequest request = EventRequest("ev", 0, 0, 60);
  *request.mutable_party_lines(0)->add_resources() =
      BindingMessage("a", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, true, false);
  *request.add_party_lines() = LineMessage("second", 42011);
  *request.mutable_party_lines(1)->add_resources() =
      BindingMessage("a", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, true, false);
  // The second line's peer listens on 42011 so that the two lines do not clash over a port. What
  // is left to judge is the shared binding, and the rule against it holds within a line, not
  // across the event.
  EXPECT_EQ(ErrorOf(EventConfig(request, 0).validate(std::nullopt)), "");
}

// Four independent parts, each on its own event: the id's alphabet and length, the default page
// title, the window on this core's clock, and the limits on time left and on crashes.
TEST(EventConfigTest, IdsNamesAndWindows) {
  for (const auto& [id, valid] : std::vector<std::pair<std::string, bool>>{{std::string(128, 'a'), true},
                                                                            {std::string(129, 'a'), false},
                                                                            {"a.b", false},
                                                                            {"a b", false},
                                                                            {"", false},
                                                                            {"A-z_9", true},
                                                                            {"caf\xc3\xa9", false}})
    EXPECT_EQ(EventConfig::isValidEventId(id), valid) << id;

  // The flag adds the end of the id in brackets, to tell apart events of the same name. Without a
  // name the id takes its place, so `x1` appears twice in the last title.
  EventConfig named(EventRequest("morning-abc123", 0, 0, 60), 0);
  named.eventName = "Morning show";
  EXPECT_EQ(named.defaultPanelPage(false), "Event: Morning show");
  EXPECT_EQ(named.defaultPanelPage(true), "Event: Morning show (abc123)");
  EventConfig unnamed(EventRequest("x1", 0, 0, 60), 0);
  unnamed.eventName.clear();
  EXPECT_EQ(unnamed.defaultPanelPage(true), "Event: x1 (x1)");

  // Prepared with the admin clock 1000 ms ahead, then moved by 1500 ms (kept)
  // and by 2100 ms (replaced).
  const std::int64_t core = 1'000'000;
  // The request gives the admin's clock and the start, both in admin time. The offset is admin
  // minus core, 1000 ms, and is subtracted from the start: core + 61000 becomes core + 60000 on
  // this core's clock. The end is 60 s later, at core + 120000.
  EventConfig event(EventRequest("ev", core + 1000, core + 61000, 60), core);
  EXPECT_EQ(event.clockOffsetMs, 1000);
  EXPECT_EQ(event.effectiveStartUnixMs, core + 60000);
  EXPECT_EQ(event.effectiveEndUnixMs, core + 120000);
  EXPECT_EQ(event.preparedAtUnixMs, core);
  // An offset of 2500 against the held 1000 is a move of 1500 ms, small enough to be ignored, so
  // repeated requests do not jitter the window.
  EXPECT_FALSE(event.renormalizeWindow(core + 2500, core + 61000, 60, core));
  EXPECT_EQ(event.clockOffsetMs, 1000);
  // The move is measured from the held offset of 1000, giving 2100 ms. Measured from the ignored
  // 2500 it would be only 600 and the window would stay, so an ignored change must not be
  // remembered. The new start is 61000 - 3100 = 57900 ms after `core`.
  EXPECT_TRUE(event.renormalizeWindow(core + 3100, core + 61000, 60, core));
  EXPECT_EQ(event.clockOffsetMs, 3100);
  EXPECT_EQ(event.effectiveStartUnixMs, core + 57900);

  // The remaining time: the end, or a smaller checkpoint (not reduced since).
  EventConfig window(EventRequest("w", 0, 0, 100), 0);
  // The window ends at 100000, which leaves 30000 at 70000. The checkpoint of 60000 below is
  // larger and changes nothing; the one of 10000 is smaller and wins.
  EXPECT_EQ(window.resolveRemainingMs(70000), 30000);
  window.checkpoint(60000, 1);
  EXPECT_EQ(window.resolveRemainingMs(70000), 30000);
  window.checkpoint(10000, 1);
  EXPECT_EQ(window.resolveRemainingMs(70000), 10000);
  EXPECT_FALSE(window.hasExpired(70000));
  // 100000 ms past the end gives 0 and not a negative length, even with a checkpoint of 10000
  // still set.
  EXPECT_EQ(window.resolveRemainingMs(200000), 0);
  EXPECT_TRUE(window.hasExpired(200000));
  // Cut to 0, because a negative value has a meaning of its own: -1 is what an event without a
  // checkpoint holds.
  window.checkpoint(-5, 1);
  EXPECT_EQ(window.remainingMsAtCheckpoint, 0);

  // One crash still allows another try, two do not. The `failed` flag blocks loading by itself,
  // even with a crash count of 0.
  EventConfig crashes(EventRequest("c", 0, 0, 60), 0);
  crashes.crashCount = 1;
  EXPECT_TRUE(crashes.isLoadable());
  crashes.crashCount = 2;
  EXPECT_FALSE(crashes.isLoadable());
  crashes.crashCount = 0;
  crashes.failed = true;
  EXPECT_FALSE(crashes.isLoadable());
}

TEST(EventConfigTest, ValidationMessages) {
  // Changes one thing in a request that is otherwise valid, so each row's error has a single
  // cause.
  auto request = [](auto change) {
    audio_worker::PrepareEventRequest r = EventRequest("ev", 0, 0, 60);
    change(r);
    return r;
  };
  const std::vector<std::pair<audio_worker::PrepareEventRequest, std::string>> cases = {
      {request([](auto& r) { r.set_event_id("a/b"); }),
       "event_id must be 1-128 characters of [A-Za-z0-9_-] because it names the event file"},
      {request([](auto& r) { r.set_total_duration_seconds(0); }), "total_duration_seconds must be positive"},
      {request([](auto& r) { r.clear_party_lines(); }), "event carries no party lines"},
      {request([](auto& r) { *r.add_party_lines() = LineMessage("main", 42011); }),
       "event names party line 'main' twice"},
      {request([](auto& r) { r.mutable_party_lines(0)->set_party_line_key(""); }), "party line has no party_line_key"},
      // A peer's inbound stream is the one on its port from its source, whichever line it is on.
      {request([](auto& r) { *r.add_party_lines() = LineMessage("aux", 42010); }),
       "party lines 'main' and 'aux': peers 'p1' and 'p1' share a source address and listen port"},
      {request([](auto& r) {
         // The assignment yields the line just added, so `aux` refers to the one inside the
         // request and the next statement changes that, not a copy. With another expected source,
         // the shared port 42010 no longer means a shared stream.
         auto& aux = *r.add_party_lines() = LineMessage("aux", 42010);
         aux.mutable_peers(0)->set_expect_source_ip_address("192.168.1.11");
       }),
       ""},
      {request([](auto& r) { *r.add_party_lines() = LineMessage("aux", 42011); }), ""},
  };
  // The second line may reuse the peer key `p1`, as the last row shows; keys need to be unique
  // within a line, ports and sources across the whole event.
  for (const auto& [r, error] : cases) EXPECT_EQ(ErrorOf(EventConfig(r, 0).validate(std::nullopt)), error);

  // A stored or replicated event whose window was written otherwise than this
  // core forms one: refused, and its expiry judged without wrapping.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // One text for every broken window. The rule is start = `start_utc_ms` - offset and end = start
  // + duration, so changing any one of them alone breaks it.
  const std::string warped =
      "the event's window on this core's clock does not follow from start_utc_ms, its clock offset and "
      "total_duration_seconds";
  // The members are changed by JSON pointer in an event that is valid as written, with offset 0,
  // start 1000 and end 61000.
  struct Stored {
    const char* name;
    std::vector<std::pair<const char*, nlohmann::json>> members;  // JSON pointer, stored value
    std::string error;
    bool expiredAtTwoSeconds;  // the end wraps past now when formed by a plain difference
  };
  // With the end at `kMin` + 1000 and now at 2000, end minus now would wrap to a large positive
  // number and the event would seem to run for ages; it has to count as expired. In the offset
  // case the start equation does hold, but the end stays at 61000 and no longer follows from the
  // start. In the last window case `kMin` - 1 cannot be represented, so the check must refuse
  // without relying on that result.
  const std::vector<Stored> stored = {
      {"as written", {}, "", false},
      {"an end two centuries on", {{"/effectiveEndUnixMs", 200LL * 365 * 24 * 3600 * 1000}}, warped, false},
      {"an end at the earliest time", {{"/effectiveEndUnixMs", kMin + 1000}}, warped, true},
      {"a start that is not start minus offset", {{"/effectiveStartUnixMs", 5}}, warped, false},
      {"an offset past a century", {{"/clockOffsetMs", kMax}, {"/effectiveStartUnixMs", 1000 - kMax}}, warped, false},
      {"a start whose sum wraps", {{"/startUtcMs", kMin}, {"/clockOffsetMs", 1}}, warped, false},
      // Texts and lists a PrepareEvent may not carry, as a request's are refused.
      {"a name of 3 MB", {{"/eventName", std::string(3 << 20, 'n')}},
       "event_name is 3145728 bytes long, over the limit of 256 bytes", false},
      {"a party line label one past its limit", {{"/partyLines/0/label", std::string(257, 'l')}},
       "party_lines[0].label is 257 bytes long, over the limit of 256 bytes", false},
      {"a label at its limit", {{"/partyLines/0/label", std::string(256, 'l')}}, "", false},
      {"a peer label past its limit", {{"/partyLines/0/peers/0/peerLabel", std::string(300, 'p')}},
       "party_lines[0].peers[0].peer_label is 300 bytes long, over the limit of 256 bytes", false},
      {"a category list past its count",
       {{"/partyLines/0/categories", std::vector<std::string>(RequestCheck::kMaxListEntries + 1, "c")}},
       "party_lines[0].categories has 65 entries, over the limit of 64", false},
  };
  for (const Stored& c : stored) {
    // Built anew for every case, so one case's damage does not reach the next.
    nlohmann::json value = EventConfig(EventRequest("ev", 0, 1000, 60), 0).toJson();
    for (const auto& [pointer, stored] : c.members) value[nlohmann::json::json_pointer(pointer)] = stored;
    const EventConfig event(value);
    EXPECT_EQ(ErrorOf(event.validate(std::nullopt)), c.error) << c.name;
    // Expiry is asked of refused events too, since it has to give a sound answer whether or not
    // anyone validated first.
    EXPECT_EQ(event.hasExpired(2000), c.expiredAtTwoSeconds) << c.name;
  }
}

// Writes an event, reads it back and compares, then damages copies of the same JSON. `written`
// stays untouched throughout, so each damage starts from a good file.
TEST(EventFileFormatTest, WritesSortedKeysAndReadsDefaults) {
  audio_worker::PrepareEventRequest request = EventRequest("ev", 0, 1000, 60);
  *request.mutable_party_lines(0)->add_resources() =
      BindingMessage("tone", audio_worker::ENTITYTYPE_TONE_CHANNEL, 5, 0, true, false);
  request.mutable_party_lines(0)->add_role_ids(3);
  request.mutable_party_lines(0)->add_categories("news");
  // The widest format a stream carries comes back whole.
  request.mutable_party_lines(0)->mutable_format()->set_number_of_channels(256);
  // The admin clock is at 0 and this core's at 500, so the offset is -500 and the window starts at
  // 1500. A negative offset therefore takes part in the round trip.
  EventConfig event(request, 500);
  ASSERT_EQ(event.partyLines[0].format.numberOfChannels, 256u);
  event.panelPage = "Event: x";
  event.partyLines[0].partyLineId = 0xF0000000;
  const nlohmann::json written = event.toJson();
  // The whole list of keys is compared, so a member added to the file form, or renamed, fails here
  // until the test is changed with it. `panelPage` is not among them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audioInterfaceAddress", "checkpointUnixMs", "clockOffsetMs", "crashCount",
                                            "effectiveEndUnixMs", "effectiveStartUnixMs", "eventId", "eventName",
                                            "failed", "failureReason", "loadAttempts", "loadInProgress", "partyLines",
                                            "preparedAtUnixMs", "remainingMsAtCheckpoint", "restartCount",
                                            "startNotified", "startUtcMs", "totalDurationSeconds"}));
  EXPECT_EQ(written.dump().find("\": "), std::string::npos);
  EXPECT_EQ(written.dump().find('\n'), std::string::npos);
  EventConfig read(nlohmann::json::parse(written.dump()));
  // The page is not stored, so it comes back empty. It is copied over before the comparison so
  // that equality speaks for all the other members.
  EXPECT_EQ(read.panelPage, "");
  read.panelPage = event.panelPage;
  EXPECT_EQ(read, event);

  // Damaged members read as their defaults, damaged lists as empty.
  nlohmann::json damaged = written;
  damaged.erase("remainingMsAtCheckpoint");
  damaged["eventName"] = 5;
  // One entry of the wrong type empties the whole list; the valid 1 is not kept on its own.
  damaged["partyLines"][0]["roleIds"] = nlohmann::json::array({1, "two"});
  damaged["partyLines"][0]["categories"] = "news";
  damaged["partyLines"][0]["format"].erase("packetTime");
  // A zero rate is a readable number and not damage, so it is kept and refused by `validate()`
  // below, whereas the erased packet time gets its default, 5.
  damaged["partyLines"][0]["format"]["sampleRate"] = 0;
  damaged["partyLines"][0]["resources"][0]["entityType"] = 21;
  const EventConfig mended(damaged);
  EXPECT_EQ(mended.remainingMsAtCheckpoint, -1);
  EXPECT_EQ(mended.eventName, "");
  EXPECT_TRUE(mended.partyLines[0].roleIds.empty());
  EXPECT_TRUE(mended.partyLines[0].categories.empty());
  EXPECT_EQ(mended.partyLines[0].format.packetTime, 5u);
  // A request with type 21 gives 0, but a stored 21 is kept, as the file said it.
  EXPECT_EQ(mended.partyLines[0].resources[0].entityType(), 21u);
  EXPECT_EQ(ErrorOf(mended.validate(std::nullopt)), "party line 'main': format has no sample rate");
  // A negative count as stored is refused in the request check's words and
  // written back as it was read.
  for (const auto& [key, error] : {std::pair{"sampleRate", "party line 'main': format.sample_rate -7 is below 0"},
                                   std::pair{"numberOfChannels",
                                             "party line 'main': format.number_of_channels -7 is below 0"}}) {
    SCOPED_TRACE(key);
    nlohmann::json negative = written;
    // Read into an unsigned field, -7 would become a huge count and the error would name a number
    // nobody wrote. The record has to keep the sign until validation and writing are done.
    negative["partyLines"][0]["format"][key] = -7;
    const EventConfig stored(negative);
    EXPECT_EQ(ErrorOf(stored.validate(std::nullopt)), error);
    EXPECT_EQ(stored.toJson()["partyLines"][0]["format"][key], -7);
  }
  damaged["partyLines"][0]["format"] = nlohmann::json::array();
  // A format that is not an object is replaced whole by the default one, just as an absent message
  // is.
  EXPECT_EQ(EventConfig(damaged).partyLines[0].format, EventStreamFormat());
  // Even a root of the wrong type gives a record instead of an exception. Its empty id is one
  // `isValidEventId` refuses.
  EXPECT_EQ(EventConfig(nlohmann::json::array()).eventId, "");

  // The replicated form resets this core's bookkeeping only.
  event.crashCount = 1;
  event.loadInProgress = true;
  event.restartCount = 3;
  event.startNotified = true;
  event.checkpoint(5000, 77);
  const nlohmann::json replicated = event.toReplicatedJson();
  EXPECT_EQ(replicated["crashCount"], 0);
  EXPECT_EQ(replicated["loadInProgress"], false);
  EXPECT_EQ(replicated["restartCount"], 0);
  EXPECT_EQ(replicated["remainingMsAtCheckpoint"], -1);
  EXPECT_EQ(replicated["checkpointUnixMs"], 0);
  // Kept, unlike the counters, as is the party line's id below: these describe the event itself,
  // so a core taking it over needs them.
  EXPECT_EQ(replicated["startNotified"], true);
  EXPECT_EQ(replicated["partyLines"][0]["partyLineId"], 0xF0000000u);
}

}  // namespace
