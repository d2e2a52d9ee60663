#pragma once

// The keys of one ML-KEM leg: the current channel and the previous one, so a
// receiver accepts both while the peer changes keys. The mutex guards only the
// two references; sealing and opening run on a shared reference outside it, so
// an Install never frees a channel in use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/MlkemChannel.h"

class MlkemKeyRing {
 public:
  // The current channel becomes the previous one (the old previous is released).
  void Install(std::shared_ptr<MlkemChannel> channel);
  // Opens with the channel whose key id the packet names; 0 when none matches.
  std::size_t Open(std::uint8_t* buffer, std::size_t length);
  std::shared_ptr<MlkemChannel> Current() const;
  // Whether the packet names a key id the ring holds (its current or its
  // previous channel); false for a packet too short to name one.
  bool HoldsKeyOf(const std::uint8_t* packet, std::size_t length) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<MlkemChannel> current_;
  std::shared_ptr<MlkemChannel> previous_;
};
