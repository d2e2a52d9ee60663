// Feeds arbitrary datagrams to the sealed-packet parsers: a channel's Open, the
// key ring, and the pre-shared-key cipher (whose unknown-key-id path derives a
// candidate key and authenticates before it keeps anything). The first byte
// picks the mode:
//   even: the rest is a received datagram, opened by all three as it is;
//   odd:  the rest is a clear packet, sealed by a sender of the same key, then
//         one byte (position and mask from the input) is changed before it is
//         opened, so the paths after authentication are reached as well.
// Every datagram is copied into a buffer of exactly its length, so a read past
// its end is caught by AddressSanitizer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/MlkemChannel.h"
#include "crypto/MlkemKeyRing.h"
#include "crypto/PskCipher.h"

namespace {

MlkemChannel::Secret FixedSecret() {
  MlkemChannel::Secret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return secret;
}

void OpenAll(const std::uint8_t* data, std::size_t size, MlkemChannel& channel, MlkemKeyRing& ring,
             stream_keys::PskCipher& psk) {
  std::vector<std::uint8_t> copy(data, data + size);
  const std::size_t a = channel.Open(copy.data(), copy.size());
  if (a > size) __builtin_trap();
  copy.assign(data, data + size);
  const std::size_t b = ring.Open(copy.data(), copy.size());
  if (b > size) __builtin_trap();
  copy.assign(data, data + size);
  const std::size_t c = psk.Open(copy.data(), copy.size());
  if (c > size || (c != 0 && c + MlkemChannel::kSealOverhead != size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MlkemChannel::Secret secret = FixedSecret();
  static MlkemChannel channel(secret, 0x01020304);
  static MlkemChannel sender(secret, 0x01020304);
  static MlkemKeyRing ring;
  static const bool installed = [] {
    ring.Install(std::make_shared<MlkemChannel>(secret, 0x01020305));
    ring.Install(std::make_shared<MlkemChannel>(secret, 0x01020304));
    return true;
  }();
  (void)installed;
  static stream_keys::PskCipher psk_receiver(secret);
  static stream_keys::PskCipher psk_sender(secret);
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) == 0) {
    OpenAll(data, size, channel, ring, psk_receiver);
    return 0;
  }
  if (size < 2) return 0;
  const std::uint8_t position = data[0];
  const std::uint8_t mask = data[1];
  data += 2;
  size -= 2;
  std::vector<std::uint8_t> sealed(size + MlkemChannel::kSealOverhead);
  const bool by_psk = (mode & 2) != 0;
  const std::size_t length = by_psk ? psk_sender.Seal(data, size, sealed.data(), sealed.size())
                                    : sender.Seal(data, size, sealed.data(), sealed.size());
  if (length == 0) return 0;
  sealed.resize(length);
  if (mask != 0) sealed[position % length] ^= mask;
  OpenAll(sealed.data(), sealed.size(), channel, ring, psk_receiver);
  return 0;
}
