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
// all) are only counted. The verdict is known at the frame header, before
// any byte of the payload that would pass the limit.

#include <cstddef>
#include <cstdint>

class RpcHeaderBlockBound {
 public:
  explicit RpcHeaderBlockBound(std::size_t limit) : limit_(limit) {}

  // Takes the next bytes from the client; false once the header block in
  // progress passes the limit (and for every call after).
  bool Feed(const char* data, std::size_t size);
  bool exceeded() const { return exceeded_; }
  // The bytes taken so far, and how many of them may go on to the library.
  std::uint64_t consumed() const { return consumed_; }
  std::uint64_t forwardable() const;
  // The size of the header block in progress.
  std::size_t block() const { return block_; }
  std::size_t limit() const { return limit_; }

 private:
  void FrameHeader();

  const std::size_t limit_;
  std::uint64_t consumed_ = 0;
  // The preface's bytes still to pass (not parsed: the library checks them).
  std::size_t preface_left_ = 24;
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
};
