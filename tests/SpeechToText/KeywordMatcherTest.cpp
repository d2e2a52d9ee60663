/*
 * Pins down how recognised text is matched against a list of keyword rules: words are normalised,
 * compared by edit distance within the rule's budget, and scored. Match names a rule by its index
 * in the list, and Allow takes such an index with a time in milliseconds to hold back repeats.
 * Allow remembers the last accepted time of each rule, so the order of its calls matters.
 */
#include <gtest/gtest.h>

#include "SpeechToText/KeywordMatcher.h"

namespace orvex::stt {
namespace {

TEST(KeywordMatcherTest, TokenizeNormalises) {
  using Tokens = std::vector<std::string>;
  EXPECT_EQ(KeywordMatcher::Tokenize("Hello, World! It's 9AM"), (Tokens{"hello", "world", "its", "9am"}));
  EXPECT_EQ(KeywordMatcher::Tokenize("  don't\tSTOP\n"), (Tokens{"dont", "stop"}));
  // Only ASCII letters are lowered, so the bytes of Ä stay. The literal is split before "e"
  // because the hex escape would swallow that letter as another digit.
  EXPECT_EQ(KeywordMatcher::Tokenize("Grüße, ÄRGER"), (Tokens{"gr\xc3\xbc\xc3\x9f" "e", "\xc3\x84rger"}));
  EXPECT_TRUE(KeywordMatcher::Tokenize("?!,.").empty());
}

TEST(KeywordMatcherTest, DistanceIsLevenshteinOverBytes) {
  // In UTF-8 ä is two bytes, so reaching "a" costs a substitution and a deletion.
  struct Case {
    std::string a, b;
    int distance;
  } cases[] = {{"kitten", "sitting", 3}, {"", "abc", 3}, {"abc", "", 3}, {"same", "same", 0},
               {"stand", "standby", 2}, {"\xc3\xa4", "a", 2}};
  for (const Case& c : cases) EXPECT_EQ(KeywordMatcher::Distance(c.a, c.b), c.distance) << c.a << "/" << c.b;
}

TEST(KeywordMatcherTest, MatchTable) {
  struct Case {
    std::string phrase;
    int budget;
    std::string text;
    bool matches;
    std::string heard;
    // One minus the edits over the phrase's letters, spaces left out: one edit in "fire alarm"
    // gives 1 - 1/9.
    float score;
  } cases[] = {
      {"standby", 1, "stand by now", false, "", 0},
      {"standby", 1, "standbye please", true, "standbye", 1.0f - 1.0f / 7.0f},
      {"fire alarm", 1, "the fire alarm is on", true, "fire alarm", 1.0f},
      {"fire alarm", 1, "fir alarm", true, "fir alarm", 1.0f - 1.0f / 9.0f},
      {"fire alarm", 1, "alarm fire", false, "", 0},
      {"fire alarm", 0, "fire alarms", false, "", 0},
      {"?!", 3, "anything at all", false, "", 0},
      {"cue", 2, "", false, "", 0},
      {"Go Now", 0, "OK, go now!", true, "go now", 1.0f},
      // Tied windows: the earlier one is reported.
      {"cat", 1, "bat hat cat", true, "cat", 1.0f},
      {"cat", 1, "bat hat", true, "bat", 1.0f - 1.0f / 3.0f},
  };
  for (const Case& c : cases) {
    KeywordMatcher matcher({{c.phrase, 2000, c.budget}});
    const auto matches = matcher.Match(c.text);
    ASSERT_EQ(matches.size(), c.matches ? 1u : 0u) << c.phrase << " in " << c.text;
    if (!c.matches) continue;
    EXPECT_EQ(matches[0].rule, 0u);
    EXPECT_EQ(matches[0].heard, c.heard);
    EXPECT_FLOAT_EQ(matches[0].score, c.score) << c.phrase << " in " << c.text;
  }
}

TEST(KeywordMatcherTest, OneMatchPerRuleInRuleOrder) {
  KeywordMatcher matcher({{"alpha", 2000, 0}, {"missing", 2000, 0}, {"beta", 2000, 1}});
  const auto matches = matcher.Match("beta alpha alpha beta");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].rule, 0u);
  // Index 2, not 1: a rule that found nothing still keeps its place.
  EXPECT_EQ(matches[1].rule, 2u);
}

TEST(KeywordMatcherTest, AllowDebounces) {
  KeywordMatcher matcher({{"go", 0, 0}, {"stop", 500, 0}});
  EXPECT_TRUE(matcher.Allow(0, 1000));
  EXPECT_FALSE(matcher.Allow(0, 2999));  // default 2000 ms
  EXPECT_FALSE(matcher.Allow(0, 500));   // a clock that went back is too soon too
  EXPECT_TRUE(matcher.Allow(0, 3000));   // the refusals left the time at 1000
  // Times are kept per rule, and a first call passes even at 0.
  EXPECT_TRUE(matcher.Allow(1, 0));
  EXPECT_FALSE(matcher.Allow(1, 499));
  // Exactly the full wait is enough.
  EXPECT_TRUE(matcher.Allow(1, 500));
  EXPECT_TRUE(matcher.Allow(7, 0));  // an unknown rule uses the default
  EXPECT_FALSE(matcher.Allow(7, 1999));
}

}  // namespace
}  // namespace orvex::stt
