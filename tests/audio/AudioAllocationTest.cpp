// The allocations the packet thread makes while a stream's packets pass
// through its concealer, counted by this program's own global allocation
// functions (this suite is a program of its own, so that no other suite runs
// with them).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/PacketConcealer.h"
#include "support/CountedAllocations.h"
#include "support/LtcSignal.h"
#include "support/RtpPacket.h"

namespace audio_allocation_test {

using orvex::testing::CountedScope;

// Ten seconds of packets carrying timecode in their second channel, real and
// concealed in turn, once the concealer is locked: nothing is allocated.
TEST(AudioAllocationTest, ConcealingATimecodeStreamAllocatesNothing) {
  constexpr std::uint32_t kFrames = 48;  // 1 ms at 48 kHz
  constexpr int kPackets = 11000;
  orvex::ConcealmentSettings settings;
  settings.channels = 2;
  settings.frames = kFrames;
  settings.sample_rate = 48000;
  settings.l24 = 1;
  settings.ltc_enabled = true;
  settings.ltc_channel = 1;
  orvex::PacketConcealer concealer(settings, {});
  const auto ltc = orvex::testing::LtcSignal({10, 0, 0, 0, false}, orvex::ltc::FrameRate::Fps25, 48000,
                                             static_cast<std::size_t>(kPackets) * kFrames);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int n = 0; n < kPackets; ++n) packets.push_back(orvex::testing::TimecodePacket(ltc, n, kFrames));
  std::vector<std::uint8_t> out;
  out.reserve(4096);
  int n = 0;
  for (; n < 1000; ++n) concealer.OnReal(packets[n].data(), packets[n].size(), out);
  ASSERT_TRUE(concealer.ltc_locked());
  CountedScope scope;
  for (; n < kPackets; ++n) {
    if (n % 50 < 5) {
      concealer.Conceal(static_cast<std::uint32_t>(n * kFrames), static_cast<std::uint16_t>(n), out);
    } else {
      concealer.OnReal(packets[n].data(), packets[n].size(), out);
    }
  }
  EXPECT_EQ(scope.allocations_so_far(), 0u);
  EXPECT_TRUE(concealer.ltc_locked());
}

}  // namespace audio_allocation_test
