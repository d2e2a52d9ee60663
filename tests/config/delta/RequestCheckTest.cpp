// Names the engine makes up from other texts are cut to what a name may hold,
// never inside a character.

#include <gtest/gtest.h>

#include <string>

#include "config/delta/RequestCheck.h"

namespace {

TEST(RequestCheckTest, AMadeUpNameIsCutToTheNameLimitAtACharactersStart) {
  constexpr std::size_t kLimit = RequestCheck::kMaxNameBytes;
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    const char* what;
    std::string text;
    std::string fitted;
  };
  const Case cases[] = {
      {"short", "Panel_Desk_Listen", "Panel_Desk_Listen"},
      {"exactly the limit", std::string(kLimit, 'n'), std::string(kLimit, 'n')},
      {"past the limit", std::string(kLimit + 40, 'n'), std::string(kLimit, 'n')},
      {"a character across the limit", std::string(kLimit - 1, 'n') + e_acute + "x",
       std::string(kLimit - 1, 'n')},
      {"a character ending at the limit", std::string(kLimit - 2, 'n') + e_acute + "x",
       std::string(kLimit - 2, 'n') + e_acute},
  };
  for (const Case& c : cases) {
    const std::string fitted = RequestCheck::FitName(c.text);
    EXPECT_EQ(fitted, c.fitted) << c.what;
    EXPECT_EQ(RequestCheck::NameProblem("stream_name", fitted), "") << c.what;
  }
}

}  // namespace
