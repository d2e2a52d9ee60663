// libFuzzer target for the INI document every settings file is read through.
// The input is the file text. Besides "no crash, no sanitizer report", it checks
// what the document promises: an unchanged document writes every line back as
// read and in its place (a missing final line ending added), a second parse of
// that gives the same text, and setting a key to the value it holds changes
// nothing. Built and run by
// scripts/fuzz, never by ctest.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/IniDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvex::ini::IniDocument document = orvex::ini::IniDocument::Parse(text);
  const std::string written = document.Serialize();
  std::string expected(text);
  if (!expected.empty() && expected.back() != '\n') expected += document.eol;
  if (written != expected) std::abort();
  if (orvex::ini::IniDocument::Parse(written).Serialize() != written) std::abort();

  // Every key found can be looked up by its own name and set to its own value
  // without any change.
  for (const orvex::ini::IniSection& section : orvex::ini::IniDocument::Parse(text).sections) {
    for (const orvex::ini::IniEntry& entry : section.entries) {
      if (!entry.isKeyValue) continue;
      if (!document.Find(section.name, entry.key)) std::abort();
      const std::string value = *document.value(section.name, entry.key);
      document.Set(section.name, entry.key, value);
    }
  }
  if (document.Serialize() != written) std::abort();

  // Changes never throw or crash: a new key, a changed one, removals.
  document.Set("fuzz", "key", "first\nsecond");
  document.Set("", "top", std::string(text.substr(0, 64)));
  if (document.value("fuzz", "key") != "first\nsecond") std::abort();
  for (const orvex::ini::IniSection& section : orvex::ini::IniDocument::Parse(text).sections) {
    for (const orvex::ini::IniEntry& entry : section.entries) {
      if (entry.isKeyValue) document.Remove(section.name, entry.key);
    }
    document.RemoveSectionIfEmpty(section.name);
  }
  (void)document.Serialize();
  return 0;
}
