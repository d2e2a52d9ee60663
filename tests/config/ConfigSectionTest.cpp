// A stored list section written over the one saved before: the section ends
// as the whole list converted afresh would be, each entry in its place, and
// only the entries whose keys were not stored are converted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ConfigSection.h"

namespace {

struct Case {
  const char* name;
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::size_t converted;  // entries the write converts
};

// An entry's JSON tells its key and which write made it.
nlohmann::json Entry(const std::string& key, int write) { return {{"key", key}, {"write", write}}; }

TEST(ConfigSectionWriteKeeping, EndsAsTheListAndConvertsOnlyWhatWasNotStored) {
  const std::vector<Case> cases = {
      {"one entry changed in the middle", {"a", "b", "c", "d"}, {"a", "b", "x", "d"}, 1},
      {"first changed", {"a", "b", "c"}, {"x", "b", "c"}, 1},
      {"last changed", {"a", "b", "c"}, {"a", "b", "x"}, 1},
      {"one added in the middle", {"a", "b", "c"}, {"a", "b", "x", "c"}, 1},
      {"one added at the end", {"a", "b"}, {"a", "b", "x"}, 1},
      {"one taken off the middle", {"a", "b", "c", "d"}, {"a", "c", "d"}, 0},
      {"all taken off", {"a", "b"}, {}, 0},
      {"all new", {}, {"a", "b"}, 2},
      {"moved", {"a", "b", "c", "d"}, {"a", "c", "b", "d"}, 0},
      {"reversed", {"a", "b", "c"}, {"c", "b", "a"}, 0},
      {"equal keys taken once each", {"a", "b", "b", "c"}, {"a", "b", "b", "b", "c"}, 1},
      {"an equal key dropped", {"b", "b", "b"}, {"b", "b"}, 0},
      {"the same start and end overlapping", {"a", "a"}, {"a", "a", "a"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json document = nlohmann::json::object();
    std::vector<std::string> stored;
    bool valid = false;
    config_section::WriteKeeping(document, "list", c.before, stored, valid,
                                 [&](std::size_t i) { return Entry(c.before[i], 1); });
    std::size_t converted = 0;
    const bool wrote = config_section::WriteKeeping(document, "list", c.after, stored, valid, [&](std::size_t i) {
      ++converted;
      return Entry(c.after[i], 2);
    });
    EXPECT_EQ(wrote, c.before != c.after);
    EXPECT_EQ(converted, c.converted);
    ASSERT_TRUE(document["list"].is_array());
    ASSERT_EQ(document["list"].size(), c.after.size());
    for (std::size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(document["list"][i]["key"], c.after[i]) << i;
    EXPECT_EQ(stored, c.after);
    EXPECT_TRUE(valid);
  }
}

TEST(ConfigSectionWriteKeeping, ASectionChangedElsewhereIsConvertedWhole) {
  nlohmann::json document = nlohmann::json::object();
  std::vector<std::string> stored;
  bool valid = false;
  const std::vector<std::string> keys = {"a", "b"};
  config_section::WriteKeeping(document, "list", keys, stored, valid, [&](std::size_t i) { return Entry(keys[i], 1); });
  // Not what the keys describe any more: no stored entry can be kept.
  document["list"].push_back(Entry("z", 0));
  std::size_t converted = 0;
  config_section::WriteKeeping(document, "list", keys, stored, valid, [&](std::size_t i) {
    ++converted;
    return Entry(keys[i], 2);
  });
  EXPECT_EQ(converted, 2u);
  EXPECT_EQ(document["list"], nlohmann::json::array({Entry("a", 2), Entry("b", 2)}));
}

}  // namespace
