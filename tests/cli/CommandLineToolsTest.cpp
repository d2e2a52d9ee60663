/*
 * Runs the command-line tools inside the test process and compares their exit code and printed
 * text. The device listing gets its provider name from a settings file in a temporary data folder
 * and its devices from a fake back end. The interface listing gets handmade interfaces through a
 * callback, except in one test that asks the real host. Smaller tests cover the text helpers, the
 * temporary folder class and the dispatch of actions that are not tools.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "audio_devices/FakeAudioBackend.h"
#include "cli/CommandLineTools.h"
#include "cli/TempFolder.h"
#include "support/TempFolder.h"

namespace orvex::cli {
namespace {

using orvex::audio_devices::FakeAudioBackend;
using orvex::audio_devices::FakeDevice;

// What a tool returned and printed. The interface helper leaves err empty because ListInterfaces
// writes to a single stream.
struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

// Points the data folder at a temporary one whose settings name the provider.
class ListAudioDevicesTool : public ::testing::Test {
 protected:
  // ApplyRunOptions returns nothing to pass on, so the folder it sets is state of the whole
  // process. Each test sets it again to its own folder.
  void SetUp() override {
    UseProvider("LINUX_PULSE");
    Parsed parsed;
    parsed.data_dir = folder_.string();
    ApplyRunOptions(parsed);
  }
  // Opening the file empties it, so a second call replaces the provider. The temporary stream is
  // closed at the end of the statement, so the text is on disk before a tool reads it. A test may
  // call this after SetUp, since the provider is read at each listing.
  void UseProvider(const std::string& provider) {
    std::ofstream(folder_ / "audio_mixing_engine.ini")
        << "[system_config]\naudio_provider = " << provider << "\n";
  }

  // A non-empty failure makes opening the back end fail with that text. If requested is given, it
  // receives the provider name the tool asked for.
  ToolRun ListDevices(const FakeAudioBackend& backend, std::string failure = {},
                      std::string* requested = nullptr) {
    std::ostringstream out, err;
    const int code = ListAudioDevices(out, err, backend.Factory(requested, std::move(failure)));
    return {code, out.str(), err.str()};
  }

  // Has to be declared before folder_, which is initialised from its path.
  orvex::testing::TempFolder temp_;
  const std::filesystem::path folder_ = temp_.path();
};

// The longest name has 20 characters, so the UID column starts two blanks after it and "Out" is
// followed by 17 + 2 blanks. Device 3 can't be described: it is left out of the table, with no
// error text and exit code 0.
TEST_F(ListAudioDevicesTool, TableWidensTheNameColumnToTheLongestName) {
  FakeAudioBackend backend;
  backend.devices = {FakeDevice(1, "Twenty chars exactly", 2, 0), FakeDevice(12, "Out", 0, 8),
                     FakeDevice(3, "Gone", 2, 2)};
  backend.undescribable = {3};
  // A value the tool would not ask for, so the check below proves that the factory was really
  // called with the provider from the settings.
  std::string requested = "unset";
  const ToolRun run = ListDevices(backend, {}, &requested);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(requested, "LINUX_PULSE");
  EXPECT_EQ(run.out,
            "Audio provider: LINUX_PULSE\n"
            "\n"
            "  ID    In   Out  Name                  UID\n"
            "  1     2    0    Twenty chars exactly  uid-1\n"
            "  12    0    8    Out                   uid-12\n");
  EXPECT_EQ(run.err, "");
}

// "Mic" and "Duo" are shorter than the heading "Name", so the heading sets the width. The UID is
// printed unchanged, comma included.
TEST_F(ListAudioDevicesTool, ShortNamesKeepAFourCharacterNameColumn) {
  FakeAudioBackend backend;
  backend.devices = {FakeDevice(7, "Mic", 1, 0), FakeDevice(8, "Duo", 2, 2)};
  backend.devices[1].uniqueId = "hw:Duo,0";
  const ToolRun run = ListDevices(backend);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "Audio provider: LINUX_PULSE\n"
            "\n"
            "  ID    In   Out  Name  UID\n"
            "  7     1    0    Mic   uid-7\n"
            "  8     2    2    Duo   hw:Duo,0\n");
}

// With this provider an output device is listed a second time as an input. The loopback row comes
// after the real devices, keeps ID 1, shows the two output channels as inputs and counts for the
// column width: "Speakers (loopback)" has 19 characters. Under LINUX_PULSE the output "Out" in the
// test above gets no such row.
TEST_F(ListAudioDevicesTool, LoopbackInputsOnAProviderThatHasThem) {
  UseProvider("WINDOWS_WASAPI");
  FakeAudioBackend backend;
  backend.devices = {FakeDevice(1, "Speakers", 0, 2), FakeDevice(2, "Mic", 1, 0)};
  const ToolRun run = ListDevices(backend);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "Audio provider: WINDOWS_WASAPI\n"
            "\n"
            "  ID    In   Out  Name                 UID\n"
            "  1     0    2    Speakers             uid-1\n"
            "  2     1    0    Mic                  uid-2\n"
            "  1     2    0    Speakers (loopback)  loopback:uid-1\n");
}

// Finding no devices is a valid result with code 0, while failing to open or to list gives code 1
// and a reason on the error stream. The provider line is printed in all three cases, so the user
// sees which setting was used.
TEST_F(ListAudioDevicesTool, NoDevicesAndUnopenableBackEnd) {
  FakeAudioBackend empty;
  ToolRun run = ListDevices(empty);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Audio provider: LINUX_PULSE\nNo audio devices found.\n");

  run = ListDevices(empty, "no sound server");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "Audio provider: LINUX_PULSE\n");
  EXPECT_EQ(run.err, "Couldn't open the audio provider: no sound server\n");

  // A listing that failed is not an empty one.
  FakeAudioBackend unreachable;
  unreachable.listingWarning = "pa_context_connect() failed: Connection refused";
  run = ListDevices(unreachable);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "Audio provider: LINUX_PULSE\n");
  EXPECT_EQ(run.err, "Couldn't list the audio devices: pa_context_connect() failed: Connection refused\n");
}

// 2 keeps "not a tool" apart from the 0 and 1 that tools return. The streams are shared by the
// four calls and checked once at the end, so output from any of them would show.
TEST(RunToolDispatch, NonToolActionsGiveTwo) {
  std::ostringstream out, err;
  for (Action action : {Action::Run, Action::Version, Action::Help, Action::Error}) {
    Parsed parsed;
    parsed.action = action;
    EXPECT_EQ(RunTool(parsed, out, err), 2);
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace orvex::cli

namespace orvex::cli {
namespace {

TEST(ToolTexts, JoinReplaceAllAndUptime) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"a"}), "a");
  EXPECT_EQ(Join({"audio_mixing_engine.ini", "web_panel.ini", "intramesh.ini"}),
            "audio_mixing_engine.ini, web_panel.ini, intramesh.ini");

  // The search text includes its final slash, so the bare "/tmp/x" at the end stays.
  EXPECT_EQ(ReplaceAll("/tmp/x/a and /tmp/x", "/tmp/x/", "/data/"), "/data/a and /tmp/x");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "aa");     // never inside replaced text
  // The replacement contains the search text. Searching goes on behind the inserted text; starting
  // again inside it would never end.
  EXPECT_EQ(ReplaceAll("abab", "ab", "abab"), "abababab");
  // An empty search text matches everywhere, so it is treated as nothing to replace.
  EXPECT_EQ(ReplaceAll("text", "", "x"), "text");
  EXPECT_EQ(ReplaceAll("", "a", "b"), "");

  // Two units are shown and the rest is cut off, not rounded: 90061 s is 1 day, 1 hour and 61 s,
  // printed as "1 d 1 h". The pairs around 3600 and 86400 fix where the units change.
  EXPECT_EQ(FormatUptime(0), "0 min 0 s");
  EXPECT_EQ(FormatUptime(59), "0 min 59 s");
  EXPECT_EQ(FormatUptime(3599), "59 min 59 s");
  EXPECT_EQ(FormatUptime(3600), "1 h 0 min");
  EXPECT_EQ(FormatUptime(86399), "23 h 59 min");
  EXPECT_EQ(FormatUptime(86400), "1 d 0 h");
  EXPECT_EQ(FormatUptime(90061), "1 d 1 h");
}

// The inner block ends the folder's life before the last check, so the path is copied out first. A
// nested file makes sure that removal covers more than an empty folder.
TEST(ToolTexts, TempFolderIsRemovedWithItsContents) {
  std::string path;
  {
    TempFolder folder("orvex-cli-");
    ASSERT_TRUE(folder.ok()) << folder.error();
    path = folder.path();
    EXPECT_NE(path.find("/orvex-cli-"), std::string::npos);
    std::filesystem::create_directories(path + "/sub");
    std::ofstream(path + "/sub/file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
// Replaces the query of the host with a fixed list, so layout can be tested with addresses this
// machine doesn't have.
ToolRun ListInterfacesOf(std::vector<orvex::LocalInterface> interfaces) {
  std::ostringstream out;
  const int code = ListInterfaces(out, [&] { return interfaces; });
  return {code, out.str(), ""};
}

// A gateway stands beside the first address of its family, and a prefix length of 0 is not
// printed. Blank lines separate interfaces, with none after the last.
TEST(ListInterfacesTool, AlignsGatewaysAfterTheWidestAddressOfEachInterface) {
  orvex::LocalInterface eth0;
  eth0.name = "eth0";
  eth0.index = 2;
  eth0.ipv4 = {{"192.168.10.20", 24}, {"10.0.0.5", 8}};
  eth0.ipv6 = {{"2001:db8::20", 64}, {"fd00::1", 0}};
  eth0.ipv4_gateway = "192.168.10.1";
  eth0.ipv6_gateway = "fe80::1";
  orvex::LocalInterface wlan;  // no index, no gateways, IPv6 only
  wlan.name = "wlan0";
  wlan.ipv6 = {{"fd12::7", 128}};
  orvex::LocalInterface tun;  // a gateway only for IPv4, an address without netmask
  tun.name = "tun0";
  tun.index = 9;
  tun.ipv4 = {{"100.64.0.1", 0}};
  tun.ipv4_gateway = "100.64.0.254";
  const ToolRun run = ListInterfacesOf({eth0, wlan, tun});
  EXPECT_EQ(run.code, 0);
  // eth0: the widest is "192.168.10.20/24" (16), so gateways start at column 2 + 16 + 3.
  // tun0: "100.64.0.1" is counted with "/0" (12), though "/0" is not printed.
  EXPECT_EQ(run.out,
            "eth0 (index 2)\n"
            "  192.168.10.20/24   gateway 192.168.10.1\n"
            "  10.0.0.5/8\n"
            "  2001:db8::20/64    gateway fe80::1\n"
            "  fd00::1\n"
            "\n"
            "wlan0\n"
            "  fd12::7/128\n"
            "\n"
            "tun0 (index 9)\n"
            "  100.64.0.1     gateway 100.64.0.254\n");
}

// Unlike an empty device list, an empty interface list is exit code 1, though its message still
// goes to the normal output.
TEST(ListInterfacesTool, NoInterfaceWithAnAddressIsExitCodeOne) {
  const ToolRun run = ListInterfacesOf({});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "No network interfaces with an address are up.\n");
}

// Uses the overload that asks the host itself. The real interfaces are unknown here, so it checks
// just the exit code and the first name against a second query.
TEST(ListInterfacesTool, ThisMachineListsWhatTheHostReports) {
  std::ostringstream out;
  const int code = ListInterfaces(out);
  const std::vector<orvex::LocalInterface> host = orvex::ListLocalInterfaces();
  EXPECT_EQ(code, host.empty() ? 1 : 0);
  if (!host.empty()) {
    EXPECT_EQ(out.str().substr(0, host.front().name.size()), host.front().name);
  }
  // Address lines are indented, so a line starting with "lo" would be an interface name such as
  // the loopback's, which must not be listed.
  EXPECT_EQ(out.str().find("\nlo"), std::string::npos);
}

}  // namespace orvex::cli
