#pragma once

// The link-test records on the wire: a 64-byte header (magic "OLT1", version,
// kind, heard-flags, phase, token, sequence, step, the sender's clocks and the
// echoed probe time), an optional payload (receive reports only) and zero
// padding up to the wanted size. Every multi-byte field is big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::linktest {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::uint8_t kVersion = 1;
// A report entry: phase, step, packets, bytes and span.
inline constexpr std::size_t kReportEntrySize = 27;
inline constexpr std::size_t kMaxReportEntries = 8;
// The FNV-1a offset basis of the record token, the same on every core.
inline constexpr std::uint64_t kTokenOffsetBasis = 0x4f4c54316c696e6bULL;

enum class Kind : std::uint8_t { Hello = 1, Data = 2, Probe = 3, Reply = 4, Report = 5, End = 6 };

// Heard-flags.
inline constexpr std::uint8_t kFlagToObserved = 1;   // sent to the observed address
inline constexpr std::uint8_t kFlagHeardDirect = 2;  // heard a record sent without bit 0
inline constexpr std::uint8_t kFlagHeardReply = 4;   // heard a record sent with bit 0

struct RecordHeader {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint8_t phase = 0;
  std::uint64_t token = 0;
  std::uint64_t sequence = 0;
  std::uint16_t step = 0;
  std::int64_t send_ns = 0;
  std::int64_t ptp_ns = 0;
  std::uint64_t grandmaster = 0;
  std::int64_t echo_ns = 0;
};

// One (phase, step) pair of a receive report.
struct StepCount {
  std::uint8_t phase = 0;
  std::uint16_t step = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::int64_t span_ns = 0;
  friend bool operator==(const StepCount&, const StepCount&) = default;
};

// Writes the header into the first kHeaderSize bytes of out (reserved bytes zero).
void EncodeHeader(const RecordHeader& header, std::uint8_t* out);
std::optional<RecordHeader> DecodeHeader(const std::uint8_t* data, std::size_t size);

// The report payload: a count (at most 8) and the entries.
std::vector<std::uint8_t> EncodeReport(const std::vector<StepCount>& entries);
std::vector<StepCount> DecodeReport(const std::uint8_t* payload, std::size_t size);

// The token both cores derive from the test id; never 0.
std::uint64_t RecordToken(const std::string& test_id);

}  // namespace orvex::linktest
