// A browser's listen stream on an injected media clock: the packets that go
// out, the ones left out as sent too late, and the timestamps the browser gets.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "panel/ListenPacing.h"

namespace listen_pacing_test {

using orvex::ListenPacing;

struct Packet {
  std::uint32_t stamp;  // the stream's timestamp (media-clock index of its first frame)
  std::uint32_t now;    // the media clock when it is sent
};

struct Sent {
  bool send;
  std::uint32_t timestamp;
  bool operator==(const Sent&) const = default;
};

TEST(ListenPacingTest, PacketsSentLateAreLeftOutAndTheBrowserSeesTheStreamsOwnTimestamps) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<Sent> expected;
  };
  const std::uint32_t base = 1'000'000;
  const Case cases[] = {
      {"on time and up to the 10 ms limit late",
       {{base, base}, {base + 480, base + 481}, {base + 960, base + 960 + 480}, {base + 1440, base + 1440 + 481}},
       {{true, 0}, {true, 480}, {true, 960}, {false, 1440}}},
      // The sending thread held up for 40 ms sends the four packets it owes back to back.
      {"the packets owed after a stall",
       {{base, base}, {base + 480, base + 2400}, {base + 960, base + 2400}, {base + 1440, base + 2400},
        {base + 1920, base + 2400}, {base + 2400, base + 2401}},
       {{true, 0}, {false, 480}, {false, 960}, {false, 1440}, {true, 1920}, {true, 2400}}},
      // The stream moved on to the clock: the browser sees the frames it skipped as a gap.
      {"a stream that skipped ahead",
       {{base, base}, {base + 480, base + 480}, {base + 48000, base + 48000}, {base + 48480, base + 48480}},
       {{true, 0}, {true, 480}, {true, 48000}, {true, 48480}}},
      {"across the 32-bit wrap",
       {{4294967000u, 4294967000u}, {4294967000u + 480, 184}, {184 + 480, 184 + 480 + 481}},
       {{true, 0}, {true, 480}, {false, 960}}},
      // A packet ahead of the clock (the stream's first, read ahead) is never late.
      {"ahead of the clock", {{base + 480, base}, {base + 960, base + 500}}, {{true, 0}, {true, 480}}},
  };
  for (const Case& c : cases) {
    ListenPacing pacing(480);
    std::vector<Sent> got;
    for (const Packet& p : c.packets) {
      const auto verdict = pacing.Judge(p.stamp, p.now);
      got.push_back({verdict.send, verdict.timestamp});
    }
    EXPECT_EQ(got, c.expected) << c.name;
    std::uint64_t left = 0;
    for (const Sent& s : c.expected) left += s.send ? 0 : 1;
    EXPECT_EQ(pacing.latePackets.load(), left) << c.name;
  }
}

}  // namespace listen_pacing_test
