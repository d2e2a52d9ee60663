/*
 * Converts H.264 and H.265 parameter sets and samples between the MP4 form, with length prefixes
 * and a configuration record, and the Annex B form with start codes, and reads the picture format
 * from a sequence parameter set. For reading, ParseAvcC and ParseHvcC yield the units and the
 * length size that LengthPrefixedToAnnexB needs. For writing, CollectParameterSets gathers the
 * sets, BuildAvcC and BuildHvcC pack them, and ToLengthPrefixed writes samples with the 4-byte
 * lengths those records announce. The two SPS parsers read fields strictly in coded order, so a
 * skipped or extra bit shifts everything after it.
 */
#include "video/containers/ParameterSets.h"

#include <algorithm>

namespace orvex::video {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

// The largest pictures the codecs' highest levels (6.2 of both) admit. H.264
// counts macroblocks: a frame of at most 139,264 (MaxFS), neither side longer
// than sqrt(8 x MaxFS) = 1,055. H.265 counts luma samples: at most 35,651,584
// (MaxLumaPs), neither side longer than sqrt(8 x MaxLumaPs) = 16,888. A
// parameter set claiming more is damaged or hostile, and sizes past these
// would overflow the 32-bit sizes every writer and reader of a picture keeps.
constexpr std::uint64_t kH264MaxFrameMbs = 139'264;
// In pixels this is 1,055 x 16 = 16,880. The side limit alone is not enough, as 1,055 x 1,055
// macroblocks is about eight times the frame limit, so both are checked.
constexpr std::uint64_t kH264MaxSideMbs = 1'055;
constexpr std::uint64_t kH265MaxLumaSamples = 35'651'584;
constexpr std::uint64_t kH265MaxSideSamples = 16'888;

// Bits of a NAL unit's raw bytes, most significant first. Reading past the end
// gives zero bits and marks the parse failed for good.
class SpsBitReader {
 public:
  explicit SpsBitReader(const Bytes& bytes) : bytes_(bytes) {}

  std::uint32_t Bits(unsigned count) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }
  // For fields wider than 32 bits, such as the 48 constraint bits of H.265; Bits would shift the
  // first ones out.
  std::uint64_t Bits64(unsigned count) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }
  // Stops at the first failed read, so a large count costs no more than the bytes that are there.
  void Skip(std::size_t count) {
    for (std::size_t i = 0; i < count && !failed_; ++i) Bit();
  }
  // Exp-Golomb code: n zero bits, a one, then n more bits, giving 2^n - 1 plus those bits. 00101
  // has two zeros, then 01, so 4 - 1 + 1 = 4.
  std::uint32_t Ue() {
    unsigned zeros = 0;
    while (Bit() == 0) {
      if (failed_) return 0;
      // At most 31 leading zeros are taken, which keeps the largest result, 2^32 - 2, within 32
      // bits.
      if (++zeros == 32) {
        failed_ = true;
        return 0;
      }
    }
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd codes are positive, even ones
  // zero or negative.
  std::int32_t Se() {
    const std::uint32_t k = Ue();
    return (k & 1) != 0 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  bool failed() const { return failed_; }

 private:
  std::uint32_t Bit() {
    if (position_ >= bytes_.size() * 8) {
      failed_ = true;
      return 0;
    }
    // The upper bits of position_ pick the byte and the low three the bit within it: position 10
    // is byte 1, shifted right by 5.
    const std::uint32_t bit = (bytes_[position_ >> 3] >> (7 - (position_ & 7))) & 1u;
    ++position_;
    return bit;
  }

  // A reference, not a copy: the bytes must outlive the reader, which is why both parsers keep the
  // stripped bytes in a local.
  const Bytes& bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

std::size_t Be16(const std::uint8_t* p) { return (std::size_t{p[0]} << 8) | p[1]; }

void PutBe16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// count units of a 2-byte length each from position; false when one runs past
// the end.
bool ReadUnits(const std::uint8_t* data, std::size_t size, std::size_t& position, std::size_t count,
               std::vector<Bytes>& units) {
  for (std::size_t i = 0; i < count; ++i) {
    // position never passes size, so the subtraction can't wrap; both length checks compare what
    // is left instead of adding to position.
    if (size - position < 2) return false;
    const std::size_t length = Be16(data + position);
    position += 2;
    if (size - position < length) return false;
    // An empty unit is stepped over but still counts as one of the count units.
    if (length != 0) {
      // The limit covers the whole record, since callers pass the same vector for each group of
      // units.
      if (units.size() >= kLargestParameterSetUnits) return false;
      units.emplace_back(data + position, data + position + length);
    }
    position += length;
  }
  return true;
}

// The list's values are not kept; they are followed only because they decide how many bits the
// list takes up. Once next becomes 0, the remaining entries repeat the last value and no more
// deltas are coded.
void SkipScalingList(SpsBitReader& bits, int entries) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < entries && !bits.failed(); ++j) {
    if (next != 0) {
      const std::int64_t delta = bits.Se();
      // Wraps into 0 to 255 for any delta: with last 8 and delta -10 the result is 254. The second
      // addition of 256 is for deltas so low that the first remainder is negative.
      next = static_cast<int>(((last + delta + 256) % 256 + 256) % 256);
    }
    last = next == 0 ? last : next;
  }
}

// The member order is relied upon: both SPS parsers unpack it as left, right, top, bottom.
struct CropOffsets {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

// The cropping (H.264) or conformance window (H.265) flag and, when set, its
// four offsets.
CropOffsets ReadCropOffsets(SpsBitReader& bits) {
  CropOffsets offsets;
  if (bits.Bits(1) != 0) {
    offsets.left = bits.Ue();
    offsets.right = bits.Ue();
    offsets.top = bits.Ue();
    offsets.bottom = bits.Ue();
  }
  return offsets;
}

// bit_depth_minus8 + 8, kept within an int for any coded value.
int DepthOf(std::uint32_t minus8) { return static_cast<int>(std::min<std::uint32_t>(minus8, 0x7FFFFFF7u) + 8); }

// The H.264 profiles whose SPS codes chroma format, bit depths and scaling lists after its id. For
// a profile not listed, the parser goes straight on to the frame number field, so a wrong entry
// here misreads the rest.
bool HighProfile(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Reads an avcC record: five fixed bytes, a count of SPS units in the low five bits of byte 5, the
// units, then a one-byte PPS count and its units. ok is set only when the record was read to the
// end of its units and held at least one; after an early return nal_units may hold part of them.
ParameterSets ParseAvcC(const std::uint8_t* data, std::size_t size) {
  ParameterSets result;
  if (data == nullptr || size <= 6 || data[0] != 1) return result;
  // The record stores the length size less one: 3 means 4-byte lengths.
  result.length_size = (data[4] & 3) + 1;
  std::size_t position = 6;
  if (!ReadUnits(data, size, position, data[5] & 0x1F, result.nal_units)) return result;
  if (position >= size) return result;
  const std::size_t pps_count = data[position++];
  if (!ReadUnits(data, size, position, pps_count, result.nal_units)) return result;
  result.ok = !result.nal_units.empty();
  return result;
}

ParameterSets ParseHvcC(const std::uint8_t* data, std::size_t size) {
  ParameterSets result;
  if (data == nullptr || size <= 22 || data[0] != 1) return result;
  result.length_size = (data[21] & 3) + 1;
  const std::size_t arrays = data[22];
  std::size_t position = 23;
  for (std::size_t i = 0; i < arrays; ++i) {
    if (size - position < 3) return result;
    // Each array starts with a type byte, which is passed over, and a 16-bit count. The units go
    // into one list in the order stored, and their own headers still tell their type.
    const std::size_t count = Be16(data + position + 1);
    position += 3;
    if (!ReadUnits(data, size, position, count, result.nal_units)) return result;
  }
  result.ok = !result.nal_units.empty();
  return result;
}

void AppendAnnexB(const Bytes& unit, Bytes& out) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

// Replaces each length with a start code. With 2-byte lengths, 00 02 AA BB becomes 00 00 00 01 AA
// BB. The result is appended to out, and on false the units converted before the damage stay
// there, so a caller must not take out as complete.
bool LengthPrefixedToAnnexB(const std::uint8_t* data, std::size_t size, int length_size, Bytes& out) {
  if (length_size < 1 || length_size > 4) return false;
  const auto width = static_cast<std::size_t>(length_size);
  std::size_t position = 0;
  while (position != size) {
    if (data == nullptr || size - position < width) return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | data[position + i];
    position += width;
    // A zero length would leave a start code with no unit behind it.
    if (length == 0) continue;
    if (size - position < length) return false;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), data + position, data + position + length);
    position += length;
  }
  return true;
}

unsigned NalType(Codec codec, const NalView& unit) {
  if (unit.data == nullptr || unit.size == 0) return 0;
  // H.265 keeps the type in bits 1 to 6 of the first byte, H.264 in the low five: 0x40 is type 32
  // (VPS) in H.265, 0x67 is type 7 (SPS) in H.264.
  return codec == Codec::kH265 ? (unit.data[0] >> 1) & 0x3F : unit.data[0] & 0x1F;
}

bool IsParameterSet(Codec codec, unsigned type) {
  return codec == Codec::kH265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

bool IsAccessUnitDelimiter(Codec codec, unsigned type) { return type == (codec == Codec::kH265 ? 35u : 9u); }

// An encoder puts a 3 after two zero bytes so that a payload can't look like a start code; the bit
// fields are defined without it. 00 00 03 01 becomes 00 00 01.
Bytes RemoveEmulationPrevention(const std::uint8_t* data, std::size_t size) {
  Bytes out;
  if (data == nullptr) return out;
  out.reserve(size);
  unsigned zeros = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t byte = data[i];
    if (byte == 3 && zeros >= 2) {
      // Counting starts afresh after a dropped byte, so in 00 00 03 00 00 03 both threes go.
      zeros = 0;
      continue;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Takes the whole NAL unit with its one-byte header. Profile, level and the like are filled in as
// they are read, so they may be set in a result that is not valid; width and height are set only
// together with valid.
SpsInfo ParseH264Sps(const std::uint8_t* data, std::size_t size) {
  SpsInfo info;
  if (data == nullptr || size < 4) return info;
  const Bytes raw = RemoveEmulationPrevention(data, size);
  SpsBitReader bits(raw);
  bits.Skip(8);
  info.profile_idc = static_cast<int>(bits.Bits(8));
  info.constraint_flags = bits.Bits(8);
  info.level_idc = static_cast<int>(bits.Bits(8));
  bits.Ue();  // seq_parameter_set_id
  std::uint32_t separate_colour_plane = 0;
  if (HighProfile(static_cast<std::uint32_t>(info.profile_idc))) {
    info.chroma_format_idc = static_cast<int>(bits.Ue());
    if (info.chroma_format_idc == 3) separate_colour_plane = bits.Bits(1);
    info.bit_depth_luma = DepthOf(bits.Ue());
    info.bit_depth_chroma = DepthOf(bits.Ue());
    bits.Bits(1);  // qpprime_y_zero_transform_bypass_flag
    if (bits.Bits(1) != 0) {
      // 4:4:4 has 8x8 lists for the two chroma planes as well, 12 in all. The first six lists have
      // 16 entries, the others 64.
      const int lists = info.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists && !bits.failed(); ++i) {
        if (bits.Bits(1) != 0) SkipScalingList(bits, i < 6 ? 16 : 64);
      }
    }
  }
  bits.Ue();  // log2_max_frame_num_minus4
  const std::uint32_t poc_type = bits.Ue();
  if (poc_type == 0) {
    bits.Ue();
  } else if (poc_type == 1) {
    bits.Bits(1);
    bits.Se();
    bits.Se();
    const std::uint32_t cycle = bits.Ue();
    // The count comes from the stream and may claim billions, so the loop is bounded by 256 and by
    // the end of the data.
    for (std::uint32_t i = 0; i < cycle && i < 256 && !bits.failed(); ++i) bits.Se();
  }
  bits.Ue();     // max_num_ref_frames
  bits.Bits(1);  // gaps_in_frame_num_value_allowed_flag
  const std::uint64_t width_mbs = std::uint64_t{bits.Ue()} + 1;
  const std::uint64_t height_units = std::uint64_t{bits.Ue()} + 1;
  const std::uint32_t frame_mbs_only = bits.Bits(1);
  // This flag is coded only for streams that may hold fields; reading it regardless would shift
  // the cropping offsets.
  if (frame_mbs_only == 0) bits.Bits(1);
  bits.Bits(1);  // direct_8x8_inference_flag
  const auto [left, right, top, bottom] = ReadCropOffsets(bits);
  std::uint64_t crop_x = 1;
  std::uint64_t crop_y = 2 - frame_mbs_only;
  if (info.chroma_format_idc != 0 && separate_colour_plane == 0) {
    crop_x = info.chroma_format_idc == 3 ? 1 : 2;
    crop_y = (info.chroma_format_idc == 1 ? 2 : 1) * (2 - frame_mbs_only);
  }
  // Without frame_mbs_only the coded height counts pairs of macroblock rows, so it is doubled.
  const std::uint64_t height_mbs = height_units * (2 - frame_mbs_only);
  if (width_mbs > kH264MaxSideMbs || height_mbs > kH264MaxSideMbs || width_mbs * height_mbs > kH264MaxFrameMbs) {
    return info;
  }
  const std::uint64_t width = width_mbs * 16;
  const std::uint64_t height = height_mbs * 16;
  // Offsets are up to 32 bits each; their sums are taken in 64.
  const std::uint64_t cut_x = crop_x * (std::uint64_t{left} + right);
  const std::uint64_t cut_y = crop_y * (std::uint64_t{top} + bottom);
  // Checked before subtracting, as a cut as large as the picture would leave nothing or wrap
  // around.
  if (bits.failed() || cut_x >= width || cut_y >= height) return info;
  info.width = static_cast<int>(width - cut_x);
  info.height = static_cast<int>(height - cut_y);
  info.valid = true;
  return info;
}

// Like the H.264 parser, but for a two-byte NAL header, and with sizes coded in luma samples
// instead of macroblocks. The profile and level fields read here are those BuildHvcC copies into
// its record.
SpsInfo ParseH265Sps(const std::uint8_t* data, std::size_t size) {
  SpsInfo info;
  if (data == nullptr || size < 16) return info;
  const Bytes raw = RemoveEmulationPrevention(data, size);
  SpsBitReader bits(raw);
  bits.Skip(16);
  bits.Bits(4);
  const std::uint32_t sub_layers_minus1 = bits.Bits(3);
  info.max_sub_layers = static_cast<int>(sub_layers_minus1) + 1;
  info.temporal_id_nesting = bits.Bits(1) != 0;
  info.profile_space = static_cast<int>(bits.Bits(2));
  info.tier_flag = static_cast<int>(bits.Bits(1));
  info.profile_idc = static_cast<int>(bits.Bits(5));
  info.profile_compatibility_flags = bits.Bits(32);
  info.constraint_flags = bits.Bits64(48);
  info.level_idc = static_cast<int>(bits.Bits(8));
  if (sub_layers_minus1 > 0) {
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (std::uint32_t i = 0; i < sub_layers_minus1; ++i) {
      profile_present[i] = bits.Bits(1) != 0;
      level_present[i] = bits.Bits(1) != 0;
    }
    // The flag pairs are padded to eight whenever there are sub-layers: with two of them, six more
    // pairs follow, 16 bits in all.
    for (std::uint32_t i = sub_layers_minus1; i < 8; ++i) bits.Bits(2);
    for (std::uint32_t i = 0; i < sub_layers_minus1; ++i) {
      // A sub-layer's profile takes 88 bits and its level 8, each present only if its flag was
      // set, so all flags are read before any of these.
      if (profile_present[i]) bits.Skip(88);
      if (level_present[i]) bits.Skip(8);
    }
  }
  bits.Ue();  // sps_seq_parameter_set_id
  const std::uint32_t chroma = bits.Ue();
  info.chroma_format_idc = static_cast<int>(chroma);
  if (chroma == 3) bits.Bits(1);
  const std::uint32_t width = bits.Ue();
  const std::uint32_t height = bits.Ue();
  const auto [left, right, top, bottom] = ReadCropOffsets(bits);
  info.bit_depth_luma = DepthOf(bits.Ue());
  info.bit_depth_chroma = DepthOf(bits.Ue());
  // Window offsets count chroma samples: in 4:2:0 one step is two luma samples each way, in 4:2:2
  // two across and one down.
  const std::uint64_t sub_width = chroma == 1 || chroma == 2 ? 2 : 1;
  const std::uint64_t sub_height = chroma == 1 ? 2 : 1;
  const std::uint64_t cut_x = sub_width * (std::uint64_t{left} + right);
  const std::uint64_t cut_y = sub_height * (std::uint64_t{top} + bottom);
  if (width > kH265MaxSideSamples || height > kH265MaxSideSamples ||
      std::uint64_t{width} * height > kH265MaxLumaSamples) {
    return info;
  }
  if (bits.failed() || chroma > 3 || width == 0 || height == 0 || cut_x >= width || cut_y >= height) return info;
  info.width = static_cast<int>(width - cut_x);
  info.height = static_cast<int>(height - cut_y);
  info.valid = true;
  return info;
}

// Copies the sets found in one group of units over those in sets. A later unit of the same type
// replaces the earlier one, and a type that does not occur keeps what it had, so sets can be
// carried from picture to picture. True means some set was present, not that it changed.
bool CollectParameterSets(Codec codec, const std::vector<NalView>& units, H26xParameterSets& sets) {
  bool found = false;
  for (const NalView& unit : units) {
    if (unit.size == 0) continue;
    const unsigned type = NalType(codec, unit);
    Bytes* target = nullptr;
    if (codec == Codec::kH265) {
      target = type == 32 ? &sets.vps : type == 33 ? &sets.sps : type == 34 ? &sets.pps : nullptr;
    } else {
      target = type == 7 ? &sets.sps : type == 8 ? &sets.pps : nullptr;
    }
    if (target == nullptr) continue;
    target->assign(unit.data, unit.data + unit.size);
    found = true;
  }
  return found;
}

// Packs one SPS and one PPS; empty when either is missing or too long for its 16-bit length.
// Mp4Muxer::Open takes an empty record as a reason to refuse the track.
Bytes BuildAvcC(const H26xParameterSets& sets) {
  Bytes out;
  if (sets.sps.size() <= 3 || sets.pps.empty() || sets.sps.size() > 0xFFFF || sets.pps.size() > 0xFFFF) return out;
  out.reserve(16 + sets.sps.size() + sets.pps.size());
  out.push_back(1);
  // Profile, constraint flags and level are bytes 1 to 3 of the SPS, hence the demand for more
  // than three bytes above.
  out.insert(out.end(), sets.sps.begin() + 1, sets.sps.begin() + 4);
  // The low two bits, 3, announce the 4-byte lengths ToLengthPrefixed writes; the next byte's low
  // five bits give one SPS.
  out.push_back(0xFF);
  out.push_back(0xE1);
  PutBe16(out, sets.sps.size());
  out.insert(out.end(), sets.sps.begin(), sets.sps.end());
  out.push_back(1);
  PutBe16(out, sets.pps.size());
  out.insert(out.end(), sets.pps.begin(), sets.pps.end());
  const std::uint8_t profile = sets.sps[1];
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    const SpsInfo info = ParseH264Sps(sets.sps.data(), sets.sps.size());
    // An SPS that can't be parsed only loses these closing format bytes; the record is still
    // returned.
    if (info.valid) {
      out.push_back(static_cast<std::uint8_t>(0xFC | (info.chroma_format_idc & 3)));
      out.push_back(static_cast<std::uint8_t>(0xF8 | ((info.bit_depth_luma - 8) & 7)));
      out.push_back(static_cast<std::uint8_t>(0xF8 | ((info.bit_depth_chroma - 8) & 7)));
      out.push_back(0);
    }
  }
  return out;
}

// Needs all three sets, and takes the format from info instead of parsing the SPS, so info must
// belong to sets.sps. The fixed part comes to 23 bytes, the offset at which ParseHvcC looks for
// the arrays.
Bytes BuildHvcC(const H26xParameterSets& sets, const SpsInfo& info) {
  Bytes out;
  if (sets.vps.empty() || sets.sps.empty() || sets.pps.empty()) return out;
  if (sets.vps.size() > 0xFFFF || sets.sps.size() > 0xFFFF || sets.pps.size() > 0xFFFF) return out;
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(((info.profile_space & 3) << 6) | ((info.tier_flag & 1) << 5) |
                                          (info.profile_idc & 0x1F)));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(info.profile_compatibility_flags >> shift));
  }
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(info.constraint_flags >> shift));
  out.push_back(static_cast<std::uint8_t>(info.level_idc));
  out.push_back(0xF0);
  out.push_back(0x00);
  out.push_back(0xFC);
  out.push_back(static_cast<std::uint8_t>(0xFC | (info.chroma_format_idc & 3)));
  out.push_back(static_cast<std::uint8_t>(0xF8 | ((info.bit_depth_luma - 8) & 7)));
  out.push_back(static_cast<std::uint8_t>(0xF8 | ((info.bit_depth_chroma - 8) & 7)));
  out.push_back(0);
  out.push_back(0);
  // Sub-layer count, nesting flag and length size less one share this byte: one nested layer gives
  // 8 + 4 + 3 = 0x0F.
  out.push_back(static_cast<std::uint8_t>(((info.max_sub_layers & 7) << 3) | (info.temporal_id_nesting ? 4 : 0) | 3));
  out.push_back(3);
  const Bytes* units[] = {&sets.vps, &sets.sps, &sets.pps};
  for (int i = 0; i < 3; ++i) {
    // The top bit marks the array as complete and the low bits hold the type: 0xA0, 0xA1 and 0xA2
    // for types 32, 33 and 34, which is why the order of units matters.
    out.push_back(static_cast<std::uint8_t>(0xA0 + i));
    PutBe16(out, 1);
    PutBe16(out, units[i]->size());
    out.insert(out.end(), units[i]->begin(), units[i]->end());
  }
  return out;
}

Bytes ToLengthPrefixed(Codec codec, const std::vector<NalView>& units) {
  std::size_t total = 0;
  // Counts units that are dropped below too, so this is an upper bound that spares reallocation.
  for (const NalView& unit : units) total += unit.size + 4;
  Bytes out;
  out.reserve(total);
  for (const NalView& unit : units) {
    const unsigned type = NalType(codec, unit);
    // Parameter sets travel in the configuration record and a sample's bounds are known from the
    // container, so neither these nor delimiters are stored in the sample. A picture made up of
    // nothing else gives an empty result.
    if (IsAccessUnitDelimiter(codec, type) || IsParameterSet(codec, type)) continue;
    const auto size = static_cast<std::uint32_t>(unit.size);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), unit.data, unit.data + unit.size);
  }
  return out;
}

}  // namespace orvex::video
