// The H.264 and H.265 parameter-set code over any bytes: the decoder
// configuration records, both SPS parsers, the conversions between the two
// NAL unit forms and the records built again from what was read. None may
// crash or read outside its buffer.

#include <cstddef>
#include <cstdint>

#include "video/core/AnnexB.h"
#include "video/containers/ParameterSets.h"

using namespace orvex::video;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ParameterSets avcc = ParseAvcC(data, size);
  const ParameterSets hvcc = ParseHvcC(data, size);
  ParseH264Sps(data, size);
  const SpsInfo h265 = ParseH265Sps(data, size);
  RemoveEmulationPrevention(data, size);
  for (int length_size = 1; length_size <= 4; ++length_size) {
    Bytes out;
    LengthPrefixedToAnnexB(data, size, length_size, out);
  }
  for (const Codec codec : {Codec::kH264, Codec::kH265}) {
    const auto units = SplitAnnexB(data, size);
    H26xParameterSets sets;
    CollectParameterSets(codec, units, sets);
    ToLengthPrefixed(codec, units);
    BuildAvcC(sets);
    BuildHvcC(sets, h265);
  }
  H26xParameterSets from_records;
  for (const auto* record : {&avcc, &hvcc}) {
    for (const Bytes& unit : record->nal_units) {
      if (unit.empty()) continue;
      from_records.sps = unit;
      from_records.pps = unit;
      from_records.vps = unit;
      ParseH264Sps(unit.data(), unit.size());
      BuildAvcC(from_records);
      BuildHvcC(from_records, ParseH265Sps(unit.data(), unit.size()));
    }
  }
  return 0;
}
