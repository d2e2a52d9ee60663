#pragma once

// The cipher of a leg with a pre-shared AES-256 key. Both ends hold the key;
// the per-packet key id lets the receiver derive the sender's channel key
// (HKDF over the key and the key id), so no exchange is needed.
//
// Sending: one channel, replaced on the first Seal an hour or more after it was
// made (new random key id, new random counter start).
//
// Receiving: up to four channels by key id. A packet naming an unknown key id
// is first authenticated under a candidate key derived into scratch space
// (one HMAC and one GCM attempt, no allocation); only a packet that opens
// makes and stores a channel. So a flood of made-up key ids costs bounded work
// per packet, creates nothing, evicts nothing and never resets the replay
// window of the channel in use. When a fifth key id opens, the channel least
// recently used to open a packet is evicted and its key id retired with the
// highest counter it accepted: a packet of a retired key id opens only with a
// higher counter, so packets captured under it cannot replay through a fresh
// window, while a sender still sending under it (evicted by a burst of other
// key ids, replayed ones among them) comes back at its next packet. More than
// four senders on one key at once take turns evicting each other: each such
// return makes a channel, where before the fifth was refused for good.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "crypto/MlkemChannel.h"
#include "crypto/StreamCipher.h"
#include "crypto/StreamKeys.h"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace stream_keys {

class PskCipher : public StreamCipher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRotateAfter{3600};
  static constexpr std::size_t kMaxReceivingChannels = 4;
  static constexpr std::size_t kRetiredKeyIds = 64;

  explicit PskCipher(const Key& key);
  // A clock for tests (injected time); the default is the steady clock.
  PskCipher(const Key& key, std::function<Clock::time_point()> now);
  ~PskCipher() override;
  PskCipher(const PskCipher&) = delete;
  PskCipher& operator=(const PskCipher&) = delete;

  bool Ready() const override { return true; }
  std::size_t Seal(const std::uint8_t* clear, std::size_t clear_length, std::uint8_t* out,
                   std::size_t out_capacity) override;
  std::size_t Open(std::uint8_t* buffer, std::size_t length) override;

  // Replaces the sending channel at once.
  void RotateAt(Clock::time_point now);
  std::uint32_t SendingKeyId() const;

  // Packets naming an unknown key id that did not authenticate, since creation.
  std::uint64_t UnknownKeyIdPackets() const { return unknown_key_packets_.load(std::memory_order_relaxed); }
  // Receiving channels made (one per key id that opened a packet).
  std::uint64_t ChannelsMade() const { return channels_made_.load(std::memory_order_relaxed); }
  std::size_t ReceivingChannelCount() const;

 private:
  std::shared_ptr<MlkemChannel> NewSendingChannel();
  // Authenticates a packet of an unknown key id; on success makes, stores and
  // uses its channel. The clear length, or 0.
  // floor: for a retired key id, the highest counter its channel accepted.
  std::size_t OpenUnknown(std::uint32_t key_id, std::uint8_t* buffer, std::size_t length,
                          std::optional<std::uint64_t> floor);

  MlkemChannel::Secret key_{};
  std::function<Clock::time_point()> now_;

  mutable std::mutex mutex_;
  std::shared_ptr<MlkemChannel> sending_;
  Clock::time_point sending_made_{};
  std::map<std::uint32_t, std::shared_ptr<MlkemChannel>> receiving_;
  std::map<std::uint32_t, std::uint64_t> last_use_;
  std::uint64_t use_counter_ = 0;
  // Evicted key ids and the highest counter each accepted, oldest first.
  std::deque<std::pair<std::uint32_t, std::uint64_t>> retired_;

  // The candidate path (receive thread only; its own mutex keeps it sound
  // should two threads ever open on one cipher).
  std::mutex probe_mutex_;
  EVP_MAC_CTX* expand_ = nullptr;      // HMAC keyed with the HKDF pseudo-random key
  EVP_CIPHER_CTX* probe_ = nullptr;    // AES-256-GCM decryption context
  MlkemChannel::Secret probe_key_{};

  std::atomic<std::uint64_t> unknown_key_packets_{0};
  std::atomic<std::uint64_t> channels_made_{0};
};

}  // namespace stream_keys
