#include "crypto/MlkemKeyRing.h"

void MlkemKeyRing::Install(std::shared_ptr<MlkemChannel> channel) {
  std::shared_ptr<MlkemChannel> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released = std::move(previous_);
    previous_ = std::move(current_);
    current_ = std::move(channel);
  }
}

std::size_t MlkemKeyRing::Open(std::uint8_t* buffer, std::size_t length) {
  const auto key_id = MlkemChannel::KeyIdOf(buffer, length);
  if (!key_id) return 0;
  std::shared_ptr<MlkemChannel> channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ && current_->key_id() == *key_id)
      channel = current_;
    else if (previous_ && previous_->key_id() == *key_id)
      channel = previous_;
  }
  return channel ? channel->Open(buffer, length) : 0;
}

std::shared_ptr<MlkemChannel> MlkemKeyRing::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

bool MlkemKeyRing::HoldsKeyOf(const std::uint8_t* packet, std::size_t length) const {
  const auto key_id = MlkemChannel::KeyIdOf(packet, length);
  if (!key_id) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return (current_ && current_->key_id() == *key_id) || (previous_ && previous_->key_id() == *key_id);
}
