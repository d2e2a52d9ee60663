/*
 * Turns link-test records and receive reports into big-endian bytes and back, and derives the
 * token that ties a record to its test. The encoders trust their caller for the buffer, while the
 * decoders check length, magic, version, kind and entry count before they read further, so foreign
 * datagrams end as an empty result. Nothing here keeps state, so the functions may run on several
 * threads at once.
 */
#include "linktest/LinkRecord.h"

#include <algorithm>
#include <cstring>

namespace orvex::linktest {
namespace {

constexpr char kMagic[4] = {'O', 'L', 'T', '1'};

// Fills from the last byte backwards, so the low byte lands last: 0x0102 in 2 bytes becomes 01 02.
// Bits above the given width are dropped.
void Put(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t Get(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

// The out buffer must hold kHeaderSize bytes. Clearing it first keeps bytes 26 to 31, which no
// field uses, at zero.
void EncodeHeader(const RecordHeader& h, std::uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic, 4);
  out[4] = kVersion;
  out[5] = h.kind;
  out[6] = h.flags;
  out[7] = h.phase;
  Put(out + 8, h.token, 8);
  Put(out + 16, h.sequence, 8);
  Put(out + 24, h.step, 2);
  Put(out + 32, static_cast<std::uint64_t>(h.send_ns), 8);
  Put(out + 40, static_cast<std::uint64_t>(h.ptp_ns), 8);
  Put(out + 48, h.grandmaster, 8);
  Put(out + 56, static_cast<std::uint64_t>(h.echo_ns), 8);
}

// The size test comes before any read of data. Times may decode as negative, so the caller has to
// check them.
std::optional<RecordHeader> DecodeHeader(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0 || data[4] != kVersion) {
    return std::nullopt;
  }
  // After this test the kind can be cast to Kind without meeting an unknown value.
  if (data[5] < static_cast<std::uint8_t>(Kind::Hello) || data[5] > static_cast<std::uint8_t>(Kind::End)) {
    return std::nullopt;
  }
  RecordHeader h;
  h.kind = data[5];
  h.flags = data[6];
  h.phase = data[7];
  h.token = Get(data + 8, 8);
  h.sequence = Get(data + 16, 8);
  h.step = static_cast<std::uint16_t>(Get(data + 24, 2));
  h.send_ns = static_cast<std::int64_t>(Get(data + 32, 8));
  h.ptp_ns = static_cast<std::int64_t>(Get(data + 40, 8));
  h.grandmaster = Get(data + 48, 8);
  h.echo_ns = static_cast<std::int64_t>(Get(data + 56, 8));
  return h;
}

std::vector<std::uint8_t> EncodeReport(const std::vector<StepCount>& entries) {
  // Entries past the eighth are dropped. Two entries give 1 + 2 * 27 = 55 bytes.
  const std::size_t count = std::min(entries.size(), kMaxReportEntries);
  std::vector<std::uint8_t> out(1 + kReportEntrySize * count, 0);
  out[0] = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* e = out.data() + 1 + kReportEntrySize * i;
    e[0] = entries[i].phase;
    Put(e + 1, entries[i].step, 2);
    Put(e + 3, entries[i].packets, 8);
    Put(e + 11, entries[i].bytes, 8);
    Put(e + 19, static_cast<std::uint64_t>(entries[i].span_ns), 8);
  }
  return out;
}

std::vector<StepCount> DecodeReport(const std::uint8_t* payload, std::size_t size) {
  std::vector<StepCount> out;
  if (payload == nullptr || size == 0) return out;
  const std::size_t count = payload[0];
  const std::size_t m = std::min(count, kMaxReportEntries);
  // A list cut short gives no entries at all: a count of 2 needs 55 bytes, and 54 are refused.
  // Bytes after the entries are ignored.
  if (count == 0 || kReportEntrySize * m >= size) return out;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint8_t* e = payload + 1 + kReportEntrySize * i;
    out.push_back(StepCount{e[0], static_cast<std::uint16_t>(Get(e + 1, 2)), Get(e + 3, 8), Get(e + 11, 8),
                            static_cast<std::int64_t>(Get(e + 19, 8))});
  }
  return out;
}

std::uint64_t RecordToken(const std::string& test_id) {
  constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
  std::uint64_t hash = kTokenOffsetBasis;
  for (const char c : test_id) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnvPrime;
  }
  // A hash of 0 becomes 1, which keeps 0 free.
  return hash <= 1 ? 1 : hash;
}

}  // namespace orvex::linktest
