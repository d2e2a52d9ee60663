#include "system/TarGz.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <spanstream>
#include <utility>

#include "logging/EscapeForLog.h"

namespace orvex::targz {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMiB = 1024 * 1024;
// Values at or above this stop an octal parse before the next digit could
// overflow 64 bits.
constexpr std::uint64_t kOctalCeiling = std::uint64_t{1} << 61;
// The largest size an 11-digit octal size field can hold (8 GiB - 1).
constexpr std::uint64_t kMaxStoredSize = (std::uint64_t{1} << 33) - 1;
// Inflate works in steps of this size so the output cap is checked before
// every append.
constexpr std::size_t kInflateStep = 64 * 1024;
// deflate cannot expand data by more than about 1032 to 1 (258-byte matches
// in 2-bit codes); a bound for the up-front allocation.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Header field offsets and widths (POSIX ustar).
struct Field {
  std::size_t offset;
  std::size_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeflag = 156;
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kUname{265, 32};
constexpr Field kGname{297, 32};
constexpr Field kPrefix{345, 155};
// The largest pax extended header read: its path is at most a few hundred
// bytes, and a header's other records are skipped, not kept.
constexpr std::uint64_t kMaxPaxBytes = 8 * 1024;
// The name of the pax extended header member itself (readers that know pax
// never use it; others unpack it as a small file of that name).
constexpr std::string_view kPaxHeaderName = "PaxHeader";

// Writes value as width-1 octal digits and a zero byte. A value that needs
// more digits than the field holds is stored as the largest one that fits;
// Write refuses sizes that would need it, so only far-future times reach that.
void PutOctal(char* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  const std::uint64_t largest = (digits >= 21) ? UINT64_MAX : (std::uint64_t{1} << (3 * digits)) - 1;
  value = std::min(value, largest);
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = '\0';
}

void PutText(char* block, Field field, std::string_view text) {
  if (text.empty()) return;  // an empty view may carry no pointer at all
  std::memcpy(block + field.offset, text.data(), std::min(text.size(), field.width));
}

std::string_view FieldText(std::string_view block, Field field) {
  std::string_view raw = block.substr(field.offset, field.width);
  const std::size_t end = raw.find('\0');
  return end == std::string_view::npos ? raw : raw.substr(0, end);
}

bool IsOctalDigit(unsigned char c) { return c >= '0' && c <= '7'; }

// Strict octal field: optional leading spaces, at least one digit, then only
// zero bytes or spaces. Base-256 fields (first byte 128 or more) are bad.
std::optional<std::uint64_t> StrictOctal(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  if (i == field.size() || !IsOctalDigit(static_cast<unsigned char>(field[i]))) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < field.size() && IsOctalDigit(static_cast<unsigned char>(field[i])); ++i) {
    if (value >= kOctalCeiling) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
  }
  return value;
}

// Lenient octal field: the digits that are there, 0 when there are none.
std::uint64_t LenientOctal(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < field.size() && IsOctalDigit(static_cast<unsigned char>(field[i])) &&
         value < kOctalCeiling;
       ++i) {
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  return value;
}

// Unsigned sum of the header with the checksum field counted as spaces.
std::uint64_t HeaderSum(std::string_view block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_checksum = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width;
    sum += in_checksum ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

bool AllZero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

std::string MiB(std::uint64_t bytes) { return std::to_string(bytes / kMiB); }

// A path from outside as an error quotes it: its callers answer with the
// error, and an answer a client must read is UTF-8 text.
std::string Shown(std::string_view path) { return ValidUtf8Text(path); }

// As Shown, with each control byte written out as \xNN ("a\x0ab"), so that
// a name holding a line break is quoted on one line.
std::string ShownWithControlBytes(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char byte : Shown(path)) {
    const auto b = static_cast<unsigned char>(byte);
    if (b >= 32 && b != 127) {
      shown += byte;
      continue;
    }
    shown += "\\x";
    shown += kHex[b >> 4];
    shown += kHex[b & 0x0F];
  }
  return shown;
}

// Splits a stored path into prefix and name; false when it cannot be stored.
bool SplitPath(std::string_view stored, std::string_view& prefix, std::string_view& name) {
  if (stored.size() <= kName.width) {
    prefix = {};
    name = stored;
    return true;
  }
  for (std::size_t p = stored.find('/'); p != std::string_view::npos && p <= kPrefix.width;
       p = stored.find('/', p + 1)) {
    const std::size_t rest = stored.size() - p - 1;
    if (rest >= 1 && rest <= kName.width) {
      prefix = stored.substr(0, p);
      name = stored.substr(p + 1);
      return true;
    }
  }
  return false;
}

// One pax record "<length> <keyword>=<value>\n", its length counting itself.
std::string PaxRecord(std::string_view keyword, std::string_view value) {
  const std::size_t rest = 1 + keyword.size() + 1 + value.size() + 1;
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) length = std::to_string(length).size() + rest;
  return std::to_string(length) + " " + std::string(keyword) + "=" + std::string(value) + "\n";
}

// A header block: name and prefix, mode, size, time and type, in ustar form.
std::array<char, kBlock> HeaderBlock(std::string_view prefix, std::string_view name, std::uint32_t mode,
                                     std::uint64_t size, std::int64_t mtime, char type) {
  std::array<char, kBlock> header{};
  PutText(header.data(), kName, name);
  PutText(header.data(), kPrefix, prefix);
  PutOctal(header.data() + kMode.offset, kMode.width, mode & 07777);
  PutOctal(header.data() + kUid.offset, kUid.width, 0);
  PutOctal(header.data() + kGid.offset, kGid.width, 0);
  PutOctal(header.data() + kSize.offset, kSize.width, size);
  PutOctal(header.data() + kMtime.offset, kMtime.width, mtime < 0 ? 0 : static_cast<std::uint64_t>(mtime));
  header[kTypeflag] = type;
  PutText(header.data(), kMagic, std::string_view("ustar\0", 6));
  PutText(header.data(), kVersion, "00");
  PutText(header.data(), kUname, "orvex");
  PutText(header.data(), kGname, "orvex");
  const std::uint64_t sum = HeaderSum(std::string_view(header.data(), header.size()));
  PutOctal(header.data() + kChecksum.offset, 7, sum);
  header[kChecksum.offset + 7] = ' ';
  return header;
}

void AppendPadded(std::string& out, std::string_view data) {
  out.append(data);
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// The pax records a member needs before its header: its path when the ustar
// fields cannot hold it, else none.
std::string PaxRecordsOf(const Entry& entry) {
  const std::string stored = entry.is_directory ? entry.name + "/" : entry.name;
  std::string_view prefix;
  std::string_view name;
  if (SplitPath(stored, prefix, name)) return {};
  return PaxRecord("path", stored);
}

bool IsWindowsDeviceName(std::string_view component) {
  std::string base(component.substr(0, component.find('.')));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" ||
      base == "conout$") {
    return true;
  }
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' &&
         base[3] <= '9';
}

}  // namespace

bool Write(const std::vector<Entry>& entries, std::string& out, std::string& error) {
  out.clear();
  for (const Entry& entry : entries) {
    const std::string stored = entry.is_directory ? entry.name + "/" : entry.name;
    const std::uint64_t size = entry.is_directory ? 0 : entry.data.size();
    if (size > kMaxStoredSize) {
      error = "file too large for an archive: " + Shown(entry.name);
      return false;
    }
    std::string_view prefix;
    std::string_view name;
    if (!SplitPath(stored, prefix, name)) {
      // The whole path goes in a pax extended header; the ustar name field
      // holds as much of its end as fits, for readers without pax.
      const std::string records = PaxRecordsOf(entry);
      if (records.size() > kMaxPaxBytes) {
        error = "path too long for an archive: " + Shown(entry.name);
        return false;
      }
      const auto pax = HeaderBlock({}, kPaxHeaderName, kDefaultFileMode, records.size(), entry.mtime, 'x');
      out.append(pax.data(), pax.size());
      AppendPadded(out, records);
      prefix = {};
      name = std::string_view(stored).substr(stored.size() - std::min(stored.size(), kName.width));
    }
    const auto header = HeaderBlock(prefix, name, entry.mode, size, entry.mtime, entry.is_directory ? '5' : '0');
    out.append(header.data(), header.size());
    if (size > 0) AppendPadded(out, entry.data);
  }
  out.append(2 * kBlock, '\0');
  return true;
}

std::uint64_t StreamBytes(const std::vector<Entry>& entries) {
  std::uint64_t bytes = 2 * kBlock;
  for (const Entry& entry : entries) {
    const std::uint64_t size = entry.is_directory ? 0 : entry.data.size();
    bytes += kBlock + (size + kBlock - 1) / kBlock * kBlock;
    if (const std::uint64_t records = PaxRecordsOf(entry).size(); records > 0)
      bytes += kBlock + (records + kBlock - 1) / kBlock * kBlock;
  }
  return bytes;
}

bool Compress(std::string_view input, std::string& out, std::string& error) {
  out.clear();
  if (input.size() > UINT_MAX) {
    error = "zlib deflate failed";
    return false;
  }
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    error = "zlib deflateInit2 failed";
    return false;
  }
  out.resize(deflateBound(&stream, static_cast<uLong>(input.size())) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    error = "zlib deflate failed";
    return false;
  }
  return true;
}

bool Inflate(std::istream& input, std::uint64_t limit, const Pieces& output, std::string& error) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) {
    error = "zlib inflateInit2 failed";
    return false;
  }
  std::array<unsigned char, kInflateStep> in;
  auto more = [&input] { return input.good() && input.peek() != std::istream::traits_type::eof(); };
  auto refill = [&] {
    if (stream.avail_in == 0 && more()) {
      input.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
      stream.next_in = in.data();
      stream.avail_in = static_cast<uInt>(input.gcount());
    }
  };
  std::array<unsigned char, kInflateStep> buffer;
  std::uint64_t produced_total = 0;
  bool ok = false;
  for (;;) {
    refill();
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_NEED_DICT || result == Z_STREAM_ERROR || result == Z_DATA_ERROR ||
        result == Z_MEM_ERROR || result == Z_BUF_ERROR) {
      error = result == Z_BUF_ERROR ? "the archive is truncated" : "the archive is not valid gzip";
      break;
    }
    const std::size_t produced = buffer.size() - stream.avail_out;
    if (produced_total + produced > limit) {
      error = "the archive expands past " + MiB(limit) + " MiB";
      break;
    }
    produced_total += produced;
    if (produced > 0) output(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced));
    const bool input_left = stream.avail_in > 0 || more();
    if (result == Z_STREAM_END) {
      if (input_left) {
        error = "the archive has data after the gzip stream";
      } else {
        ok = true;
      }
      break;
    }
    if (produced == 0 && !input_left) {
      error = "the archive is truncated";
      break;
    }
  }
  inflateEnd(&stream);
  return ok;
}

bool Decompress(std::string_view input, std::uint64_t limit, std::string& out, std::string& error) {
  out.clear();
  // The gzip trailer's size field (modulo 2^32, untrusted) is only a hint for
  // one allocation up front; the cap is what bounds the output.
  if (input.size() >= 18) {
    const auto* tail = reinterpret_cast<const unsigned char*>(input.data() + input.size() - 4);
    const std::uint64_t hint = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (std::uint64_t{tail[3]} << 24);
    const std::uint64_t possible = static_cast<std::uint64_t>(input.size()) * kMaxDeflateRatio;
    out.reserve(static_cast<std::size_t>(std::min({hint, limit, possible})));
  }
  std::ispanstream stream(std::span<const char>(input.data(), input.size()));
  return Inflate(stream, limit, [&out](std::string_view piece) { out.append(piece); }, error);
}

TarReader::TarReader(const Limits& limits, std::function<void(const Header&)> header, Pieces data)
    : limits_(limits), header_sink_(std::move(header)), data_sink_(std::move(data)) {
  block_.reserve(kBlock);
}

void TarReader::Fail(std::string error) {
  error_ = std::move(error);
  state_ = State::kFailed;
}

void TarReader::Feed(std::string_view piece) {
  while (!piece.empty()) {
    switch (state_) {
      case State::kEnd:
      case State::kFailed:
        return;
      case State::kHeader: {
        const std::size_t take = std::min(piece.size(), kBlock - block_.size());
        block_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (block_.size() == kBlock) Parse();
        break;
      }
      case State::kData: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left_));
        if (in_pax_) {
          pax_records_.append(piece.substr(0, take));
        } else if (over_cap_.empty()) {
          data_sink_(piece.substr(0, take));
        }
        piece.remove_prefix(take);
        left_ -= take;
        offset_ += take;
        if (left_ == 0) DataDone();
        break;
      }
      case State::kPadding: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left_));
        piece.remove_prefix(take);
        left_ -= take;
        offset_ += take;
        if (left_ == 0) state_ = State::kHeader;
        break;
      }
    }
  }
}

void TarReader::Parse() {
  const std::string_view block = block_;
  if (AllZero(block)) {
    if (pax_path_) return Fail("the archive ends after a pax header for " + Shown(*pax_path_) + " without its member");
    state_ = State::kEnd;
    return;
  }
  const auto checksum = StrictOctal(block.substr(kChecksum.offset, kChecksum.width));
  if (!checksum || *checksum != HeaderSum(block)) return Fail("bad header checksum at byte " + std::to_string(offset_));
  if (block.substr(kMagic.offset, 5) != "ustar") {
    return Fail("not a ustar archive (create it with tar --format=ustar or download it from the core)");
  }
  const std::string_view prefix = FieldText(block, kPrefix);
  const std::string_view name = FieldText(block, kName);
  std::string path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);

  const auto size = StrictOctal(block.substr(kSize.offset, kSize.width));
  if (!size) return Fail("bad size field for " + Shown(path));
  if (block[kTypeflag] == 'x') {
    // A pax extended header: its records are read for the next member's path.
    if (*size > kMaxPaxBytes) return Fail("pax header larger than " + std::to_string(kMaxPaxBytes) + " bytes");
    offset_ += kBlock;
    block_.clear();
    current_ = Header{std::move(path), false, *size, 0, 0};
    in_pax_ = true;
    pax_records_.clear();
    left_ = *size;
    state_ = State::kData;
    if (left_ == 0) DataDone();
    return;
  }
  if (pax_path_) path = *std::exchange(pax_path_, std::nullopt);
  const std::uint64_t mtime = LenientOctal(block.substr(kMtime.offset, kMtime.width));
  const std::uint32_t mode = static_cast<std::uint32_t>(LenientOctal(block.substr(kMode.offset, kMode.width)) & 07777);

  bool is_directory = false;
  const char type = block[kTypeflag];
  switch (type) {
    case '\0':
    case '0':
      break;
    case '5':
      if (*size != 0) return Fail("directory entry with data: " + Shown(path));
      is_directory = true;
      break;
    case '1':
      return Fail("hard links are not accepted: " + Shown(path));
    case '2':
      return Fail("symbolic links are not accepted: " + Shown(path));
    case '3':
    case '4':
    case '6':
      return Fail("device and FIFO entries are not accepted: " + Shown(path));
    default: {
      const unsigned char c = static_cast<unsigned char>(type);
      const char shown = (c >= 32 && c < 127) ? type : '?';
      return Fail(std::string("unsupported entry type '") + shown + "' for " + Shown(path) +
                  " (global pax and GNU long-name headers are not accepted)");
    }
  }
  if (*size > limits_.max_entry_bytes)
    return Fail(Shown(path) + " is larger than " + MiB(limits_.max_entry_bytes) + " MiB");
  total_ += *size;
  over_cap_.clear();
  if (total_ > limits_.max_total_bytes) {
    over_cap_ = "the archive holds more than " + MiB(limits_.max_total_bytes) + " MiB";
  } else if (++entries_ > limits_.max_entries) {
    over_cap_ = "the archive holds more than " + std::to_string(limits_.max_entries) + " entries";
  }
  offset_ += kBlock;
  block_.clear();
  current_ = Header{std::move(path), is_directory, *size, static_cast<std::int64_t>(mtime), mode};
  if (over_cap_.empty()) header_sink_(current_);
  left_ = *size;
  state_ = State::kData;
  if (left_ == 0) DataDone();
}

void TarReader::DataDone() {
  if (in_pax_) {
    in_pax_ = false;
    if (!TakePaxRecords()) return;
  }
  if (!over_cap_.empty()) return Fail(over_cap_);
  // The padding of the last member may be missing; the end then reports the
  // missing end-of-archive marker.
  left_ = (kBlock - current_.size % kBlock) % kBlock;
  state_ = left_ == 0 ? State::kHeader : State::kPadding;
}

bool TarReader::TakePaxRecords() {
  std::string_view records = pax_records_;
  const auto bad = [this] {
    Fail("bad pax header before byte " + std::to_string(offset_));
    return false;
  };
  while (!records.empty()) {
    // "<length> <keyword>=<value>\n", the length in decimal counting the whole record.
    const std::size_t space = records.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 5) return bad();
    std::uint64_t length = 0;
    for (const char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return bad();
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') return bad();
    const std::string_view record = records.substr(space + 1, length - space - 2);
    records.remove_prefix(length);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return bad();
    if (record.substr(0, equals) == "path") pax_path_ = std::string(record.substr(equals + 1));
  }
  pax_records_.clear();
  return true;
}

bool TarReader::Finish(std::string& error) {
  switch (state_) {
    case State::kEnd:
      return true;
    case State::kFailed:
      error = error_;
      return false;
    case State::kData:
      error = "the archive is truncated inside " + Shown(current_.name);
      return false;
    case State::kHeader:
    case State::kPadding:
      error = "the archive ends without an end-of-archive marker";
      return false;
  }
  return false;
}

bool Read(std::string_view tar, const Limits& limits, std::vector<Entry>& entries, std::string& error) {
  entries.clear();
  TarReader reader(
      limits,
      [&entries](const Header& header) {
        Entry entry;
        entry.name = header.name;
        entry.is_directory = header.is_directory;
        entry.mtime = header.mtime;
        entry.mode = header.mode;
        entries.push_back(std::move(entry));
      },
      [&entries](std::string_view piece) { entries.back().data.append(piece); });
  reader.Feed(tar);
  return reader.Finish(error);
}

bool SafeRelativePath(std::string_view path, std::string& normalized, std::string& error) {
  normalized.clear();
  const std::string quoted = Shown(path);
  if (path.empty()) {
    error = "empty path";
    return false;
  }
  if (path.size() >= 256) {
    error = "path too long: " + Shown(path.substr(0, Utf8CutPoint(path, 64))) + "...";
    return false;
  }
  for (const char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) {
      // Named, so that an export stopped at such a name says which item to rename.
      error = "control character in path: " + ShownWithControlBytes(path);
      return false;
    }
    if (c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') {
      error = "reserved character in path: " + quoted;
      return false;
    }
    if (c == ':') {
      error = "':' in path (drive letters and alternate data streams are refused): " + quoted;
      return false;
    }
    if (c == '\\') {
      error = "backslash in path: " + quoted;
      return false;
    }
  }
  if (path.front() == '/') {
    error = "absolute path: " + quoted;
    return false;
  }
  std::string_view text = path;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  while (text.starts_with("./")) text.remove_prefix(2);
  if (text.empty() || text == ".") return true;

  std::size_t components = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty()) {
      error = "empty component in path: " + quoted;
      return false;
    }
    if (part == "." || part == "..") {
      error = "'.' or '..' in path: " + quoted;
      return false;
    }
    if (part.back() == '.' || part.back() == ' ') {
      error = "component ends with '.' or ' ': " + quoted;
      return false;
    }
    if (IsWindowsDeviceName(part)) {
      error = "reserved device name in path: " + quoted;
      return false;
    }
    ++components;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (components > 16) {
    error = "path nested too deep: " + quoted;
    return false;
  }
  normalized.assign(text);
  return true;
}

}  // namespace orvex::targz
