/*
 * Runs the automation helpers for placeholders, UTC times, header texts and HTTP timeouts over
 * tables of literal inputs and results. The rows share no state, and the input streamed after each
 * comparison names the row that failed.
 */
#include <gtest/gtest.h>

#include "automation/AutomationTemplate.h"

namespace {

using orvex::automation::BreaksHeaderLine;
using orvex::automation::ExpandTemplate;
using orvex::automation::FormatUtcIso8601;
using orvex::automation::HttpTimeoutSeconds;

TEST(AutomationTemplate, ExpandsPlaceholders) {
  // The value of nested is itself a placeholder: substituted text is not expanded a second time.
  const std::map<std::string, std::string> variables{
      {"rule_name", "Door"}, {"remote_address", "192.0.2.10"}, {"nested", "{{rule_name}}"}, {"a.b-c_d", "x"}};
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"call-{{rule_name}}", "call-Door"},
      {"call-{{ rule_name\t}}", "call-Door"},
      {"{{rule name}}", "{{rule name}}"},
      {"{{}}", "{{}}"},
      {"{{  }}", "{{  }}"},
      {"open {{rule_name", "open {{rule_name"},
      {"{{missing}}-{{rule_name}}", "{{missing}}-Door"},
      {"{{{rule_name}}", "{{{rule_name}}"},
      {"{{rule_name}}}", "Door}"},
      {"{{nested}}", "{{rule_name}}"},
      {"{{a.b-c_d}}", "x"},
      {"http://{{remote_address}}:8080/x", "http://192.0.2.10:8080/x"},
      {"", ""},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandTemplate(c.text, variables), c.expected) << c.text;
}

TEST(AutomationTemplate, FormatsUtcTimes) {
  // The row -1 needs rounding towards the past: second -1 with 999 ms left, not second 0 with -1
  // ms.
  const struct {
    long long ms;
    const char* expected;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1000, "1970-01-01T00:00:01.000Z"},
      {86399999, "1970-01-01T23:59:59.999Z"},
      {1766016000123, "2025-12-18T00:00:00.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUtcIso8601(c.ms), c.expected) << c.ms;
}

TEST(AutomationTemplate, HeaderBreakingTexts) {
  EXPECT_FALSE(BreaksHeaderLine("Bearer abc"));
  EXPECT_TRUE(BreaksHeaderLine("a\rb"));
  EXPECT_TRUE(BreaksHeaderLine("a\nX-Injected: 1"));
  // The explicit length keeps the NUL inside the view; without it the view would end after a.
  EXPECT_TRUE(BreaksHeaderLine(std::string_view("a\0b", 3)));
}

TEST(AutomationTemplate, HttpTimeouts) {
  // Milliseconds round up to whole seconds, so 1001 gives 2, while zero and negative values give
  // 5.
  const struct {
    int ms;
    int seconds;
  } cases[] = {{0, 5}, {-3, 5}, {1, 1}, {1000, 1}, {1001, 2}, {5000, 5},
               {2147483647, 2147484}, {-2147483647 - 1, 5}};
  for (const auto& c : cases) EXPECT_EQ(HttpTimeoutSeconds(c.ms), c.seconds) << c.ms;
}

}  // namespace
