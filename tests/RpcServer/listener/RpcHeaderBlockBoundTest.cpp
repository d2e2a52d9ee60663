// The header block bound over a client's byte stream, fed whole and a byte
// at a time: how far the bytes may go on to the library (never into a header
// block that has not ended, nor into a frame header not read whole), and
// when a block passes the limit (at the frame header that takes it past,
// before its payload). DATA frames of any size pass and are not counted.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RpcServer/listener/RpcHeaderBlockBound.h"

namespace rpc_header_block_bound_test {

constexpr std::size_t kLimit = 16 * 1024;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Frame(unsigned char type, unsigned char flags, std::size_t length) {
  std::string frame;
  frame += static_cast<char>((length >> 16) & 0xff);
  frame += static_cast<char>((length >> 8) & 0xff);
  frame += static_cast<char>(length & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  frame += std::string("\0\0\0\1", 4);
  frame += std::string(length, 'h');
  return frame;
}

constexpr unsigned char kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kContinuation = 0x9;
constexpr unsigned char kEnd = 0x4;

struct Case {
  const char* name;
  std::string stream;
  bool within;
  // Where the bytes may go on to once all are fed (npos: all of them).
  std::size_t forwardable;
};

std::vector<Case> Cases() {
  const std::string opening = kPreface + Frame(kSettings, 0, 6);
  const std::string open_block = opening + Frame(kHeaders, 0, 100) + Frame(kContinuation, 0, 1000);
  std::vector<Case> cases = {
      {"a call in one frame, then a megabyte of DATA", opening + Frame(kHeaders, kEnd, 300) +
                                                          Frame(kData, 0, 1 << 20),
       true, std::string::npos},
      {"a block in many frames up to the limit", opening + Frame(kHeaders, 0, 8000) +
                                                    Frame(kContinuation, 0, kLimit - 8000 - 27) +
                                                    Frame(kContinuation, kEnd, 0),
       true, std::string::npos},
      {"blocks each below the limit, far more in all", [&] {
         std::string many = opening;
         for (int i = 0; i < 20; ++i) many += Frame(kHeaders, 0, 5000) + Frame(kContinuation, kEnd, 5000);
         return many;
       }(),
       true, std::string::npos},
      {"an unfinished block is held from its first frame", open_block, true, opening.size()},
      {"a frame header not read whole is held", opening + Frame(kData, 0, 10) + std::string("\0\0", 2), true,
       opening.size() + 19},
      {"CONTINUATION frames without end pass the limit", [&] {
         std::string flood = opening + Frame(kHeaders, 0, 100);
         while (flood.size() < opening.size() + kLimit + 2000) flood += Frame(kContinuation, 0, 1000);
         return flood;
       }(),
       false, opening.size()},
      {"empty CONTINUATION frames count by their headers", [&] {
         std::string flood = opening + Frame(kHeaders, 0, 0);
         for (std::size_t i = 0; i < kLimit / 9 + 2; ++i) flood += Frame(kContinuation, 0, 0);
         return flood;
       }(),
       false, opening.size()},
      {"one HEADERS frame larger than the limit", opening + Frame(kHeaders, kEnd, kLimit + 1), false,
       opening.size()},
  };
  return cases;
}

TEST(RpcHeaderBlockBoundTest, HoldsUnfinishedBlocksAndClosesThoseThatPassTheLimit) {
  for (const Case& each : Cases()) {
    const std::size_t forwardable = each.forwardable == std::string::npos ? each.stream.size() : each.forwardable;
    RpcHeaderBlockBound whole(kLimit);
    EXPECT_EQ(whole.Feed(each.stream.data(), each.stream.size()), each.within) << each.name;
    if (each.within) {
      EXPECT_EQ(whole.forwardable(), forwardable) << each.name;
    }

    RpcHeaderBlockBound bytewise(kLimit);
    bool within = true;
    std::size_t fed = 0;
    for (; fed < each.stream.size() && within; ++fed) {
      within = bytewise.Feed(each.stream.data() + fed, 1);
      // Nothing past what was fed, and never backwards into what went on.
      EXPECT_LE(bytewise.forwardable(), bytewise.consumed()) << each.name;
    }
    EXPECT_EQ(within, each.within) << each.name;
    if (each.within) {
      EXPECT_EQ(bytewise.forwardable(), forwardable) << each.name;
    }
    if (!each.within) {
      // Refused at the frame header that takes the block past the limit.
      EXPECT_LE(bytewise.block(), kLimit + kLimit / 2) << each.name;
      EXPECT_FALSE(bytewise.Feed("x", 1)) << each.name;
    }
  }
}

TEST(RpcHeaderBlockBoundTest, TheVerdictComesAtTheFrameHeaderBeforeItsPayload) {
  RpcHeaderBlockBound bound(kLimit);
  const std::string opening = kPreface + Frame(kSettings, 0, 0) + Frame(kHeaders, 0, kLimit - 9);
  ASSERT_TRUE(bound.Feed(opening.data(), opening.size()));
  const std::string past = Frame(kContinuation, kEnd, 10);
  // Its 9 header bytes are enough: the block would be kLimit + 19.
  EXPECT_TRUE(bound.Feed(past.data(), 8));
  EXPECT_FALSE(bound.Feed(past.data() + 8, 1));
  EXPECT_TRUE(bound.exceeded());
}

// Each frame is told once, fed whole or a byte at a time: at its header, or
// with its first bytes for the control frames whose payload is kept; a
// watcher's no stops the bytes at that frame. The library's side has no
// preface, and tells whether the bytes so far end between two frames.
TEST(RpcHeaderBlockBoundTest, TellsEachFrameOnceAndStopsWhereItsWatcherSays) {
  const std::string stream = kPreface + Frame(kSettings, 0, 12) + Frame(kHeaders, kEnd, 40) +
                             Frame(0x8, 0, 4) + Frame(kData, 1, 3000) + Frame(0x6, 0, 8) + Frame(0x3, 0, 4);
  const std::vector<unsigned char> types = {kSettings, kHeaders, 0x8, kData, 0x6, 0x3};
  for (const std::size_t piece : {stream.size(), std::size_t{1}}) {
    std::vector<RpcHeaderBlockBound::Frame> told;
    std::vector<std::string> payloads;
    RpcHeaderBlockBound bound(kLimit, RpcHeaderBlockBound::kClientPreface,
                              [&](const RpcHeaderBlockBound::Frame& frame) {
                                told.push_back(frame);
                                payloads.emplace_back(frame.payload);
                                return frame.type != 0x6;
                              });
    bool within = true;
    for (std::size_t at = 0; at < stream.size() && within; at += piece)
      within = bound.Feed(stream.data() + at, std::min(piece, stream.size() - at));
    EXPECT_FALSE(within) << piece;
    EXPECT_TRUE(bound.stopped()) << piece;
    EXPECT_FALSE(bound.exceeded()) << piece;
    ASSERT_EQ(told.size(), 5u) << piece;
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].type, types[i]) << piece << " " << i;
      EXPECT_EQ(told[i].stream, 1u) << piece << " " << i;
    }
    EXPECT_EQ(payloads[0], std::string(12, 'h'));
    EXPECT_EQ(payloads[1], "");
    EXPECT_EQ(payloads[2], "hhhh");
    EXPECT_EQ(told[3].length, 3000u);
    EXPECT_EQ(told[3].flags, 1u);
    EXPECT_EQ(payloads[4], std::string(8, 'h'));
  }

  RpcHeaderBlockBound library(RpcHeaderBlockBound::kUnbounded, 0, [](const RpcHeaderBlockBound::Frame&) {
    return true;
  });
  const std::string answer = Frame(kSettings, 0, 0) + Frame(kHeaders, kEnd, 20000) + Frame(kData, 0, 10);
  EXPECT_TRUE(library.Feed(answer.data(), 9));
  EXPECT_TRUE(library.between_frames());
  EXPECT_TRUE(library.Feed(answer.data() + 9, 30));
  EXPECT_FALSE(library.between_frames());
  EXPECT_TRUE(library.Feed(answer.data() + 39, answer.size() - 39));
  EXPECT_TRUE(library.between_frames());
}

// A watcher holds the bytes from a frame it is told (a call that waits to be
// let in): fed whole or a byte at a time, they go no further than that
// frame's start while the frames after it are still told, and all may go once
// the hold is released.
TEST(RpcHeaderBlockBoundTest, AWatcherHoldsTheBytesFromAFrameUntilReleased) {
  const std::string before = kPreface + Frame(kSettings, 0, 6) + Frame(kHeaders, kEnd, 40) + Frame(kData, 1, 10);
  const std::string stream = before + Frame(kHeaders, kEnd, 40) + Frame(kData, 1, 10) + Frame(0x8, 0, 4);
  for (const std::size_t piece : {stream.size(), std::size_t{1}}) {
    RpcHeaderBlockBound* held = nullptr;
    int headers = 0;
    std::vector<unsigned char> told;
    RpcHeaderBlockBound bound(kLimit, RpcHeaderBlockBound::kClientPreface,
                              [&](const RpcHeaderBlockBound::Frame& frame) {
                                told.push_back(frame.type);
                                if (frame.type == kHeaders && ++headers == 2) held->HoldFrom(held->frame_start());
                                return true;
                              });
    held = &bound;
    for (std::size_t at = 0; at < stream.size(); at += piece)
      ASSERT_TRUE(bound.Feed(stream.data() + at, std::min(piece, stream.size() - at))) << piece;
    EXPECT_TRUE(bound.holding()) << piece;
    EXPECT_EQ(bound.forwardable(), before.size()) << piece;
    EXPECT_EQ(told, (std::vector<unsigned char>{kSettings, kHeaders, kData, kHeaders, kData, 0x8})) << piece;
    bound.Release();
    EXPECT_FALSE(bound.holding()) << piece;
    EXPECT_EQ(bound.forwardable(), stream.size()) << piece;
  }
}

}  // namespace rpc_header_block_bound_test
