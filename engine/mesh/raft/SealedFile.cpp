#include "mesh/raft/SealedFile.h"

#include <zlib.h>

#include "mesh/raft/RaftStoreTypes.h"

namespace raft_store {

namespace {

std::uint32_t Crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A heading with a byte or two changed is a sealed file whose heading the disk
// damaged, not a file of the older form: those begin with a little-endian
// index or term, whose high bytes are zeros, or with a protobuf field tag,
// and so differ from every heading in more places.
constexpr int kDamagedHeadingBytes = 2;

int BytesApart(std::string_view heading, std::string_view bytes) {
  int apart = 0;
  for (std::size_t i = 0; i < SealedFile::kHeadingSize; ++i) apart += heading[i] != bytes[i] ? 1 : 0;
  return apart;
}

}  // namespace

std::string SealedFile::Seal(std::string_view heading, std::string_view body) {
  std::string out(heading.substr(0, kHeadingSize));
  PutLe(out, body.size(), 8);
  PutLe(out, Crc32(body), 4);
  out += body;
  return out;
}

SealedFile::Opened SealedFile::Open(std::string_view heading, std::string_view bytes) {
  Opened opened;
  if (bytes.size() < kHeadingSize || bytes.compare(0, kHeadingSize, heading) != 0) {
    if (bytes.size() >= kHeadingSize && BytesApart(heading, bytes) <= kDamagedHeadingBytes) {
      opened.sealed = true;
      opened.fault = "has a damaged heading: its first " + std::to_string(kHeadingSize) + " bytes are not \"" +
                     std::string(heading) + "\"";
      return opened;
    }
    opened.body = bytes;
    return opened;
  }
  opened.sealed = true;
  if (bytes.size() < kHeadSize) {
    opened.fault = "is cut short: " + std::to_string(bytes.size()) + " bytes end inside its heading of " +
                   std::to_string(kHeadSize);
    return opened;
  }
  const std::uint64_t length = GetLe(bytes.data() + kHeadingSize, 8);
  const std::size_t held = bytes.size() - kHeadSize;
  if (length != held) {
    opened.fault = (held < length ? "is cut short: " : "is too long: ") + std::to_string(held) +
                   " bytes follow its heading, which says " + std::to_string(length);
    return opened;
  }
  const std::string_view body = bytes.substr(kHeadSize);
  if (GetLe(bytes.data() + kHeadingSize + 8, 4) != Crc32(body)) {
    opened.fault = "does not match its checksum: its bytes were changed";
    return opened;
  }
  opened.body = body;
  return opened;
}

}  // namespace raft_store
