// libFuzzer target for the settings parsers: the three settings schemas read
// the input as a settings file (every key with every value parser behind it),
// and each value parser gets the input as one value. Besides "no crash, no
// sanitizer report", it checks that whatever a schema reads it writes back in
// a form it reads again to the same record. Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigValueParsers.h"
#include "config/IniDocument.h"
#include "config/IntrameshConfigSchema.h"
#include "config/SystemConfigSchema.h"
#include "config/WebPanelConfigSchema.h"
#include "logging/Logging.h"

namespace {

std::vector<std::string> Values(const std::vector<orvex::config::KeyValue>& list) {
  std::vector<std::string> values;
  for (const orvex::config::KeyValue& kv : list) values.push_back(kv.value);
  return values;
}

// Writes the record's keys into a fresh document and reads it back.
template <typename Schema>
void ReadWriteRead(const orvex::ini::IniDocument& document) {
  using Record = typename Schema::Record;
  orvex::config::ParseReport report;
  const Record read = Schema::parseDocument(document, Record::defaults(), report);
  orvex::ini::IniDocument written;
  for (const orvex::config::KeyValue& kv : Schema::keyValues(read))
    written.Set(kv.key.section, kv.key.key, kv.value);
  orvex::config::ParseReport again;
  const Record reread = Schema::parseDocument(
      orvex::ini::IniDocument::Parse(written.Serialize()), Record::defaults(), again);
  if (Values(Schema::keyValues(reread)) != Values(Schema::keyValues(read))) std::abort();
}

void EveryValueParser(std::string_view text) {
  (void)orvex::parseInteger(text, INT64_MIN, INT64_MAX);
  (void)orvex::parseInteger(text, 0, 65535);
  (void)orvex::parseBoolean(text);
  (void)orvex::parseReal(text);
  (void)orvex::parseMulticastIpv4(text);
  (void)orvex::parseHost(text);
  (void)orvex::parseEndpoint(text);
  (void)orvex::parseHostname(text);
  (void)orvex::parseFileName(text);
  (void)orvex::parseAudioProvider(text);
  (void)orvex::parseLogLevel(text);
  (void)orvex::parseUuid(text);
  (void)orvex::parseAuthMode(text);
  (void)orvex::parseAddressFamilyPreference(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    orvex::log::InitializeLog();
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kFatal);
    orvex::log::SetStderrThreshold(orvex::log::LogSeverity::kFatal);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  EveryValueParser(text);
  const orvex::ini::IniDocument document = orvex::ini::IniDocument::Parse(text);
  ReadWriteRead<orvex::SystemConfigSchema>(document);
  ReadWriteRead<orvex::WebPanelConfigSchema>(document);
  ReadWriteRead<orvex::IntrameshConfigSchema>(document);
  return 0;
}
