/*
 * Checks how audio devices are listed and how backend errors are reported. The listing tests run
 * on a fake backend with fixed devices and compare whole lists as text rows, so order, ids and
 * channel counts are checked together. The RtAudio tests open the real library, so they assert
 * only what holds whatever devices the host has, or skip when it has some.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio_devices/DeviceList.h"
#include "audio_devices/FakeAudioBackend.h"
#include "audio_devices/RtAudioBackend.h"

namespace orvex::audio_devices {
namespace {

// An empty id leaves two bars side by side: an input-only device 1 gives "1|Mic Pre|uid-1||8|0|-",
// with nothing between the input id and the channel counts.
std::string Row(const DeviceDescriptor& d) {
  return std::to_string(d.number) + "|" + d.name + "|" + d.inputUniqueId + "|" +
         d.outputUniqueId + "|" + std::to_string(d.inputChannels) + "|" +
         std::to_string(d.outputChannels) + "|" + (d.loopback ? "loopback" : "-");
}

std::vector<std::string> Rows(const std::vector<DeviceDescriptor>& devices) {
  std::vector<std::string> rows;
  for (const auto& d : devices) rows.push_back(Row(d));
  return rows;
}

FakeAudioBackend Studio() {
  FakeAudioBackend backend;
  backend.devices = {FakeDevice(1, "Mic Pre", 8, 0), FakeDevice(2, "Monitors", 0, 2),
                     FakeDevice(3, "Broken", 2, 2), FakeDevice(4, "Interface", 16, 16)};
  // Device 3 stays in the backend's list but cannot be described, so the expected rows go from 2
  // to 4: numbers come from the backend and are not reassigned after a skip.
  backend.undescribable = {3};
  return backend;
}

TEST(DeviceList, EnumerateKeepsOrderSkipsUndescribableAndSetsIdsPerDirection) {
  FakeAudioBackend backend = Studio();
  EXPECT_EQ(Rows(Enumerate(backend)), (std::vector<std::string>{
                                           "1|Mic Pre|uid-1||8|0|-",
                                           "2|Monitors||uid-2|0|2|-",
                                           "4|Interface|uid-4|uid-4|16|16|-",
                                       }));
}

TEST(DeviceList, LoopbackInputsFollowTheGivenEntries) {
  FakeAudioBackend backend = Studio();
  backend.devices.push_back(FakeDevice(5, "Headphones", 0, 2));
  // Without an id of its own, the output's loopback row must have an empty input id too, not a
  // bare "loopback:" prefix.
  backend.devices.back().uniqueId.clear();
  EXPECT_EQ(Rows(WithLoopbackInputs(Enumerate(backend))),
            (std::vector<std::string>{
                "1|Mic Pre|uid-1||8|0|-",
                "2|Monitors||uid-2|0|2|-",
                "4|Interface|uid-4|uid-4|16|16|-",
                "5|Headphones|||0|2|-",
                "2|Monitors (loopback)|loopback:uid-2||2|0|loopback",
                "5|Headphones (loopback)|||2|0|loopback",
            }));
  backend.provider = "WINDOWS_WASAPI";
  EXPECT_TRUE(SupportsLoopback(backend));
  // The provider name has to match exactly; the lower-case spelling is refused as well.
  for (const char* name : {"LINUX_ALSA", "LINUX_PULSE", "MACOSX_CORE", "windows_wasapi", ""}) {
    backend.provider = name;
    EXPECT_FALSE(SupportsLoopback(backend)) << name;
  }
}

TEST(RtAudioBackend, NamedProviderMissingFromThisSystemFallsBackToTheDefault) {
  const auto backend = CreateRtAudio("WINDOWS_WASAPI");
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(backend.has_value()) << backend.error();
  EXPECT_NE((*backend)->providerName(), "WINDOWS_WASAPI");
  // The default back end it gives instead captures no output device.
  EXPECT_FALSE(SupportsLoopback(**backend));
}

TEST(RtAudioBackend, OpensAndListsWithoutASoundCard) {
  // The ALSA back end opens on any Linux host; without a sound card it lists nothing.
  auto backend = CreateRtAudio("LINUX_ALSA");
  ASSERT_TRUE(backend.has_value()) << backend.error();
  EXPECT_EQ((*backend)->providerName(), "LINUX_ALSA");
  for (const auto& device : Enumerate(**backend)) {
    EXPECT_NE(device.number, 0u);
    EXPECT_FALSE(device.name.empty());
  }
  EXPECT_EQ((*backend)->getDeviceInfo(0).id, 0u);
}

// What the library throws reaches the error callback, and the caller, with
// the library's own kind of error (the log names it), not as a failure of no
// known kind.
TEST(RtAudioBackend, AFailedCallIsReportedWithTheLibrarysKindOfError) {
  auto backend = CreateRtAudio("LINUX_ALSA");
  ASSERT_TRUE(backend.has_value()) << backend.error();
  // The cases below need devices 1 and 5 not to exist, which is certain only when the list is
  // empty.
  if (!(*backend)->getDeviceIds().empty()) GTEST_SKIP() << "this host has a sound card";
  std::vector<BackendResult> reported;
  (*backend)->setErrorCallback([&](BackendResult kind, const std::string&) { reported.push_back(kind); });
  const StreamSide input{.device = 5, .channels = 2};
  uint32_t frames = 256;
  const auto callback = [](void*, void*, unsigned int, double, unsigned int, void*) { return 0; };
  struct Case {
    const char* call;
    std::function<BackendResult()> run;
    BackendResult kind;
  };
  const Case cases[] = {
      {"describing a device there is not",
       [&] {
         (*backend)->getDeviceInfo(1);
         // The description carries no error kind, so it is taken from what the callback recorded.
         // If nothing was reported, kNoError makes the comparison fail instead of calling back()
         // on an empty vector.
         return reported.empty() ? BackendResult::kNoError : reported.back();
       },
       BackendResult::kInvalidUse},
      {"opening a device there is not",
       [&] { return (*backend)->openStream(nullptr, &input, 48000, &frames, callback, nullptr, 0); },
       BackendResult::kInvalidUse},
  };
  for (const Case& c : cases) {
    // Must come before the run, so that a report left by the previous case cannot satisfy this
    // one.
    reported.clear();
    EXPECT_EQ(c.run(), c.kind) << c.call;
    // Exactly one report is expected: a silent failure and a duplicate both fail.
    EXPECT_EQ(reported, std::vector<BackendResult>{c.kind}) << c.call;
  }
}

}  // namespace
}  // namespace orvex::audio_devices
