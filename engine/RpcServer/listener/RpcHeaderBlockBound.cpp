/*
 * Walks a client's byte stream frame by frame, however the bytes are split between calls, and adds
 * up the size of the header block in progress. Feed consumes preface, payload or frame header
 * piece by piece, FrameHeader acts on each complete header, and Tell reports frames whose payload
 * is kept. Once the limit is passed or the callback answers false, Feed consumes nothing more.
 */
#include "RpcServer/listener/RpcHeaderBlockBound.h"

#include <algorithm>

namespace {

constexpr std::size_t kFrameHeader = 9;

bool PayloadKept(unsigned char type) {
  return type == RpcHeaderBlockBound::kRstStream || type == RpcHeaderBlockBound::kSettings ||
         type == RpcHeaderBlockBound::kPing || type == RpcHeaderBlockBound::kWindowUpdate;
}

}  // namespace

// A stream offset, not a count of new bytes: an open block holds back everything from its first
// frame on, and a partial frame header is held too. With 100 bytes consumed, 4 of them a partial
// header, the answer is 96, or hold_ if lower.
std::uint64_t RpcHeaderBlockBound::forwardable() const {
  const std::uint64_t whole = in_block_ ? block_start_ : consumed_ - header_have_;
  return std::min(whole, hold_);
}

bool RpcHeaderBlockBound::Feed(const char* data, std::size_t size) {
  while (size > 0 && !exceeded_ && !stopped_) {
    std::size_t take = 0;
    if (preface_left_ > 0) {
      take = std::min(preface_left_, size);
      preface_left_ -= take;
    } else if (payload_left_ > 0) {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      if (keeping_) {
        // Payload past kKept is counted but not stored, so frame_.payload can be shorter than
        // frame_.length.
        const std::size_t keep = std::min(take, kKept - kept_have_);
        std::copy_n(data, keep, kept_ + kept_have_);
        kept_have_ += keep;
      }
      payload_left_ -= take;
      if (payload_left_ == 0 && keeping_) Tell();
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
  return !exceeded_ && !stopped_;
}

void RpcHeaderBlockBound::Tell() {
  keeping_ = false;
  frame_.payload = std::string_view(kept_, kept_have_);
  if (seen_ && !seen_(frame_)) stopped_ = true;
}

void RpcHeaderBlockBound::FrameHeader() {
  const std::size_t length = (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) | header_[2];
  const unsigned char type = header_[3];
  const bool ends = (header_[4] & kEndHeaders) != 0;
  payload_left_ = length;
  frame_start_ = consumed_ - kFrameHeader;
  frame_.length = static_cast<std::uint32_t>(length);
  frame_.type = type;
  frame_.flags = header_[4];
  frame_.stream = ((std::uint32_t{header_[5]} & 0x7f) << 24) | (std::uint32_t{header_[6]} << 16) |
                  (std::uint32_t{header_[7]} << 8) | header_[8];
  frame_.payload = {};
  kept_have_ = 0;
  keeping_ = seen_ && PayloadKept(type);
  // An empty payload never reaches the payload branch of Feed, so the frame is told here.
  if (keeping_ && length == 0) {
    Tell();
  } else if (seen_ && !keeping_ && !seen_(frame_)) {
    stopped_ = true;
  }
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
  // Only header frames set this, as the same flag bit on another type does not end a block.
  if (header_frame) block_ends_ = ends;
  // The declared length counts before its payload arrives: with a limit of 16384, frames of 16000
  // and 400 bytes make 16009 + 409 = 16418, which exceeds it at the second header.
  if (block_ > limit_) exceeded_ = true;
}
