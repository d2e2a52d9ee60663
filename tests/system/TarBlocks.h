#pragma once

// Hand-built tar blocks for tests that need members the codec never writes
// (links, devices, pax headers, broken fields).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace orvex::testing {

inline void PutField(std::string& block, std::size_t offset, std::size_t width, std::string_view text) {
  block.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

inline std::string OctalField(std::uint64_t value, std::size_t width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  return std::string(buffer) + std::string(1, '\0');
}

// Recomputes the checksum of a 512-byte header in the usual form.
inline void SealHeader(std::string& block) {
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  PutField(block, 148, 8, OctalField(sum, 7) + " ");
}

// One header block; the checksum is sealed last.
inline std::string Header(std::string_view name, char type, std::uint64_t size,
                          std::string_view prefix = {}) {
  std::string block(512, '\0');
  PutField(block, 0, 100, name);
  PutField(block, 100, 8, OctalField(0644, 8));
  PutField(block, 108, 8, OctalField(0, 8));
  PutField(block, 116, 8, OctalField(0, 8));
  PutField(block, 124, 12, OctalField(size, 12));
  PutField(block, 136, 12, OctalField(0, 12));
  block[156] = type;
  PutField(block, 257, 6, std::string_view("ustar\0", 6));
  PutField(block, 263, 2, "00");
  PutField(block, 345, 155, prefix);
  SealHeader(block);
  return block;
}

inline std::string Padded(std::string data) {
  data.append((512 - data.size() % 512) % 512, '\0');
  return data;
}

inline std::string EndMarker() { return std::string(1024, '\0'); }

// A complete tar stream with one regular file.
inline std::string OneFileTar(std::string_view name, std::string_view data) {
  return Header(name, '0', data.size()) + Padded(std::string(data)) + EndMarker();
}

}  // namespace orvex::testing

#include <zlib.h>

namespace orvex::testing {

// The start of a gzip stream that inflates to `mebibytes` MiB of zeros and
// more, without its trailer: every 1 MiB block after a full flush compresses
// to the same bytes, so the block is compressed once and repeated. A reader
// must stop at its output cap long before it looks for the end.
inline std::string GzipBomb(int mebibytes) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  auto block = [&] {
    std::string out(deflateBound(&s, zeros.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(zeros.data());
    s.avail_in = static_cast<uInt>(zeros.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FULL_FLUSH);
    out.resize(out.size() - s.avail_out);
    return out;
  };
  std::string gz = block();
  const std::string repeated = block();
  deflateEnd(&s);
  for (int i = 2; i < mebibytes + 2; ++i) gz += repeated;
  return gz;
}

}  // namespace orvex::testing
