#include "audio/AudioChannel.h"

#include "common/ConfigurationGeneration.h"
#include "audio/SampleBlocks.h"

#include <samplerate.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "audio/AudioChannelManager.h"
#include "audio/RealtimeErrorCount.h"
#include "logging/Log.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

RealtimeErrorCount g_write_overflow;
RealtimeErrorCount g_resample_overflow;
RealtimeErrorCount g_resample_error;
RealtimeErrorCount g_read_overflow;
RealtimeErrorCount g_resampled_position;
RealtimeErrorCount g_bad_read_arguments;
RealtimeErrorCount g_missing_rate;

// A reader or writer index is mapped through the PTP clock when it lies
// within this many seconds of now.
constexpr std::int64_t kNearNowSeconds = 10;
// Converter output room beyond the nominal frame count of one input chunk.
constexpr unsigned kScratchSlack = 64;

std::int64_t ChannelSteadyNowNs() { return orvex::PtpClockSource::Current().SteadyNowNs(); }

// floor(index x to / from), exact for any 64-bit index: quotient and
// remainder keep every product inside 64 bits for 32-bit rates.
std::int64_t ScaleIndex(std::int64_t index, std::uint32_t to, std::uint32_t from) {
  const std::int64_t whole = orvex::FloorDiv(index, from);
  const auto part = static_cast<std::uint64_t>(orvex::FloorMod(index, from));
  return whole * to + static_cast<std::int64_t>(part * to / from);
}

// The unwrapped media-clock index at `rate` of a 32-bit index that lies
// within kNearNowSeconds of now, from the same instant's 64-bit index
// (the one MediaClockIndex truncates). False when there is no clock time
// yet or the index is farther away.
bool NearNowIndex(const PtpTime& now, std::uint32_t rate, std::uint32_t index, std::int64_t* absolute) {
  const std::int64_t r = rate;
  const std::int64_t now_index = r * now.seconds + orvex::FloorDiv(r * now.nanoseconds, 1'000'000'000);
  if (now_index < 1) return false;
  const std::int32_t d = orvex::RtpTimestampDiff(index, static_cast<orvex::RtpTimestamp>(now_index));
  if (std::llabs(std::int64_t{d}) > kNearNowSeconds * r) return false;
  *absolute = now_index + d;
  return true;
}

// One contiguous stretch of stores or loads, four at a time. The ring slots
// store with release and copy with acquire ordering (on x86 the same plain
// moves as relaxed ones): a copy that loads any sample of a slot's next lap
// then sees the producer's mark before it, as the copy's check needs. The
// order is a template argument: an order known only at run time compiles to
// the sequentially consistent form, a locked exchange for every stored sample.
template <std::memory_order order = std::memory_order_relaxed>
void StoreRun(std::atomic<float>* to, const float* from, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    to[i].store(from[i], order);
    to[i + 1].store(from[i + 1], order);
    to[i + 2].store(from[i + 2], order);
    to[i + 3].store(from[i + 3], order);
  }
  for (; i < n; ++i) to[i].store(from[i], order);
}

template <std::memory_order order = std::memory_order_relaxed>
void LoadRun(const std::atomic<float>* from, float* to, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    to[i] = from[i].load(order);
    to[i + 1] = from[i + 1].load(order);
    to[i + 2] = from[i + 2].load(order);
    to[i + 3] = from[i + 3].load(order);
  }
  for (; i < n; ++i) to[i] = from[i].load(order);
}

// Zeroes a stretch of the ring. Every reader of a channel clears the same
// samples: only the first one writes, the others find zeros (any bit set,
// -0 and NaN included, counts as not cleared) and leave the cache lines shared.
void ClearRun(std::atomic<float>* ring, std::uint32_t n) {
  auto bits = [](const std::atomic<float>& sample) {
    return std::bit_cast<std::uint32_t>(sample.load(std::memory_order_relaxed));
  };
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if ((bits(ring[i]) | bits(ring[i + 1]) | bits(ring[i + 2]) | bits(ring[i + 3])) == 0) continue;
    for (std::uint32_t k = 0; k < 4; ++k) ring[i + k].store(0.0f, std::memory_order_relaxed);
  }
  for (; i < n; ++i)
    if (bits(ring[i]) != 0) ring[i].store(0.0f, std::memory_order_relaxed);
}

void StoreSamples(std::atomic<float>* ring, std::uint32_t ring_size, std::uint32_t position,
                  const float* samples, std::uint32_t count) {
  const std::uint32_t first = std::min(count, ring_size - position);
  StoreRun(ring + position, samples, first);
  StoreRun(ring, samples + first, count - first);
}

void LoadSamples(const std::atomic<float>* ring, std::uint32_t ring_size, std::uint32_t position, float* out,
                 std::uint32_t count) {
  const std::uint32_t first = std::min(count, ring_size - position);
  LoadRun(ring + position, out, first);
  LoadRun(ring, out + first, count - first);
}

template <std::memory_order order = std::memory_order_relaxed>
void ZeroSamples(std::atomic<float>* ring, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) ring[i].store(0.0f, order);
}

// Asks for the cache lines of a stretch of memory the channel's next period
// will touch: a ring slot is touched once a lap, so its lines are cold by the
// time a write or read comes back to it, and the wait for them is the larger
// part of the copy. Prefetching is no access in the memory model.
void PrefetchLines(const void* from, std::size_t bytes) {
  const auto* at = static_cast<const char*>(from);
  for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(at + k);
  if (bytes != 0) __builtin_prefetch(at + bytes - 1);
}

void PrefetchRing(const std::atomic<float>* ring, std::uint32_t ring_size, std::uint32_t position,
                  std::uint32_t count) {
  const std::uint32_t first = std::min(count, ring_size - position);
  PrefetchLines(ring + position, first * sizeof(float));
  PrefetchLines(ring, (count - first) * sizeof(float));
}

// The mean square of a block; its level in dBFS is worked out when read.
float MeanSquare(const float* samples, unsigned count) {
  if (count == 0) return 0.0f;
  return orvex::samples::SumOfSquares(samples, count) / static_cast<float>(count);
}

}  // namespace

AudioChannel::ResampledRing::~ResampledRing() {
  if (resampler != nullptr) src_delete(resampler);
}

AudioChannel::AudioChannel() : resampled_(std::make_shared<const ResampledRings>()) {
  layouts_.push_back(std::make_unique<Layout>());
  layout_.store(layouts_.back().get(), std::memory_order_release);
}

AudioChannel::~AudioChannel() = default;

unsigned AudioChannel::FramesPerBlock(unsigned long sample_rate, unsigned long packet_time_code,
                                      unsigned custom_packet_time_us) {
  if (sample_rate == 0 || sample_rate > std::numeric_limits<std::uint32_t>::max()) return 0;
  const double r = static_cast<double>(sample_rate);
  switch (packet_time_code) {
    case 1: return static_cast<unsigned>(r / 8000.0);
    case 2: return static_cast<unsigned>(r / 4000.0);
    case 3: return static_cast<unsigned>(r / 1000.0);
    case 4: return static_cast<unsigned>(r / 250.0);
    case 5: return static_cast<unsigned>(r / 100.0);
    case 6: return static_cast<unsigned>(r / 50.0);
    case 7:
      if (custom_packet_time_us == 0) return 0;
      return static_cast<unsigned>((static_cast<std::uint64_t>(sample_rate) * custom_packet_time_us + 500000) /
                                   1000000);
    default: return 0;
  }
}

unsigned AudioChannel::BlockCount(unsigned long sample_rate, unsigned frames_per_block) {
  if (frames_per_block == 0) return 0;
  const std::uint64_t ring = static_cast<std::uint64_t>(sample_rate) * 1200 / 8 / 125;
  return static_cast<unsigned>(ring / frames_per_block);
}

bool AudioChannel::enable(EntityKey key, int channel_index, unsigned long sample_rate,
                          unsigned long audio_format_code, unsigned long packet_time_code,
                          unsigned int custom_packet_time_us) {
  std::uint8_t expected = kFree;
  if (!channel_state_.compare_exchange_strong(expected, kEnabling)) return false;

  lost_.store(false);
  mean_square_.store(0.0f, std::memory_order_relaxed);
  last_write_ns_.store(0, std::memory_order_relaxed);
  write_reference_.store(kNoWrite, std::memory_order_relaxed);
  // A slot taken by another channel than the one it held last does not show
  // that one's label; the same channel back on its slot keeps its own.
  if (key_.load(std::memory_order_relaxed) != key || channel_index_.load(std::memory_order_relaxed) != channel_index) {
    std::lock_guard hold(label_lock_);
    label_.clear();
  }
  key_.store(key, std::memory_order_relaxed);
  channel_index_.store(channel_index, std::memory_order_relaxed);
  packet_time_code_.store(packet_time_code, std::memory_order_relaxed);
  custom_us_.store(custom_packet_time_us, std::memory_order_relaxed);
  format_code_.store(audio_format_code, std::memory_order_relaxed);

  const Layout& current = layout();
  Layout next = current;
  next.frames_per_block = FramesPerBlock(sample_rate, packet_time_code, custom_packet_time_us);
  next.block_count = BlockCount(sample_rate, next.frames_per_block);
  if (next.block_count == 0) next.frames_per_block = 0;
  next.ring_samples = next.block_count * next.frames_per_block;
  next.native_rate = static_cast<std::uint32_t>(
      std::min<unsigned long>(sample_rate, std::numeric_limits<std::uint32_t>::max()));

  if (next.allocated < next.ring_samples) {
    rings_.push_back(std::make_unique<std::atomic<float>[]>(next.ring_samples));
    next.ring = rings_.back().get();
    next.allocated = next.ring_samples;
  } else if (next.ring != nullptr) {
    ZeroSamples(next.ring, next.allocated);
  }
  if (next.marker_count < next.block_count) {
    marker_arrays_.push_back(std::make_unique<SlotMarks[]>(next.block_count));
    next.marks = marker_arrays_.back().get();
    next.marker_count = next.block_count;
  } else {
    for (std::uint32_t i = 0; i < next.marker_count; ++i) {
      next.marks[i].filled.store(0, std::memory_order_relaxed);
      next.marks[i].written.store(0, std::memory_order_relaxed);
      next.marks[i].missed.store(0, std::memory_order_relaxed);
    }
  }
  if (next != current) {
    // Layouts are kept for the channel's life (a reader may still hold one),
    // so one the slot had before is published again: a slot that streams of
    // two packet times take in turn holds two layouts, not one per claim.
    const auto held = std::find_if(layouts_.begin(), layouts_.end(),
                                   [&](const std::unique_ptr<Layout>& layout) { return *layout == next; });
    const Layout* published = held != layouts_.end() ? held->get() : nullptr;
    if (published == nullptr) {
      layouts_.push_back(std::make_unique<Layout>(next));
      published = layouts_.back().get();
    }
    layout_.store(published, std::memory_order_release);
  }

  late_arrivals_.store(0);
  claims_.fetch_add(1, std::memory_order_release);
  channel_state_.store(kEnabled);
  return true;
}

bool AudioChannel::disable() {
  std::uint8_t expected = kEnabled;
  if (!channel_state_.compare_exchange_strong(expected, kReleasing)) return false;
  if (owner_ != nullptr) owner_->NotifyChannelReleased(*this);
  clear_buffer();
  {
    std::lock_guard hold(rates_lock_);
    set_resampled_rings(std::make_shared<const ResampledRings>());
  }
  browser_source_.store(0, std::memory_order_relaxed);
  lost_.store(false);
  mean_square_.store(0.0f, std::memory_order_relaxed);
  last_write_ns_.store(0, std::memory_order_relaxed);
  write_reference_.store(kNoWrite, std::memory_order_relaxed);
  channel_state_.store(kFree);
  return true;
}

std::int64_t AudioChannel::Extend(unsigned index) const {
  const std::int64_t reference = write_reference_.load(std::memory_order_relaxed);
  if (reference == kNoWrite) return static_cast<std::int64_t>(index);
  return orvex::RtpTimestampExtend(reference, index);
}

std::int32_t AudioChannel::BlockTag(std::int64_t block) {
  // block + 1 for every block of the first lap; never 0, which means "none".
  return static_cast<std::int32_t>(static_cast<std::uint64_t>(block) % 0x7FFFFFFFu) + 1;
}

unsigned AudioChannel::set_buffer(unsigned index, const float* samples, unsigned count) {
  return set_buffer(index, samples, count, ChannelSteadyNowNs());
}

unsigned AudioChannel::set_buffer(unsigned index, const float* samples, unsigned count, std::int64_t now_ns) {
  return Write(index, samples, count, now_ns, true);
}

unsigned AudioChannel::set_gap(unsigned index, const float* silence, unsigned count) {
  return set_gap(index, silence, count, ChannelSteadyNowNs());
}

unsigned AudioChannel::set_gap(unsigned index, const float* silence, unsigned count, std::int64_t now_ns) {
  return Write(index, silence, count, now_ns, false);
}

unsigned AudioChannel::Write(unsigned index, const float* samples, unsigned count, std::int64_t now_ns, bool real) {
  const Layout& l = layout();
  if (l.ring == nullptr || l.block_count == 0 || l.frames_per_block == 0 || l.marker_count < l.block_count) {
    return 0;
  }
  if (samples == nullptr || count == 0) return 0;
  const std::int64_t extended = Extend(index);
  const auto position = static_cast<std::uint32_t>(orvex::FloorMod(extended, l.ring_samples));
  if (count > l.ring_samples) {
    if (const auto n = g_write_overflow.Next()) {
      LOG(ERROR) << "Buffer overflow prevented in set_buffer: " << count << " frames at index " << position
                 << " (session " << session_id() << " channel " << channel_index() << ", " << n << " times)";
    }
    return 0;
  }
  const std::int64_t reference = write_reference_.load(std::memory_order_relaxed);
  if (reference == kNoWrite || extended - reference > kReferenceSlack || reference - extended > kReferenceSlack) {
    write_reference_.store(extended, std::memory_order_relaxed);
  }
  last_write_start_.store(position, std::memory_order_relaxed);
  last_write_end_.store(position + count, std::memory_order_relaxed);

  // Each block the write touches is filled and published on its own. A
  // block is written once audio fills it from its first sample to its last,
  // in one write or several; the silence of a gap never counts, so a block
  // that a gap's silence and the next packet share is not taken for audio.
  const std::int64_t fpb = l.frames_per_block;
  const std::int64_t end = extended + count;  // one past the last sample
  std::uint32_t visited = 0;
  for (std::int64_t at = extended, block = orvex::FloorDiv(extended, fpb); at < end; ++block, ++visited) {
    const std::int64_t start = block * fpb;
    const std::int64_t stop = std::min(end, start + fpb);
    const bool whole = FillBlock(l, block, static_cast<std::uint32_t>(at - start),
                                 static_cast<std::uint32_t>(stop - start), samples + (at - extended), real);
    at = stop;
    if (visited >= l.block_count) continue;
    // Written markers follow the samples (release).
    const auto slot = static_cast<std::uint32_t>(orvex::FloorMod(block, l.block_count));
    const std::int32_t tag = BlockTag(block);
    if (whole) {
      if (l.marks[slot].missed.load(std::memory_order_relaxed) == tag) {
        late_arrivals_.fetch_add(1, std::memory_order_relaxed);
      }
      l.marks[slot].written.store(tag, std::memory_order_release);
    } else if (l.marks[slot].written.load(std::memory_order_relaxed) == tag) {
      l.marks[slot].written.store(0, std::memory_order_release);
    }
  }

  // The next write most likely continues where this one ends.
  const std::int64_t next_slot = orvex::FloorMod(orvex::FloorDiv(end, fpb), l.block_count);
  PrefetchRing(l.ring, l.ring_samples, static_cast<std::uint32_t>(orvex::FloorMod(end, l.ring_samples)),
               std::min(count, l.frames_per_block));
  PrefetchLines(l.marks + next_slot, sizeof(SlotMarks));

  mean_square_.store(MeanSquare(samples, count), std::memory_order_relaxed);
  last_write_ns_.store(now_ns, std::memory_order_relaxed);
  WriteResampled(l, index, extended, samples, count, now_ns);
  return count;
}

namespace {

// A block's stretch of audio, [first, last), packed first | last << 16; a
// block longer than that holds (over 65535 frames) keeps none and is written
// when a write reaches its last sample, whatever came before.
constexpr std::uint32_t kMaxStretchFrames = 0xFFFF;
constexpr std::uint32_t Stretch(std::uint32_t first, std::uint32_t last) { return first | last << 16; }
constexpr std::uint32_t StretchFirst(std::uint32_t s) { return s & 0xFFFF; }
constexpr std::uint32_t StretchLast(std::uint32_t s) { return s >> 16; }

// The stretch with [from, to) added: joined when they touch, else the longer.
constexpr std::uint32_t WithAudio(std::uint32_t s, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t first = StretchFirst(s);
  const std::uint32_t last = StretchLast(s);
  if (first >= last) return Stretch(from, to);
  if (from <= last && to >= first) return Stretch(std::min(first, from), std::max(last, to));
  return to - from > last - first ? Stretch(from, to) : s;
}

// The stretch with [from, to) silenced: the longer part left of it.
constexpr std::uint32_t WithSilence(std::uint32_t s, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t first = StretchFirst(s);
  const std::uint32_t last = StretchLast(s);
  if (first >= last || to <= first || from >= last) return s;
  const std::uint32_t before = from > first ? from - first : 0;
  const std::uint32_t after = last > to ? last - to : 0;
  if (before == 0 && after == 0) return 0;
  return before >= after ? Stretch(first, from) : Stretch(to, last);
}

}  // namespace

bool AudioChannel::FillBlock(const Layout& l, std::int64_t block, std::uint32_t from, std::uint32_t to,
                             const float* samples, bool real) {
  const auto slot = static_cast<std::uint32_t>(orvex::FloorMod(block, l.block_count));
  const std::int32_t tag = BlockTag(block);
  const std::uint32_t fpb = l.frames_per_block;
  std::atomic<float>* base = l.ring + static_cast<std::size_t>(slot) * fpb;
  std::atomic<std::int32_t>& word = l.marks[slot].filled;
  std::atomic<std::uint32_t>& stretch = l.marks[slot].real;
  if (word.load(std::memory_order_relaxed) != tag) {
    // The slot still holds an earlier lap (or was erased): readers are told
    // before any of its samples change, and what this write leaves out of the
    // block is silence.
    word.store(kFilling, std::memory_order_relaxed);
    ZeroSamples<std::memory_order_release>(base, from);
    ZeroSamples<std::memory_order_release>(base + to, fpb - to);
    stretch.store(0, std::memory_order_relaxed);
  }
  StoreRun<std::memory_order_release>(base + from, samples, to - from);
  word.store(tag, std::memory_order_release);
  if (fpb > kMaxStretchFrames) return real && to == fpb;
  // The legs of a redundant stream write the same channels from their own
  // threads: the stretch changes by compare and exchange.
  std::uint32_t held = stretch.load(std::memory_order_relaxed);
  std::uint32_t next = 0;
  do {
    next = real ? WithAudio(held, from, to) : WithSilence(held, from, to);
  } while (next != held && !stretch.compare_exchange_weak(held, next, std::memory_order_relaxed));
  return StretchFirst(next) == 0 && StretchLast(next) == fpb;
}

void AudioChannel::CopyBlock(const Layout& l, std::uint32_t slot, std::uint32_t from, std::uint32_t to, float* out) {
  // The slot is read whatever lap it holds, as a ring position would be; only
  // an erased slot and one the producer is refilling read as silence.
  const std::atomic<std::int32_t>& word = l.marks[slot].filled;
  const std::int32_t held = word.load(std::memory_order_acquire);
  if (held != 0 && held != kFilling) {
    LoadRun<std::memory_order_acquire>(l.ring + static_cast<std::size_t>(slot) * l.frames_per_block + from, out,
                                       to - from);
    // The copy counts only if the producer did not start refilling the slot
    // (or a reader erase it) meanwhile: then it holds one lap, whole.
    if (word.load(std::memory_order_relaxed) == held) return;
  }
  std::fill(out, out + (to - from), 0.0f);
}

void AudioChannel::EraseBlocks(const Layout& l, std::int64_t first, std::int64_t last) {
  // Every reader of a channel erases the same blocks: only the first one
  // stores, the others find the word clear and leave its cache line shared.
  for (std::int64_t block = first; block <= last && block - first < l.block_count; ++block) {
    std::atomic<std::int32_t>& word = l.marks[orvex::FloorMod(block, l.block_count)].filled;
    if (word.load(std::memory_order_relaxed) != 0) word.store(0, std::memory_order_relaxed);
  }
}

void AudioChannel::WriteResampled(const Layout& l, unsigned index, std::int64_t extended, const float* samples,
                                  unsigned count, std::int64_t now_ns) {
  // Most channels are read at their own rate only: no lock, no reference count.
  if (!any_resampled_.load(std::memory_order_acquire)) return;
  const auto rings = resampled_rings();
  if (rings->empty()) return;
  // Every resampled ring is addressed by one absolute timeline per rate: the
  // sample at unwrapped reader index A sits at A mod ring size, and a native
  // block starting at unwrapped native index N starts at floor(N x rate /
  // native rate). Readers address the ring the same way (ResampledPosition),
  // so writer and reader agree on every sample whatever the ratio of the
  // rates or of the ring sizes. Near now both sides unwrap through the
  // clock; otherwise the native index extended against the writes stands
  // for the timeline.
  std::int64_t timeline = extended;
  NearNowIndex(PtpWorker::GetPtpTime(), l.native_rate, index, &timeline);
  for (const auto& [rate, ring_pointer] : *rings) {
    ResampledRing& ring = *ring_pointer;
    const std::uint32_t s = ring.ring_size;
    if (!ring.buffer || s == 0 || ring.scratch.empty()) {
      if (const auto n = g_resample_overflow.Next()) {
        LOG(ERROR) << "Buffer overflow prevented in resampling (session " << session_id() << ", " << n
                   << " times)";
      }
      continue;
    }
    if (now_ns - ring.last_read_ns.load(std::memory_order_relaxed) > kResampledRingLeaseNs) {
      // Nobody reads this rate any more: erased once, so that a reader
      // coming back hears silence until the writes reach it, not old audio.
      if (!ring.idle) {
        ring.idle = true;
        ring.contiguous = false;
        ZeroSamples(ring.buffer.get(), ring.capacity);
      }
      continue;
    }
    ring.idle = false;
    const double q = static_cast<double>(rate) / l.native_rate;
    const auto nominal = static_cast<std::uint32_t>(
        orvex::FloorMod(ScaleIndex(timeline, static_cast<std::uint32_t>(rate), l.native_rate), s));
    const auto room = static_cast<std::int64_t>(std::ceil(q * count));
    std::uint32_t start = nominal;
    if (ring.contiguous && ring.next_index == extended) {
      std::int64_t f = static_cast<std::int64_t>(ring.next_write_position) - nominal;
      if (f > s / 2) f -= s;
      if (f < -static_cast<std::int64_t>(s / 2)) f += s;
      if (std::llabs(f) <= room) start = ring.next_write_position;
    }
    // The converter runs over block-sized chunks so that its output always
    // fits the scratch block; each chunk's output is stored with wrap.
    std::uint64_t produced = 0;
    unsigned offset = 0;
    while (offset < count) {
      const unsigned chunk = std::min(count - offset, l.frames_per_block);
      unsigned generated = 0;
      unsigned used = 0;
      if (perform_resampling(ring, rate, samples + offset, chunk, ring.scratch.data(),
                             static_cast<unsigned>(ring.scratch.size()), &generated, &used) != 0) {
        break;
      }
      StoreSamples(ring.buffer.get(), s, static_cast<std::uint32_t>((start + produced) % s), ring.scratch.data(),
                   std::min<std::uint32_t>(generated, s));
      produced += generated;
      if (used == 0 && generated == 0) break;
      offset += used;
    }
    ring.next_write_position = static_cast<std::uint32_t>((start + produced) % s);
    ring.next_index = extended + count;
    ring.contiguous = true;
  }
}

int AudioChannel::perform_resampling(ResampledRing& ring, unsigned long rate, const float* in,
                                     unsigned in_frames, float* out, unsigned out_capacity,
                                     unsigned* generated) {
  unsigned used = 0;
  return perform_resampling(ring, rate, in, in_frames, out, out_capacity, generated, &used);
}

int AudioChannel::perform_resampling(ResampledRing& ring, unsigned long rate, const float* in,
                                     unsigned in_frames, float* out, unsigned out_capacity,
                                     unsigned* generated, unsigned* used) {
  *generated = 0;
  *used = 0;
  SRC_DATA data{};
  data.data_in = in;
  data.data_out = out;
  data.input_frames = in_frames;
  data.output_frames = out_capacity;
  data.src_ratio = static_cast<double>(rate) / layout().native_rate;
  data.end_of_input = 0;
  const int error = src_process(ring.resampler, &data);
  if (error != 0) {
    if (const auto n = g_resample_error.Next()) {
      LOG(ERROR) << "Resampling error: " << src_strerror(error) << " (" << n << " times)";
    }
    return error;
  }
  *generated = static_cast<unsigned>(data.output_frames_gen);
  *used = static_cast<unsigned>(data.input_frames_used);
  return 0;
}

unsigned AudioChannel::get_buffer(unsigned long sample_rate, unsigned index, float* out, unsigned count,
                                  bool clear) {
  if (out == nullptr) {
    if (const auto n = g_bad_read_arguments.Next()) {
      LOG(ERROR) << "Invalid data_out pointer in get_buffer (" << n << " times)";
    }
    return 0;
  }
  if (count == 0) {
    if (const auto n = g_bad_read_arguments.Next()) {
      LOG(ERROR) << "Invalid number_of_samples (0) in get_buffer (" << n << " times)";
    }
    return 0;
  }
  if (channel_state_.load(std::memory_order_acquire) == kEnabled) {
    const Layout& l = layout();
    if (l.block_count != 0 && l.frames_per_block != 0) {
      return sample_rate == l.native_rate ? get_buffer_native(index, out, count, clear)
                                          : get_buffer_resampled(sample_rate, index, out, count, clear);
    }
  }
  std::fill(out, out + count, 0.0f);
  return 0;
}

unsigned AudioChannel::get_buffer_native(unsigned index, float* out, unsigned count, bool clear) {
  const Layout& l = layout();
  const std::uint32_t ring = l.block_count * l.frames_per_block;
  if (count > ring || l.ring == nullptr || l.allocated < ring || ring == 0 || out == nullptr ||
      l.marker_count < l.block_count) {
    if (const auto n = g_read_overflow.Next()) {
      LOG(ERROR) << "Buffer overflow prevented in get_buffer read operation (session " << session_id() << ", "
                 << n << " times)";
    }
    return 0;
  }
  // Reads land at the true position of their index, like writes of any length.
  const std::int64_t extended = Extend(index);
  const auto position = static_cast<std::uint32_t>(orvex::FloorMod(extended, ring));
  last_read_start_.store(position, std::memory_order_relaxed);
  last_read_end_.store(position + count, std::memory_order_relaxed);
  const std::int64_t fpb = l.frames_per_block;
  const std::int64_t end = extended + count;
  for (std::int64_t at = extended, block = orvex::FloorDiv(extended, fpb); at < end; ++block) {
    const std::int64_t start = block * fpb;
    const std::int64_t stop = std::min(end, start + fpb);
    CopyBlock(l, static_cast<std::uint32_t>(orvex::FloorMod(block, l.block_count)),
              static_cast<std::uint32_t>(at - start), static_cast<std::uint32_t>(stop - start), out + (at - extended));
    at = stop;
  }
  if (clear && ring / 2 >= count) {
    const std::int64_t ahead = extended + ring / 2;
    EraseBlocks(l, orvex::FloorDiv(ahead, fpb), orvex::FloorDiv(ahead + count - 1, fpb));
    PrefetchLines(l.marks + orvex::FloorMod(orvex::FloorDiv(ahead + 2 * count - 1, fpb), l.block_count),
                  sizeof(SlotMarks));
  }
  // The next read most likely continues where this one ends.
  PrefetchRing(l.ring, ring, static_cast<std::uint32_t>(orvex::FloorMod(end, ring)), std::min(count, l.frames_per_block));
  PrefetchLines(l.marks + orvex::FloorMod(orvex::FloorDiv(end, fpb), l.block_count), sizeof(SlotMarks));
  return count;
}

void AudioChannel::clear_ring_half_away(std::atomic<float>* ring, unsigned ring_size, unsigned read_position,
                                        unsigned count) {
  if (ring == nullptr || ring_size == 0) return;
  const unsigned start = static_cast<unsigned>((static_cast<std::uint64_t>(read_position) + ring_size / 2) %
                                               ring_size);
  const unsigned first = std::min(count, ring_size - start);
  ClearRun(ring + start, first);
  ClearRun(ring, count - first);
}

std::uint32_t AudioChannel::ResampledPosition(const Layout& l, unsigned long rate, const ResampledRing& ring,
                                              unsigned index) const {
  if (ring.ring_size == 0) return 0;
  // The reader's unwrapped index on the timeline the writer fills (see
  // WriteResampled): through the clock near now; otherwise extended against
  // the writes' reference carried over to this rate.
  const auto a = static_cast<std::uint32_t>(rate);
  std::int64_t absolute = 0;
  if (!NearNowIndex(PtpWorker::GetPtpTime(), a, index, &absolute)) {
    const std::int64_t reference = write_reference_.load(std::memory_order_relaxed);
    absolute = reference == kNoWrite ? std::int64_t{index}
                                     : orvex::RtpTimestampExtend(ScaleIndex(reference, a, l.native_rate), index);
  }
  return static_cast<std::uint32_t>(orvex::FloorMod(absolute, ring.ring_size));
}

unsigned AudioChannel::get_buffer_resampled(unsigned long sample_rate, unsigned index, float* out,
                                            unsigned count, bool clear) {
  auto rings = resampled_rings();
  auto found = rings->find(sample_rate);
  if (found == rings->end()) {
    add_required_sample_rate(sample_rate);
    rings = resampled_rings();
    found = rings->find(sample_rate);
    if (found == rings->end()) {
      if (const auto n = g_missing_rate.Next()) {
        LOG(ERROR) << "Sample rate " << sample_rate << " not found in the resampled rings (" << n << " times)";
      }
      return 0;
    }
  }
  ResampledRing& ring = *found->second;
  ring.last_read_ns.store(ChannelSteadyNowNs(), std::memory_order_relaxed);
  if (!ring.buffer) {
    if (const auto n = g_missing_rate.Next()) {
      LOG(ERROR) << "Null pointer found for sample rate " << sample_rate << " in the resampled rings (" << n
                 << " times)";
    }
    return 0;
  }
  const Layout& l = layout();
  const std::uint32_t s = ring.ring_size;
  const std::uint32_t position = ResampledPosition(l, sample_rate, ring, index);
  if (count > s || position >= s || ring.capacity < s) {
    if (const auto n = g_resampled_position.Next()) {
      LOG(ERROR) << "sampled_buffer_index " << position << " outside the resampled ring of " << s << " (" << n
                 << " times)";
    }
    return 0;
  }
  LoadSamples(ring.buffer.get(), s, position, out, count);
  if (clear && s / 2 >= count) clear_ring_half_away(ring.buffer.get(), s, position, count);
  return count;
}

bool AudioChannel::add_required_sample_rate(unsigned long rate) {
  std::lock_guard hold(rates_lock_);
  const auto rings = resampled_rings();
  if (rings->contains(rate)) return false;
  const Layout& l = layout();
  if (rate == 0 || l.native_rate == 0) return false;
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
  if (state == nullptr) {
    LOG(ERROR) << "Failed to create SRC_STATE: " << src_strerror(error);
    return false;
  }
  auto ring = std::make_shared<ResampledRing>();
  ring->resampler = state;
  const double q = static_cast<double>(rate) / l.native_rate;
  const auto per_block = static_cast<std::uint32_t>(std::ceil(q * l.frames_per_block));
  ring->ring_size = static_cast<std::uint32_t>(std::floor(q * l.ring_samples));
  ring->capacity = ring->ring_size + 2 * per_block + 2;
  ring->buffer = std::make_unique<std::atomic<float>[]>(ring->capacity);
  ring->scratch.assign(per_block + kScratchSlack, 0.0f);
  const std::int64_t now = ChannelSteadyNowNs();
  ring->last_read_ns.store(now, std::memory_order_relaxed);
  // Rings left unread past their lease go with this change of the map.
  auto next = std::make_shared<ResampledRings>();
  for (const auto& [kept_rate, kept] : *rings) {
    if (now - kept->last_read_ns.load(std::memory_order_relaxed) <= kResampledRingLeaseNs) next->emplace(kept_rate, kept);
  }
  next->emplace(rate, std::move(ring));
  set_resampled_rings(std::move(next));
  return true;
}

bool AudioChannel::remove_required_sample_rate(unsigned long rate) {
  std::lock_guard hold(rates_lock_);
  const auto rings = resampled_rings();
  if (!rings->contains(rate)) return false;
  auto next = std::make_shared<ResampledRings>(*rings);
  next->erase(rate);
  set_resampled_rings(std::move(next));
  return true;
}

std::shared_ptr<const AudioChannel::ResampledRings> AudioChannel::resampled_rings() const {
  std::lock_guard hold(rings_lock_);
  return resampled_;
}

void AudioChannel::set_resampled_rings(std::shared_ptr<const ResampledRings> rings) {
  std::lock_guard hold(rings_lock_);
  resampled_.swap(rings);
  any_resampled_.store(!resampled_->empty(), std::memory_order_release);
}

unsigned AudioChannel::native_clock_for(unsigned long reader_rate, unsigned index) const {
  const Layout& l = layout();
  const std::int64_t native = l.native_rate;
  if (reader_rate == 0 || reader_rate == static_cast<unsigned long>(native)) return index;
  const auto a = static_cast<std::int64_t>(reader_rate);
  std::int64_t absolute = 0;
  if (NearNowIndex(PtpWorker::GetPtpTime(), static_cast<std::uint32_t>(a), index, &absolute)) {
    return static_cast<orvex::RtpTimestamp>(
        ScaleIndex(absolute, static_cast<std::uint32_t>(native), static_cast<std::uint32_t>(a)));
  }
  const double q = static_cast<double>(reader_rate) / static_cast<double>(native);
  return static_cast<unsigned>(std::floor(static_cast<double>(index) / q));
}

bool AudioChannel::check_written(unsigned long reader_rate, unsigned index, unsigned count) {
  if (channel_state_.load(std::memory_order_acquire) != kEnabled) return true;
  const Layout& l = layout();
  if (l.marks == nullptr || l.frames_per_block == 0 || l.block_count == 0 || reader_rate == 0 || count == 0 ||
      l.marker_count < l.block_count) {
    return true;
  }
  unsigned native_index = index;
  std::uint64_t native_length = count;
  if (reader_rate != l.native_rate) {
    native_index = native_clock_for(reader_rate, index);
    native_length = (static_cast<std::uint64_t>(count) * l.native_rate + reader_rate - 1) / reader_rate;
  }
  const std::int64_t fpb = l.frames_per_block;
  const std::int64_t extended = Extend(native_index);
  const std::int64_t spanned =
      (static_cast<std::int64_t>(native_length) + orvex::FloorMod(extended, fpb) - 1) / fpb + 1;
  const std::int64_t first = orvex::FloorDiv(extended, fpb);
  bool all_written = true;
  for (std::int64_t i = 0; i < spanned && i < l.block_count; ++i) {
    const std::int64_t block = first + i;
    const auto slot = static_cast<std::uint32_t>(orvex::FloorMod(block, l.block_count));
    const std::int32_t tag = BlockTag(block);
    if (l.marks[slot].written.load(std::memory_order_acquire) != tag) {
      l.marks[slot].missed.store(tag, std::memory_order_relaxed);
      all_written = false;
    }
  }
  return all_written;
}

int AudioChannel::get_activity() const {
  const std::int64_t last = last_write_ns();
  if (last == 0) return 0;
  if (ChannelSteadyNowNs() - last <= kActiveHorizonNs && !lost()) return 1;
  return 2;
}

float AudioChannel::get_reported_volume() const {
  const std::int64_t last = last_write_ns();
  if (last != 0 && !lost() && ChannelSteadyNowNs() - last <= kActiveHorizonNs) return level_dbfs();
  return kSilenceDbfs;
}

void AudioChannel::clear_buffer() {
  const Layout& l = layout();
  if (l.marks != nullptr) {
    for (std::uint32_t i = 0; i < l.marker_count; ++i) l.marks[i].filled.store(0, std::memory_order_relaxed);
  }
  if (l.ring != nullptr) ZeroSamples(l.ring, l.allocated);
  const auto rings = resampled_rings();
  for (const auto& [rate, ring] : *rings) {
    if (ring->buffer) ZeroSamples(ring->buffer.get(), ring->capacity);
  }
}

void AudioChannel::set_value(unsigned ring_position, float value) {
  const Layout& l = layout();
  if (l.ring != nullptr && ring_position < l.ring_samples) {
    l.ring[ring_position].store(value, std::memory_order_relaxed);
  }
}

unsigned long AudioChannel::sample_rate() const { return layout().native_rate; }

float AudioChannel::level_dbfs() const {
  const float ms = mean_square_.load(std::memory_order_relaxed);
  if (!(ms > 0.0f)) return kSilenceDbfs;
  return std::max(10.0f * std::log10(ms), kSilenceDbfs);
}
unsigned AudioChannel::frames_per_block() const { return layout().frames_per_block; }
unsigned AudioChannel::block_count() const { return layout().block_count; }
unsigned AudioChannel::ring_samples() const { return layout().ring_samples; }

std::string AudioChannel::label() const {
  std::lock_guard hold(label_lock_);
  return label_;
}

void AudioChannel::set_label(std::string label) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(label_lock_);
  label_ = std::move(label);
}
