/*
 * Tests a scoped collector that gathers the problems logged by its own thread as short, cleaned
 * texts. While an ApplyProblems object lives, LOG lines of sufficient severity and texts passed to
 * Note reach the innermost collector of the thread; when it is destroyed, the one around it
 * collects again. Texts are cleaned, filtered and checked for duplicates before they take one of a
 * limited number of places. The log levels are shared by the whole process, so the fixture sets
 * them before each test and resets them after.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/ApplyProblems.h"
#include "logging/Log.h"

namespace orvex {
namespace {

using orvex::log::LogSeverity;

class ApplyProblemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex::log::InitializeLog();
    orvex::log::SetMinLogLevel(LogSeverity::kInfo);
    // Keeps the errors these tests log on purpose off stderr; collectors receive them all the
    // same.
    orvex::log::SetStderrThreshold(LogSeverity::kFatal);
  }
  void TearDown() override {
    orvex::log::SetMinLogLevel(LogSeverity::kInfo);
    orvex::log::SetStderrThreshold(LogSeverity::kError);
  }
};

TEST(ApplyProblemsClean, Texts) {
  // Leading "word: " prefixes go one after another, each with a single blank, so a second blank
  // stays. A prefix that is empty or contains a blank, like "Error 42", is part of the text, as is
  // a colon without a blank after it. Trailing dots and exclamation marks go, a question mark
  // stays, and the first letter is capitalised.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RpcListener: could not bind port.", "Could not bind port"},
      {"orvex::A: step: it failed!!", "It failed"},
      {": lost", ": lost"},
      {"a:b", "A:b"},
      {"Error 42: disk full.", "Error 42: disk full"},
      {"what?!", "What?"},
      {"  \t\n", ""},
      {"Foo: ", ""},
      {"A::B: C:  two blanks", " two blanks"},
      {"x: done...!.", "Done"},
      {"  padded line \r\n", "Padded line"},
      {"SystemService::SetRpcPort: port 0 is out of range", "Port 0 is out of range"},
  };
  for (const auto& [text, cleaned] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ApplyProblems::Clean(text), cleaned);
  }
}

TEST_F(ApplyProblemsTest, CollectsErrorsOnlyUnlessWarningsAreWanted) {
  ApplyProblems errors_only(false);
  LOG(INFO) << "Thing: just news";
  LOG(WARNING) << "Thing: a warning";
  LOG(ERROR) << "Thing: an error.";
  EXPECT_EQ(errors_only.messages(), std::vector<std::string>{"An error"});

  // The first collector is still alive here; this one, being innermost, receives the lines that
  // follow.
  ApplyProblems with_warnings(true);
  LOG(INFO) << "Thing: just news";
  LOG(WARNING) << "Thing: a warning";
  EXPECT_EQ(with_warnings.messages(), std::vector<std::string>{"A warning"});
}

TEST_F(ApplyProblemsTest, LinesBelowTheMinimumLevelNeverArrive) {
  orvex::log::SetMinLogLevel(LogSeverity::kError);
  // Asking for warnings does not help when the log's minimum level stops them first.
  ApplyProblems problems(true);
  LOG(WARNING) << "filtered before any sink";
  LOG(ERROR) << "kept";
  EXPECT_EQ(problems.messages(), std::vector<std::string>{"Kept"});
}

TEST_F(ApplyProblemsTest, KeepsTwentyDistinctProblemsAndCountsTheRest) {
  ApplyProblems problems(false);
  for (int i = 0; i < 3; ++i) LOG(ERROR) << "X: same problem";
  EXPECT_EQ(problems.messages().size(), 1u);
  EXPECT_EQ(problems.dropped(), 0u);
  // Problems 1 to 19 fill the places left beside "Same problem"; 20 to 24 make the five dropped.
  for (int i = 1; i < 25; ++i) LOG(ERROR) << "problem " << i;
  EXPECT_EQ(problems.messages().size(), 20u);
  EXPECT_EQ(problems.dropped(), 5u);
  EXPECT_EQ(problems.messages()[0], "Same problem");
  EXPECT_EQ(problems.messages()[19], "Problem 19");
  // Dropped texts are not remembered, so the count is of occurrences, not of distinct problems.
  LOG(ERROR) << "problem 24";  // one of the dropped: counted again
  LOG(ERROR) << "problem 3";   // one of the kept: ignored
  EXPECT_EQ(problems.dropped(), 6u);

  // Texts the owner does not list take no place and are not counted.
  ApplyProblems listed(false, [](const std::string& text) { return text.find("Echo") == std::string::npos; });
  for (int i = 1; i < 25; ++i) LOG(ERROR) << "echo " << i;
  for (int i = 1; i < 23; ++i) LOG(ERROR) << "problem " << i;
  EXPECT_EQ(listed.messages().size(), 20u);
  EXPECT_EQ(listed.messages()[0], "Problem 1");
  EXPECT_EQ(listed.dropped(), 2u);
}

TEST_F(ApplyProblemsTest, InnermostCollectorOfThisThreadOnly) {
  ApplyProblems outer(false);
  LOG(ERROR) << "first";
  {
    ApplyProblems inner(false);
    LOG(ERROR) << "second";
    ApplyProblems::Note("noted: without a log line.");
    // The collector belongs to the creating thread, so this line reaches neither list. Joining
    // first ensures it was logged before the check.
    std::thread([] { LOG(ERROR) << "from another thread"; }).join();
    EXPECT_EQ(inner.messages(), (std::vector<std::string>{"Second", "Without a log line"}));
  }
  LOG(ERROR) << "third";
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"First", "Third"}));
}

TEST_F(ApplyProblemsTest, NoteWithoutCollectorDoesNothing) {
  // A note made with no collector is not held for a later one.
  ApplyProblems::Note("nobody listens");
  ApplyProblems problems(false);
  EXPECT_TRUE(problems.messages().empty());
}

}  // namespace
}  // namespace orvex
