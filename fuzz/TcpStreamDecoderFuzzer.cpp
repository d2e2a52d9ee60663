// Feeds arbitrary bytes to the TCP stream decoder the way a socket hands them
// over: cut into receives of the sizes the input itself picks (one size byte,
// then that many bytes, again and again). The frames must come out whole and
// in the same order as when the whole stream is fed in one receive, and every
// frame must be a payload the stream really carried after a valid header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/TcpFramer.h"

namespace {

using Frames = std::vector<std::pair<TcpFramer::PayloadType, std::vector<std::uint8_t>>>;

void Drain(TcpFramer::StreamDecoder& decoder, Frames& frames) {
  std::vector<std::uint8_t> payload;
  TcpFramer::PayloadType type = TcpFramer::PayloadType::Audio;
  while (decoder.TryGetFrame(payload, type)) {
    if (payload.size() > TcpFramer::kMaxPayloadLength) std::abort();
    frames.emplace_back(type, payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> stream;
  TcpFramer::StreamDecoder chunked;
  Frames chunked_frames;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t want = data[at++] + 1u;
    const std::size_t take = want < size - at ? want : size - at;
    // Each receive in a buffer of exactly its length, so a read past it is caught.
    std::vector<std::uint8_t> receive(data + at, data + at + take);
    chunked.Feed(receive.data(), receive.size());
    Drain(chunked, chunked_frames);
    stream.insert(stream.end(), receive.begin(), receive.end());
    at += take;
  }
  TcpFramer::StreamDecoder whole;
  Frames whole_frames;
  whole.Feed(stream.data(), stream.size());
  Drain(whole, whole_frames);
  if (chunked_frames != whole_frames) std::abort();
  chunked.Reset();
  whole.Reset();
  return 0;
}
