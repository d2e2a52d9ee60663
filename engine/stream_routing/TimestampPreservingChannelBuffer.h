#pragma once

// One channel of an incoming timestamp-preserving stream: the samples of its
// packets kept as pieces of at most 125 microseconds, each with the RTP
// timestamp of its first sample, in integer form as on the wire.
//
// The receive thread appends; each outgoing channel that routes this channel
// is a reader with a read position of its own, so every reader gets every
// sample. The pieces live in one ring allocated at construction: the queue
// holds the last 1000 pieces (about 125 ms) and never allocates afterwards.
// A reader that falls more than 1000 pieces behind loses the oldest ones.
//
// Media clocks are 32-bit RTP timestamps compared by their signed 32-bit
// difference, so they wrap without a break.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class TimestampPreservingChannelBuffer {
 public:
  static constexpr std::size_t kCapacity = 1000;
  static constexpr std::size_t kPrimingEntries = 20;
  // The reader of callers that did not ask for one of their own.
  static constexpr std::size_t kDefaultReader = 0;

  // a - b of two media clocks, wrap-safe.
  static std::int32_t ClockDiff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

  // Audio format codes: 2 = L16, 4 = L24 (anything else works as L24).
  TimestampPreservingChannelBuffer(std::uint32_t sample_rate, std::uint64_t audio_format);
  // The formats the routing matrix carries, L16 and L24: the inbound and
  // outbound managers refuse any other, whichever path the record came by, so
  // that an Opus or G.711 stream is not answered as added and then run as L24.
  static bool Carries(std::uint64_t audio_format) { return audio_format == 2 || audio_format == 4; }
  ~TimestampPreservingChannelBuffer();
  TimestampPreservingChannelBuffer(const TimestampPreservingChannelBuffer&) = delete;
  TimestampPreservingChannelBuffer& operator=(const TimestampPreservingChannelBuffer&) = delete;

  // A reader of its own, starting at the newest packet held (or the newest
  // 20 pieces, when that packet is shorter), as one that had read all along
  // would be; released with ReleaseReader. Reader slots are reused.
  std::size_t AddReader();
  void ReleaseReader(std::size_t reader);

  // The samples of one packet of this channel; the number of pieces added.
  std::uint32_t AddAudioData(const std::uint8_t* data, std::uint32_t length_bytes, std::uint32_t media_clock);

  // Fills `out` (samples_wanted samples) with the samples from `media_clock`
  // on, zeros where nothing was received; the number of samples copied.
  std::uint32_t GetAudioDataAt(std::uint8_t* out, std::uint32_t samples_wanted, std::uint32_t media_clock,
                               std::size_t reader = kDefaultReader);
  // First in, first out, without regard to timestamps.
  std::uint32_t GetAudioData(std::uint8_t* out, std::uint32_t max_samples, std::uint32_t& first_media_clock,
                             std::size_t reader = kDefaultReader);
  // The media clock of the reader's oldest piece, once 20 pieces were held
  // (and again after the reader ran dry) and the audio held reaches `window`
  // samples past it; with `short_of_priming`, of any piece held (the last of
  // an input that stopped sending, short of a start or of a whole window).
  bool OldestMediaClock(std::uint32_t& media_clock, std::size_t reader = kDefaultReader,
                        bool short_of_priming = false, std::uint32_t window = 0);
  // The reader holds more than a read starts on beyond two of the newest
  // packets or two windows of `window` samples: its input sends faster than
  // it is read (the input's clock runs ahead of the reader's).
  bool Behind(std::size_t reader, std::uint32_t window);
  bool HasEnoughData(std::size_t reader = kDefaultReader);
  std::size_t GetFrameCount(std::size_t reader = kDefaultReader);
  // Drops every piece for every reader.
  void Clear();
  // Marks the buffer as its incoming stream's removal leaves it: no new route
  // may read it (a route added while the removal ran would stay listed, feed
  // its outgoing channel silence and be saved).
  void Retire() { retired_.store(true); }
  bool retired() const { return retired_.load(); }

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t samples_per_frame() const { return samples_per_frame_; }
  std::uint8_t bytes_per_sample() const { return bytes_per_sample_; }
  std::uint64_t audio_format() const { return audio_format_; }

 private:
  struct Piece {
    std::uint32_t media_clock = 0;
    std::uint32_t sample_count = 0;
  };
  struct Reader {
    bool in_use = false;
    bool primed = false;
    std::uint64_t next = 0;      // the piece it reads next, counted from the first ever written
    std::uint32_t consumed = 0;  // samples of that piece already taken
  };

  // Under lock_: the reader's position moved past pieces the ring lost.
  Reader& Catch(std::size_t reader);
  std::uint8_t* Samples(std::uint64_t piece) {
    return storage_.data() + (piece % kCapacity) * samples_per_frame_ * bytes_per_sample_;
  }
  // The reader's front piece as it sees it (after what it consumed).
  std::uint32_t FrontClock(const Reader& r) const {
    return ring_[r.next % kCapacity].media_clock + r.consumed;
  }
  std::uint32_t FrontCount(const Reader& r) const { return ring_[r.next % kCapacity].sample_count - r.consumed; }
  void Advance(Reader& r, std::uint32_t samples);
  // Under lock_: the reader holds the `window` samples from its front, by
  // their timestamps (or, where those stepped backwards, by the pieces held).
  bool Covers(const Reader& r, std::uint32_t window) const;

  const std::uint32_t sample_rate_;
  std::uint64_t audio_format_;
  std::atomic<bool> retired_{false};
  std::uint32_t samples_per_frame_ = 1;
  std::uint8_t bytes_per_sample_ = 3;

  std::mutex lock_;
  std::vector<Piece> ring_;
  std::vector<std::uint8_t> storage_;
  std::uint64_t written_ = 0;      // pieces written since construction
  std::uint64_t last_packet_ = 0;  // the first piece of the newest AddAudioData
  std::uint64_t last_packet_pieces_ = 0;
  std::vector<Reader> readers_;
};
