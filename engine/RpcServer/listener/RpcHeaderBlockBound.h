#pragma once

// RpcHeaderBlockBound: reads the frame headers of what an HTTP/2 client
// sends, as the bytes pass, and tells the relay how far the bytes may go on
// to the gRPC library: never into a header block (a HEADERS or PUSH_PROMISE
// frame and the CONTINUATION frames up to the one marked END_HEADERS) that
// has not ended, nor into a frame header not read whole. The library so only
// ever sees whole header blocks; the relay holds an unfinished one, and the
// block may not grow past a limit (its frames' headers and payloads), far
// above what a real client sends: the library refuses a call whose headers
// exceed its 8 KiB metadata limit, and an HPACK block is never much smaller
// than the headers it carries. Only the 24 bytes of the connection preface
// and the 9 bytes of each frame header are looked at: payloads (DATA above
// all) are only counted, but for the first bytes of the few control frames
// whose content matters to the connection's accounting (SETTINGS, PING,
// RST_STREAM, WINDOW_UPDATE), kept for the frame's watcher. The verdict is
// known at the frame header, before any byte of the payload that would pass
// the limit.
//
// The same reading serves the library's side (no preface, no limit), where
// it tells the frames the library sends and whether the bytes so far end
// between two frames.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

class RpcHeaderBlockBound {
 public:
  // A frame as it passes: told at its header, or, for a control frame whose
  // payload is kept, once that payload is read (its first kKept bytes).
  struct Frame {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string_view payload;
  };
  // The frame types and flags of HTTP/2 that the gate reads.
  static constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                                kPushPromise = 0x5, kPing = 0x6, kGoAway = 0x7, kWindowUpdate = 0x8,
                                kContinuation = 0x9;
  static constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
  // False stops the bytes at this frame: Feed fails from here on.
  using FrameSeen = std::function<bool(const Frame&)>;
  static constexpr std::size_t kKept = 256;
  static constexpr std::size_t kClientPreface = 24;
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit RpcHeaderBlockBound(std::size_t limit, std::size_t preface = kClientPreface, FrameSeen seen = {})
      : limit_(limit), preface_left_(preface), seen_(std::move(seen)) {}

  // Takes the next bytes; false once the header block in progress passes the
  // limit or the frame's watcher stopped the bytes (and for every call after).
  bool Feed(const char* data, std::size_t size);
  bool exceeded() const { return exceeded_; }
  bool stopped() const { return stopped_; }
  // The bytes taken so far, and how many of them may go on to the library.
  std::uint64_t consumed() const { return consumed_; }
  std::uint64_t forwardable() const;
  // Where the frame being told began (its header), for a watcher that holds
  // the bytes from it.
  std::uint64_t frame_start() const { return frame_start_; }
  // Holds the bytes from offset on (forwardable goes no further) until
  // released.
  void HoldFrom(std::uint64_t offset) { hold_ = std::min(hold_, offset); }
  void Release() { hold_ = kNoHold; }
  bool holding() const { return hold_ != kNoHold; }
  // The bytes taken so far end between two frames.
  bool between_frames() const { return preface_left_ == 0 && header_have_ == 0 && payload_left_ == 0; }
  // The size of the header block in progress.
  std::size_t block() const { return block_; }
  std::size_t limit() const { return limit_; }

 private:
  void FrameHeader();
  void Tell();

  static constexpr std::uint64_t kNoHold = std::numeric_limits<std::uint64_t>::max();

  const std::size_t limit_;
  std::uint64_t consumed_ = 0;
  std::uint64_t frame_start_ = 0;
  std::uint64_t hold_ = kNoHold;
  // The preface's bytes still to pass (not parsed: the library checks them).
  std::size_t preface_left_;
  unsigned char header_[9] = {};
  std::size_t header_have_ = 0;
  // The payload bytes of the current frame still to pass.
  std::uint64_t payload_left_ = 0;
  bool in_block_ = false;
  // The block's last frame so far is marked END_HEADERS.
  bool block_ends_ = false;
  // Where the block in progress began (its first frame header).
  std::uint64_t block_start_ = 0;
  std::size_t block_ = 0;
  bool exceeded_ = false;
  bool stopped_ = false;
  const FrameSeen seen_;
  // The current frame, and the payload kept of it until it is told.
  Frame frame_;
  bool keeping_ = false;
  char kept_[kKept] = {};
  std::size_t kept_have_ = 0;
};
