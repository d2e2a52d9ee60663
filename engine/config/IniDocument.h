#pragma once

// The line-keeping model of one INI settings file: every line nobody changed is
// written back byte for byte (comments, blank lines, unknown keys, order, case,
// spacing and line endings).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::ini {

struct IniEntry {
  bool isKeyValue = false;
  std::string key;    // trimmed, lower-cased; empty for a verbatim entry
  std::string value;  // after comment stripping; folded lines joined by "\n"
  std::vector<std::string> lines;  // source lines with their own endings
  // The number in the parsed text (from 1) of each of `lines`: a key's later
  // lines may follow comments, blank lines or other keys, and each line is
  // written back where it stood. Empty for an entry made by Set.
  std::vector<std::size_t> lineNumbers;
  bool modified = false;  // written from key and value, not lines
};

// A key whose value the file holds in another encoding than UTF-8.
struct IniKeyName {
  std::string section;
  std::string key;
};

struct IniSection {
  std::string name;    // lower-cased text between the brackets
  std::string header;  // the header line as read, with its ending
  std::vector<IniEntry> entries;
};

class IniDocument {
 public:
  IniDocument();

  static IniDocument Parse(std::string_view text);

  std::optional<std::string> value(std::string_view section, std::string_view key) const;
  const IniEntry* Find(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);
  void Remove(std::string_view section, std::string_view key);
  // Deletes every section of that name (but the first, nameless one) that
  // holds nothing but blank lines.
  void RemoveSectionIfEmpty(std::string_view section);
  std::string Serialize() const;
  // The lines of one modified key: "key=first", then "    next" per line.
  std::string Render(std::string_view key, std::string_view value) const;

  // Cuts the value at the first ';' that follows white space, then trims.
  static std::string StripInlineComment(std::string_view text);
  // Whether a value set on a key is read back the same from the written text.
  // The format has no quoting: white space at either end, a ';' after white
  // space (a comment), a blank or comment line inside, a carriage return and
  // a NUL byte (a file holding one is not text) are not.
  static bool Keeps(std::string_view value);

  std::vector<IniSection> sections;
  std::string eol = "\n";
  // The keys whose value was not UTF-8 text (an editor's Latin-1), in file
  // order: their values are read with each bad byte replaced by U+FFFD, since
  // every answer, mesh record and stored document that carries a setting must
  // be UTF-8. Their lines keep the file's bytes until a save sets the value.
  std::vector<IniKeyName> notUtf8;

 private:
  IniEntry* findMutable(const std::string& section, const std::string& key);
};

// Cuts after every "\n", each piece keeping it; a non-empty last piece stays.
std::vector<std::string> SplitKeepEol(std::string_view text);
std::string LStrip(std::string_view text);

}  // namespace orvex::ini
