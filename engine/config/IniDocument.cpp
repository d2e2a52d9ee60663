#include "config/IniDocument.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "logging/EscapeForLog.h"

namespace orvex::ini {
namespace {

// The C-locale white-space set; bytes 0x80 and above never count.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && isSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Index of the first character from `from` that is one of `targets`, stopping
// at a ';' that follows white space; npos when none.
std::size_t scanUntilComment(std::string_view text, std::size_t from, std::string_view targets) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == ';' && i > 0 && isSpace(text[i - 1])) return std::string_view::npos;
    if (targets.find(text[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

bool endsWithNewline(const std::string& text) { return !text.empty() && text.back() == '\n'; }

bool isBlank(std::string_view line) { return trim(line).empty(); }

// Whether a line as read would be taken into the value of a key written just
// before it: an indented line that is neither blank nor a comment.
bool continuesAKeyBefore(std::string_view raw) {
  raw = raw.substr(0, raw.find('\n'));
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty() || !isSpace(raw.front())) return false;
  const std::string_view text = trim(raw);
  return !text.empty() && text.front() != ';' && text.front() != '#';
}

// What follows the value on a key's line as read: the white space and the
// inline comment after it ("  ; set by Ana"), without the line ending; empty
// when the line has no comment.
std::string_view commentAfterValue(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  std::size_t lead = 0;
  while (lead < raw.size() && isSpace(raw[lead])) ++lead;
  const std::size_t sep = scanUntilComment(raw, lead, "=:");
  if (sep == std::string_view::npos) return {};
  const std::string_view after = raw.substr(sep + 1);
  // As StripInlineComment reads it: a ';' after white space, not the first character.
  for (std::size_t i = 1; i < after.size(); ++i) {
    if (after[i] != ';' || !isSpace(after[i - 1])) continue;
    std::size_t from = i;
    while (from > 0 && isSpace(after[from - 1])) --from;
    // A value that was empty: one white-space character stays before the comment.
    if (from == 0) from = i - 1;
    return after.substr(from);
  }
  return {};
}

}  // namespace

std::vector<std::string> SplitKeepEol(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

std::string LStrip(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string IniDocument::StripInlineComment(std::string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ';' && isSpace(text[i - 1])) {
      text = text.substr(0, i);
      break;
    }
  }
  return std::string(trim(text));
}

IniDocument::IniDocument() { sections.emplace_back(); }

bool IniDocument::Keeps(std::string_view value) {
  // A NUL byte would read back, but a file holding one is no text file: it
  // is read as UTF-16 would be, and is never taken as a last good generation.
  if (value.find('\0') != std::string_view::npos) return false;
  IniDocument written;
  written.Set("s", "k", value);
  return Parse(written.Serialize()).value("s", "k") == value;
}

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  if (text.find("\r\n") != std::string_view::npos) doc.eol = "\r\n";
  // The key the next indented line continues; an empty key (a line that
  // starts with its separator) is a key too, so a line after it continues it.
  std::optional<std::string> currentKey;
  // Where each key of the last section is among its entries, so that a file
  // with many keys parses in linear time.
  std::unordered_map<std::string, std::size_t> keysOfLast;
  auto entryOf = [&](const std::string& key) -> IniEntry* {
    const auto it = keysOfLast.find(key);
    return it == keysOfLast.end() ? nullptr : &doc.sections.back().entries[it->second];
  };
  bool first = true;
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start < text.size();) {
    ++lineNumber;
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string raw(text.substr(start, end - start));
    start = end;
    std::string_view work = raw;
    while (!work.empty() && (work.back() == '\n' || work.back() == '\r')) work.remove_suffix(1);
    if (first && work.substr(0, 3) == "\xEF\xBB\xBF") work.remove_prefix(3);
    first = false;
    const bool indented = !work.empty() && isSpace(work.front());
    const std::string_view trimmed = trim(work);
    IniSection& last = doc.sections.back();

    auto verbatim = [&] {
      IniEntry entry;
      entry.lines.push_back(std::move(raw));
      entry.lineNumbers.push_back(lineNumber);
      last.entries.push_back(std::move(entry));
    };

    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') {
      verbatim();
      continue;
    }
    if (currentKey && indented) {
      if (IniEntry* entry = entryOf(*currentKey)) {
        entry->value += '\n';
        entry->value += StripInlineComment(trimmed);
        entry->lines.push_back(std::move(raw));
        entry->lineNumbers.push_back(lineNumber);
        continue;
      }
    }
    if (trimmed.front() == '[') {
      const std::size_t close = scanUntilComment(trimmed, 1, "]");
      if (close != std::string_view::npos) {
        IniSection section;
        section.name = lower(trimmed.substr(1, close - 1));
        section.header = std::move(raw);
        doc.sections.push_back(std::move(section));
        // A fresh map: clearing would keep the buckets of a large section
        // and cost their count again for every later section.
        keysOfLast = {};
        currentKey.reset();
      } else {
        verbatim();
      }
      continue;
    }
    const std::size_t sep = scanUntilComment(trimmed, 0, "=:");
    if (sep == std::string_view::npos) {
      verbatim();
      continue;
    }
    std::string_view keyText = trimmed.substr(0, sep);
    while (!keyText.empty() && isSpace(keyText.back())) keyText.remove_suffix(1);
    const std::string key = lower(keyText);
    const std::string value = StripInlineComment(trimmed.substr(sep + 1));
    currentKey = key;
    if (IniEntry* repeated = entryOf(key)) {
      repeated->value += '\n';
      repeated->value += value;
      repeated->lines.push_back(std::move(raw));
      repeated->lineNumbers.push_back(lineNumber);
    } else {
      keysOfLast.emplace(key, last.entries.size());
      IniEntry entry;
      entry.isKeyValue = true;
      entry.key = key;
      entry.value = value;
      entry.lines.push_back(std::move(raw));
      entry.lineNumbers.push_back(lineNumber);
      last.entries.push_back(std::move(entry));
    }
  }
  for (IniSection& section : doc.sections) {
    for (IniEntry& entry : section.entries) {
      if (!entry.isKeyValue) continue;
      std::string valid = ValidUtf8Text(entry.value);
      if (valid == entry.value) continue;
      entry.value = std::move(valid);
      doc.notUtf8.push_back(IniKeyName{section.name, entry.key});
    }
  }
  return doc;
}

const IniEntry* IniDocument::Find(std::string_view section, std::string_view key) const {
  const std::string s = lower(section);
  const std::string k = lower(key);
  for (const IniSection& sec : sections) {
    if (sec.name != s) continue;
    for (const IniEntry& entry : sec.entries)
      if (entry.isKeyValue && entry.key == k) return &entry;
  }
  return nullptr;
}

IniEntry* IniDocument::findMutable(const std::string& section, const std::string& key) {
  return const_cast<IniEntry*>(std::as_const(*this).Find(section, key));
}

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
  if (const IniEntry* entry = Find(section, key)) return entry->value;
  return std::nullopt;
}

void IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  const std::string s = lower(section);
  const std::string k = lower(key);
  if (IniEntry* entry = findMutable(s, k)) {
    if (entry->value == value) return;
    entry->value = std::string(value);
    entry->modified = true;
    return;
  }
  IniEntry entry;
  entry.isKeyValue = true;
  entry.key = k;
  entry.value = std::string(value);
  entry.modified = true;
  for (std::size_t at = 0; at < sections.size(); ++at) {
    IniSection& sec = sections[at];
    if (sec.name != s) continue;
    // A section without a key that an indented header follows (a header
    // read as one because no key stood before it) cannot take the key: that
    // header, and the lines after it, would be read back as lines of its
    // value. A later section of the name, or a new one, takes it.
    bool hasKey = false;
    for (const IniEntry& e : sec.entries) hasKey |= e.isKeyValue;
    if (!hasKey && at + 1 < sections.size() && continuesAKeyBefore(sections[at + 1].header)) continue;
    std::size_t insertAt = sec.entries.size();
    for (std::size_t i = sec.entries.size(); i > 0; --i) {
      if (sec.entries[i - 1].isKeyValue) {
        insertAt = i;
        break;
      }
    }
    // No key yet: the entry goes at the end of the section's entries.
    if (!hasKey) insertAt = sec.entries.size();
    sec.entries.insert(sec.entries.begin() + static_cast<std::ptrdiff_t>(insertAt),
                       std::move(entry));
    return;
  }
  bool holdsAnything = false;
  for (const IniSection& sec : sections) holdsAnything |= !sec.header.empty() || !sec.entries.empty();
  IniSection added;
  added.name = s;
  added.header = (holdsAnything ? eol : std::string()) + "[" + s + "]" + eol;
  added.entries.push_back(std::move(entry));
  sections.push_back(std::move(added));
}

void IniDocument::Remove(std::string_view section, std::string_view key) {
  const std::string s = lower(section);
  const std::string k = lower(key);
  for (IniSection& sec : sections) {
    if (sec.name != s) continue;
    for (auto it = sec.entries.begin(); it != sec.entries.end(); ++it) {
      if (it->isKeyValue && it->key == k) {
        sec.entries.erase(it);
        return;
      }
    }
  }
}

void IniDocument::RemoveSectionIfEmpty(std::string_view section) {
  const std::string s = lower(section);
  for (std::size_t i = sections.size(); i > 1; --i) {
    IniSection& sec = sections[i - 1];
    if (sec.name != s) continue;
    bool empty = true;
    for (const IniEntry& entry : sec.entries) {
      if (entry.isKeyValue) {
        empty = false;
        break;
      }
      for (const std::string& line : entry.lines) empty &= isBlank(line);
      if (!empty) break;
    }
    // An indented header after it stays after it: after the section before,
    // it would be read back as a line of that section's last key.
    if (empty && i < sections.size() && continuesAKeyBefore(sections[i].header)) empty = false;
    if (empty) sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
}

std::string IniDocument::Render(std::string_view key, std::string_view value) const {
  std::string out;
  std::size_t start = 0;
  bool firstPiece = true;
  while (true) {
    const std::size_t nl = value.find('\n', start);
    const std::string_view piece =
        value.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (firstPiece) {
      out += key;
      out += '=';
    } else {
      out += "    ";
    }
    out += piece;
    out += eol;
    firstPiece = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string IniDocument::Serialize() const {
  std::string out;
  // Set when the last text written was a line as read that had no ending.
  bool openLine = false;
  auto writeRaw = [&](const std::string& line) {
    if (line.empty()) return;
    if (openLine) out += eol;
    out += line;
    openLine = !endsWithNewline(line);
  };
  auto writeOwn = [&](const std::string& text) {
    if (openLine) out += eol;
    out += text;
    openLine = false;
  };
  // A key's later lines (a continuation after a comment or a blank line, the
  // key given again after other keys) go back where they stood, so a file
  // keeps the order of its lines whatever is saved into it. A modified key is
  // written where its first line stood; a key made by Set directly after the
  // last line of the entry before it in its section.
  struct Piece {
    std::size_t at;     // the line number it stands at or after
    std::size_t entry;  // its entry's index: ties keep the order of entries
    std::size_t line;   // its index among the entry's lines
  };
  std::vector<Piece> pieces;
  for (const IniSection& sec : sections) {
    writeRaw(sec.header);
    pieces.clear();
    std::size_t anchor = 0;
    for (std::size_t i = 0; i < sec.entries.size(); ++i) {
      const IniEntry& entry = sec.entries[i];
      const bool numbered = entry.lineNumbers.size() == entry.lines.size() && !entry.lines.empty();
      if (entry.modified) {
        pieces.push_back({numbered ? entry.lineNumbers.front() : anchor, i, 0});
      } else {
        for (std::size_t j = 0; j < entry.lines.size(); ++j)
          pieces.push_back({numbered ? entry.lineNumbers[j] : anchor, i, j});
      }
      if (numbered)
        anchor = std::max(anchor, *std::max_element(entry.lineNumbers.begin(), entry.lineNumbers.end()));
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
      return a.at != b.at ? a.at < b.at : a.entry < b.entry;
    });
    for (const Piece& piece : pieces) {
      const IniEntry& entry = sec.entries[piece.entry];
      if (entry.modified) {
        std::string rendered = Render(entry.key, entry.value);
        // A comment someone wrote after the value stays after the new one.
        if (!entry.lines.empty()) {
          const std::string_view comment = commentAfterValue(entry.lines.front());
          const std::size_t firstLine = entry.value.find('\n');
          if (!comment.empty())
            rendered.insert(entry.key.size() + 1 + (firstLine == std::string::npos ? entry.value.size() : firstLine),
                            comment);
        }
        writeOwn(rendered);
      } else {
        writeRaw(entry.lines[piece.line]);
      }
    }
  }
  if (!out.empty() && out.back() != '\n') out += eol;
  return out;
}

}  // namespace orvex::ini
