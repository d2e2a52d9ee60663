/*
 * Turns the text of kernel files into numbers and small records, without opening any file or
 * keeping state between calls. Callers pass the whole text; ForEachLine cuts it into lines, Fields
 * cuts a line into words, and ParseUnsigned reads each whole number, so its strictness decides
 * what counts as malformed. The words are views into the caller's text, and only names and mount
 * points that leave in a result are copied into strings. Visitors passed to ForEachLine return
 * true to stop at the first match and false to go on collecting.
 */
#include "system/LoadFiles.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace orvex::load_files {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  // CR and LF count here but not in IsBlank, because one-number files end in a newline that has to
  // go before the digits are checked.
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  return text;
}

// Fields of a line split at blanks and tabs, empty fields dropped.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the line's own characters, so the text behind it must outlive the
  // returned vector.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // After trailing blanks the word is empty (i equals start) and is not stored, so a blank line
    // gives an empty vector; callers check the size before indexing.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Calls visit(line) for each LF-separated line, a CR before the LF dropped,
// until visit returns true.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  // Text ending in LF yields no extra empty line, since nothing is left after the last prefix is
  // removed; empty lines in the middle are still visited.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (visit(line)) return;
    // With no LF left, end is npos and end + 1 would wrap to 0, removing nothing and visiting the
    // same line forever.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At the top of the range, 1844674407370955161 followed
    // by 5 passes and gives UINT64_MAX, while the same prefix followed by 6 exceeds the bound, now
    // 1844674407370955160, and yields nothing.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> KeyedValue(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> result;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = Fields(line);
    // The whole first word must equal the key, so a longer key that merely begins with it does not
    // match.
    if (fields.size() < 2 || fields[0] != key) return false;
    // The first matching line settles the answer: if its number is malformed the result stays
    // empty and later lines are not tried.
    result = ParseUnsigned(fields[1]);
    return true;
  });
  return result;
}

std::optional<std::uint64_t> CpuUsageUsec(std::string_view text) { return KeyedValue(text, "usage_usec"); }

std::optional<double> CpuLimitCores(std::string_view text) {
  const auto fields = Fields(Trim(text));
  // The text is "quota period": "150000 100000" gives 1.5 cores, and "max 100000" means no quota,
  // hence nothing.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  const auto quota = ParseUnsigned(fields[0]);
  const auto period = ParseUnsigned(fields[1]);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<std::uint64_t> CpuListCount(std::string_view text) {
  text = Trim(text);
  // Rejecting other characters up front also keeps blanks out of the items, which ParseUnsigned
  // would otherwise trim away and accept.
  if (text.empty() || text.find_first_not_of("0123456789,-") != std::string_view::npos) return std::nullopt;
  std::uint64_t count = 0;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    const auto first = ParseUnsigned(item.substr(0, dash));
    // A single number is a range of one. For "0-3,8,10-11" the items add 4, 1 and 2, giving 7. An
    // empty item, as after a trailing comma, fails to parse and voids the whole list.
    const auto last = dash == std::string_view::npos ? first : ParseUnsigned(item.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    count += *last - *first + 1;
    if (comma == std::string_view::npos) return count;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> MemoryMax(std::string_view text) {
  // The caller gets the same empty result for "max" and for malformed text, so it cannot tell the
  // two apart.
  if (Trim(text) == "max") return std::nullopt;
  return ParseUnsigned(text);
}

std::optional<std::uint64_t> Number(std::string_view text) { return ParseUnsigned(text); }

std::optional<std::uint64_t> MeminfoBytes(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> result;
  ForEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return false;
    if (Trim(line.substr(0, colon)) != key) return false;
    const auto fields = Fields(line.substr(colon + 1));
    const auto value = fields.empty() ? std::nullopt : ParseUnsigned(fields[0]);
    if (value) {
      // A line without a unit keeps its plain value, which lets the same function read a count
      // such as "Threads: 12" from procfs status; "VmRSS: 2048 kB" gives 2097152.
      const bool kibibytes = fields.size() >= 2 && (fields[1] == "kB" || fields[1] == "KB");
      if (!kibibytes) {
        result = value;
      } else if (*value <= UINT64_MAX / 1024) {
        result = *value * 1024;
      }
    }
    // Stops at the labelled line even when its value was malformed or too large for 64 bits in
    // bytes; the result is then empty.
    return true;
  });
  return result;
}

namespace {

// The ticks of one cpu line: user, nice, system, idle, iowait, irq, softirq, steal.
CpuTicks TicksOf(const std::vector<std::string_view>& fields) {
  std::array<std::uint64_t, 8> v{};
  // Field 0 is the label, so column i sits at i + 1. Columns the line lacks stay 0, and those
  // after steal are ignored: guest time is already counted in user and nice.
  for (std::size_t i = 0; i < v.size() && i + 1 < fields.size(); ++i) {
    v[i] = ParseUnsigned(fields[i + 1]).value_or(0);
  }
  CpuTicks ticks;
  // Idle and iowait count only towards the total. "cpu 100 5 20 800 10 1 2 3" gives busy 131 and
  // total 941.
  ticks.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  ticks.total = ticks.busy + v[3] + v[4];
  return ticks;
}

bool IsNumberedCpu(std::string_view name) {
  // The length test excludes the aggregate "cpu" line, which would otherwise be counted as one
  // more processor.
  return name.size() > 3 && name.starts_with("cpu") && ParseUnsigned(name.substr(3)).has_value();
}

}  // namespace

std::optional<CpuTicks> ProcStatCpu(std::string_view text) {
  std::optional<CpuTicks> result;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = Fields(line);
    if (fields.empty() || fields[0] != "cpu") return false;
    result = TicksOf(fields);
    return true;
  });
  return result;
}

std::vector<CpuTicks> ProcStatCpus(std::string_view text) {
  std::vector<CpuTicks> cpus;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = Fields(line);
    if (!fields.empty() && IsNumberedCpu(fields[0])) cpus.push_back(TicksOf(fields));
    return false;
  });
  return cpus;
}

std::optional<std::array<double, 3>> ProcLoadAverage(std::string_view text) {
  const auto fields = Fields(Trim(text));
  if (fields.size() < 3) return std::nullopt;
  std::array<double, 3> averages{};
  for (std::size_t i = 0; i < averages.size(); ++i) {
    const std::string_view field = fields[i];
    // from_chars ignores the locale, so the decimal point is read the same everywhere. Requiring
    // it to stop at the field's end rejects trailing characters, and the negated comparison
    // rejects NaN as well as negative values.
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), averages[i]);
    if (error != std::errc() || end != field.data() + field.size() || !(averages[i] >= 0)) return std::nullopt;
  }
  return averages;
}

namespace {

// Mount points in procfs mounts escape blank, tab, newline and backslash as
// three octal digits.
std::string DecodeMountEscapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Four characters must remain, the backslash and three digits; a shorter or non-octal sequence
    // is copied as it stands.
    if (text[i] == '\\' && text.size() - i >= 4) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      // A first digit of at most 3 keeps the value within one byte (\377 is 255).
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        // Skips the three digits; the loop's own increment passes the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::vector<Mount> ProcMounts(std::string_view text) {
  std::vector<Mount> mounts;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = Fields(line);
    // The words are device, mount point and type. Decoding comes after the split, so an escaped
    // blank in a mount point cannot break it in two.
    if (fields.size() >= 3) mounts.push_back(Mount{DecodeMountEscapes(fields[1]), std::string(fields[2])});
    return false;
  });
  return mounts;
}

std::vector<InterfaceCounters> ProcNetDev(std::string_view text) {
  std::vector<InterfaceCounters> interfaces;
  ForEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    // The header lines carry no colon and drop out here.
    if (colon == std::string_view::npos) return false;
    const std::string_view name = Trim(line.substr(0, colon));
    // Splitting at the colon first matters because the first counter may follow it without a
    // blank, as in "eth0:1234".
    const auto fields = Fields(line.substr(colon + 1));
    // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes packets errs drop ...
    if (name.empty() || fields.size() < 12) return false;
    std::array<std::uint64_t, 12> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto value = ParseUnsigned(fields[i]);
      // One unreadable counter drops the whole interface, so no entry is reported with some of its
      // figures missing.
      if (!value) return false;
      v[i] = *value;
    }
    InterfaceCounters counters;
    counters.name = std::string(name);
    counters.rx_bytes = v[0];
    counters.rx_packets = v[1];
    counters.rx_errors = v[2];
    counters.rx_dropped = v[3];
    // The receive side takes eight columns, so the transmit columns start at index 8.
    counters.tx_bytes = v[8];
    counters.tx_packets = v[9];
    counters.tx_errors = v[10];
    counters.tx_dropped = v[11];
    interfaces.push_back(std::move(counters));
    return false;
  });
  return interfaces;
}

}  // namespace orvex::load_files
