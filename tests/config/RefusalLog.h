#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigValueError.h"
#include "config/IniConfig.h"
#include "config/IniDocument.h"
#include "support/CapturingLogSink.h"

namespace orvex::testing {

// A value a schema refuses: where it stands, its text and the error expected.
struct BadValue {
  const char* section;
  const char* key;
  const char* text;
  ConfigValueError error;
};

// Logs the report's refusals as a load does and expects the WARNING line (an
// ERROR line for a port) that names the refused value and the default kept in
// its place.
inline void ExpectRefusalLogged(const CapturingLogSink& log, std::string_view name,
                                const ini::IniDocument& document, const config::ParseReport& report,
                                const std::vector<config::KeyValue>& defaults,
                                const std::string& section, const std::string& key,
                                const std::string& text, ConfigValueError error) {
  config::logInvalid(name, document, report, defaults);
  std::string defaultText;
  for (const auto& kv : defaults) {
    if (kv.key == report.problems.begin()->first) defaultText = kv.value;
  }
  const bool port = key.ends_with("_port");
  EXPECT_TRUE(log.has(port ? log::LogSeverity::kError : log::LogSeverity::kWarning,
                      std::string(name) + ": [" + section + "] " + key + " value '" + text + "' " +
                          std::string(describe(error)) + ", so using the default '" + defaultText +
                          "'"));
}

}  // namespace orvex::testing
