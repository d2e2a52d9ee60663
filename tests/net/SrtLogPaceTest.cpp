// The pace of the SRT library's own messages: per place in its code, the
// first at once, then one each interval with the count left out since.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "net/SrtLogPace.h"

namespace {

using orvex::srt_transport::SrtLogPace;

constexpr std::int64_t kInterval = 10'000'000'000;

TEST(SrtLogPaceTest, EachPlaceLogsAtOnceThenOnceAnIntervalWithWhatItLeftOut) {
  SrtLogPace pace(kInterval);
  struct Step {
    const char* name;
    const char* file;
    int line;
    std::int64_t at_ns;
    bool logged;
    std::uint64_t left_out;
  };
  const Step steps[] = {
      {"a place's first message", "core.cpp", 10, 1'000, true, 0},
      {"the same place again at once", "core.cpp", 10, 2'000, false, 0},
      {"the same place 10 ms later", "core.cpp", 10, 10'000'000, false, 0},
      {"another line of the file", "core.cpp", 11, 10'000'000, true, 0},
      {"another file, same line", "queue.cpp", 10, 10'000'000, true, 0},
      {"the first place just short of the interval", "core.cpp", 10, kInterval, false, 0},
      {"the first place an interval on", "core.cpp", 10, kInterval + 1'000, true, 3},
      {"and again at once", "core.cpp", 10, kInterval + 2'000, false, 0},
      {"a place with no file", nullptr, 0, 3'000, true, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::uint64_t left_out = 99;
    EXPECT_EQ(pace.Admit(step.file, step.line, step.at_ns, left_out), step.logged);
    if (step.logged) EXPECT_EQ(left_out, step.left_out);
  }
}

// However many places speak, the table stays bounded: past its size the rest
// are paced together.
TEST(SrtLogPaceTest, PlacesPastTheTableShareOnePace) {
  SrtLogPace pace(kInterval);
  std::uint64_t left_out = 0;
  int logged = 0;
  for (int line = 0; line < 1000; ++line) logged += pace.Admit("core.cpp", line, 1'000, left_out) ? 1 : 0;
  EXPECT_EQ(logged, 257);
  EXPECT_TRUE(pace.Admit("core.cpp", 999, kInterval + 1'000, left_out));
  EXPECT_EQ(left_out, 743u);
}

}  // namespace
