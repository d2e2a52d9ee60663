#include "RpcServer/listener/RpcHeaderBlockBound.h"

#include <algorithm>

namespace {

constexpr unsigned char kHeaders = 0x1;
constexpr unsigned char kPushPromise = 0x5;
constexpr unsigned char kContinuation = 0x9;
constexpr unsigned char kEndHeaders = 0x4;
constexpr std::size_t kFrameHeader = 9;

}  // namespace

std::uint64_t RpcHeaderBlockBound::forwardable() const {
  if (in_block_) return block_start_;
  return consumed_ - header_have_;
}

bool RpcHeaderBlockBound::Feed(const char* data, std::size_t size) {
  while (size > 0 && !exceeded_) {
    std::size_t take = 0;
    if (preface_left_ > 0) {
      take = std::min(preface_left_, size);
      preface_left_ -= take;
    } else if (payload_left_ > 0) {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      payload_left_ -= take;
    } else {
      take = std::min(kFrameHeader - header_have_, size);
      for (std::size_t i = 0; i < take; ++i) header_[header_have_ + i] = static_cast<unsigned char>(data[i]);
      header_have_ += take;
    }
    data += take;
    size -= take;
    consumed_ += take;
    if (header_have_ == kFrameHeader) {
      header_have_ = 0;
      FrameHeader();
    }
    // A block ends with the last payload byte of its END_HEADERS frame.
    if (in_block_ && payload_left_ == 0 && header_have_ == 0 && block_ends_) {
      in_block_ = false;
      block_ends_ = false;
      block_ = 0;
    }
  }
  return !exceeded_;
}

void RpcHeaderBlockBound::FrameHeader() {
  const std::size_t length = (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) | header_[2];
  const unsigned char type = header_[3];
  const bool ends = (header_[4] & kEndHeaders) != 0;
  payload_left_ = length;
  const bool header_frame = type == kHeaders || type == kPushPromise || type == kContinuation;
  if (!header_frame && !in_block_) return;
  if (!in_block_) {
    block_start_ = consumed_ - kFrameHeader;
    block_ = 0;
    in_block_ = true;
  }
  // Any other frame inside a block, and a CONTINUATION outside one, is a
  // protocol error the library refuses once it sees it; each counts here.
  block_ += kFrameHeader + length;
  if (header_frame) block_ends_ = ends;
  if (block_ > limit_) exceeded_ = true;
}
