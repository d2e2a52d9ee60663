/*
 * Pieces are numbered by written_, a counter that only grows, and piece n lives in slot n %
 * kCapacity of both the ring and the sample storage, so a reader's position is a piece number plus
 * the samples already taken from that piece. Appending overwrites the oldest slots without looking
 * at the readers; each read first goes through Catch, which moves an overrun reader up to the
 * oldest piece still held. One mutex guards all of this, and the private helpers expect it to be
 * held. OldestMediaClock tells where a window can start and GetAudioDataAt reads it by timestamp,
 * while GetAudioData just drains in order.
 */
#include "stream_routing/TimestampPreservingChannelBuffer.h"

#include <algorithm>
#include <cstring>

#include "logging/Log.h"

TimestampPreservingChannelBuffer::TimestampPreservingChannelBuffer(std::uint32_t sample_rate,
                                                                   std::uint64_t audio_format)
    : sample_rate_(sample_rate), audio_format_(audio_format) {
  // Below 8000 Hz the division would give 0, and AddAudioData, which steps by this number, would
  // never end.
  if (static_cast<std::uint64_t>(sample_rate) * 125 < 1'000'000) {
    LOG(WARNING) << "Sample rate too low, using 1 frame per 125us";
    samples_per_frame_ = 1;
  } else {
    // Rounded down: 48000 Hz gives 6 samples, 44100 Hz gives 5 (from 5.51), so a piece may last a
    // little less than 125 us.
    samples_per_frame_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate) * 125 / 1'000'000);
  }
  if (audio_format == 2) {
    bytes_per_sample_ = 2;
  } else {
    if (audio_format != 4)
      LOG(ERROR) << "Unsupported audio format for timestamp-preserving buffer: " << audio_format;
    bytes_per_sample_ = 3;
  }
  ring_.resize(kCapacity);
  storage_.resize(kCapacity * samples_per_frame_ * bytes_per_sample_);
  readers_.resize(1);
  readers_[kDefaultReader].in_use = true;
}

TimestampPreservingChannelBuffer::~TimestampPreservingChannelBuffer() { Clear(); }

std::size_t TimestampPreservingChannelBuffer::AddReader() {
  std::lock_guard hold(lock_);
  // A reader starts where one that had read all along would be: at the
  // newest packet, or the newest pieces that prime it when that packet is
  // shorter. Started at the oldest piece the ring keeps (up to 125 ms back),
  // a route made while its input ran sent every packet that much later than
  // its timestamps said, for as long as it ran: too late for receivers that
  // play by the timestamps.
  const std::uint64_t oldest = written_ > kCapacity ? written_ - kCapacity : 0;
  const std::uint64_t primed = written_ > kPrimingEntries ? written_ - kPrimingEntries : 0;
  // With 100 pieces written, a newest packet of 8 pieces starts at 92, so the reader starts at 80;
  // one of 40 pieces starts at 60, and so does the reader.
  const std::uint64_t start = std::max(oldest, std::min(last_packet_, primed));
  for (std::size_t i = kDefaultReader + 1; i < readers_.size(); ++i) {
    if (readers_[i].in_use) continue;
    readers_[i] = Reader{true, false, start, 0};
    return i;
  }
  readers_.push_back(Reader{true, false, start, 0});
  return readers_.size() - 1;
}

void TimestampPreservingChannelBuffer::ReleaseReader(std::size_t reader) {
  std::lock_guard hold(lock_);
  // The slot stays in the list, so the ids of the other readers remain valid.
  if (reader != kDefaultReader && reader < readers_.size()) readers_[reader].in_use = false;
}

TimestampPreservingChannelBuffer::Reader& TimestampPreservingChannelBuffer::Catch(std::size_t reader) {
  Reader& r = readers_[reader < readers_.size() ? reader : kDefaultReader];
  const std::uint64_t oldest = written_ > kCapacity ? written_ - kCapacity : 0;
  // With 1500 pieces written the oldest held is 500, so a reader at 300 moves there; consumed
  // counted samples of a lost piece and starts again at 0.
  if (r.next < oldest) {
    r.next = oldest;
    r.consumed = 0;
  }
  return r;
}

void TimestampPreservingChannelBuffer::Advance(Reader& r, std::uint32_t samples) {
  r.consumed += samples;
  // Moves on by one piece at most, so callers pass no more than FrontCount. A piece used up is
  // left at once, which keeps FrontCount above 0 for a held piece.
  if (r.consumed >= ring_[r.next % kCapacity].sample_count) {
    ++r.next;
    r.consumed = 0;
  }
}

std::uint32_t TimestampPreservingChannelBuffer::AddAudioData(const std::uint8_t* data, std::uint32_t length_bytes,
                                                             std::uint32_t media_clock) {
  if (data == nullptr || length_bytes == 0 || length_bytes < bytes_per_sample_) return 0;
  std::lock_guard hold(lock_);
  const std::uint32_t total = length_bytes / bytes_per_sample_;
  last_packet_ = written_;
  std::uint32_t added = 0;
  for (std::uint32_t pos = 0; pos < total;) {
    // At 6 samples per piece, a packet of 20 becomes pieces of 6, 6, 6 and 2, stamped 0, 6, 12 and
    // 18 past its media clock.
    const std::uint32_t n = std::min(total - pos, samples_per_frame_);
    ring_[written_ % kCapacity] = Piece{media_clock + pos, n};
    std::memcpy(Samples(written_), data + static_cast<std::size_t>(pos) * bytes_per_sample_,
                static_cast<std::size_t>(n) * bytes_per_sample_);
    ++written_;
    ++added;
    pos += n;
  }
  last_packet_pieces_ = added;
  return added;
}

bool TimestampPreservingChannelBuffer::Covers(const Reader& r, std::uint32_t window) const {
  if (window == 0) return true;
  // Needs at least one piece held, which OldestMediaClock checks first.
  const Piece& newest = ring_[(written_ - 1) % kCapacity];
  const std::int64_t reach = ClockDiff(newest.media_clock + newest.sample_count, FrontClock(r));
  if (reach >= static_cast<std::int64_t>(window)) return true;
  // After a step backwards the reach could stay short for long, so pieces are counted instead: a
  // window of 48 at 6 per piece needs 8 + 20 = 28.
  const std::uint64_t window_pieces = (std::uint64_t{window} + samples_per_frame_ - 1) / samples_per_frame_;
  return written_ - r.next >= window_pieces + kPrimingEntries;
}

bool TimestampPreservingChannelBuffer::OldestMediaClock(std::uint32_t& media_clock, std::size_t reader,
                                                        bool short_of_priming, std::uint32_t window) {
  std::lock_guard hold(lock_);
  Reader& r = Catch(reader);
  const std::uint64_t held = written_ - r.next;
  if (held == 0) {
    r.primed = false;
    return false;
  }
  if (short_of_priming) {
    media_clock = FrontClock(r);
    return true;
  }
  if (held >= kPrimingEntries || r.primed) {
    // Stays set while the window is still incomplete, so later calls wait only for the window,
    // even with fewer than 20 pieces held.
    r.primed = true;
    // A window longer than what came: read once all of it came, else its
    // packet went out with zeros for the rest, and the next one was stamped
    // inside it.
    if (!Covers(r, window)) return false;
    media_clock = FrontClock(r);
    return true;
  }
  return false;
}

std::uint32_t TimestampPreservingChannelBuffer::GetAudioDataAt(std::uint8_t* out, std::uint32_t samples_wanted,
                                                               std::uint32_t t, std::size_t reader) {
  if (out == nullptr || samples_wanted == 0) return 0;
  std::lock_guard hold(lock_);
  std::memset(out, 0, static_cast<std::size_t>(samples_wanted) * bytes_per_sample_);
  Reader& r = Catch(reader);
  std::uint32_t copied = 0;
  while (r.next < written_) {
    const std::uint32_t count = FrontCount(r);
    std::int32_t offset = ClockDiff(FrontClock(r), t);
    // Pieces that end at or before the window are stale: dropped, as is a
    // piece queued behind newer ones whose timestamps stepped backwards.
    if (offset + static_cast<std::int64_t>(count) <= 0) {
      Advance(r, count);
      continue;
    }
    if (offset < 0) {
      // The window starts inside this piece: the samples before it go.
      Advance(r, static_cast<std::uint32_t>(-offset));
      offset = 0;
      continue;
    }
    // A piece that starts after the window stays queued for a later read.
    if (static_cast<std::uint32_t>(offset) >= samples_wanted) break;
    const std::uint32_t m = std::min(samples_wanted - static_cast<std::uint32_t>(offset), count);
    const std::uint8_t* from = Samples(r.next) + static_cast<std::size_t>(r.consumed) * bytes_per_sample_;
    std::memcpy(out + static_cast<std::size_t>(offset) * bytes_per_sample_, from,
                static_cast<std::size_t>(m) * bytes_per_sample_);
    // Counts samples copied, not positions filled: two pieces with the same timestamp both count,
    // and the later one overwrites the earlier.
    copied += m;
    Advance(r, m);
    if (m < count) break;
  }
  return copied;
}

std::uint32_t TimestampPreservingChannelBuffer::GetAudioData(std::uint8_t* out, std::uint32_t max_samples,
                                                             std::uint32_t& first_media_clock, std::size_t reader) {
  std::lock_guard hold(lock_);
  Reader& r = Catch(reader);
  // Asks for 20 pieces on every call, whatever the primed flag says; a return of 0, not the clock
  // of 0, tells that nothing was read.
  if (out == nullptr || max_samples == 0 || written_ - r.next < kPrimingEntries) {
    first_media_clock = 0;
    return 0;
  }
  first_media_clock = FrontClock(r);
  std::uint32_t copied = 0;
  while (copied < max_samples && r.next < written_) {
    const std::uint32_t m = std::min(max_samples - copied, FrontCount(r));
    std::memcpy(out + static_cast<std::size_t>(copied) * bytes_per_sample_,
                Samples(r.next) + static_cast<std::size_t>(r.consumed) * bytes_per_sample_,
                static_cast<std::size_t>(m) * bytes_per_sample_);
    copied += m;
    Advance(r, m);
  }
  return copied;
}

bool TimestampPreservingChannelBuffer::Behind(std::size_t reader, std::uint32_t window) {
  std::lock_guard hold(lock_);
  const std::uint64_t window_pieces = (std::uint64_t{window} + samples_per_frame_ - 1) / samples_per_frame_;
  const std::uint64_t held = written_ - Catch(reader).next;
  // With 6 samples per piece, a window of 48 and packets of 8 pieces, the limit is 20 + 2 * 8 =
  // 36, so 37 held pieces count as behind.
  return held > kPrimingEntries + 2 * std::max(last_packet_pieces_, window_pieces);
}

bool TimestampPreservingChannelBuffer::HasEnoughData(std::size_t reader) { return GetFrameCount(reader) >= kPrimingEntries; }

std::size_t TimestampPreservingChannelBuffer::GetFrameCount(std::size_t reader) {
  std::lock_guard hold(lock_);
  // A front piece partly consumed counts as a whole one.
  return static_cast<std::size_t>(written_ - Catch(reader).next);
}

void TimestampPreservingChannelBuffer::Clear() {
  std::lock_guard hold(lock_);
  for (Reader& r : readers_) {
    // The numbering goes on from written_ rather than restarting, and reader slots keep their ids.
    r.next = written_;
    r.consumed = 0;
    r.primed = false;
  }
}
