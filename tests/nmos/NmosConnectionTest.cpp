// IS-05 connection management in process: transport files against golden
// texts, constraints, the reasons of refused staged requests, TAI times
// (fuzzed), the SDP reader and packet times; then staging and activation on
// real outbound and inbound streams with the TAI clock injected, and the
// state file across a restart.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/AudioChannelManager.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "inbound/SdpClockRegistry.h"
#include "mesh/MeshIdentity.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "config/EngineConfigs.h"
#include "config/ServiceUtils.h"
#include "support/NameLookupsHook.h"
#include "http/HttpServer.h"
#include "events/SystemEventManager.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosIdStore.h"
#include "nmos/NmosSdp.h"
#include "nmos/TaiClock.h"
#include "support/CapturingLogSink.h"
#include "support/CapturingOutputTransport.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/UnreadableFile.h"
#include "system/OrvexCoreUtilities.h"

namespace nmos_connection_test {

using nlohmann::json;
using nmos::NmosConnectionManager;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using Resource = NmosConnectionManager::ConnectionResource;

// TAI times here are one signed 64-bit count of nanoseconds, so this factor turns a text such as
// "2:0" into 2 * kSecond. The LL suffix matters: every product with it has to be worked out in 64
// bits.
constexpr long long kSecond = 1000000000LL;
// The instant at which the fixture's clock starts. It comes to 1.8e18 ns, well below the signed
// 64-bit limit of about 9.22e18, so the few seconds the tests add cannot overflow. Request bodies
// spell times out against it, "1800000002:0" being kStart plus two seconds, so changing this value
// means changing those literals too.
constexpr long long kStart = 1800000000LL * kSecond;

// Every entry gets a CRLF, the last one included, so the result can be joined straight to a head
// and a tail: {"a", "b"} gives "a\r\nb\r\n".
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// The whole text is compared rather than searched for parts, so a line that is added, missing or
// out of order fails a case just as a wrong value does.
TEST(NmosSdp, SenderTransportFilesMatchTheirGoldenTexts) {
  // Encoding, sample rate, packet time and the multicast flag are not set here. The first case's
  // expected text, L24/48000, ptime 1 and a multicast connection line, therefore also pins the
  // defaults of SdpParams.
  nmos::SdpParams base;
  base.session_id = 1234;
  base.session_version = 5;
  base.origin_address = "192.168.1.20";
  base.session_name = "Desk";
  base.destination_address = "239.1.2.3";
  base.destination_port = 5004;
  base.ttl = 16;
  base.channels = 2;
  // This identity already carries its domain after the colon and is printed as it stands. The
  // "AA-BB" case further down has none, so ptp_domain 7 is appended there and gives "AA-BB:7"; an
  // empty identity gives "traceable".
  base.ptp_grandmaster = "02-00-00-FF-FE-00-00-01:0";
  // The head holds the origin, name and timing lines, which most cases share. The two cases that
  // change the session name cannot use it and spell their first lines out.
  const std::string head = "v=0\r\no=- 1234 5 IN IP4 192.168.1.20\r\ns=Desk\r\nt=0 0\r\n";
  const std::string tail = "a=mediaclk:direct=0\r\na=sendonly\r\n";
  struct Case {
    const char* what;
    // Edits the case's own copy of the base in place, so a row states just what differs from the
    // first, unchanged one.
    std::function<void(nmos::SdpParams&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"multicast L24 stereo", [](nmos::SdpParams&) {},
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                     "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L24/48000/2", "a=ptime:1",
                     "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0"}) + tail},
      {"unicast", [](nmos::SdpParams& p) { p.destination_address = "192.168.1.30"; p.multicast = false; },
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 192.168.1.30", "a=rtpmap:96 L24/48000/2", "a=ptime:1",
                     "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0"}) + tail},
      {"IPv6 group, IPv4 origin", [](nmos::SdpParams& p) { p.destination_address = "ff3e::1:2"; },
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP6 ff3e::1:2", "a=rtpmap:96 L24/48000/2", "a=ptime:1",
                     "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0"}) + tail},
      {"L16, 125 us, no grandmaster",
       [](nmos::SdpParams& p) { p.encoding = "L16"; p.packet_time_ms = 0.125F; p.ptp_grandmaster.clear(); },
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                     "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L16/48000/2",
                     "a=ptime:0.125", "a=ts-refclk:ptp=IEEE1588-2008:traceable"}) + tail},
      {"L32, 250 us, grandmaster without domain",
       [](nmos::SdpParams& p) { p.encoding = "L32"; p.packet_time_ms = 0.25F; p.ptp_grandmaster = "AA-BB"; p.ptp_domain = 7; },
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                     "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L32/48000/2",
                     "a=ptime:0.25", "a=ts-refclk:ptp=IEEE1588-2008:AA-BB:7"}) + tail},
      {"custom 333 us", [](nmos::SdpParams& p) { p.packet_time_ms = 0.333F; },
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                     "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L24/48000/2",
                     "a=ptime:0.333", "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0"}) + tail},
      {"custom 2 ms, 2.5 ms", [](nmos::SdpParams& p) { p.packet_time_ms = 2.5F; },
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                     "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L24/48000/2",
                     "a=ptime:2.5", "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0"}) + tail},
      {"no destination",
       [](nmos::SdpParams& p) { p.destination_address.clear(); p.destination_port = 0; },
       head + Lines({"m=audio 0 RTP/AVP 96", "c=IN IP4 /16", "a=source-filter: incl IN IP4  192.168.1.20",
                     "a=rtpmap:96 L24/48000/2", "a=ptime:1",
                     "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0"}) + tail},
      {"free running, the node's clock by its MAC",
       [](nmos::SdpParams& p) { p.free_running = true; p.local_mac = "7c-e9-d3-1b-9a-af"; },
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                     "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L24/48000/2", "a=ptime:1",
                     "a=ts-refclk:localmac=7C-E9-D3-1B-9A-AF"}) + tail},
      {"free running without a MAC", [](nmos::SdpParams& p) { p.free_running = true; },
       head + Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                     "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L24/48000/2", "a=ptime:1",
                     "a=ts-refclk:local"}) + tail},
      {"empty name", [](nmos::SdpParams& p) { p.session_name.clear(); p.packet_time_ms = 20.0F; },
       "v=0\r\no=- 1234 5 IN IP4 192.168.1.20\r\ns=Orvex Stream\r\nt=0 0\r\n" +
           Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                  "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L24/48000/2", "a=ptime:20",
                  "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0"}) + tail},
      {"a name with line breaks stays one line",
       [](nmos::SdpParams& p) { p.session_name = "Desk\r\nc=IN IP4 239.9.9.9/16\nm=video 9 RTP/AVP 96"; },
       "v=0\r\no=- 1234 5 IN IP4 192.168.1.20\r\ns=Desk  c=IN IP4 239.9.9.9/16 m=video 9 RTP/AVP 96\r\nt=0 0\r\n" +
           Lines({"m=audio 5004 RTP/AVP 96", "c=IN IP4 239.1.2.3/16",
                  "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.20", "a=rtpmap:96 L24/48000/2", "a=ptime:1",
                  "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0"}) + tail},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one row's change, say a cleared name, from reaching the
    // next row.
    nmos::SdpParams params = base;
    c.change(params);
    EXPECT_EQ(nmos::BuildSenderSdp(params), c.expected) << c.what;
  }
  nmos::SdpParams two_ms = base;
  two_ms.packet_time_ms = 2.0F;
  // The line break is part of the searched text, so "a=ptime:2.0" or "a=ptime:2.5" would not pass
  // for a whole number of milliseconds.
  EXPECT_NE(nmos::BuildSenderSdp(two_ms).find("a=ptime:2\r\n"), std::string::npos);
}

TEST(NmosSdp, AddressesLegsAndNames) {
  const std::vector<std::pair<std::string, bool>> addresses = {
      {"239.1.1.1", true}, {"224.0.0.1", true},  {"240.0.0.1", false},       {"192.168.0.1", false},
      {"ff02::1", true},   {"fe80::1", false},   {"::ffff:239.1.1.1", true}, {"::ffff:10.0.0.1", false},
      {"no address", false}, {"", false}};
  for (const auto& [text, multicast] : addresses) EXPECT_EQ(nmos::IsMulticastAddress(text), multicast) << text;
  // Empty arguments do not all turn into the same thing: an empty interface is shown as "auto",
  // while an empty group and an empty source are shown as null.
  EXPECT_EQ(nmos::BuildReceiverTransportParams("", "", "", 5004, true),
            json::parse(R"([{"interface_ip":"auto","multicast_ip":null,"source_ip":null,"destination_port":5004,"rtp_enabled":true}])"));
  nmos::SdpParams params;
  params.origin_address = "10.0.0.2";
  // A sender without a destination shows an empty string and port 0, not null. Its source port is
  // 5004 all the same, so it is not copied from the destination port.
  EXPECT_EQ(nmos::BuildSenderTransportParams(params),
            json::parse(R"([{"source_ip":"10.0.0.2","destination_ip":"","source_port":5004,"destination_port":0,"rtp_enabled":true}])"));
  // The comparison is exact here: "l16" is as unknown as "L20" or an empty name and falls back to
  // 4, the code of L24. ParseSdp is the one that accepts lower case, and it hands on the
  // upper-case name.
  const std::vector<std::pair<std::string, std::uint64_t>> encodings = {
      {"L16", 2}, {"L24", 4}, {"L32", 8}, {"l16", 4}, {"L20", 4}, {"", 4}};
  for (const auto& [name, format] : encodings) EXPECT_EQ(nmos::FormatForEncoding(name), format) << name;
  EXPECT_EQ(nmos::EncodingForFormat(2), "L16");
  EXPECT_EQ(nmos::EncodingForFormat(8), "L32");
  // A code that is neither that of L16 nor that of L32 comes back as L24, the same default that
  // FormatForEncoding falls back to.
  EXPECT_EQ(nmos::EncodingForFormat(256), "L24");
  const json object = {{"a", "x"}, {"b", 1}};
  EXPECT_EQ(nmos::JStr(object, "a"), "x");
  // A member of another type, and a value that is not an object at all, both read as an empty
  // string instead of throwing, so a caller can read a field before having checked its type.
  EXPECT_EQ(nmos::JStr(object, "b"), "");
  EXPECT_EQ(nmos::JStr(json::array({"a"}), "a"), "");
}

TEST(NmosSdp, PacketTimesAndTheSdpReader) {
  struct Time {
    float ms;
    std::int32_t code;
    std::uint32_t custom;
  };
  // Codes 1 to 6 stand for 0.125, 0.25, 1, 4, 10 and 20 ms, and a value close to one is taken as
  // it: 0.129 gives 1 and 1.005 gives 3. Other values give code 7 with the time in whole
  // microseconds, rounded: 0.0006 ms is 0.6 us and gives 1, 0.0004 ms is 0.4 us and gives 0.
  for (const Time& t : std::vector<Time>{{0.125F, 1, 0}, {0.129F, 1, 0}, {0.25F, 2, 0}, {1.0F, 3, 0}, {1.005F, 3, 0},
                                          {4.0F, 4, 0},    {10.0F, 5, 0},  {20.0F, 6, 0}, {2.0F, 7, 2000},
                                          {0.333F, 7, 333}, {1.5F, 7, 1500}, {0.0F, 7, 0},  {0.29F, 7, 290},
                                          {0.667F, 7, 667}, {0.005F, 7, 5},  {0.0004F, 7, 0}, {0.0006F, 7, 1}}) {
    // Starts at a value no row expects, so the codes 1 to 6 must really write the 0 and cannot
    // leave the caller's old number standing.
    std::uint32_t custom = 99;
    EXPECT_EQ(nmos::PacketTimeForMs(t.ms, custom), t.code) << t.ms;
    EXPECT_EQ(custom, t.custom) << t.ms;
  }
  struct Case {
    const char* what;
    std::string sdp;
    bool readable;
    // Checked for unreadable texts too, since a failed read may already have filled in part of the
    // stream. "L24/fast/2" fails on the rate, which stays 48000, yet the channel count is 2 by
    // then.
    nmos::SdpStream expected;
  };
  // What the stream holds before the text is read. ParseSdp writes over it just what the text
  // names, so a text with nothing but an rtpmap line keeps port 0 and the 1 ms, and an empty text
  // is readable and changes nothing.
  const nmos::SdpStream start{"", 0, "L24", 48000, 1, 1.0F, ""};
  // Some rows fix how lenient the reader is. The port's digits are read up to the first other
  // character, so "65535x" is 65535, while 70000 is refused and leaves port 0. In the first row an
  // rtpmap for type 97 is taken although the media line lists 96, but in the row with two rtpmap
  // lines the one of the listed first type wins over the later one.
  const std::vector<Case> cases = {
      {"multicast with a source filter",
       "v=0\r\no=- 1 1 IN IP4 192.168.1.5\r\nm=audio 5004 RTP/AVP 96\r\nc=IN IP4 239.10.10.1/32\r\n"
       "a=source-filter: incl IN IP4 239.10.10.1 192.168.1.9\r\na=rtpmap:97 L16/44100/2\r\na=ptime:0.333\r\n",
       true, {"239.10.10.1", 5004, "L16", 44100, 2, 0.333F, "192.168.1.9"}},
      {"no source filter: the origin, LF only", "o=- 1 1 IN IP4 10.1.1.1\nc=IN IP4 192.168.1.20\nm=audio 6000 RTP/AVP 96\n",
       true, {"192.168.1.20", 6000, "L24", 48000, 1, 1.0F, "10.1.1.1"}},
      {"IPv6, the media line's later connection line wins",
       "c=IN IP6 ff3e::4\nm=audio 65535x RTP/AVP 96\nc=IN IP6 ff3e::5\n", true,
       {"ff3e::5", 65535, "L24", 48000, 1, 1.0F, ""}},
      {"a port beyond 65535", "m=audio 70000 RTP/AVP 96\n", false, start},
      // A second leg (ST 2022-7) or a section of another medium is not the stream's.
      {"the first of two legs",
       "a=group:DUP 1 2\nm=audio 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\na=source-filter: incl IN IP4 239.1.1.1 10.0.0.1\n"
       "a=rtpmap:96 L24/48000/2\nm=audio 5006 RTP/AVP 96\nc=IN IP4 239.2.2.2/32\n"
       "a=source-filter: incl IN IP4 239.2.2.2 10.0.0.2\na=rtpmap:96 L16/44100/4\na=ptime:4\n",
       true, {"239.1.1.1", 5004, "L24", 48000, 2, 1.0F, "10.0.0.1"}},
      {"a video section before the audio one",
       "m=video 5000 RTP/AVP 98\nc=IN IP4 239.3.3.3/32\nm=audio 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n", true,
       {"239.1.1.1", 5004, "L24", 48000, 1, 1.0F, ""}},
      {"a source filter that excludes its source: none, not the origin",
       "o=- 1 1 IN IP4 10.0.0.9\nm=audio 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n"
       "a=source-filter: excl IN IP4 239.1.1.1 10.0.0.9\n",
       true, {"239.1.1.1", 5004, "L24", 48000, 1, 1.0F, ""}},
      {"256 channels, the most a stream holds", "a=rtpmap:96 L24/48000/256\n", true,
       {"", 0, "L24", 48000, 256, 1.0F, ""}},
      {"257 channels", "a=rtpmap:96 L24/48000/257\n", false, start},
      {"rtpmap without a number", "a=rtpmap:96 L24/fast/2\n", false, {"", 0, "L24", 48000, 2, 1.0F, ""}},
      {"ptime not a number", "a=ptime:soon\n", false, start},
      {"negative channel count", "a=rtpmap:96 L24/48000/-2\n", false, start},
      {"huge rate", "a=rtpmap:96 L24/99999999999999999999999/2\n", false, {"", 0, "L24", 48000, 2, 1.0F, ""}},
      {"rtpmap without a blank", "a=rtpmap:96\n", true, start},
      {"an encoding name in lower case", "a=rtpmap:96 l16/44100/2\n", true, {"", 0, "L16", 44100, 2, 1.0F, ""}},
      {"20-bit PCM, which the engine does not receive", "a=rtpmap:96 L20/48000/2\n", false, start},
      {"AES3 in AM824", "a=rtpmap:97 AM824/48000/2\n", false, start},
      {"the rtpmap of the m=audio line's first payload type alone",
       "m=audio 5004 RTP/AVP 96 101\na=rtpmap:96 L16/48000/2\na=rtpmap:101 telephone-event/8000\n", true,
       {"", 5004, "L16", 48000, 2, 1.0F, ""}},
      {"nothing", "", true, start},
  };
  for (const Case& c : cases) {
    // Each text is read into a fresh copy, since a field that the text does not name would
    // otherwise show the previous row's value.
    nmos::SdpStream stream = start;
    EXPECT_EQ(nmos::ParseSdp(c.sdp, stream), c.readable) << c.what;
    EXPECT_EQ(stream.address, c.expected.address) << c.what;
    EXPECT_EQ(stream.port, c.expected.port) << c.what;
    EXPECT_EQ(stream.encoding, c.expected.encoding) << c.what;
    EXPECT_EQ(stream.sample_rate, c.expected.sample_rate) << c.what;
    EXPECT_EQ(stream.channels, c.expected.channels) << c.what;
    // The time goes through text and back to a float, so it is compared within the usual few units
    // in the last place and not bit by bit.
    EXPECT_FLOAT_EQ(stream.packet_time_ms, c.expected.packet_time_ms) << c.what;
    EXPECT_EQ(stream.source, c.expected.source) << c.what;
  }
}

// The reference reading of a TAI time, in 128-bit arithmetic.
bool ReferenceTai(const std::string& text, long long& out) {
  const std::size_t colon = text.find(':');
  // There must be something on both sides of the first colon: "5", ":5" and "5:" all end here.
  if (text.empty() || colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  // Seconds may reach LLONG_MAX before they are multiplied by 1e9, about 9.2e27. That is far
  // beyond 64 bits but well within the 1.7e38 of a signed 128-bit number, so the range can be
  // checked after the arithmetic instead of around it.
  __int128 seconds = 0;
  __int128 fraction = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Just the first colon is skipped. A second one falls through to the digit check, which is
    // what refuses "1:2:3"; signs and blanks end there as well.
    if (i == colon) continue;
    if (text[i] < '0' || text[i] > '9') return false;
    __int128& part = i < colon ? seconds : fraction;
    part = part * 10 + (text[i] - '0');
    // Tested after every digit, so the part is never above LLONG_MAX when it is multiplied by ten
    // again, and no run of digits, however long, can overflow the 128 bits.
    if (part > static_cast<__int128>(LLONG_MAX)) return false;
  }
  // The second part is a count of nanoseconds, not a decimal fraction: "0:5" is 5 ns and not half
  // a second. Its value is bounded rather than its number of digits, so leading zeros pass and
  // 1000000000 does not.
  if (fraction >= kSecond) return false;
  const __int128 total = seconds * kSecond + fraction;
  // The last time that fits is "9223372036:854775807", which is exactly LLONG_MAX. One nanosecond
  // more is refused here, although each part by itself is within its range.
  if (total > static_cast<__int128>(LLONG_MAX)) return false;
  // Written on success alone. The comparison with ParseTaiTimestamp relies on this, as it also
  // compares the output after a refusal.
  out = static_cast<long long>(total);
  return true;
}

TEST(NmosConnection, TaiTimesParseExactlyWithinSignedNanoseconds) {
  const std::vector<std::pair<std::string, long long>> good = {
      {"1700000000:0", 1700000000LL * kSecond}, {"0:500000000", 500000000}, {"0:0", 0},
      {"9223372036:854775807", LLONG_MAX}};
  for (const auto& [text, value] : good) {
    // Not 0, so that the case "0:0" shows its value was written and not merely left alone.
    long long out = -1;
    EXPECT_TRUE(nmos::ParseTaiTimestamp(text, out)) << text;
    EXPECT_EQ(out, value) << text;
  }
  for (const std::string text : {":5", "5:", "5", "-1:0", "1:2:3", "1:1000000000", "", " 1:0", "1:0 ", "+1:0", "1.5",
                                 "9223372036:854775808", "9223372037:0", "99999999999999999999:0", "1:99999999999999999999"}) {
    // A refused text must leave the caller's variable as it was; 42 is the value none of these
    // texts could give.
    long long out = 42;
    EXPECT_FALSE(nmos::ParseTaiTimestamp(text, out)) << text;
    EXPECT_EQ(out, 42) << text;
  }
  // The seed is fixed and the generator's sequence is laid down by the C++ standard, so a text
  // that fails turns up again on the next run.
  std::mt19937_64 random(69);
  // The colon is in here three times out of 18 characters. A quarter of the characters are drawn
  // from this set, which makes about one in 24 a colon; with lengths up to 23 a fair share of the
  // texts then has the single colon that a valid time needs.
  const std::string alphabet = "0123456789:::-+ .a";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i)
      text += random() % 4 == 0 ? alphabet[random() % alphabet.size()] : static_cast<char>('0' + random() % 10);
    // Both outputs start out equal, so comparing them after a refusal proves that the parser left
    // its output untouched.
    long long expected = 7;
    long long got = 7;
    const bool reference = ReferenceTai(text, expected);
    ASSERT_EQ(nmos::ParseTaiTimestamp(text, got), reference) << text;
    ASSERT_EQ(got, expected) << text;
  }
}

// Builds a sender by hand whose constraints list one address and one port. The senders the manager
// makes itself leave the destination open, so the answers about values missing from /constraints
// need this narrower one to be reached.
Resource RtpSender(const std::string& interface_address, const std::string& destination, unsigned port) {
  Resource r;
  r.is_sender = true;
  // In this JSON library a brace list of pairs that start with a string becomes an object and any
  // other list an array, so {"enum", {x}} inside another list gives "enum":[x]. A source port of 0
  // is within its range here, while the destination port has a single value.
  json leg = {{"source_ip", {{"enum", {interface_address}}}},
              {"destination_ip", {{"enum", {destination}}}},
              {"source_port", {{"minimum", 0}, {"maximum", 65535}}},
              {"destination_port", {{"enum", {port}}}},
              {"rtp_enabled", {{"enum", {true, false}}}}};
  // The number of entries in this array is the number of legs a request must have: one entry here
  // is what leads to "transport_params must have 1 leg(s)".
  r.constraints = json::array({leg});
  return r;
}

TEST(NmosConnection, StagedRequestsAreRefusedWithTheFirstProblemInOrder) {
  // ValidatePatch and ResolveAuto are given the resource to work on, so this test needs neither
  // streams nor an id store behind the manager.
  NmosConnectionManager manager(nullptr, nullptr, nullptr);
  manager.Initialize("192.168.1.20", 8);
  const Resource sender = RtpSender("192.168.1.20", "239.1.2.3", 5004);
  Resource receiver;
  receiver.is_sender = false;
  receiver.constraints = manager.ReceiverConstraints();
  Resource websocket;
  // The kind decides which rules a parameter is held to. In a resource of this kind
  // connection_authorization may be a boolean or "auto", and connection_uri may be null, where a
  // sender's source_ip may not.
  websocket.transport_kind = 1;
  websocket.constraints = json::array({{{"connection_uri", {{"enum", {"ws://h:1/"}}}},
                                        {"connection_authorization", {{"enum", {false}}}},
                                        {"ext_is_07_source_id", {{"enum", {"s"}}}},
                                        {"ext_is_07_rest_api_url", {{"enum", {"http://h/"}}}}}});
  const std::string uuid = "0d6b8e3c-5a2f-4c1e-9b7d-2f4a6c8e0a1b";
  struct Case {
    const Resource* resource;
    std::string body;
    std::string reason;
  };
  // Where a body has two faults the expected reason fixes the order of the checks. The activation
  // is looked at before master_enable, an unknown activation field before a bad mode, and a port's
  // range before its list of values. A requested_time must be well formed even for an immediate
  // activation, which has no use for it.
  const std::vector<Case> cases = {
      {&sender, R"([])", "Body must be an object"},
      {&sender, R"({})", ""},
      {&sender, R"({"master_enable":"yes","activation":5})", "activation must be an object with a mode"},
      {&sender, R"({"activation":{"requested_time":null}})", "activation must be an object with a mode"},
      {&sender, R"({"activation":{"mode":null}})", ""},
      {&sender, R"({"activation":{"mode":null,"foo":1}})", "activation has unknown field foo"},
      {&sender, R"({"activation":{"mode":"later","foo":1}})", "activation has unknown field foo"},
      {&sender, R"({"activation":{"mode":"later"}})", "activation.mode is not a valid mode"},
      {&sender, R"({"activation":{"mode":3}})", "activation.mode is not a valid mode"},
      {&sender, R"({"activation":{"mode":"activate_scheduled_relative"}})", "a scheduled activation needs requested_time"},
      {&sender, R"({"activation":{"mode":"activate_scheduled_absolute","requested_time":null}})",
       "a scheduled activation needs requested_time"},
      {&sender, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"0:500000000"}})", ""},
      {&sender, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"1.5"}})",
       "activation.requested_time must be <seconds>:<nanoseconds> or null"},
      {&sender, R"({"activation":{"mode":"activate_immediate","requested_time":5}})",
       "activation.requested_time must be <seconds>:<nanoseconds> or null"},
      {&sender, R"({"activation":{"mode":"activate_scheduled_absolute","requested_time":"99999999999:0"}})",
       "activation.requested_time must be <seconds>:<nanoseconds> or null"},
      {&sender, R"({"master_enable":1})", "master_enable must be a boolean"},
      {&sender, R"({"sender_id":null})", "Unknown field sender_id"},
      {&receiver, R"({"receiver_id":null})", "Unknown field receiver_id"},
      {&sender, R"({"transport_file":{}})", "Unknown field transport_file"},
      {&sender, R"({"colour":"red"})", "Unknown field colour"},
      {&sender, R"({"receiver_id":")" + uuid + R"("})", ""},
      {&receiver, R"({"sender_id":"0D6B8E3C-5A2F-4C1E-9B7D-2F4A6C8E0A1B"})", "sender_id must be a UUID or null"},
      {&receiver, R"({"sender_id":7})", "sender_id must be a UUID or null"},
      {&receiver, R"({"transport_file":[]})", "transport_file must be an object"},
      {&receiver, R"({"transport_file":{"data":null,"kind":1}})", "transport_file has unknown field kind"},
      {&receiver, R"({"transport_file":{"data":5}})", "transport_file.data must be a string or null"},
      {&receiver, R"({"transport_file":{"type":"application/sdp","data":null}})", ""},
      {&sender, R"({"transport_params":[]})", "transport_params must have 1 leg(s)"},
      {&sender, R"({"transport_params":{}})", "transport_params must have 1 leg(s)"},
      {&sender, R"({"transport_params":[5]})", "each transport_params leg must be an object"},
      {&sender, R"({"transport_params":[{"destination_port":0}]})", "destination_port out of range"},
      {&sender, R"({"transport_params":[{"source_port":0}]})", ""},
      {&sender, R"({"transport_params":[{"source_port":65536}]})", "source_port out of range"},
      {&sender, R"({"transport_params":[{"source_port":-1}]})", "source_port out of range"},
      {&sender, R"({"transport_params":[{"source_port":184467440737095516150}]})", "source_port must be an integer or \"auto\""},
      {&sender, R"({"transport_params":[{"destination_port":5004.0}]})", "destination_port must be an integer or \"auto\""},
      {&sender, R"({"transport_params":[{"destination_port":6000}]})", "destination_port is not one of the values in /constraints"},
      {&sender, R"({"transport_params":[{"destination_port":"auto","source_ip":"auto"}]})", ""},
      {&sender, R"({"transport_params":[{"source_ip":null}]})", "source_ip may not be null"},
      {&sender, R"({"transport_params":[{"source_ip":5}]})", "source_ip must be a string"},
      {&sender, R"({"transport_params":[{"source_ip":"somewhere"}]})", "source_ip is not an IP address"},
      {&sender, R"({"transport_params":[{"source_ip":"10.0.0.1"}]})", "source_ip is not one of the values in /constraints"},
      {&sender, R"({"transport_params":[{"multicast_ip":null}]})", "transport_params has unsupported parameter multicast_ip"},
      {&sender, R"({"transport_params":[{"rtp_enabled":"yes"}]})", "rtp_enabled must be a boolean"},
      {&receiver, R"({"transport_params":[{"source_ip":"auto"}]})", "source_ip may not be \"auto\""},
      {&receiver, R"({"transport_params":[{"multicast_ip":null,"source_ip":null}]})", ""},
      {&receiver, R"({"transport_params":[{"multicast_ip":7}]})", "multicast_ip must be a string"},
      {&receiver, R"({"transport_params":[{"multicast_ip":"239.1.1.1","source_ip":"10.1.1.1","destination_port":5006}]})", ""},
      // IPv6 is switched off here: the reason says so, not that it is no address.
      {&receiver, R"({"transport_params":[{"interface_ip":"ff02::1"}]})",
       "interface_ip ff02::1 is an IPv6 address, and IPv6 is switched off in the network settings"},
      // An address text goes on past a NUL byte: it is not the address before it.
      {&receiver, R"({"transport_params":[{"multicast_ip":"239.1.1.1\u0000x"}]})", "multicast_ip is not an IP address"},
      {&sender, R"({"transport_params":[{"destination_ip":"239.1.2.3\u0000"}]})", "destination_ip is not an IP address"},
      {&receiver, R"({"transport_params":[{"interface_ip":"10.0.0.9"}]})", "interface_ip is not one of the values in /constraints"},
      {&receiver, R"({"transport_params":[{"destination_port":70000}]})", "destination_port out of range"},
      {&websocket, R"({"transport_params":[{"connection_authorization":true}]})",
       "connection_authorization is not one of the values in /constraints"},
      {&websocket, R"({"transport_params":[{"connection_authorization":"auto","connection_uri":"auto"}]})", ""},
      {&websocket, R"({"transport_params":[{"connection_authorization":1}]})", "connection_authorization must be a boolean or \"auto\""},
      {&websocket, R"({"transport_params":[{"connection_uri":3}]})", "connection_uri must be a string or null"},
      {&websocket, R"({"transport_params":[{"ext_is_07_source_id":5}]})", "ext_is_07_source_id is not one of the values in /constraints"},
  };
  // An empty reason means that the request would be accepted. The resource is passed as const, so
  // a check cannot stage anything.
  for (const Case& c : cases) EXPECT_EQ(manager.ValidatePatch(*c.resource, json::parse(c.body)), c.reason) << c.body;

  // Each "auto" is answered from the constraints of its own parameter: the destination from its
  // one listed value. The source port has a range and no list, and comes out as 5004.
  const json sender_auto = manager.ResolveAuto(
      sender, json::parse(R"([{"source_ip":"auto","destination_ip":"auto","destination_port":"auto","source_port":"auto"}])"));
  EXPECT_EQ(sender_auto, json::parse(R"([{"source_ip":"192.168.1.20","destination_ip":"239.1.2.3","destination_port":5004,"source_port":5004}])"));
  Resource bare = sender;
  // A destination that may be anything has nothing to resolve to, so its "auto" stays in the
  // result, whereas a port that has just a range gives 5004. A leg beyond those in the
  // constraints, here {"x":"auto"}, passes through unchanged.
  bare.constraints[0]["destination_ip"] = json::object();
  bare.constraints[0]["destination_port"] = {{"minimum", 1}, {"maximum", 65535}};
  EXPECT_EQ(manager.ResolveAuto(bare, json::parse(R"([{"destination_ip":"auto","destination_port":"auto"},{"x":"auto"}])")),
            json::parse(R"([{"destination_ip":"auto","destination_port":5004},{"x":"auto"}])"));
  EXPECT_EQ(manager.ResolveAuto(receiver, json::parse(R"([{"interface_ip":"auto","destination_port":"auto"}])")),
            json::parse(R"([{"interface_ip":"192.168.1.20","destination_port":5004}])"));
  EXPECT_EQ(manager.ResolveAuto(websocket, json::parse(R"([{"connection_uri":"auto","connection_authorization":"auto"}])")),
            json::parse(R"([{"connection_uri":"ws://h:1/","connection_authorization":false}])"));
  // Anything that is not an array of legs comes back as it was given.
  EXPECT_EQ(manager.ResolveAuto(sender, json::object()), json::object());
}

// Running streams (outbound on capturing transports, inbound on loopback),
// a connection manager over them with its state in a temporary storage
// folder, and the TAI clock in the test's hand.
class NmosConnectionStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before MakeManager, which loads the staged documents from this folder; the
    // outcome of a test would otherwise depend on what an earlier run had left behind.
    OrvexCoreUtilities::setStorageFolderOverride(folder.path().string());
    // The clock reads the fixture's own counter through the captured this pointer, so the function
    // must be taken out again in TearDown, before the fixture is gone.
    nmos::TaiClock::Set([this] { return now.load(); });
    in_port = orvex::testing::FreePort(SOCK_DGRAM);
    // Two destinations, because a sender's documents show the first one alone. The second is there
    // to prove that moving the first leaves it where it was.
    ASSERT_TRUE(StartOutbound(21, {Destination("239.1.2.3", 5004), Destination("239.1.2.4", 5006)}));
    ASSERT_TRUE(StartInbound(11, "127.0.0.1", in_port));
    MakeManager();
  }
  void TearDown() override {
    // The manager goes first, while the streams and the clock it works with are still there. The
    // streams are ended after that, and the storage folder is given back last.
    manager.reset();
    // Drops the function that holds a pointer to this fixture; the clock is shared by the whole
    // process and outlives the test.
    nmos::TaiClock::Set({});
    outbound->TeardownAllOutboundAudioStreams();
    inbound->TeardownAllInboundStreams();
    OrvexCoreUtilities::setStorageFolderOverride("");
  }

  static RemoteAddressConfig Destination(const std::string& address, int port) {
    RemoteAddressConfig d;
    d.ip_address = address;
    d.port = port;
    return d;
  }
  // The session version and the name come back in the transport file as "o=- 21 3" and "s=to the
  // truck". Format 4 is L24 and the default; 256 makes a stream that is no sender and takes 20 ms
  // packets in place of 1 ms.
  bool StartOutbound(std::uint32_t id, const std::vector<RemoteAddressConfig>& destinations, std::uint64_t format = 4) {
    OutboundAudioStreamConfig config;
    config.session_id = id;
    config.remote_addresses = destinations;
    config.audio_format = format;
    config.number_of_channels = 2;
    config.sample_rate = 48000;
    config.session_version = 3;
    config.stream_name = "to the truck";
    config.packet_time = format == 256 ? kPacketTime20ms : kPacketTime1ms;
    // Each stream gets a transport of its own that captures the output, so nothing has to be
    // listening at the addresses used here.
    return outbound->StartOutboundStream(config, 1000, 18, 20, std::make_shared<orvex::testing::CapturingOutputTransport>());
  }
  // Receives L16 (code 2) with packet time code 3, which is 1 ms. The reconnect test checks that
  // the name given here outlives a change of address and format.
  bool StartInbound(std::uint32_t id, const std::string& address, int port) {
    InboundAudioStreamConfig c;
    c.session_id = id;
    c.source_address.ip_address = address;
    c.source_address.port = port;
    c.number_of_channels = 2;
    c.sample_rate = 48000;
    c.packet_time = 3;
    c.audio_format = 2;
    c.stream_name = "from the desk";
    return inbound->StartInboundStream(c);
  }
  // Doubles as a restart of the engine: called a second time it builds a new manager over the same
  // folder while the streams go on running. Documents and pending activations can then come from
  // the state file alone.
  void MakeManager() {
    // The old manager is destroyed before the new one is built, so that two of them never work on
    // one state file.
    manager.reset();
    // Read again from its file, and that is what gives sessions 21 and 11 the same ids after a
    // restart; the state file is keyed by these ids.
    ids = std::make_shared<nmos::NmosIdStore>(folder.file("nmos_resources.json"));
    manager = std::make_unique<NmosConnectionManager>(outbound, inbound, ids);
    manager->Initialize("127.0.0.1", 16);
    // One entry per report, so the size of the list counts reports and not resources: two
    // activations applied in one pass make one entry with two ids.
    manager->SetOnActivated([this](const std::vector<std::string>& list) { activations.push_back(list); });
    manager->Refresh();
    sender = ids->GetOrCreateSenderIds(21).sender_id;
    receiver = ids->GetOrCreateReceiverIds(11);
  }
  // PatchStaged tells its caller about an immediate activation through the flag and does not call
  // the callback for it. Recording it here puts it in the same list as the scheduled ones, which
  // do arrive by the callback. The body must be valid JSON, as the parse would throw.
  int Patch(const std::string& id, const std::string& body, json& answer) {
    bool activated = false;
    const int status = manager->PatchStaged(id, json::parse(body), answer, activated);
    if (activated) activations.push_back({id});
    return status;
  }
  std::shared_ptr<OutboundStream> Outbound(std::uint32_t id) {
    // The map is read under the outbound manager's own lock. The shared pointer that is returned
    // keeps the stream alive after the lock is released, even if the stream is stopped meanwhile.
    // An unknown session throws from at().
    std::lock_guard hold(outbound->mutex());
    return outbound->streams().at(id);
  }
  // Returns a list because one session may have several streams, one for each redundant leg, and a
  // receiver stands for all of them.
  std::vector<std::shared_ptr<InboundStream>> Inbound(std::uint32_t session) {
    std::vector<std::shared_ptr<InboundStream>> found;
    for (const auto& [key, stream] : inbound->GetInboundStreams())
      if (stream->session_id() == session) found.push_back(stream);
    return found;
  }
  // The state file once the saves asked for so far are written.
  std::string StateText() {
    // Saves are written behind the request that asked for them, so reading the file without this
    // wait could show an older state. Without a manager the file is read as it is.
    if (manager) manager->FlushSaves();
    return ReadWholeFile(folder.file("nmos_connection.json"));
  }
  json StateFile() { return json::parse(StateText()); }

  // Declared first and so destroyed last: the id store and the manager, whose files lie in this
  // folder, are gone by the time it is removed.
  TempFolder folder;
  // Atomic because activations can also run on an HTTP server's thread, which reads the clock
  // while the test thread moves it.
  std::atomic<long long> now{kStart};
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  // Must stay above the two stream managers. Members are built in the order in which they are
  // declared, and both managers are constructed from this object.
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  std::shared_ptr<OutboundStreamManager> outbound = std::make_shared<OutboundStreamManager>(settings, nullptr, pool);
  std::shared_ptr<InboundStreamManager> inbound = std::make_shared<InboundStreamManager>(settings, nullptr, pool);
  std::shared_ptr<nmos::NmosIdStore> ids;
  std::unique_ptr<NmosConnectionManager> manager;
  std::vector<std::vector<std::string>> activations;
  std::string sender;
  std::string receiver;
  int in_port = 0;
  orvex::testing::CapturingLogSink log;
};

TEST_F(NmosConnectionStreams, ResourcesFollowTheStreamsAndTheirFirstDestination) {
  EXPECT_EQ(manager->SenderIds(), std::vector<std::string>{sender});
  EXPECT_EQ(manager->ReceiverIds(), std::vector<std::string>{receiver});
  const auto s = manager->Resource(sender);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->multicast);
  // A controller may send the stream anywhere of the interface's family.
  EXPECT_EQ(s->constraints[0]["destination_ip"], json::object());
  // The port's range starts at 1, so a request cannot name port 0, although a sender without a
  // destination shows 0 in its own document.
  EXPECT_EQ(s->constraints[0]["destination_port"], json::parse(R"({"minimum":1,"maximum":65535})"));
  EXPECT_EQ(s->constraints[0]["source_ip"], json::parse(R"({"enum":["127.0.0.1"]})"));
  EXPECT_EQ(s->active, json::parse(R"({"master_enable":true,"activation":{"mode":null,"requested_time":null,"activation_time":null},
    "receiver_id":null,"transport_params":[{"source_ip":"127.0.0.1","destination_ip":"239.1.2.3","source_port":5004,"destination_port":5004,"rtp_enabled":true}]})"));
  // A resource that has not been staged yet offers its active document as the staged one, so a
  // controller can start from what is in force.
  EXPECT_EQ(s->staged, s->active);
  const auto r = manager->Resource(receiver);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->multicast);
  // The stream receives from a unicast address, so that address is shown as source_ip and
  // multicast_ip is null. The port is picked at run time and therefore spliced into the text.
  EXPECT_EQ(r->active["transport_params"][0],
            json::parse(R"({"interface_ip":"127.0.0.1","multicast_ip":null,"source_ip":"127.0.0.1","destination_port":)" +
                        std::to_string(in_port) + R"(,"rtp_enabled":true})"));
  // At this point the file is exactly the two staged documents, each under its resource's id.
  EXPECT_EQ(StateFile(), json({{sender, s->staged}, {receiver, r->staged}}));
  const std::string sdp = manager->SenderTransportFile(21);
  EXPECT_NE(sdp.find("o=- 21 3 IN IP4 127.0.0.1\r\ns=to the truck\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("c=IN IP4 239.1.2.3/16\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\n"), std::string::npos) << sdp;
  // An unknown session has an empty transport file, but the constraints asked for it are still the
  // general ones and not an error.
  EXPECT_EQ(manager->SenderTransportFile(99), "");
  EXPECT_EQ(manager->SenderConstraints(99)[0]["destination_port"], json::parse(R"({"minimum":1,"maximum":65535})"));

  // Nothing changed: nothing is written.
  std::filesystem::remove(folder.file("nmos_connection.json"));
  manager->Refresh();
  EXPECT_FALSE(std::filesystem::exists(folder.file("nmos_connection.json")));
  // Opus streams are no senders; a stopped stream's resource goes and that is saved.
  ASSERT_TRUE(StartOutbound(22, {Destination("127.0.0.1", 6000)}, 256));
  // Session 22 is still running at this point, so the empty list below shows both that its format
  // makes it no sender and that session 21 is gone.
  ASSERT_TRUE(outbound->StopOutboundStream(21));
  manager->Refresh();
  EXPECT_TRUE(manager->SenderIds().empty());
  EXPECT_FALSE(manager->SubscriptionFor(sender));
  // The removed sender's staged document stays in the file.
  EXPECT_TRUE(StateFile().contains(sender));
  // Infrastructure streams are no senders either.
  ASSERT_TRUE(StartOutbound(23, {Destination("127.0.0.1", 6002)}));
  manager->Refresh();
  ASSERT_EQ(manager->SenderIds().size(), 1u);
  // The flag is set on a running stream that has already been listed, so the next refresh has to
  // take the resource away again, not merely decline to add it.
  Outbound(23)->infrastructure.store(true);
  manager->Refresh();
  EXPECT_TRUE(manager->SenderIds().empty());
  const auto subscription = manager->SubscriptionFor(receiver);
  ASSERT_TRUE(subscription);
  // No sender is named, yet the subscription is active: the id tells whom the receiver was told to
  // hear, the flag whether it is receiving.
  EXPECT_EQ(subscription->id, "");
  EXPECT_TRUE(subscription->active);
}

// A receiver's transport parameters name addresses only: a source filter
// given by host name shows as its address, and a name that does not resolve
// (no longer, say) as null, never the lookup's "NOT FOUND" nor the name, which
// no controller takes for an address (the schema wants an IPv4 or IPv6 one).
TEST_F(NmosConnectionStreams, AReceiversAddressesAreAddressesOrNull) {
  // With this the name has no address in the rows below, whatever the host's own resolver might
  // say to it.
  orvex::testing::NameLookups::Watch("gone.test", true);
  struct Case {
    std::string address;
    std::string filter;
    json multicast_ip;
    json source_ip;
  };
  // The kind of the address decides the member it goes into: a group goes into multicast_ip, with
  // the filter as source_ip, while a unicast source goes into source_ip with multicast_ip null.
  // "localhost" shows both at work, once as a filter and once as the source.
  const Case cases[] = {
      {"239.5.5.5", "localhost", "239.5.5.5", "127.0.0.1"},
      {"239.5.5.5", "127.0.0.9", "239.5.5.5", "127.0.0.9"},
      {"239.5.5.5", "", "239.5.5.5", nullptr},
      {"239.5.5.5", "gone.test", "239.5.5.5", nullptr},
      {"localhost", "", nullptr, "127.0.0.1"},
      {"gone.test", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    InboundAudioStreamConfig config;
    config.session_id = 31;
    config.source_address.ip_address = c.address;
    config.source_address.port = 5010;
    config.source_address.multicast_sender_ip = c.filter;
    config.number_of_channels = 2;
    config.sample_rate = 48000;
    config.packet_time = 3;
    config.audio_format = 2;
    // Built but not started. ReceiverLeg describes the stream it is handed, so the manager does
    // not need to know it and no port is opened.
    const InboundStream stream(config, settings.audioTuning, 0, nullptr);
    EXPECT_EQ(manager->ReceiverLeg(stream), json({{"interface_ip", "127.0.0.1"},
                                                  {"multicast_ip", c.multicast_ip},
                                                  {"source_ip", c.source_ip},
                                                  {"destination_port", 5010},
                                                  {"rtp_enabled", true}}))
        << c.address << " " << c.filter;
  }
}

// A sender whose destination is named by host shows it as the address it
// sends to, so that a controller can send the document back as it read it: the
// activation keeps the name. One whose name does not resolve names none.
TEST_F(NmosConnectionStreams, ASendersDestinationIsItsAddress) {
  orvex::testing::NameLookups::Watch("gone.test", true);
  ASSERT_TRUE(StartOutbound(24, {Destination("localhost", 6010)}));
  ASSERT_TRUE(StartOutbound(25, {Destination("gone.test", 6012)}));
  manager->Refresh();
  const std::string named = ids->GetOrCreateSenderIds(24).sender_id;
  const std::string gone = ids->GetOrCreateSenderIds(25).sender_id;
  // Reads the active document anew on each call, as a refresh or an activation may have replaced
  // it. The resource must exist, since the optional is dereferenced unchecked.
  const auto leg = [&](const std::string& id) { return manager->Resource(id)->active["transport_params"][0]; };
  EXPECT_EQ(leg(named)["destination_ip"], "127.0.0.1");
  EXPECT_EQ(leg(named)["destination_port"], 6010);
  // A sender's unknown address is an empty string, the same as for a sender without a destination;
  // a receiver shows null in such a case.
  EXPECT_EQ(leg(gone)["destination_ip"], "");
  EXPECT_NE(manager->SenderTransportFile(24).find("c=IN IP4 127.0.0.1\r\n"), std::string::npos);
  json answer;
  const json sent = {{"transport_params", json::array({leg(named)})},
                     {"activation", {{"mode", "activate_immediate"}}}};
  EXPECT_EQ(Patch(named, sent.dump(), answer), 200) << answer.dump();
  EXPECT_EQ(Outbound(24)->session_info().destinations.front().ip_address, "localhost");
  // A refresh finds the document as the stream is: nothing to follow.
  const json before = manager->Resource(named)->active;
  manager->Refresh();
  EXPECT_EQ(manager->Resource(named)->active, before);
}

// While this engine holds its failover group's virtual IP its senders'
// documents name that address as their source: a controller that sends a
// document back as it read it is not refused for it.
TEST_F(NmosConnectionStreams, ASenderHoldingTheVirtualIpTakesItsOwnSourceBack) {
  const std::string interfaces = ServiceUtils::describeIpv4Interfaces();
  const auto open = interfaces.find('(');
  const auto close = interfaces.find(')', open);
  if (open == std::string::npos || close == std::string::npos)
    GTEST_SKIP() << "this host has no IPv4 interface besides the loopback";
  const std::string vip = interfaces.substr(open + 1, close - open - 1);
  audio_worker::MeshState state;
  // The group's primary instance is 5 and Update is told that this engine is 5 as well, which
  // makes it the holder. The address goes in with a prefix length and HeldVirtualIp gives it back
  // without one.
  auto& group = (*state.mutable_failover_groups())[5];
  group.set_core_id(5);
  group.set_primary_instance_id(5);
  group.set_standby_instance_id(7);
  group.set_virtual_ip(vip + "/24");
  MeshIdentity& identity = MeshIdentity::Instance();
  identity.Update(state, 5);
  // The identity is one object for the whole process. A guard clears it even when an ASSERT leaves
  // the test early, so no later test finds this engine holding a virtual IP.
  struct Released {
    ~Released() { MeshIdentity::Instance().Update({}, 0); }
  } released;
  ASSERT_EQ(identity.HeldVirtualIp(), vip);
  // Built again now that the address is held, so that the documents and constraints are made with
  // it from the start.
  MakeManager();
  const json read = manager->Resource(sender)->active["transport_params"];
  EXPECT_EQ(read[0]["source_ip"], vip);
  // The interface's own address stays permitted next to the virtual one, so a document read before
  // the takeover can be sent back as well.
  EXPECT_EQ(manager->Resource(sender)->constraints[0]["source_ip"], json({{"enum", {"127.0.0.1", vip}}}));
  json answer;
  const json body = {{"transport_params", read}, {"activation", {{"mode", "activate_immediate"}}}};
  EXPECT_EQ(Patch(sender, body.dump(), answer), 200) << answer;
  // Released, the address is no source of this engine's any more.
  identity.Update({}, 0);
  manager->Refresh();
  EXPECT_EQ(manager->Resource(sender)->constraints[0]["source_ip"], json::parse(R"({"enum":["127.0.0.1"]})"));
  // The very body that was accepted a moment ago is refused now, since its source_ip has left the
  // list in the constraints.
  EXPECT_EQ(Patch(sender, body.dump(), answer), 400) << answer;
  // Nor do its documents name it, nor does an activation of the staged one.
  EXPECT_EQ(manager->Resource(sender)->active["transport_params"][0]["source_ip"], "127.0.0.1");
  // The staged document has to follow the release as well. The activation after this names no
  // transport parameters, so it works with the source that is staged.
  EXPECT_EQ(manager->Resource(sender)->staged["transport_params"][0]["source_ip"], "127.0.0.1");
  ASSERT_EQ(Patch(sender, R"({"activation":{"mode":"activate_immediate"}})", answer), 200) << answer;
  EXPECT_EQ(manager->Resource(sender)->active["transport_params"][0]["source_ip"], "127.0.0.1");
}

TEST_F(NmosConnectionStreams, ImmediateActivationsSwitchTheSendersStream) {
  json answer;
  // A quarter of a second past the start, so that the nanosecond part of the reported time,
  // "1800000000:250000000", is not zero and can be told from a default.
  now = kStart + 250000000;
  ASSERT_EQ(Patch(sender, R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})", answer), 200) << answer;
  EXPECT_EQ(answer["activation"], json::parse(R"({"mode":"activate_immediate","requested_time":null,"activation_time":"1800000000:250000000"})"));
  EXPECT_FALSE(Outbound(21)->rtp_sending_enabled.load());
  auto s = manager->Resource(sender);
  // Once it has been carried out, the staged document's activation goes back to null fields, ready
  // for the next request, while the active document keeps the mode and the time at which it took
  // effect.
  EXPECT_EQ(s->staged["activation"], nmos::DefaultActivation());
  EXPECT_EQ(s->active["activation"], answer["activation"]);
  EXPECT_EQ(s->active["master_enable"], false);
  EXPECT_EQ(activations, std::vector<std::vector<std::string>>{{sender}});
  EXPECT_FALSE(log.matching("NMOS sender 21 disabled via IS-05").empty());
  // rtp_enabled false disables too; "auto" is staged as given and resolved when active.
  ASSERT_EQ(Patch(sender, R"({"master_enable":true,"transport_params":[{"rtp_enabled":false,"destination_port":"auto"}],"activation":{"mode":"activate_immediate"}})", answer), 200);
  EXPECT_FALSE(Outbound(21)->rtp_sending_enabled.load());
  // The answer to a request shows the staged document, where "auto" stays as it was sent. The
  // active document has the port it was resolved to, 5004.
  EXPECT_EQ(answer["transport_params"][0]["destination_port"], "auto");
  EXPECT_EQ(manager->Resource(sender)->active["transport_params"][0]["destination_port"], 5004);
  // Names just one parameter. The rest, master_enable true among it, is still staged from the
  // request before, which is why this is enough to start the stream again.
  ASSERT_EQ(Patch(sender, R"({"transport_params":[{"rtp_enabled":true}],"activation":{"mode":"activate_immediate"}})", answer), 200);
  EXPECT_TRUE(Outbound(21)->rtp_sending_enabled.load());
  // Staging without an activation changes only the staged document.
  ASSERT_EQ(Patch(sender, R"({"master_enable":false})", answer), 200);
  EXPECT_TRUE(Outbound(21)->rtp_sending_enabled.load());
  // Staging by itself is saved, so that a change that has not been activated is not lost in a
  // restart.
  EXPECT_EQ(StateFile()[sender]["master_enable"], false);
  // A refused request changes nothing and saves nothing.
  const std::string before = StateText();
  // The first member is valid and the second is not. The request is refused as a whole, so
  // master_enable must not have been taken from it.
  ASSERT_EQ(Patch(sender, R"({"master_enable":true,"bogus":1})", answer), 400);
  EXPECT_EQ(answer, nmos::Error(400, "Invalid request", "Unknown field bogus"));
  EXPECT_EQ(manager->Resource(sender)->staged["master_enable"], false);
  EXPECT_EQ(StateText(), before);
  EXPECT_EQ(Patch("nope", "{}", answer), 404);
  EXPECT_EQ(answer, nmos::Error(404, "Resource not found", "nope"));
}

TEST_F(NmosConnectionStreams, AStagedDestinationMovesTheSendersStream) {
  json answer;
  // Refused: another family, the unspecified and the broadcast address; nothing moves.
  for (const char* refused : {"::1", "0.0.0.0", "255.255.255.255"}) {
    const std::string body = std::string(R"({"transport_params":[{"destination_ip":")") + refused +
                             R"("}],"activation":{"mode":"activate_immediate"}})";
    EXPECT_EQ(Patch(sender, body, answer), 400) << refused << " " << answer;
  }
  EXPECT_EQ(Outbound(21)->session_info().destinations.front().ip_address, "239.1.2.3");
  // A unicast address and another port: the stream, its transport file and
  // the active document follow; the IS-04 sender is touched.
  activations.clear();
  ASSERT_EQ(Patch(sender, R"({"transport_params":[{"destination_ip":"127.0.0.1","destination_port":6100}],"activation":{"mode":"activate_immediate"}})", answer), 200) << answer;
  // The first destination alone is replaced. The second one belongs to the stream but not to the
  // sender's documents, so an activation must leave it as it is.
  const auto moved = Outbound(21)->session_info().destinations;
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].ip_address, "127.0.0.1");
  EXPECT_EQ(moved[0].port, 6100);
  EXPECT_EQ(moved[1].ip_address, "239.1.2.4");
  const std::string sdp = manager->SenderTransportFile(21);
  // The line ends right after the address: having become unicast, the sender no longer has a TTL
  // in its connection line.
  EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio 6100 "), std::string::npos) << sdp;
  EXPECT_EQ(manager->Resource(sender)->active["transport_params"][0]["destination_ip"], "127.0.0.1");
  EXPECT_EQ(activations, std::vector<std::vector<std::string>>{{sender}});
  EXPECT_FALSE(log.matching("destination moved from 239.1.2.3:5004 to 127.0.0.1:6100").empty());
  // "auto" leaves the stream where it now sends, and resolves to it.
  ASSERT_EQ(Patch(sender, R"({"transport_params":[{"destination_ip":"auto","destination_port":"auto"}],"activation":{"mode":"activate_immediate"}})", answer), 200) << answer;
  // The port stays at 6100 and does not go back to the 5004 the stream was started with: "auto"
  // means where the stream is now.
  EXPECT_EQ(Outbound(21)->session_info().destinations.front().port, 6100);
  EXPECT_EQ(manager->Resource(sender)->active["transport_params"][0]["destination_port"], 6100);
  EXPECT_EQ(manager->Resource(sender)->active["transport_params"][0]["destination_ip"], "127.0.0.1");
  // Back to a multicast group: Refresh sees a multicast sender again.
  ASSERT_EQ(Patch(sender, R"({"transport_params":[{"destination_ip":"239.1.9.9","destination_port":5004}],"activation":{"mode":"activate_immediate"}})", answer), 200);
  // The resource's multicast flag is looked at after a refresh, in which the manager compares its
  // resources with the streams as they are.
  manager->Refresh();
  EXPECT_TRUE(manager->Resource(sender)->multicast);
}

TEST_F(NmosConnectionStreams, ScheduledActivationsRunOnTheInjectedClock) {
  json answer;
  // Absolute, two seconds ahead: nothing before, applied at the due time.
  ASSERT_EQ(Patch(sender, R"({"master_enable":false,"activation":{"mode":"activate_scheduled_absolute","requested_time":"1800000002:0"}})", answer), 202);
  // For an absolute request the announced activation_time equals the requested one. For a relative
  // one it is the present plus the requested span, as shown further down.
  EXPECT_EQ(answer["activation"], json::parse(R"({"mode":"activate_scheduled_absolute","requested_time":"1800000002:0","activation_time":"1800000002:0"})"));
  // 423 while it is pending; a bad request is still 400 first.
  EXPECT_EQ(Patch(sender, R"({"master_enable":true})", answer), 423);
  EXPECT_EQ(answer, nmos::Error(423, "A scheduled activation is pending", sender));
  // The request is checked before the lock, so a malformed one gets 400 even though a valid one
  // would get 423.
  EXPECT_EQ(Patch(sender, R"({"master_enable":"no"})", answer), 400);
  // One nanosecond before the time is still too early; the activation becomes due when the clock
  // reaches its time.
  now = kStart + 2 * kSecond - 1;
  manager->ProcessDueActivations();
  EXPECT_TRUE(Outbound(21)->rtp_sending_enabled.load());
  EXPECT_TRUE(activations.empty());
  // The pass comes 50 ms late on purpose, to tell the time asked for from the time of execution.
  // The active document then shows 1800000002:50000000, when it really ran, and not 1800000002:0.
  now = kStart + 2 * kSecond + 50000000;
  manager->ProcessDueActivations();
  EXPECT_FALSE(Outbound(21)->rtp_sending_enabled.load());
  EXPECT_EQ(activations, std::vector<std::vector<std::string>>{{sender}});
  EXPECT_EQ(manager->Resource(sender)->active["activation"]["activation_time"], "1800000002:50000000");
  EXPECT_EQ(manager->Resource(sender)->staged["activation"], nmos::DefaultActivation());
  EXPECT_FALSE(log.matching("NMOS IS-05 scheduled activation applied for " + sender).empty());

  // Relative: due two seconds after the request; cancelled by a null mode.
  ASSERT_EQ(Patch(sender, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"2:0"}})", answer), 202);
  // Counted from the injected present, which is 2.05 s past the start: adding 2 s gives
  // 1800000004:50000000.
  EXPECT_EQ(answer["activation"]["activation_time"], "1800000004:50000000");
  // A null mode cancels the waiting activation and may bring changes along in the same request.
  // They are staged but not applied, so the sender stays off although master_enable is now true.
  ASSERT_EQ(Patch(sender, R"({"master_enable":true,"activation":{"mode":null}})", answer), 200);
  EXPECT_EQ(answer["activation"], nmos::DefaultActivation());
  EXPECT_EQ(answer["master_enable"], true);
  // Well past the cancelled activation's time of 4.05 s, so that one would run in this pass if it
  // had been kept.
  now = kStart + 10 * kSecond;
  manager->ProcessDueActivations();
  EXPECT_FALSE(Outbound(21)->rtp_sending_enabled.load()) << "the cancelled activation never ran";
  EXPECT_EQ(activations.size(), 1u);
  ASSERT_EQ(Patch(sender, R"({"activation":{"mode":null}})", answer), 200);

  // Two due in one pass (one in the past) are applied together and reported once, ids in order.
  ASSERT_EQ(Patch(sender, R"({"activation":{"mode":"activate_scheduled_absolute","requested_time":"100:0"}})", answer), 202);
  // The sender's time of 100 s is long past and still accepted: such an activation waits for the
  // next pass like any other. The receiver's falls due one nanosecond from now.
  ASSERT_EQ(Patch(receiver, R"({"master_enable":false,"activation":{"mode":"activate_scheduled_relative","requested_time":"0:1"}})", answer), 202);
  // A single nanosecond is enough to make the receiver's activation due too, so both belong to the
  // same pass.
  now = now + 1;
  manager->ProcessDueActivations();
  // The ids are not known beforehand, so the expected pair is sorted in the same way as the
  // report.
  std::vector<std::string> both = {sender, receiver};
  std::sort(both.begin(), both.end());
  ASSERT_EQ(activations.size(), 2u);
  EXPECT_EQ(activations[1], both);
  // The master_enable that was staged along with the cancellation takes effect now, with the first
  // activation to follow it.
  EXPECT_TRUE(Outbound(21)->rtp_sending_enabled.load());
  // Switching a receiver off leaves its stream in place and merely stops it receiving, so it can
  // be switched on again without being set up anew.
  for (const auto& stream : Inbound(11)) EXPECT_TRUE(stream->receive_off());
  EXPECT_EQ(manager->Resource(receiver)->active["master_enable"], false);
  ASSERT_EQ(Patch(receiver, R"({"master_enable":true,"activation":{"mode":"activate_immediate"}})", answer), 200);
  for (const auto& stream : Inbound(11)) EXPECT_FALSE(stream->receive_off());
}

TEST_F(NmosConnectionStreams, StagedDocumentsAndPendingActivationsSurviveARestart) {
  json answer;
  ASSERT_EQ(Patch(sender, R"({"master_enable":false,"activation":{"mode":"activate_scheduled_absolute","requested_time":"1800000005:0"}})", answer), 202);
  ASSERT_EQ(Patch(receiver, R"({"transport_params":[{"rtp_enabled":false}]})", answer), 200);
  // A document of a resource that is gone stays in the file.
  json file = StateFile();
  // StateFile has waited for the pending saves, so this edit is not overwritten by a late one. The
  // object below an unknown id has to be kept; the plain number next to it is no document and has
  // to go, which is why three entries are loaded and not four.
  file["a2b5c0de-0000-4000-8000-000000000001"] = {{"master_enable", true}};
  file["not-an-object"] = 5;
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // the new manager reads it.
  std::ofstream(folder.file("nmos_connection.json")) << file.dump(2);
  MakeManager();
  EXPECT_FALSE(log.matching("NMOS connection staged state loaded (3 entries)").empty());
  EXPECT_EQ(manager->Resource(receiver)->staged["transport_params"][0]["rtp_enabled"], false);
  // The 423 shows that the waiting activation was loaded along with its document, and that it
  // locks that document as it did before the restart.
  EXPECT_EQ(Patch(sender, R"({"master_enable":true})", answer), 423);
  EXPECT_TRUE(StateFile().contains("a2b5c0de-0000-4000-8000-000000000001"));
  EXPECT_FALSE(StateFile().contains("not-an-object"));
  now = kStart + 5 * kSecond;
  manager->ProcessDueActivations();
  EXPECT_FALSE(Outbound(21)->rtp_sending_enabled.load());
  EXPECT_EQ(activations.back(), std::vector<std::string>{sender});
  // Many saves at once never interleave: the file is whole and the last word.
  std::vector<std::thread> writers;
  // Eight threads with 20 requests each, half of them on the sender and half on the receiver, so
  // saves for both documents overlap in one file.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([this, i] {
      for (int k = 0; k < 20; ++k) {
        // Each thread has its own answer and flag, so what they share is the manager alone.
        json ignored;
        bool activated = false;
        manager->PatchStaged(i % 2 ? sender : receiver, json{{"master_enable", (k % 2) == 0}}, ignored, activated);
      }
    });
  for (auto& writer : writers) writer.join();
  // Compared with what the manager holds, so a save carrying an older state that finished last
  // would show here.
  EXPECT_EQ(StateFile()[sender], manager->Resource(sender)->staged);
  // The text is written to this side file first, and a finished save leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(folder.file("nmos_connection.json.tmp")));
  // A save that cannot be written leaves the old file whole; the next one writes.
  const std::string whole = StateText();
  std::filesystem::create_directory(folder.file("nmos_connection.json.tmp"));
  // A directory that is not empty can neither be opened for writing nor removed as an empty one,
  // so the side file cannot be created and the save has to fail.
  std::filesystem::create_directory(folder.file("nmos_connection.json.tmp/blocker"));
  ASSERT_EQ(Patch(receiver, R"({"master_enable":false})", answer), 200);
  // The request above was still answered with 200: the staged document holds in memory, and the
  // failed write shows in the result of Save and in the log.
  EXPECT_FALSE(manager->Save());
  EXPECT_EQ(StateText(), whole);
  EXPECT_FALSE(log.matching("NMOS connection state not saved: ").empty());
  std::filesystem::remove_all(folder.file("nmos_connection.json.tmp"));
  EXPECT_TRUE(manager->Save());
  // The change made while writing was blocked is in the file now, without having been asked for
  // again.
  EXPECT_EQ(StateFile()[receiver]["master_enable"], false);
}

TEST_F(NmosConnectionStreams, UnreadableStateFilesAreLoggedAndNamedEntriesOnly) {
  struct Case {
    const char* text;
    const char* line;
  };
  // The fixture's manager has written its own state by then.
  manager->FlushSaves();
  // A value nested a few hundred thousand levels deep parses, but each copy
  // of it would recurse as deep.
  const std::string deep = R"({"0d6b8e3c-5a2f-4c1e-9b7d-2f4a6c8e0a1b":{"transport_params":[{"ext_x":)" +
                           std::string(300000, '[') + std::string(300000, ']') + "}]}}";
  // Three texts fail to load: broken syntax, an array holding an object, and the deep nesting. A
  // null, a number and an array of numbers count as files without any entry. The pointer into the
  // nested text stays valid because that string outlives the loop.
  for (const Case& c : {Case{"{broken", "NMOS connection load failed: "}, Case{R"([{"a":1}])", "NMOS connection load failed: "},
                        Case{deep.c_str(), "NMOS connection load failed: "},
                        Case{"null", "(0 entries)"}, Case{"7", "(0 entries)"}, Case{"[1,2]", "(0 entries)"}}) {
    // Cut to 40 characters because the nested text is over 600000 characters long and would drown
    // a failure message.
    SCOPED_TRACE(std::string(c.text).substr(0, 40));
    std::ofstream(folder.file("nmos_connection.json"), std::ios::trunc) << c.text;
    // Several rows expect the same line, so the count before is taken and one more expected;
    // finding the line alone would let an earlier row's entry pass for this one.
    const std::size_t before = log.matching(c.line).size();
    // Loading the state is all this is about, so the manager gets neither streams nor ids. The
    // fixture's own manager is left alone.
    NmosConnectionManager fresh(nullptr, nullptr, nullptr);
    fresh.Initialize("127.0.0.1", 8);
    EXPECT_EQ(log.matching(c.line).size(), before + 1);
  }
}

// A state file that is there but cannot be read may hold every receiver's
// transport file and staged document: it is left as it is, under an ALARM,
// and what a controller stages meanwhile holds for the run.
TEST_F(NmosConnectionStreams, AStateFileThatCannotBeReadIsNeverWrittenOver) {
  // The pending saves are finished and the manager is gone before the file is replaced, or a late
  // write of its own would look like the fault this test is after.
  manager->FlushSaves();
  manager.reset();
  std::filesystem::remove(folder.file("nmos_connection.json"));
  // The object must live until the end of the test, since Untouched is asked of it after the
  // manager has had its chance to save.
  const orvex::testing::UnreadableFile unreadable(folder.file("nmos_connection.json"));
  ASSERT_TRUE(unreadable.ok());
  // Conditions are held for the whole process. One left over from an earlier test would satisfy
  // the check below without the load having raised it.
  SystemEventManager::Instance().Clear(NmosConnectionManager::kStoredStateCondition);
  MakeManager();
  EXPECT_TRUE(SystemEventManager::Instance().IsActive(NmosConnectionManager::kStoredStateCondition));
  json answer;
  // Accepted although it cannot be stored: an unreadable state file must not keep a controller
  // from working.
  ASSERT_EQ(Patch(sender, R"({"master_enable":false})", answer), 200) << answer;
  manager->FlushSaves();
  EXPECT_TRUE(unreadable.Untouched()) << "written over";
  EXPECT_EQ(manager->Resource(sender)->staged["master_enable"], false) << "the staged document holds for the run";
  // Takes the condition away again so that later tests start without it.
  SystemEventManager::Instance().Clear(NmosConnectionManager::kStoredStateCondition);
}

// A staged document read from the state file is held to the types of a
// request, and a sender's destination to one a request may name, before it
// is served or activated; one that is not is replaced by the resource's
// active document, as if none had been saved.
TEST_F(NmosConnectionStreams, SavedStagedDocumentsOfTheWrongTypesAreNotTaken) {
  struct Case {
    bool sender;
    const char* document;
    const char* problem;  // empty: the document is taken as it is
  };
  // The first group breaks the type of one member at a time and expects the reason a request would
  // be given. Those after it are unusual but valid: an activation already carrying its due time,
  // an empty destination with port 0, and documents that name just part of what a resource has.
  const Case cases[] = {
      {true, R"({"master_enable":"yes"})", "master_enable must be a boolean"},
      {true, R"({"activation":7})", "activation must be an object with a mode"},
      {true, R"({"receiver_id":5})", "receiver_id must be a UUID or null"},
      {true, R"({"transport_params":[{"destination_ip":5}]})", "destination_ip must be a string"},
      {true, R"({"transport_params":[3]})", "each transport_params leg must be an object"},
      {true, R"({"transport_params":[{"destination_port":"x"}]})", "destination_port must be an integer or \"auto\""},
      // A destination a request may not name is no more taken from the file.
      {true, R"({"transport_params":[{"destination_ip":"0.0.0.0"}]})",
       "destination_ip 0.0.0.0 is not an address a stream can be sent to"},
      {true, R"({"transport_params":[{"destination_ip":"255.255.255.255","destination_port":5004}]})",
       "destination_ip 255.255.255.255 is not an address a stream can be sent to"},
      {false, R"({"transport_params":[{"multicast_ip":7}]})", "multicast_ip must be a string"},
      {false, R"({"transport_file":{"data":5,"type":null}})", "transport_file.data must be a string or null"},
      {false, R"({"sender_id":[]})", "sender_id must be a UUID or null"},
      // What the engine itself saves: a pending activation with its due
      // time, and the empty destination of a sender with none.
      {true,
       R"({"master_enable":false,"activation":{"mode":"activate_scheduled_absolute","requested_time":"1800000005:0","activation_time":"1800000005:0"},"receiver_id":null,"transport_params":[{"source_ip":"127.0.0.1","destination_ip":"","source_port":5004,"destination_port":0,"rtp_enabled":true}]})",
       ""},
      // An edited file's document that lacks members or parameters: what it
      // names is taken, the rest is the resource's own.
      {true, R"({"master_enable":false,"activation":{"mode":"activate_scheduled_absolute","requested_time":"1:0","activation_time":"1:0"}})",
       ""},
      {true, R"({"transport_params":[]})", ""},
      {false, R"({"transport_params":[{"destination_port":5006}]})", ""},
  };
  manager->FlushSaves();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string id = c.sender ? sender : receiver;
    json file = StateFile();
    // Only this resource's entry is replaced. The other one stays as the manager saved it, so each
    // round tests a single document.
    file[id] = json::parse(c.document);
    std::ofstream(folder.file("nmos_connection.json"), std::ios::trunc) << file.dump(2);
    // Holds the id and the reason, so the log tells an operator which entry was set aside and why.
    const std::string line = "the saved staged document of " + id + " is not used, " + c.problem;
    const std::size_t before = log.matching(line).size();
    // Loading alone does not bring the check about: the document is matched against a resource,
    // and that one is made from the streams when the new manager refreshes.
    MakeManager();
    const auto resource = manager->Resource(id);
    ASSERT_TRUE(resource);
    // The fallback for a refused document is the active one with an empty activation. For an
    // accepted document it is the base onto which the saved members are laid.
    json expected = resource->active;
    expected["activation"] = nmos::DefaultActivation();
    if (*c.problem == '\0') {
      const json document = json::parse(c.document);
      for (const auto& [name, value] : document.items()) {
        if (name != "transport_params") {
          expected[name] = value;
          continue;
        }
        // Transport parameters are merged one by one and not replaced as a list:
        // {"destination_port":5006} changes the port and leaves the addresses the resource's own.
        // An empty list changes nothing.
        for (std::size_t i = 0; i < value.size(); ++i)
          for (const auto& [parameter, given] : value[i].items()) expected[name][i][parameter] = given;
      }
      EXPECT_EQ(resource->staged, expected);
      // The saved empty list must not cost the resource its leg: there is still one, as the
      // constraints require.
      EXPECT_EQ(resource->staged["transport_params"].size(), 1u);
      continue;
    }
    EXPECT_EQ(log.matching(line).size(), before + 1);
    EXPECT_EQ(resource->staged, expected);
    // The replacement is written back as well, so the refused document is not met again at the
    // next start.
    EXPECT_EQ(StateFile()[id], expected);
  }
}

TEST_F(NmosConnectionStreams, EveryLegOfAReceiverIsSwitched) {
  InboundAudioStreamConfig leg;
  leg.session_id = 11;
  // Same session and port but another source, which makes it a second leg of the same receiver and
  // not a receiver of its own.
  leg.source_address.ip_address = "127.0.0.5";
  leg.source_address.port = in_port;
  leg.number_of_channels = 2;
  leg.sample_rate = 48000;
  leg.packet_time = 3;
  leg.audio_format = 2;
  leg.redundant_leg = true;
  ASSERT_TRUE(inbound->StartInboundStream(leg));
  json answer;
  ASSERT_EQ(Patch(receiver, R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})", answer), 200);
  ASSERT_EQ(Inbound(11).size(), 2u);
  // Were one of the two left running, the receiver would go on hearing the stream although its
  // document says that it is off.
  for (const auto& stream : Inbound(11)) EXPECT_TRUE(stream->receive_off());
  ASSERT_EQ(Patch(receiver, R"({"master_enable":true,"activation":{"mode":"activate_immediate"}})", answer), 200);
  for (const auto& stream : Inbound(11)) EXPECT_FALSE(stream->receive_off());
}

// A stream switched or moved by another path than an activation (the API
// pauses a receiver's stream, say) shows so in its active document and
// subscription by the next refresh (moved, it names no peer); a switch an
// activation made is left as it is.
TEST_F(NmosConnectionStreams, ActiveDocumentsFollowAStreamSwitchedElsewhere) {
  // Set straight on the streams, past the connection manager, which can learn of it in the next
  // refresh at the earliest.
  for (const auto& stream : Inbound(11)) stream->set_receive_off(true);
  Outbound(21)->rtp_sending_enabled.store(false);
  manager->Refresh();
  EXPECT_EQ(manager->Resource(receiver)->active["master_enable"], false);
  EXPECT_FALSE(manager->SubscriptionFor(receiver)->active);
  EXPECT_EQ(manager->Resource(sender)->active["master_enable"], false);
  EXPECT_FALSE(manager->SubscriptionFor(sender)->active);
  // Just the active document follows the stream. The staged one is what a controller has prepared
  // and may not change because of a switch made elsewhere.
  EXPECT_EQ(StateFile()[receiver]["master_enable"], true) << "the staged document is the controller's";

  for (const auto& stream : Inbound(11)) stream->set_receive_off(false);
  Outbound(21)->rtp_sending_enabled.store(true);
  manager->Refresh();
  EXPECT_EQ(manager->Resource(receiver)->active["master_enable"], true);
  EXPECT_TRUE(manager->SubscriptionFor(receiver)->active);
  EXPECT_EQ(manager->Resource(sender)->active["master_enable"], true);

  // A leg an activation switched off keeps its document; switched on
  // elsewhere, the leg carries the stream again.
  json answer;
  ASSERT_EQ(Patch(sender, R"({"transport_params":[{"rtp_enabled":false}],"activation":{"mode":"activate_immediate"}})",
                  answer),
            200)
      << answer;
  // The sender was silenced through rtp_enabled, not through master_enable. A refresh sees a
  // stream that is off, as the document says, and must not rewrite it as a master_enable of false.
  const json parked = manager->Resource(sender)->active;
  manager->Refresh();
  EXPECT_EQ(manager->Resource(sender)->active, parked);
  Outbound(21)->rtp_sending_enabled.store(true);
  manager->Refresh();
  EXPECT_EQ(manager->Resource(sender)->active["master_enable"], true);
  // Both switches have to be true again: the stream is sending, and a leg still marked as disabled
  // would contradict that.
  EXPECT_EQ(manager->Resource(sender)->active["transport_params"][0]["rtp_enabled"], true);
  EXPECT_TRUE(manager->SubscriptionFor(sender)->active);

  // The receiver activated with its sender's transport file, where it is.
  const std::string sdp = "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\nm=audio " + std::to_string(in_port) +
                          " RTP/AVP 97\\r\\nc=IN IP4 127.0.0.1\\r\\na=rtpmap:97 L16/48000/2\\r\\na=ptime:1\\r\\n"
                          "a=ts-refclk:localmac=00-1D-C1-12-34-56\\r\\n";
  // The SDP text holds its line breaks as the escapes \r and \n, because it is spliced into a JSON
  // string; the parse in Patch turns them into real ones. It names the address and port the stream
  // already has, so nothing has to move.
  ASSERT_EQ(Patch(receiver, R"({"transport_file":{"data":")" + sdp + R"(","type":"application/sdp"},)"
                            R"("activation":{"mode":"activate_immediate"}})",
                  answer),
            200)
      << answer;
  const auto in_port_number = static_cast<std::uint32_t>(in_port);
  // The file names a reference clock, and the activation enters it under the address and port of
  // the stream. That entry has to go once the file is no longer the receiver's.
  ASSERT_TRUE(orvex::SdpClockRegistry::Find("127.0.0.1", in_port_number));

  // Streams rebuilt elsewhere under their session ids (a configuration that
  // moved them) between two refreshes: the documents name where they are,
  // and no longer the peers that their activations named, nor the
  // receiver's transport file of a sender it no longer receives.
  const std::string peer_receiver = "5e1c0a9b-3d7f-4b2a-8c6e-1f0a2b3c4d5e";
  const std::string peer_sender = "0d6b8e3c-5a2f-4c1e-9b7d-2f4a6c8e0a1b";
  // Gives both resources a peer without moving their streams. The refresh below keeps the peers,
  // which shows that it is the move, and not the refresh, that clears them afterwards.
  ASSERT_EQ(Patch(sender, R"({"receiver_id":")" + peer_receiver +
                              R"(","transport_params":[{"rtp_enabled":true}],"activation":{"mode":"activate_immediate"}})",
                  answer),
            200)
      << answer;
  ASSERT_EQ(Patch(receiver, R"({"sender_id":")" + peer_sender + R"(","activation":{"mode":"activate_immediate"}})", answer),
            200)
      << answer;
  manager->Refresh();
  ASSERT_EQ(manager->SubscriptionFor(receiver)->id, peer_sender);
  ASSERT_EQ(manager->Resource(sender)->active["receiver_id"], peer_receiver);
  // Stopped and started with no refresh in between, so the manager does not see the stream
  // missing. It still has the old resource and must notice by the address that the stream is
  // another one.
  ASSERT_TRUE(outbound->StopOutboundStream(21));
  ASSERT_TRUE(StartOutbound(21, {Destination("239.1.2.9", 5010)}));
  ASSERT_TRUE(inbound->StopInboundStream("127.0.0.1", in_port));
  ASSERT_TRUE(StartInbound(11, "127.0.0.2", in_port));
  manager->Refresh();
  const json moved = manager->Resource(sender)->active["transport_params"][0];
  EXPECT_EQ(moved["destination_ip"], "239.1.2.9") << moved;
  EXPECT_EQ(moved["destination_port"], 5010);
  // The interface is the same, and just the source follows the rebuilt stream to 127.0.0.2.
  EXPECT_EQ(manager->Resource(receiver)->active["transport_params"][0],
            json::parse(R"({"interface_ip":"127.0.0.1","multicast_ip":null,"source_ip":"127.0.0.2","destination_port":)" +
                        std::to_string(in_port) + R"(,"rtp_enabled":true})"));
  EXPECT_EQ(manager->Resource(sender)->active["receiver_id"], nullptr);
  EXPECT_EQ(manager->Resource(receiver)->active["sender_id"], nullptr);
  EXPECT_EQ(manager->SubscriptionFor(receiver)->id, "") << "the receiver hears another source now";
  EXPECT_TRUE(manager->SubscriptionFor(receiver)->active);
  // The member stays, with both its fields null, as in a receiver that was never given a file.
  EXPECT_EQ(manager->Resource(receiver)->active["transport_file"], json::parse(R"({"data":null,"type":null})"));
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("127.0.0.1", in_port_number));
  // Once they tell the truth a refresh changes nothing.
  const json settled = manager->Resource(receiver)->active;
  manager->Refresh();
  EXPECT_EQ(manager->Resource(receiver)->active, settled);

  // A sender rebuilt without a destination sends nowhere, and says so as a
  // new one does; a receiver whose activation named no address (so only
  // switched its stream) names where the stream receives.
  ASSERT_TRUE(outbound->StopOutboundStream(21));
  ASSERT_TRUE(StartOutbound(21, {}));
  // Both addresses are null, so the activation names no place to receive from and the stream stays
  // at 127.0.0.2. The active document shows the null it was given until the next refresh.
  ASSERT_EQ(Patch(receiver, R"({"sender_id":")" + peer_sender + R"(","transport_params":[{"multicast_ip":null,"source_ip":null}],)"
                            R"("activation":{"mode":"activate_immediate"}})",
                  answer),
            200)
      << answer;
  ASSERT_EQ(manager->Resource(receiver)->active["transport_params"][0]["source_ip"], nullptr);
  manager->Refresh();
  const json nowhere = manager->Resource(sender)->active["transport_params"][0];
  EXPECT_EQ(nowhere["destination_ip"], "") << nowhere;
  EXPECT_EQ(nowhere["destination_port"], 0);
  // The refresh fills the null in with the stream's true source. As no other source had been named
  // before, this does not count as a move, and the peer is kept.
  EXPECT_EQ(manager->Resource(receiver)->active["transport_params"][0], settled["transport_params"][0]);
  EXPECT_EQ(manager->SubscriptionFor(receiver)->id, peer_sender) << "a place never named is filled in, not left";
}

// A sender whose stream has no destination: an "auto" destination leaves it
// sending nowhere and its active document says so at once; one named by an
// activation becomes the stream's, and the documents name it.
TEST_F(NmosConnectionStreams, ASenderWithoutADestinationIsGivenTheOneAnActivationNames) {
  ASSERT_TRUE(outbound->StopOutboundStream(21));
  ASSERT_TRUE(StartOutbound(21, {}));
  // Lets the manager see the rebuilt stream, so that the resource has no destination before the
  // first request arrives.
  manager->Refresh();
  json answer;
  ASSERT_EQ(Patch(sender, R"({"transport_params":[{"destination_ip":"auto","destination_port":"auto"}],)"
                          R"("activation":{"mode":"activate_immediate"}})",
                  answer),
            200)
      << answer;
  // With no present destination there is nothing for "auto" to stand for, and the document shows
  // an empty address and port 0. It shows neither the word "auto" nor a default port that nothing
  // is being sent to.
  const json nowhere = manager->Resource(sender)->active["transport_params"][0];
  EXPECT_EQ(nowhere["destination_ip"], "") << nowhere;
  EXPECT_EQ(nowhere["destination_port"], 0) << nowhere;
  EXPECT_TRUE(Outbound(21)->session_info().destinations.empty());
  ASSERT_EQ(Patch(sender, R"({"transport_params":[{"destination_ip":"127.0.0.1","destination_port":6100}],)"
                          R"("activation":{"mode":"activate_immediate"}})",
                  answer),
            200)
      << answer;
  const auto placed = Outbound(21)->session_info().destinations;
  // The destination is added as the stream's first and only one; in a stream that has some
  // already, the first would be replaced.
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].ip_address, "127.0.0.1");
  EXPECT_EQ(placed[0].port, 6100);
  const json leg = manager->Resource(sender)->active["transport_params"][0];
  EXPECT_EQ(leg["destination_ip"], "127.0.0.1") << leg;
  EXPECT_EQ(leg["destination_port"], 6100) << leg;
  manager->Refresh();
  // The activation and the refresh must describe the same stream in the same way, or the document
  // would change by itself a moment after the answer.
  EXPECT_EQ(manager->Resource(sender)->active["transport_params"][0], leg);
}

// The IS-04 subscription of a receiver names its sender only while it is
// enabled; a disabled (parked) receiver names none and is not active.
TEST_F(NmosConnectionStreams, AParkedReceiverIsSubscribedToNoSender) {
  // Belongs to no sender of this engine. The id of a peer is checked for its form alone, since the
  // sender is normally another device's.
  const std::string peer = "0d6b8e3c-5a2f-4c1e-9b7d-2f4a6c8e0a1b";
  json answer;
  ASSERT_EQ(Patch(receiver, R"({"sender_id":")" + peer + R"(","master_enable":true,"activation":{"mode":"activate_immediate"}})",
                  answer),
            200)
      << answer;
  auto subscription = manager->SubscriptionFor(receiver);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription->id, peer);
  EXPECT_TRUE(subscription->active);
  // Leaves sender_id out of the request, so it is the disabling by itself that has to empty the
  // subscription's id.
  ASSERT_EQ(Patch(receiver, R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})", answer), 200);
  subscription = manager->SubscriptionFor(receiver);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription->id, "");
  EXPECT_FALSE(subscription->active);
}

TEST_F(NmosConnectionStreams, ReceiversReconnectOrKeepTheirStream) {
  json answer;
  const int other_port = orvex::testing::FreePort(SOCK_DGRAM);
  // The same address and port only switch.
  ASSERT_EQ(Patch(receiver, (R"({"master_enable":false,"transport_params":[{"source_ip":"127.0.0.1","destination_port":)" +
                             std::to_string(in_port) + R"(}],"activation":{"mode":"activate_immediate"}})").c_str(), answer), 200);
  auto legs = Inbound(11);
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_TRUE(legs[0]->receive_off());
  // No such line means that the stream was switched in place. Setting it up again would have
  // interrupted the sound for no change at all.
  EXPECT_TRUE(log.matching("now receives").empty());
  // A transport file moves the stream and gives its format; explicit legs override the file.
  const std::string sdp = "v=0\\r\\no=- 1 1 IN IP4 127.0.0.2\\r\\nm=audio 5004 RTP/AVP 97\\r\\nc=IN IP4 127.0.0.2\\r\\n"
                          "a=rtpmap:97 L16/44100/2\\r\\na=ptime:0.333\\r\\n";
  // The file says port 5004 and the leg another port, and the leg wins; the address, which the leg
  // does not mention, comes from the file. Format, rate and packet time can come from nowhere but
  // the file.
  ASSERT_EQ(Patch(receiver, R"({"master_enable":true,"transport_file":{"data":")" + sdp + R"(","type":"application/sdp"},
      "transport_params":[{"destination_port":)" + std::to_string(other_port) + R"(}],"activation":{"mode":"activate_immediate"}})", answer), 200) << answer;
  legs = Inbound(11);
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0]->remote_address().ip_address, "127.0.0.2");
  EXPECT_EQ(legs[0]->port(), static_cast<std::uint32_t>(other_port));
  EXPECT_EQ(legs[0]->audio_format(), 2u);
  EXPECT_EQ(legs[0]->sample_rate(), 44100u);
  // The 0.333 ms of the file is none of the named packet times, so it becomes code 7 with 333 us,
  // as PacketTimeForMs gives it.
  EXPECT_EQ(legs[0]->packet_time_code(), 7);
  EXPECT_EQ(legs[0]->custom_packet_time_us(), 333u);
  // The file has no name line, and the receiver keeps the name it was configured with when its
  // stream is set up anew.
  EXPECT_EQ(legs[0]->stream_name(), "from the desk");
  EXPECT_FALSE(legs[0]->receive_off());
  EXPECT_FALSE(log.matching("NMOS receiver 11 now receives 127.0.0.2:" + std::to_string(other_port)).empty());
  // What the file says is written into the staged leg and so shown to the controller. Its
  // connection line is unicast, so it fills source_ip and leaves multicast_ip null.
  EXPECT_EQ(answer["transport_params"][0]["source_ip"], "127.0.0.2");
  EXPECT_EQ(answer["transport_params"][0]["multicast_ip"], nullptr);
  // A file naming another format at the address and port the stream has
  // renews the stream in that format; the same file again leaves it.
  struct Format {
    const char* rtpmap;
    const char* ptime;
    std::uint64_t format;
    std::uint32_t rate;
    std::uint32_t channels;
    std::int32_t packet_time;
    std::uint32_t custom_us;
    // Counted from the start of the test: the move above made one line, so the rows expect 2, 3
    // and 4, then 4 again for the repeated file, then 5.
    std::size_t moves;
  };
  const std::string moved = "NMOS receiver 11 now receives 127.0.0.2:" + std::to_string(other_port);
  // One thing changed at a time (encoding, channels, packet time), then nothing, then back.
  for (const Format& row :
       {Format{"L24/44100/2", "0.333", 4, 44100, 2, 7, 333, 2}, Format{"L24/44100/4", "0.333", 4, 44100, 4, 7, 333, 3},
        Format{"L24/44100/4", "0.29", 4, 44100, 4, 7, 290, 4}, Format{"L24/44100/4", "0.29", 4, 44100, 4, 7, 290, 4},
        Format{"L16/44100/2", "0.333", 2, 44100, 2, 7, 333, 5}}) {
    const std::string file = "v=0\\r\\no=- 1 1 IN IP4 127.0.0.2\\r\\nm=audio " + std::to_string(other_port) +
                             " RTP/AVP 97\\r\\nc=IN IP4 127.0.0.2\\r\\na=rtpmap:97 " + row.rtpmap +
                             "\\r\\na=ptime:" + row.ptime + "\\r\\n";
    // No transport_params here: address and port come from the file and equal those the stream
    // has, so the format alone can be the reason for setting it up anew.
    ASSERT_EQ(Patch(receiver, R"({"transport_file":{"data":")" + file +
                                  R"(","type":"application/sdp"},"activation":{"mode":"activate_immediate"}})", answer), 200)
        << answer;
    legs = Inbound(11);
    ASSERT_EQ(legs.size(), 1u) << row.rtpmap;
    EXPECT_EQ(legs[0]->remote_address().ip_address, "127.0.0.2");
    EXPECT_EQ(legs[0]->port(), static_cast<std::uint32_t>(other_port));
    EXPECT_EQ(legs[0]->audio_format(), row.format) << row.rtpmap;
    EXPECT_EQ(legs[0]->sample_rate(), row.rate) << row.rtpmap;
    EXPECT_EQ(legs[0]->channel_count(), row.channels) << row.rtpmap;
    EXPECT_EQ(legs[0]->packet_time_code(), row.packet_time) << row.rtpmap << " " << row.ptime;
    EXPECT_EQ(legs[0]->custom_packet_time_us(), row.custom_us) << row.rtpmap << " " << row.ptime;
    // The repeated file must not add a line. A controller that sends the same activation twice
    // should not cause a gap in the stream.
    EXPECT_EQ(log.matching(moved).size(), row.moves) << row.rtpmap << " " << row.ptime;
  }

  // A stream that cannot start: the old one is back, the active document stays, the request is 500.
  ASSERT_TRUE(StartInbound(12, "127.0.0.3", in_port));
  const json active_before = manager->Resource(receiver)->active;
  const json staged_before = manager->Resource(receiver)->staged;
  ASSERT_EQ(Patch(receiver, (R"({"master_enable":false,"transport_params":[{"source_ip":"127.0.0.3","destination_port":)" +
                             std::to_string(in_port) + R"(}],"activation":{"mode":"activate_immediate"}})").c_str(), answer), 500);
  EXPECT_EQ(answer["code"], 500);
  EXPECT_EQ(answer["error"], "Activation failed");
  legs = Inbound(11);
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0]->remote_address().ip_address, "127.0.0.2");
  // The failed request also asked for master_enable false. The restored stream is still receiving,
  // so no part of the request was carried out.
  EXPECT_FALSE(legs[0]->receive_off());
  EXPECT_EQ(manager->Resource(receiver)->active, active_before);
  // A failed immediate activation leaves the staged document as it was too, so the request can be
  // sent again or dropped without cleaning up.
  EXPECT_EQ(manager->Resource(receiver)->staged, staged_before);
  EXPECT_FALSE(log.matching("could not receive 127.0.0.3").empty());
  // Scheduled, the same failure restores the old stream, keeps the active document and reports no activation.
  const std::size_t reported = activations.size();
  // Due at once, but still answered with 202: a scheduled activation runs in a later pass, so its
  // failure can no longer be told in the answer.
  ASSERT_EQ(Patch(receiver, (R"({"transport_params":[{"source_ip":"127.0.0.3","destination_port":)" +
                             std::to_string(in_port) + R"(}],"activation":{"mode":"activate_scheduled_relative","requested_time":"0:0"}})").c_str(), answer), 202);
  manager->ProcessDueActivations();
  EXPECT_EQ(activations.size(), reported);
  EXPECT_FALSE(log.matching("NMOS IS-05 scheduled activation failed for " + receiver).empty());
  // The failure is reported as a condition of that resource.
  EXPECT_TRUE(SystemEventManager::Instance().IsActive("nmos/activation/" + receiver));
  ASSERT_EQ(Inbound(11).size(), 1u);
  EXPECT_EQ(Inbound(11)[0]->remote_address().ip_address, "127.0.0.2");
  EXPECT_EQ(manager->Resource(receiver)->active, active_before);
  // The activation is cleared although it failed, so the next pass does not try it again and
  // again.
  EXPECT_EQ(manager->Resource(receiver)->staged["activation"], nmos::DefaultActivation());
  // Stages the place where the stream is once more, so that the next activation can succeed and
  // the later comparisons with staged_before hold.
  ASSERT_EQ(Patch(receiver, (R"({"transport_params":[{"source_ip":"127.0.0.2","destination_port":)" +
                             std::to_string(other_port) + "}]}").c_str(), answer), 200);
  // A scheduled activation that succeeds clears it.
  ASSERT_EQ(Patch(receiver, R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"0:0"}})", answer), 202);
  manager->ProcessDueActivations();
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("nmos/activation/" + receiver));
  // A transport file with an unreadable number, or naming an encoding the
  // engine does not receive, is refused before anything is staged.
  for (const char* body : {R"({"transport_file":{"data":"a=rtpmap:96 L24/x/2","type":"application/sdp"}})",
                           R"({"transport_file":{"data":"c=IN IP4 239.1.1.1\nm=audio 99999 RTP/AVP 96","type":"application/sdp"}})",
                           R"({"transport_file":{"data":"a=rtpmap:96 L20/48000/2","type":"application/sdp"}})"}) {
    // The files are refused when they are read, not by the check of the request's form, hence a
    // 500 and not a 400. The second one has a usable address and fails by its port of 99999 alone.
    ASSERT_EQ(Patch(receiver, body, answer), 500) << body;
    EXPECT_EQ(manager->Resource(receiver)->staged, staged_before) << body;
  }
  // Such a file met by a scheduled activation (from the state file): the stream keeps its own format.
  json file = StateFile();
  // Written into the file by hand, since a request with this text is refused. The new address in
  // the leg shows that the move itself still goes ahead.
  file[receiver]["transport_file"]["data"] = "a=rtpmap:96 L24/x/2";
  file[receiver]["transport_params"][0]["source_ip"] = "127.0.0.4";
  // A due time of 0 lies before the injected clock, so the activation runs in the first pass after
  // the load.
  file[receiver]["activation"] = {{"mode", "activate_scheduled_absolute"}, {"requested_time", "0:0"}, {"activation_time", "0:0"}};
  std::ofstream(folder.file("nmos_connection.json"), std::ios::trunc) << file.dump(2);
  MakeManager();
  manager->ProcessDueActivations();
  EXPECT_FALSE(log.matching("transport file has an unreadable format; the stream keeps its own").empty());
  legs = Inbound(11);
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0]->remote_address().ip_address, "127.0.0.4");
  // The rate is the stream's own from before: a format that cannot be read counts as none given,
  // and not as the default of 48000.
  EXPECT_EQ(legs[0]->sample_rate(), 44100u);
  // A state file's port beyond 65535 is no port: the scheduled activation
  // fails visibly and neither stream moves to the port its low bits name.
  const auto sent_to = Outbound(21)->session_info().destinations.front();
  file = StateFile();
  // Takes out the unreadable file from the step before, so that the port is the one thing left
  // that can fail.
  file[receiver]["transport_file"] = {{"data", nullptr}, {"type", nullptr}};
  file[receiver]["transport_params"][0]["source_ip"] = "127.0.0.5";
  file[sender]["transport_params"][0]["destination_ip"] = "127.0.0.1";
  for (const char* id : {receiver.c_str(), sender.c_str()}) {
    // Cut down to 16 bits this number would be 6200, an ordinary port. Neither stream may end up
    // there, so the range has to be checked before the value is narrowed.
    file[id]["transport_params"][0]["destination_port"] = 65536 + 6200;
    file[id]["activation"] = {{"mode", "activate_scheduled_absolute"}, {"requested_time", "0:0"}, {"activation_time", "0:0"}};
  }
  std::ofstream(folder.file("nmos_connection.json"), std::ios::trunc) << file.dump(2);
  MakeManager();
  manager->ProcessDueActivations();
  legs = Inbound(11);
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0]->remote_address().ip_address, "127.0.0.4");
  EXPECT_EQ(Outbound(21)->session_info().destinations.front().ip_address, sent_to.ip_address);
  EXPECT_EQ(Outbound(21)->session_info().destinations.front().port, sent_to.port);
  for (const std::string& id : {receiver, sender})
    EXPECT_TRUE(SystemEventManager::Instance().IsActive("nmos/activation/" + id)) << id;
  EXPECT_FALSE(log.matching("has a destination port beyond 65535").empty());
}

// A failed scheduled activation stays a condition of its resource while it
// is the resource's state: until the resource takes an activation, however
// asked for, or goes; a request that activates nothing, or is refused, leaves it.
// The receiver's stream was started from a host name that now gives the
// address of another source, received on the same port: an activation that
// moves the receiver switches its own stream and leaves the other receiving.
TEST_F(NmosConnectionStreams, AReceiverFromANameThatMovedSwitchesItsOwnStream) {
  using orvex::testing::NameLookups;
  ASSERT_TRUE(inbound->StopInboundStream("127.0.0.1", static_cast<unsigned>(in_port)));
  ASSERT_TRUE(StartInbound(11, "localhost", in_port));
  NameLookups::Watch("localhost");
  // From here on the name gives the address that session 12 is started on. A search for the
  // receiver's stream by what its name means now would find session 12's.
  NameLookups::Answer("localhost", "127.0.0.2");
  ASSERT_TRUE(StartInbound(12, "127.0.0.2", in_port));
  manager->Refresh();
  const int other_port = orvex::testing::FreePort(SOCK_DGRAM);
  json answer;
  EXPECT_EQ(Patch(receiver, (R"({"transport_params":[{"source_ip":"127.0.0.3","destination_port":)" +
                             std::to_string(other_port) + R"(}],"activation":{"mode":"activate_immediate"}})").c_str(),
                  answer),
            200)
      << answer;
  const auto legs = Inbound(11);
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0]->remote_address().ip_address, "127.0.0.3");
  EXPECT_EQ(legs[0]->port(), static_cast<std::uint32_t>(other_port));
  EXPECT_EQ(Inbound(12).size(), 1u) << "the other source's stream was stopped in place of the receiver's";
}

TEST_F(NmosConnectionStreams, AFailedActivationIsAConditionUntilTheResourceActivatesOrGoes) {
  const std::string condition = "nmos/activation/" + receiver;
  // A fragment without the outer braces, spliced into several bodies below. It names the place
  // where the stream already is, so an activation with it succeeds.
  const std::string back = R"("transport_params":[{"multicast_ip":null,"source_ip":"127.0.0.1","destination_port":)" +
                           std::to_string(in_port) + "}]";
  // A second stream on the port: the receiver cannot be moved onto it.
  ASSERT_TRUE(StartInbound(12, "127.0.0.3", in_port));
  json answer;
  struct Row {
    const char* what;
    std::function<void()> act;
    // True if the step has to take the condition away; false if the condition must outlast it.
    bool ends;
  };
  // The order matters, as the rows work on the same receiver one after another. The row that
  // removes the stream comes last, because after it there is no receiver left to fail.
  const std::vector<Row> rows{
      {"a request that activates nothing", [&] { EXPECT_EQ(Patch(receiver, "{" + back + "}", answer), 200) << answer; },
       false},
      {"a refused request", [&] { EXPECT_EQ(Patch(receiver, R"({"master_enable":1})", answer), 400) << answer; }, false},
      {"an activation at once",
       [&] {
         EXPECT_EQ(Patch(receiver, "{" + back + R"(,"activation":{"mode":"activate_immediate"}})", answer), 200) << answer;
       },
       true},
      {"a scheduled activation",
       [&] {
         EXPECT_EQ(Patch(receiver, "{" + back + R"(,"activation":{"mode":"activate_scheduled_relative","requested_time":"0:0"}})",
                         answer),
                   202)
             << answer;
         manager->ProcessDueActivations();
       },
       true},
      {"the receiver's stream removed",
       [&] {
         ASSERT_TRUE(inbound->StopInboundStream("127.0.0.1", static_cast<unsigned>(in_port)));
         manager->Refresh();
         ASSERT_FALSE(manager->Resource(receiver).has_value());
       },
       true},
  };
  for (const Row& row : rows) {
    // Every row needs a condition to begin with, so each round makes one with a move that cannot
    // succeed, port and address being taken by session 12.
    ASSERT_EQ(Patch(receiver, R"({"transport_params":[{"multicast_ip":null,"source_ip":"127.0.0.3","destination_port":)" +
                                  std::to_string(in_port) +
                                  R"(}],"activation":{"mode":"activate_scheduled_relative","requested_time":"0:0"}})",
                    answer),
              202)
        << row.what << answer;
    manager->ProcessDueActivations();
    ASSERT_TRUE(SystemEventManager::Instance().IsActive(condition)) << row.what;
    row.act();
    // Looked at right after the row's own step; the failure at the start of the next round raises
    // the condition anew.
    EXPECT_EQ(SystemEventManager::Instance().IsActive(condition), !row.ends) << row.what;
  }
}

// A resource whose stream was removed since the node last looked is no
// stream of the engine's any more: an activation of it, at once or when due,
// changes nothing in the engine, so it is refused with why (and a due one
// raises the resource's condition) rather than answered as in force, and
// its documents stay as they were.
TEST_F(NmosConnectionStreams, AnActivationOfAResourceWhoseStreamIsGoneIsRefused) {
  struct Row {
    const char* what;
    std::function<std::string()> id;
    std::function<bool()> remove;
    const char* debug;
  };
  const std::vector<Row> rows{
      {"a sender", [&] { return sender; }, [&] { return outbound->StopOutboundStream(21); },
       "sender 21 has no stream: it was removed"},
      {"a receiver", [&] { return receiver; },
       [&] { return inbound->StopInboundStream("127.0.0.1", static_cast<unsigned>(in_port)); },
       "receiver 11 has no stream: it was removed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = row.id();
    // Copied before the stream is removed, as the documents afterwards are expected to equal
    // these.
    const json active = manager->Resource(id)->active;
    const json staged = manager->Resource(id)->staged;
    // No refresh follows, which is the point: the manager still lists the resource while the
    // engine has no stream for it any more.
    ASSERT_TRUE(row.remove());
    json answer;
    EXPECT_EQ(Patch(id, R"({"master_enable":false,"activation":{"mode":"activate_immediate"}})", answer), 500) << answer;
    // The whole answer is compared, so the reason names the resource's kind and session and not
    // just a general failure.
    EXPECT_EQ(answer, json({{"code", 500}, {"debug", row.debug}, {"error", "Activation failed"}}));
    EXPECT_EQ(manager->Resource(id)->active, active);
    EXPECT_EQ(manager->Resource(id)->staged, staged);
    // Scheduling is accepted, since the stream is looked for when the time comes and not when the
    // request is made.
    ASSERT_EQ(Patch(id, R"({"master_enable":false,"activation":{"mode":"activate_scheduled_relative","requested_time":"0:0"}})",
                    answer),
              202)
        << answer;
    manager->ProcessDueActivations();
    EXPECT_EQ(manager->Resource(id)->active, active);
    EXPECT_TRUE(SystemEventManager::Instance().IsActive("nmos/activation/" + id));
  }
  // A refused activation is no change of state, so neither the immediate nor the scheduled
  // attempts may be reported.
  EXPECT_TRUE(activations.empty());
}

// A scheduled activation belongs to the stream it was asked for: a stream
// removed while its activation waits takes the activation with it, so a new
// stream given the same session later (the same ids) is not moved or
// parked by it when its time comes. Across a restart, with the stream
// stored, the activation still waits (the state file keeps it).
TEST_F(NmosConnectionStreams, AScheduledActivationGoesWithItsRemovedStream) {
  json answer;
  ASSERT_EQ(Patch(sender, R"({"master_enable":false,"transport_params":[{"destination_ip":"239.9.9.9","destination_port":5010}],"activation":{"mode":"activate_scheduled_relative","requested_time":"2:0"}})",
                  answer),
            202)
      << answer;
  ASSERT_TRUE(outbound->StopOutboundStream(21));
  // This refresh, made while the stream is missing, drops the resource and the activation that was
  // waiting for it. Without it the manager would see just a stream that has moved.
  manager->Refresh();
  ASSERT_FALSE(manager->Resource(sender).has_value());
  // The same session gets the same id from the store, so an activation kept under that id would
  // find a target again.
  ASSERT_TRUE(StartOutbound(21, {Destination("239.1.2.3", 5004)}));
  manager->Refresh();
  ASSERT_TRUE(manager->Resource(sender).has_value());
  EXPECT_EQ(manager->Resource(sender)->staged["activation"], nmos::DefaultActivation());
  // One second past the dropped activation's time, so a surviving one would run now and show as a
  // stopped stream sent to 239.9.9.9.
  now = kStart + 3 * kSecond;
  manager->ProcessDueActivations();
  EXPECT_TRUE(Outbound(21)->rtp_sending_enabled.load());
  EXPECT_EQ(Outbound(21)->session_info().destinations.front().ip_address, "239.1.2.3");
  EXPECT_TRUE(activations.empty());
  // The entry in the file has to lose the activation as well, or the next start would bring it
  // back.
  EXPECT_EQ(StateFile()[sender]["activation"], nmos::DefaultActivation());
}

// The documents of resources whose streams are gone are kept for their return,
// the longest gone dropped past the bound: a client making and removing
// streams without end does not grow the state file without end, and a
// present stream's document is never among those dropped.
TEST_F(NmosConnectionStreams, DocumentsOfGoneStreamsAreKeptUpToABound) {
  json answer;
  ASSERT_EQ(Patch(sender, R"({"master_enable":false})", answer), 200) << answer;
  constexpr std::size_t kBound = NmosConnectionManager::kMaxKeptStagedDocuments;
  std::vector<std::string> gone;
  // One full life of a stream. The refresh after the start makes its resource, and the one after
  // the stop puts its document among the kept ones; the order in which this happens is the age by
  // which documents are dropped.
  const auto cycle = [&](std::uint32_t session, bool stage) {
    ASSERT_TRUE(StartOutbound(session, {Destination("239.2.0.1", 5004)}));
    manager->Refresh();
    gone.push_back(ids->GetOrCreateSenderIds(session).sender_id);
    if (stage) ASSERT_EQ(Patch(gone.back(), R"({"master_enable":false})", answer), 200) << answer;
    ASSERT_TRUE(outbound->StopOutboundStream(session));
    manager->Refresh();
  };
  // Makes kBound + 1 gone senders, one more than is kept, so exactly the first is dropped. The
  // last one is staged with master_enable false, to be told from a newly made document when its
  // stream returns.
  for (std::uint32_t session = 100; session < 100 + kBound + 1; ++session) cycle(session, session == 100 + kBound);
  json file = StateFile();
  EXPECT_EQ(file[sender]["master_enable"], false);
  EXPECT_TRUE(file.contains(receiver));
  EXPECT_FALSE(file.contains(gone.front())) << "the longest gone was kept";
  for (std::size_t i = 1; i < gone.size(); ++i) EXPECT_TRUE(file.contains(gone[i])) << i;
  EXPECT_FALSE(log.matching("staged documents of resources gone longest dropped: 1 ").empty());
  // After a restart those read from the file are the longest gone.
  MakeManager();
  // One more gone document, and again one has to go: the next oldest, gone[1]. The order of age
  // therefore still holds after the documents have been through the file.
  cycle(100 + kBound + 1, false);
  file = StateFile();
  EXPECT_FALSE(file.contains(gone[1]));
  EXPECT_TRUE(file.contains(gone[2]));
  EXPECT_TRUE(file.contains(gone.back()));
  // A kept stream that comes back takes its document.
  ASSERT_TRUE(StartOutbound(100 + kBound, {Destination("239.2.0.1", 5004)}));
  manager->Refresh();
  // A newly made document would have master_enable true, as the stream is sending, so the false
  // can come from the kept document alone.
  EXPECT_EQ(manager->Resource(gone[kBound])->staged["master_enable"], false);
  EXPECT_EQ(StateFile()[sender]["master_enable"], false);
}

// The clock a receiver's transport file names stands for as long as the file
// is the receiver's, past the hour after which an announcement not heard
// again is forgotten; a document without a file lets it go.
TEST_F(NmosConnectionStreams, ATransportFilesClockLivesAsLongAsTheFile) {
  json answer;
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  // The line breaks are kept as escapes for the JSON body. The media clock offset of 4242 serves
  // to recognise this file's entry in the registry.
  const std::string sdp = "v=0\\r\\no=- 1 1 IN IP4 127.0.0.2\\r\\nm=audio " + std::to_string(port) +
                          " RTP/AVP 97\\r\\nc=IN IP4 127.0.0.2\\r\\na=rtpmap:97 L24/48000/2\\r\\n"
                          "a=ts-refclk:ptp=IEEE1588-2008:02-00-00-FF-FE-00-00-01:0\\r\\na=mediaclk:direct=4242\\r\\n";
  ASSERT_EQ(Patch(receiver, R"({"master_enable":true,"transport_file":{"data":")" + sdp + R"(","type":"application/sdp"},
      "transport_params":[{"destination_port":)" + std::to_string(port) + R"(}],"activation":{"mode":"activate_immediate"}})", answer), 200) << answer;
  ASSERT_EQ(Inbound(11).size(), 1u);
  EXPECT_EQ(Inbound(11)[0]->remote_address().ip_address, "127.0.0.2");
  const auto port_number = static_cast<std::uint32_t>(port);
  ASSERT_TRUE(orvex::SdpClockRegistry::Find("127.0.0.2", port_number));
  // The SAP listener's sweep, a day on.
  orvex::SdpClockRegistry::Expire(std::chrono::steady_clock::now() + std::chrono::hours(24));
  const auto found = orvex::SdpClockRegistry::Find("127.0.0.2", port_number);
  ASSERT_TRUE(found) << "the transport file's clock timed out while the file was the receiver's";
  EXPECT_EQ(found->media_clock_offset, 4242);
  ASSERT_TRUE(found->grandmaster);
  // The same stream, its file taken away: the clock goes with it.
  ASSERT_EQ(Patch(receiver, R"({"transport_file":{"data":null,"type":null},"activation":{"mode":"activate_immediate"}})",
                  answer), 200) << answer;
  // The stream itself has not moved. Taking the file away is enough for its clock to go.
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("127.0.0.2", port_number));
  // Given again, then the receiver's stream ends: the clock goes with the receiver.
  ASSERT_EQ(Patch(receiver, R"({"transport_file":{"data":")" + sdp + R"(","type":"application/sdp"},"activation":{"mode":"activate_immediate"}})",
                  answer), 200) << answer;
  ASSERT_TRUE(orvex::SdpClockRegistry::Find("127.0.0.2", port_number));
  // Stopping the stream leaves the registry as it is for the moment; the refresh finds the
  // receiver gone and lets its clock go.
  inbound->StopInboundStream("127.0.0.2", port_number);
  manager->Refresh();
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("127.0.0.2", port_number));
  // The engine started again over its saved state, and the stream back where
  // the file names: the file it was activated with is the receiver's again,
  // its clock with it.
  const std::string data = json::parse("\"" + sdp + "\"").get<std::string>();
  manager->FlushSaves();
  // The stream is stopped at this point, so the new manager has the saved state but no receiver
  // yet. The file can be taken up only when the stream is back and shown to be where the file
  // says.
  MakeManager();
  ASSERT_TRUE(StartInbound(11, "127.0.0.2", port));
  manager->Refresh();
  EXPECT_TRUE(orvex::SdpClockRegistry::Find("127.0.0.2", port_number));
  EXPECT_EQ(manager->Resource(receiver)->active["transport_file"]["data"], data);
  // Back elsewhere (configured so since), the file names a sender it no
  // longer receives: not its own.
  inbound->StopInboundStream("127.0.0.2", port_number);
  manager->Refresh();
  // Same address, another port. That is enough for the file not to describe this stream.
  ASSERT_TRUE(StartInbound(11, "127.0.0.2", orvex::testing::FreePort(SOCK_DGRAM)));
  manager->Refresh();
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("127.0.0.2", port_number));
  EXPECT_TRUE(manager->Resource(receiver)->active["transport_file"]["data"].is_null());
}

// Random documents made of the names and values the API knows: every one is
// answered with a status, none throws, and refusals leave the staged document.
TEST_F(NmosConnectionStreams, RandomRequestsAreAnsweredAndRefusalsChangeNothing) {
  std::mt19937 random(5);
  const std::vector<std::string> names = {"activation", "mode", "requested_time", "master_enable", "receiver_id",
                                          "sender_id", "transport_file", "data", "type", "transport_params",
                                          "rtp_enabled", "destination_port", "source_port", "source_ip",
                                          "multicast_ip", "interface_ip", "destination_ip", "ext_x"};
  // Entries 15 to 17 are the three times, which the loop below picks by their index, so new values
  // belong at the end. The last of them is the largest nanosecond count there is; as a relative
  // time, added to the present, it would no longer fit into 64 bits.
  const std::vector<json> leaves = {nullptr, true, false, 0, -1, 5004, 65536, 1e300, "auto", "", "127.0.0.1",
                                    "239.1.2.3", "activate_immediate", "activate_scheduled_relative",
                                    "activate_scheduled_absolute", "0:0", "1800000001:0", "9223372036:854775807",
                                    "c=IN IP4 239.9.9.9/32\nm=audio 5004 RTP/AVP 96\n", "a=ptime:x",
                                    json::array(), json::object()};
  // A std::function, so that the lambda can call itself. Past depth 3 it gives a leaf, which
  // bounds how deep a document can get.
  std::function<json(int)> make = [&](int depth) -> json {
    const unsigned pick = random() % 4;
    if (depth > 3 || pick == 0) return leaves[random() % leaves.size()];
    if (pick == 1) {
      json list = json::array();
      for (unsigned i = random() % 3; i > 0; --i) list.push_back(make(depth + 1));
      return list;
    }
    json object = json::object();
    // A name drawn twice overwrites its first value, so an object may come out smaller than the
    // number drawn.
    for (unsigned i = random() % 4; i > 0; --i) object[names[random() % names.size()]] = make(depth + 1);
    return object;
  };
  std::map<int, int> statuses;
  for (int round = 0; round < 3000; ++round) {
    const std::string& id = round % 2 ? sender : receiver;
    // One request in ten starts out entirely random and may not even be an object. The others are
    // objects that get plausible members added, as random ones would almost all fail at the first
    // check.
    json request = random() % 10 == 0 ? make(0) : json::object();
    if (request.is_object() && random() % 3 != 0) {
      const std::vector<json> modes = {nullptr, "activate_immediate", "activate_scheduled_relative",
                                       "activate_scheduled_absolute", "later"};
      request["activation"] = {{"mode", modes[random() % modes.size()]}};
      if (random() % 4 != 0) request["activation"]["requested_time"] = leaves[15 + random() % 3];
    }
    // Extra members may replace the activation set just above, which gives activations of the
    // wrong type as well.
    for (unsigned i = random() % 3; request.is_object() && i > 0; --i) request[names[random() % names.size()]] = make(1);
    const json before = manager->Resource(id)->staged;
    json answer;
    bool activated = false;
    int status = 0;
    ASSERT_NO_THROW(status = manager->PatchStaged(id, request, answer, activated)) << request.dump();
    ASSERT_TRUE(status == 200 || status == 202 || status == 400 || status == 423 || status == 500)
        << status << " " << request.dump();
    ++statuses[status];
    if (status >= 400) {
      // A refusal at any stage, of the form, by the lock or in the activation itself, must leave
      // the staged document alone, not only the early ones.
      ASSERT_EQ(manager->Resource(id)->staged, before) << request.dump();
      ASSERT_EQ(answer["code"], status);
    }
    // Moves the clock on now and then so that waiting activations become due. Otherwise the first
    // one accepted would lock its resource and most later requests would end with 423.
    if (round % 50 == 0) {
      now = now + 2 * kSecond;
      ASSERT_NO_THROW(manager->ProcessDueActivations());
    }
  }
  // The documents reach every outcome, not only the refusals.
  EXPECT_GT(statuses[200], 100);
  EXPECT_GT(statuses[202], 10);
  EXPECT_GT(statuses[423], 10);
}

// One HTTP/1.1 request on loopback with "Connection: close": the status and body.
std::pair<int, std::string> Send(std::uint16_t port, const std::string& method, const std::string& path,
                                 const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // A status of 0 stands for no usable answer, which no HTTP status can be mistaken for.
    return {0, ""};
  }
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the server closes the connection, as the request asks it to. The length of the
  // body therefore needs no parsing.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  const std::size_t blank = answer.find("\r\n\r\n");
  // A status line such as "HTTP/1.1 200" has its code at offset 9 and needs at least 12
  // characters. Anything shorter, or without the blank line that ends the headers, is no answer to
  // take apart.
  if (answer.size() < 12 || blank == std::string::npos) return {0, answer};
  return {std::stoi(answer.substr(9, 3)), answer.substr(blank + 4)};
}

// The routes on a server of the engine's HTTP layer: a bulk request with two
// immediate activations reports them to the callback once, in request order.
TEST_F(NmosConnectionStreams, RoutesAnswerOnTheEnginesHttpLayer) {
  orvex::http::Server server;
  manager->RegisterRoutes(server);
  // Port 0 lets the system choose a free one, so the real number has to be asked for after the
  // bind.
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  // The handlers run on this thread while the test waits in Send, so the streams and the clock are
  // used from two threads.
  std::thread serving([&server] { server.run(); });
  const std::uint16_t port = server.port();
  const std::string base = "/x-nmos/connection/v1.1";
  // One of the two ids is a sender sent to the receivers' route. Just that entry gets a 404, the
  // other is carried out, and the request as a whole is still answered with 200.
  const std::string bulk = json::array({{{"id", receiver}, {"params", {{"activation", {{"mode", "activate_immediate"}}}}}},
                                        {{"id", sender}, {"params", {{"activation", {{"mode", "activate_immediate"}}}}}}})
                               .dump();
  auto [status, body] = Send(port, "POST", base + "/bulk/receivers", bulk);
  // Parsed without exceptions: a body that is not JSON gives a discarded value, which fails the
  // comparison instead of ending the test.
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body, nullptr, false), json::parse(R"([{"code":200,"id":")" + receiver + R"("},{"code":404,"debug":")" + sender +
                                           R"(","error":"Not found","id":")" + sender + R"("}])"));
  activations.clear();
  const std::string both = json::array({{{"id", sender}, {"params", {{"master_enable", false}, {"activation", {{"mode", "activate_immediate"}}}}}},
                                        {{"id", sender}, {"params", {{"master_enable", true}, {"activation", {{"mode", "activate_immediate"}}}}}}})
                               .dump();
  // With a slash at the end this time; the routes take a path with and without one, as the single
  // request below shows too.
  std::tie(status, body) = Send(port, "POST", base + "/bulk/senders/", both);
  EXPECT_EQ(status, 200) << body;
  // One report holding the id twice, since both entries activated the same sender. Two separate
  // reports would be two entries in this list.
  EXPECT_EQ(activations, (std::vector<std::vector<std::string>>{{sender, sender}}));
  std::tie(status, body) = Send(port, "PATCH", base + "/single/senders/" + sender + "/staged", "{nope");
  EXPECT_EQ(status, 400) << body;
  EXPECT_EQ(json::parse(body, nullptr, false)["error"], "Invalid JSON");
  std::tie(status, body) = Send(port, "PATCH", base + "/single/senders/" + sender + "/staged/",
                                R"({"activation":{"mode":"activate_immediate"}})");
  EXPECT_EQ(status, 200) << body;
  // The bulk request made one report and the single one adds the second. Over HTTP the reports
  // come through the callback, as the Patch helper is not involved here.
  EXPECT_EQ(activations.size(), 2u);
  std::tie(status, body) = Send(port, "GET", base + "/single/receivers/" + receiver + "/staged");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body, nullptr, false), manager->Resource(receiver)->staged);
  std::tie(status, body) = Send(port, "GET", base + "/single/senders/" + sender + "/transportfile");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, manager->SenderTransportFile(21));
  // A scheduled activation whose time has come shows in what is read, though
  // the node's thread has not woken for it yet.
  activations.clear();
  // Due 1000 ns after the injected present. That clock stands still between the requests, so the
  // first read is certain to come too early.
  std::tie(status, body) =
      Send(port, "PATCH", base + "/single/senders/" + sender + "/staged",
           R"({"master_enable":false,"activation":{"mode":"activate_scheduled_relative","requested_time":"0:1000"}})");
  EXPECT_EQ(status, 202) << body;
  std::tie(status, body) = Send(port, "GET", base + "/single/senders/" + sender + "/active");
  EXPECT_EQ(json::parse(body, nullptr, false)["master_enable"], true) << "applied before its time: " << body;
  now = now + 2000;
  std::tie(status, body) = Send(port, "GET", base + "/single/senders/" + sender + "/active");
  EXPECT_EQ(status, 200) << body;
  // No one has called ProcessDueActivations here, so it is the read itself that carried out the
  // due activation before answering.
  EXPECT_EQ(json::parse(body, nullptr, false)["master_enable"], false) << body;
  EXPECT_FALSE(Outbound(21)->rtp_sending_enabled.load());
  EXPECT_EQ(activations, (std::vector<std::vector<std::string>>{{sender}}));
  // Once the node stops, a bulk request works through nothing more.
  manager->StopRequests();
  const json staged = manager->Resource(sender)->staged;
  std::tie(status, body) = Send(port, "POST", base + "/bulk/senders", both);
  // The request as a whole still succeeds; the refusal is told for each entry, so a controller
  // learns which of them were not carried out.
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body, nullptr, false),
            json::parse(R"([{"code":503,"debug":null,"error":"The node is stopping","id":")" + sender +
                        R"("},{"code":503,"debug":null,"error":"The node is stopping","id":")" + sender + R"("}])"));
  EXPECT_EQ(manager->Resource(sender)->staged, staged);
  // The server has to be stopped before the join, which would otherwise wait for run to return for
  // ever.
  server.stop();
  serving.join();
}

// A bulk request is answered while the write of the state file is held up
// (the flush of a loaded disk can take seconds), each entry with its own
// result; the file follows with one write for the whole request.
TEST_F(NmosConnectionStreams, ABulkRequestIsAnsweredWhileTheStateFileWriteIsHeldUp) {
  using namespace std::chrono_literals;
  // The saves of the fixture's start are finished first, so that the writer set below sees this
  // request's writes and no older one.
  manager->FlushSaves();
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool finished = false;
  std::vector<json> written;
  // Takes the place of the write to the file and holds it up until the test lets it go. The text
  // it is handed is kept so that the number of writes and their content can be checked.
  manager->SetStateWriter([&](const std::string&, const std::string& text, std::string*) {
    std::unique_lock hold(mutex);
    // Waits at most three seconds. If the answer did depend on the write, the test would then fail
    // at the check of finished instead of hanging.
    changed.wait_for(hold, 3s, [&] { return released; });
    written.push_back(json::parse(text));
    finished = true;
    return true;
  });
  orvex::http::Server server;
  manager->RegisterRoutes(server);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  std::thread serving([&server] { server.run(); });
  // Two valid changes to one sender with two failing entries between them, a bad field and a
  // receiver on the senders' route. A failure in the middle must not stop the entries after it.
  const json bulk = json::array({{{"id", sender}, {"params", {{"transport_params", {{{"destination_port", 5010}}}}}}},
                                 {{"id", sender}, {"params", {{"bogus", 1}}}},
                                 {{"id", receiver}, {"params", json::object()}},
                                 {{"id", sender}, {"params", {{"master_enable", false}}}}});
  const auto [status, body] = Send(server.port(), "POST", "/x-nmos/connection/v1.1/bulk/senders", bulk.dump());
  {
    std::lock_guard hold(mutex);
    // The answer is here while the writer is still held, so it cannot have waited for the file.
    // The flag is read under the lock that the writer sets it under.
    EXPECT_FALSE(finished) << "the answer waited for the state file";
    released = true;
  }
  changed.notify_all();
  // Stopped and joined before the checks, so that an ASSERT leaving the test early does not
  // destroy a thread that is still running.
  server.stop();
  serving.join();
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body, nullptr, false),
            json::parse(R"([{"code":200,"id":")" + sender + R"("},{"code":400,"debug":"Unknown field bogus",)" +
                        R"("error":"Invalid request","id":")" + sender + R"("},{"code":404,"debug":")" + receiver +
                        R"(","error":"Not found","id":")" + receiver + R"("},{"code":200,"id":")" + sender + R"("}])"));
  manager->FlushSaves();
  std::lock_guard hold(mutex);
  // One write for four entries, and the lines after this find the changes of the first and the
  // last entry in it together.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0][sender], manager->Resource(sender)->staged);
  EXPECT_EQ(written[0][sender]["transport_params"][0]["destination_port"], 5010);
  EXPECT_EQ(written[0][sender]["master_enable"], false);
}

}  // namespace nmos_connection_test
