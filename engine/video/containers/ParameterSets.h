#pragma once

// H.264 and H.265 NAL units between their two byte forms (Annex B start codes
// on the video channels, big-endian lengths in MP4 and Matroska files), the
// avcC and hvcC decoder configuration records, and enough of a sequence
// parameter set to learn the cropped picture size, chroma format, depths and
// the profile values an hvcC record repeats. No function reads outside the
// buffer it is given, whatever lengths the data claims; bad input shows only in
// the result.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/core/AnnexB.h"
#include "video/core/VideoFormat.h"

namespace orvex::video {

using Bytes = std::vector<std::uint8_t>;

// The NAL units of one decoder configuration record.
struct ParameterSets {
  int length_size = 4;           // bytes of the length in front of each stored unit
  std::vector<Bytes> nal_units;  // with their headers, in record order
  bool ok = false;               // read to the end of its lists, at least one unit
};

// The current parameter sets of one stream, as sent (emulation prevention kept).
struct H26xParameterSets {
  Bytes vps;  // H.265 only
  Bytes sps;
  Bytes pps;
  bool operator==(const H26xParameterSets&) const = default;
};

struct SpsInfo {
  bool valid = false;
  int width = 0;   // luma samples after cropping
  int height = 0;
  int chroma_format_idc = 1;
  int bit_depth_luma = 8;
  int bit_depth_chroma = 8;
  int profile_space = 0;
  int tier_flag = 0;
  int profile_idc = 0;
  std::uint32_t profile_compatibility_flags = 0;  // flag 0 in the top bit
  std::uint64_t constraint_flags = 0;             // H.265: 48 bits; H.264: the constraint byte
  int level_idc = 0;
  int max_sub_layers = 1;
  bool temporal_id_nesting = false;
};

// The most NAL units a record is read with: an H.265 stream names at most 16
// VPS, 16 SPS and 64 PPS, an avcC record at most 31 SPS and 255 PPS. A record
// listing more is not read (not ok), keeping what came before: one of
// millions of one-byte units held forty times its size.
inline constexpr std::size_t kLargestParameterSetUnits = 1024;
ParameterSets ParseAvcC(const std::uint8_t* data, std::size_t size);
ParameterSets ParseHvcC(const std::uint8_t* data, std::size_t size);
// Appends 00 00 00 01 and the unit.
void AppendAnnexB(const Bytes& unit, Bytes& out);
// Appends every unit of a length-prefixed sample behind a start code; false
// when the sample is not made of whole units of that length size.
bool LengthPrefixedToAnnexB(const std::uint8_t* data, std::size_t size, int length_size, Bytes& out);
unsigned NalType(Codec codec, const NalView& unit);
bool IsParameterSet(Codec codec, unsigned type);
bool IsAccessUnitDelimiter(Codec codec, unsigned type);
// The unit without its emulation prevention bytes.
Bytes RemoveEmulationPrevention(const std::uint8_t* data, std::size_t size);
SpsInfo ParseH264Sps(const std::uint8_t* data, std::size_t size);
SpsInfo ParseH265Sps(const std::uint8_t* data, std::size_t size);
// Takes every VPS, SPS and PPS of the access unit (the last of a kind wins);
// true when there was one.
bool CollectParameterSets(Codec codec, const std::vector<NalView>& units, H26xParameterSets& sets);
Bytes BuildAvcC(const H26xParameterSets& sets);
Bytes BuildHvcC(const H26xParameterSets& sets, const SpsInfo& info);
// The stored sample of an access unit: each unit behind a 4-byte length,
// delimiters and parameter sets left out.
Bytes ToLengthPrefixed(Codec codec, const std::vector<NalView>& units);

}  // namespace orvex::video
