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

}  // namespace

std::vector<NalView> SplitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<NalView> units;
  if (data == nullptr) return units;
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
      units.push_back({data + begin, end - begin});
    }
    at = next;
    length = next_length;
  }
  return units;
}

bool H264IsKeyframe(const std::uint8_t* data, std::size_t size) {
  for (const NalView& nal : SplitAnnexB(data, size)) {
    if ((nal.data[0] & 0x1F) == 5) return true;
  }
  return false;
}

bool H265IsKeyframe(const std::uint8_t* data, std::size_t size) {
  for (const NalView& nal : SplitAnnexB(data, size)) {
    const unsigned type = (nal.data[0] >> 1) & 0x3F;
    if (type >= 16 && type <= 21) return true;
  }
  return false;
}

}  // namespace orvex::video
