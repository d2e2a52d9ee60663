#include "video/core/AnnexB.h"

#include <algorithm>

namespace orvex::video {

namespace {

// The length of the start code at i (3 or 4), 0 when none begins there.
std::size_t StartCodeAt(const std::uint8_t* data, std::size_t size, std::size_t i) {
  if (i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
  if (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return 4;
  return 0;
}

// The position of the next start code from i, size when none follows.
std::size_t FindStartCode(const std::uint8_t* data, std::size_t size, std::size_t i, std::size_t& length) {
  for (; i + 3 <= size; ++i) {
    if (data[i + 2] > 1) {  // no start code can begin at i, i + 1 or i + 2 with this byte third
      i += 2;
      continue;
    }
    length = StartCodeAt(data, size, i);
    if (length != 0) return i;
  }
  length = 0;
  return size;
}

// Calls visit(unit) for each NAL unit in order until it answers true;
// true when one did.
template <typename Visit>
bool VisitUnits(const std::uint8_t* data, std::size_t size, Visit&& visit) {
  if (data == nullptr) return false;
  std::size_t length = 0;
  std::size_t at = FindStartCode(data, size, 0, length);
  while (at < size) {
    const std::size_t begin = at + length;
    std::size_t next_length = 0;
    const std::size_t next = FindStartCode(data, size, begin, next_length);
    std::size_t end = next;
    if (next < size) {
      while (end > begin && data[end - 1] == 0) --end;
    }
    if (end > begin && std::any_of(data + begin, data + end, [](std::uint8_t b) { return b != 0; })) {
      if (visit(NalView{data + begin, end - begin})) return true;
    }
    at = next;
    length = next_length;
  }
  return false;
}

}  // namespace

void SplitAnnexB(const std::uint8_t* data, std::size_t size, std::vector<NalView>& units) {
  units.clear();
  VisitUnits(data, size, [&units](const NalView& nal) {
    units.push_back(nal);
    return false;
  });
}

std::vector<NalView> SplitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<NalView> units;
  SplitAnnexB(data, size, units);
  return units;
}

bool H264IsKeyframe(const std::uint8_t* data, std::size_t size) {
  return VisitUnits(data, size, [](const NalView& nal) { return (nal.data[0] & 0x1F) == 5; });
}

bool H265IsKeyframe(const std::uint8_t* data, std::size_t size) {
  return VisitUnits(data, size, [](const NalView& nal) {
    const unsigned type = (nal.data[0] >> 1) & 0x3F;
    return type >= 16 && type <= 21;
  });
}

}  // namespace orvex::video
