/*
 * Runs the configuration value parsers over tables of texts and compares each outcome, reduced to
 * one string, with the string expected. Adapters turn parsers of different result types into the
 * same callable, so a table row needs only a label, a callable, an input and an expected text.
 * Path rows depend on real folders, which each test creates before its table is built and keeps
 * until its loop has run. The log file test also redirects the engine's storage folder, which is
 * process-wide state, for its own duration. The last test compares refusal phrases directly,
 * without a parser.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigValueParsers.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex {
namespace {

// Every parser's outcome as one text: the accepted value printed, or "!" and
// the refusal's phrase, so one table covers all of them.
using ParserRun = std::function<std::string(std::string_view)>;

// The value type and the printer's type are both deduced from the arguments, so a call names only
// the parser and the printer. The parser has to be a plain function that takes the text alone; one
// that needs more arguments gets its own adapter, as integer() does for its bounds.
template <typename T, typename Print>
ParserRun wrap(Parsed<T> (*parser)(std::string_view), Print print) {
  // Both captures are by value because the returned callable is used long after this function's
  // parameters are gone.
  return [parser, print](std::string_view text) -> std::string {
    auto r = parser(text);
    // The mark keeps a refusal apart from an accepted value, including an accepted empty one: the
    // instance name "" prints as "", while port "" prints as "!is empty".
    if (!r) return "!" + std::string(describe(r.error()));
    return print(*r);
  };
}

// Default stream formatting keeps six significant digits and drops trailing zeros, so 1e3 prints
// as "1000" and 4.9e-324 as "4.94066e-324". std::to_string would print fixed decimals,
// "1000.000000" and "0.000000", and the smallest values could not be told from zero.
std::string num(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The bounds are bound here because parseInteger takes them beside the text, a signature wrap()
// cannot accept. Each call makes a callable with its own range, so the same text can be judged
// differently: "-5" is out of range for 1 to 65535 and accepted for -10 to 10.
ParserRun integer(std::int64_t min, std::int64_t max) {
  return [min, max](std::string_view text) -> std::string {
    auto r = parseInteger(text, min, max);
    if (!r) return "!" + std::string(describe(r.error()));
    return std::to_string(*r);
  };
}

const auto asText = [](const auto& v) { return std::string(v); };
// string() gives the bare path; streaming a path would put quotes around it, and no expected text
// has them.
const auto asPath = [](const std::filesystem::path& p) { return p.string(); };

// The label in parser appears only in the failure message. Nothing ties it to run, so a new row
// has to name the callable it really uses.
struct Case {
  const char* parser;
  ParserRun run;
  // A std::string rather than a C string, so that the row built from "a\0b" with length 3 keeps
  // its NUL byte and the byte after it.
  std::string text;
  std::string expected;
};

constexpr const char* kEmpty = "!is empty";
// This is the refusal of text that does not start as a number, not the floating-point NaN: the
// real input "nan" is expected to give kRange.
constexpr const char* kNaN = "!is not a number";
// Expected where a number is followed by something more: "80ms", "80 " and also "0x50" as an
// integer, whose leading 0 counts as the value.
constexpr const char* kTrail = "!has unexpected characters after the value";
// Also covers numbers too large for the type: 12345678901234567890 is above the 64-bit signed
// maximum, and 1e999 has no finite double.
constexpr const char* kRange = "!is out of range";

TEST(ConfigValueParsersTest, GoodAndBadInputs) {
  testing::TempFolder tmp;
  // Three rows build on this folder: the folder itself is refused as a file, a new file directly
  // in it is accepted, and a file in a subfolder that was never created is refused.
  const std::string dir = tmp.path().string();
  const ParserRun port = integer(1, 65535);
  const ParserRun boolean = wrap(&parseBoolean, [](bool b) { return std::string(b ? "true" : "false"); });
  const ParserRun real = wrap(&parseReal, num);
  const ParserRun iface = wrap(&parseInterfaceAddress, [](const InterfaceAddress& a) {
    return a.text() + (a.resolved() ? " resolved" : " name");
  });
  const ParserRun mcast = wrap(&parseMulticastIpv4, [](Ipv4Addr a) { return a.toString(); });
  // The printed host is the normalised one, so "FE80:0:0:0:0:0:0:1" is expected back as "fe80::1".
  const ParserRun host = wrap(&parseHost, asText);
  const ParserRun endpoint = wrap(&parseEndpoint, [](const Endpoint& e) { return e.toString(); });
  const ParserRun hostname = wrap(&parseHostname, asText);
  const ParserRun instance = wrap(&parseServiceInstanceName, asText);
  const ParserRun filePath = wrap(&parseFilePath, asPath);
  // Stricter than parseFilePath, which accepts "/nonexistent/cert.pem": here the parent directory
  // has to exist, though the file need not.
  const ParserRun writable = wrap(&parseWritableFilePath, asPath);
  const ParserRun fileName = wrap(&parseFileName, asPath);
  const ParserRun provider = wrap(&parseAudioProvider,
                            [](AudioProvider p) { return std::string(audioProviderName(p)); });
  const ParserRun logLevel =
      wrap(&parseLogLevel, [](log::LogSeverity s) { return std::to_string(static_cast<int>(s)); });
  const ParserRun uuid = wrap(&parseUuid, [](const Uuid& u) { return u.text; });
  // Printing the number pins the enumerator values as well as the words: permissive has to stay 1
  // and required 2, or these rows fail.
  const ParserRun authMode =
      wrap(&parseAuthMode, [](AuthMode m) { return std::to_string(static_cast<int>(m)); });
  const ParserRun family = wrap(&parseAddressFamilyPreference, [](AddressFamilyPreference f) {
    return std::to_string(static_cast<int>(f));
  });

  // Neighbouring rows record differences that are easy to level out by mistake. A real may start
  // with a space or a plus sign, an integer may not, and neither may end with a space. A real too
  // small to represent becomes 0, while one too large is refused. Auth modes ignore case; audio
  // providers and address families do not.
  const Case cases[] = {
      {"integer 1..65535", port, "80", "80"},
      {"integer 1..65535", port, "", kEmpty},
      {"integer 1..65535", port, "0", kRange},
      {"integer 1..65535", port, "65536", kRange},
      {"integer 1..65535", port, "+80", kNaN},
      {"integer 1..65535", port, " 80", kNaN},
      {"integer 1..65535", port, "0x50", kTrail},
      {"integer 1..65535", port, "80ms", kTrail},
      {"integer 1..65535", port, "80 ", kTrail},
      {"integer 1..65535", port, "-5", kRange},
      {"integer 1..65535", port, "12345678901234567890", kRange},
      {"integer -10..10", integer(-10, 10), "-5", "-5"},
      {"integer -10..10", integer(-10, 10), "-", kNaN},
      {"integer -10..10", integer(-10, 10), "-11", kRange},
      {"boolean", boolean, "TRUE", "true"},
      {"boolean", boolean, "Yes", "true"},
      {"boolean", boolean, "oN", "true"},
      {"boolean", boolean, "0", "false"},
      {"boolean", boolean, "Off", "false"},
      {"boolean", boolean, "enabled", "!is not one of true/false, yes/no, on/off or 1/0"},
      {"boolean", boolean, "2", "!is not one of true/false, yes/no, on/off or 1/0"},
      {"real", real, "1e3", "1000"},
      {"real", real, " -0.25", "-0.25"},
      {"real", real, "+2.5", "2.5"},
      {"real", real, "1.5x", kTrail},
      {"real", real, "abc", kNaN},
      {"real", real, "inf", kRange},
      {"real", real, "nan", kRange},
      {"real", real, "1e999", kRange},
      {"real", real, "0x1p3", "8"},
      {"real", real, "-0x10", "-16"},
      {"real", real, "0x", kTrail},
      {"real", real, "1e-400", "0"},
      {"real", real, "4.9e-324", "4.94066e-324"},
      {"real", real, " ", kNaN},
      {"real", real, "1.5 ", kTrail},
      {"interface", iface, "en0", "en0 name"},
      {"interface", iface, "10.0.0.5", "10.0.0.5 resolved"},
      {"interface", iface, "10.0.0.256", "!is not a valid IPv4 address"},
      {"interface", iface, "::1", "!is an IPv6 address, which is not supported here"},
      {"interface", iface, "a very long name!", "!is neither an IPv4 address nor a network "
                                                "interface name"},
      {"multicast", mcast, "239.69.1.1", "239.69.1.1"},
      {"multicast", mcast, "192.168.1.1", "!is not an IPv4 multicast address (224.0.0.0/4)"},
      {"multicast", mcast, "ff02::1", "!is an IPv6 address, which is not supported here"},
      {"multicast", mcast, "239.1", "!is not a valid IPv4 address"},
      {"host", host, "FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"host", host, "fe80::1%4", "fe80::1%4"},
      {"host", host, "FE80::1%lo", "fe80::1%lo"},
      {"host", host, "::ffff:10.0.0.1", "!is not a valid host"},
      {"host", host, "10.0.0.999", "!is not a valid IPv4 address"},
      {"host", host, "core-a.local", "core-a.local"},
      {"host", host, "10.0.0.1", "10.0.0.1"},
      {"host", host, "[::1]", "!is not a valid host"},
      {"host", host, "bad_host", "!is not a valid host"},
      {"endpoint", endpoint, "core-a:7000", "core-a:7000"},
      {"endpoint", endpoint, "[::1]:443", "[::1]:443"},
      {"endpoint", endpoint, "fe80::1:7000",
       "!has an IPv6 address without brackets; write it as [address]:port"},
      {"endpoint", endpoint, "core-a", "!is not a valid host:port"},
      {"hostname", hostname, "core-a", "core-a"},
      {"hostname", hostname, "10.0.0.1", "10.0.0.1"},
      {"hostname", hostname, "a..b", "!is not a valid hostname"},
      {"instance name", instance, "Studio B; main \xc3\xa9", "Studio B; main \xc3\xa9"},
      {"instance name", instance, "", ""},
      {"instance name", instance, "Studio\tB", "!holds a control character (a tab or a line break), which no DNS-SD instance name may hold"},
      {"instance name", instance, "Studio\nB", "!holds a control character (a tab or a line break), which no DNS-SD instance name may hold"},
      {"instance name", instance, "Studio\x7f", "!holds a control character (a tab or a line break), which no DNS-SD instance name may hold"},
      {"file path", filePath, "/nonexistent/cert.pem", "/nonexistent/cert.pem"},
      {"file path", filePath, dir, "!is a directory, not a file"},
      {"file path", filePath, "/etc/", "!is not a valid file path"},
      {"file path", filePath, std::string("a\0b", 3), "!is not a valid file path"},
      {"writable path", writable, dir + "/new.log", dir + "/new.log"},
      {"writable path", writable, "app.log", "app.log"},
      {"writable path", writable, dir + "/missing/new.log", "!is in a directory that does not exist"},
      {"file name", fileName, "app.log", "app.log"},
      {"file name", fileName, "logs/app.log", "!is not a plain file name without directories"},
      {"file name", fileName, "..", "!is not a plain file name without directories"},
      {"file name", fileName, "a\\b", "!is not a plain file name without directories"},
      {"audio provider", provider, "LINUX_ALSA", "LINUX_ALSA"},
      {"audio provider", provider, "MACOSX_CORE", "MACOSX_CORE"},
      {"audio provider", provider, "macosx_core", "!is not a known audio provider"},
      {"audio provider", provider, "WINDOWS_ASIO",
       "!is not supported: Orvex Core does not include ASIO, use WINDOWS_WASAPI"},
      {"log level", logLevel, "2", "2"},
      {"log level", logLevel, "4", kRange},
      {"log level", logLevel, "-1", kRange},
      {"log level", logLevel, "x", kNaN},
      {"log level", logLevel, "1 ", kTrail},
      {"uuid", uuid, "0F8FAD5B-D9CB-469F-A165-70867728950E",
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"uuid", uuid, "0F8FAD5BD9CB469FA16570867728950E", "!is not a valid UUID"},
      {"uuid", uuid, "0F8FAD5B-D9CB-469F-A165-70867728950G", "!is not a valid UUID"},
      {"auth mode", authMode, "permissive", "1"},
      {"auth mode", authMode, "Required", "2"},
      {"auth mode", authMode, "PERMISSIVE", "1"},
      {"auth mode", authMode, "requried", "!is not off, permissive or required"},
      {"address family", family, "ipv6", "2"},
      {"address family", family, "IPv4", "!is not auto, ipv4 or ipv6"},
      {"address family", family, "", kEmpty},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the message names
    // the row, since all rows share this line.
    EXPECT_EQ(c.run(c.text), c.expected) << c.parser << " of '" << c.text << "'";
  }
}

// A log appended to one of the engine's own files would corrupt it: a log file
// is refused there, in the data folder, and taken beside them and elsewhere.
TEST(ConfigValueParsersTest, ALogFileIsNoneOfTheEnginesOwnFiles) {
  testing::TempFolder data;
  testing::TempFolder other;
  std::filesystem::create_directory(data.path() / "auth");
  // Created so that the log inside it is judged by its name and not by a missing folder. It is
  // accepted there, whereas a file in auth is refused.
  std::filesystem::create_directory(data.path() / "recordings");
  // Clears the override on every way out of the test. Being declared after the two folders, it is
  // destroyed before them, so the override does not outlast the folder it points to. It does not
  // bring back an override set earlier.
  struct Override {
    explicit Override(const std::string& folder) { OrvexCoreUtilities::setStorageFolderOverride(folder); }
    ~Override() { OrvexCoreUtilities::setStorageFolderOverride(""); }
  } override(data.path().string());
  // The parser receives only the text; the folder to protect reaches it through the override
  // above, which therefore has to be in force when the loop runs.
  const ParserRun log = wrap(&parseLogFilePath, asPath);
  const std::string own = "!is a file or folder Orvex Core keeps its own data in";
  const std::string d = data.path().string();
  // The same file name as the first refused row, in a folder that is not the engine's: the name
  // alone must not cause a refusal.
  const std::string elsewhere = other.path().string() + "/audio_mixing_engine.ini";
  // The refusals have to survive other spellings of a path, such as a "./" step or different
  // letter case, and cover suffixed files such as ".prev" and ".journal". The accepted rows guard
  // against matching too much: "auth.log" only begins like the folder "auth".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {d + "/audio_mixing_engine.ini", own},
      {d + "/./intramesh.ini", own},
      {d + "/web_panel.ini.prev", own},
      {d + "/default.config.json.journal", own},
      {d + "/auth/keys.json", own},
      // The names the core keeps for itself: a log named like the reset
      // marker reset the data folder at the start after the next.
      {d + "/.orvex-reset-pending", own},
      {d + "/.orvex-engine.lock", own},
      {d + "/.ORVEX-Reset-Pending", own},
      // The stores beside the settings files: the NMOS ids and connection
      // state, and the panel's directory sign-in and session removals.
      {d + "/nmos_resources.json", own},
      {d + "/nmos_connection.json.prev", own},
      {d + "/nmos_channelmap.json", own},
      {d + "/web_directory.json", own},
      {d + "/web_directory_ca_1.pem", own},
      {d + "/panel_session_removals.json", own},
      // The web users' journal, and the marker of a configuration restore
      // under way, which a log named so made every start set the stored
      // configuration aside as one a crash had cut short.
      {d + "/web_users.journal", own},
      {d + "/restore_config_started", own},
      {d + "/web_users.log", d + "/web_users.log"},
      // A log named like a store's folder that is not there yet: the store
      // could make its folder no more.
      {d + "/events", own},
      {d + "/certs", own},
      {d + "/updates", own},
      {d + "/speech-models", own},
      {d + "/video-recordings", own},
      {d + "/link_tests", own},
      {d + "/events.log", d + "/events.log"},
      {d + "/nmos.log", d + "/nmos.log"},
      {d + "/engine.log", d + "/engine.log"},
      {d + "/auth.log", d + "/auth.log"},
      {d + "/recordings/engine.log", d + "/recordings/engine.log"},
      {elsewhere, elsewhere},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(log(text), expected) << text;
}

TEST(ConfigValueParsersTest, DescribeCoversEveryCode) {
  EXPECT_EQ(describe(ConfigValueError::CertificatePairIncomplete),
            "is empty, but certificate_file and private_key_file must be set together");
  EXPECT_EQ(describe(ConfigValueError::UnknownSetting), "is for a setting Orvex Core does not have");
  // The adjacent literals join into one phrase, so the space at the end of each piece is part of
  // the expected text.
  EXPECT_EQ(describe(ConfigValueError::NotKeptInFile),
            "cannot be kept in a settings file: it would be read back otherwise (white space at either end, a ';' "
            "after white space, a blank line, "
            "a line after the first that begins with '#' or ';', a carriage return or a NUL byte)");
  EXPECT_EQ(describe(ConfigValueError::NotStunServerList),
            "is not a list of STUN servers (stun:host[:port] or stuns:host[:port])");
  EXPECT_EQ(describe(ConfigValueError::SameAsNodeId),
            "is both the NMOS node's and its device's id: each needs an id of its own");
  EXPECT_EQ(describe(ConfigValueError::NotServiceInstanceName),
            "holds a control character (a tab or a line break), which no DNS-SD instance name may hold");
  EXPECT_EQ(describe(ConfigValueError::UnknownZone), "has a zone that is not a network interface on this machine");
  // Relies on 31 having no phrase of its own. An enumerator added with that value and described
  // makes this line fail, and the number here then has to move on.
  EXPECT_EQ(describe(static_cast<ConfigValueError>(31)), "is invalid");
  EXPECT_EQ(describe(static_cast<ConfigValueError>(200)), "is invalid");
}

}  // namespace
}  // namespace orvex
