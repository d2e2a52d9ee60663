#pragma once

// One mono channel of 32-bit float samples in a ring of whole blocks covering
// 1.2 s at the channel's native rate, addressed by media-clock sample index.
// One producer writes at the index of its audio; any number of consumers read
// at their own index (normally the media clock minus the playout delay). The
// media clock is the only coupling: no queue, no lock around the ring.
//
// Positions: the 32-bit index is extended to 64 bits against the index of a
// recent write (RtpTimestampExtend), and the ring position is that extended
// index modulo the ring length. For whole blocks this is slot x frames per
// block with slot = block mod block count; across the 2^32 wrap the blocks
// simply continue, so writes and reads around the wrap meet where they should.
// A write of any length lands at its true position and may cross the ring end.
//
// Resampled rings: a ring at reader rate a holds the sample of unwrapped
// reader index A at A mod its size, and the producer starts the converter's
// output for a native block at unwrapped native index N at floor(N x a /
// native rate), carrying on from where the last block's output ended. Both
// sides unwrap their 32-bit index through the clock's 64-bit index when it
// lies near now (otherwise against the writes' reference), so that writer and
// readers agree on every sample for any ratio of the rates, any block length
// and across the wrap of either index.
//
// Publication: the producer writes a block's samples and then publishes the
// block with one release store of its tag (the extended block number, see
// BlockTag) in the slot's `filled` word; a reader acquires that word, copies
// the block and reads the word again. A slot holds the last lap written into
// it, and a read gets that lap (as a ring position would), except that a slot
// erased by a clearing reader (word 0) or being refilled by the producer
// (kFilling) reads as silence without its samples being touched. The first
// write of a lap into a slot marks it kFilling before it stores a sample and
// zeroes the part of the block it does not cover; later writes of the same
// lap (the rest of a block written in pieces, a duplicate) store over the
// published samples and publish the tag again.
//
// Memory model: every sample word is an atomic, so a reader racing the
// producer on one slot is never a data race; it sees old or new samples,
// never torn words. The copy of a slot works as a seqlock: the producer
// stores kFilling before its sample stores, which are release stores, and the
// reader copies with acquire loads before it loads the slot word again, so a
// copy that saw any sample of a new lap sees the slot word changed and is
// dropped for silence: a copy holds one lap, whole. (On x86 these are the
// same plain moves as relaxed ones; no standalone fence, which
// ThreadSanitizer would not follow.) A reader's clear only stores 0 into the
// slot words of the blocks half a ring ahead. The per-block written and
// missed markers (late arrivals, concealment) follow the same release and
// acquire pairing. The ring geometry is one immutable Layout published with
// release by enable; a Layout or array that enable replaces is retired, never
// freed while the channel exists, because a reader may still hold it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"

class AudioChannelManager;
struct SRC_STATE_tag;

class AudioChannel {
 public:
  enum State : std::uint8_t { kFree = 0, kEnabling = 1, kEnabled = 2, kReleasing = 3 };

  // A copy of the ring at another sample rate, filled by the producer through
  // a one-channel sinc converter as it writes native blocks.
  struct ResampledRing {
    ResampledRing() = default;
    ~ResampledRing();
    ResampledRing(const ResampledRing&) = delete;
    ResampledRing& operator=(const ResampledRing&) = delete;

    std::unique_ptr<std::atomic<float>[]> buffer;
    std::uint32_t capacity = 0;
    std::uint32_t ring_size = 0;
    SRC_STATE_tag* resampler = nullptr;
    // Steady ns of the last read at this rate (or of the ring's making):
    // the producer fills the ring only while its readers come back.
    std::atomic<std::int64_t> last_read_ns{0};
    // Producer-only state.
    std::uint32_t next_write_position = 0;
    std::int64_t next_index = 0;  // extended native index expected next
    bool contiguous = false;
    bool idle = false;  // left unread past the lease and erased
    std::vector<float> scratch;  // converter output before it is stored
  };
  // How long a resampled ring is filled after its last read. Its readers go
  // without saying so (a route removed, a stream or call ended), and a ring
  // nobody reads would cost the producer a sinc conversion per block for as
  // long as the channel lives; past the lease it is erased and left alone,
  // and the next ring made for the channel drops it.
  static constexpr std::int64_t kResampledRingLeaseNs = 2'000'000'000;
  using ResampledRings = std::map<std::uint64_t, std::shared_ptr<ResampledRing>>;

  AudioChannel();
  ~AudioChannel();
  AudioChannel(const AudioChannel&) = delete;
  AudioChannel& operator=(const AudioChannel&) = delete;

  void set_owner(AudioChannelManager* owner) { owner_ = owner; }

  bool enable(EntityKey key, int channel_index, unsigned long sample_rate, unsigned long audio_format_code,
              unsigned long packet_time_code, unsigned int custom_packet_time_us);
  bool disable();

  // Writes count samples starting at media-clock index `index`; returns the
  // number written (0 on refusal). Producer only. A producer that writes
  // several channels at one instant passes the steady clock's now (ns, the
  // clock of last_write_ns) it read once.
  unsigned set_buffer(unsigned index, const float* samples, unsigned count);
  unsigned set_buffer(unsigned index, const float* samples, unsigned count, std::int64_t now_ns);
  // The place of packets that never came, found when a later one arrived:
  // `silence` is written as set_buffer writes it, over what an earlier lap
  // left, but the blocks stay unwritten, so that a consumer's concealment
  // hides the loss and a packet arriving late for them counts as late. A
  // block that the silence and the next packet share (packets that do not
  // begin on the channel's blocks) stays unwritten too until audio fills it.
  // Producer only.
  unsigned set_gap(unsigned index, const float* silence, unsigned count);
  unsigned set_gap(unsigned index, const float* silence, unsigned count, std::int64_t now_ns);

  // Reads count samples at `index` of the given rate into out; returns the
  // number delivered (0 with out zeroed for a channel that is not enabled).
  // With clear set, the samples half a ring ahead of the read are erased.
  unsigned get_buffer(unsigned long sample_rate, unsigned index, float* out, unsigned count, bool clear);
  unsigned get_buffer_native(unsigned index, float* out, unsigned count, bool clear);
  unsigned get_buffer_resampled(unsigned long sample_rate, unsigned index, float* out, unsigned count,
                                bool clear);

  static void clear_ring_half_away(std::atomic<float>* ring, unsigned ring_size, unsigned read_position,
                                   unsigned count);

  bool add_required_sample_rate(unsigned long rate);
  bool remove_required_sample_rate(unsigned long rate);
  std::shared_ptr<const ResampledRings> resampled_rings() const;
  void set_resampled_rings(std::shared_ptr<const ResampledRings> rings);

  int perform_resampling(ResampledRing& ring, unsigned long rate, const float* in, unsigned in_frames,
                         float* out, unsigned out_capacity, unsigned* generated);

  // True when every block a read of count samples at reader index `index`
  // (reader rate `reader_rate`) covers has been written; marks the missing ones.
  bool check_written(unsigned long reader_rate, unsigned index, unsigned count);
  unsigned native_clock_for(unsigned long reader_rate, unsigned index) const;

  // 0 never written, 1 active (written within 450 ms and not lost), 2 lost.
  int get_activity() const;
  float get_reported_volume() const;

  void clear_buffer();
  void set_value(unsigned ring_position, float value);

  // Status and identity, readable from any thread.
  std::uint8_t channel_state() const { return channel_state_.load(std::memory_order_acquire); }
  bool is_enabled() const { return channel_state() == kEnabled; }
  EntityKey key() const { return key_.load(std::memory_order_relaxed); }
  int channel_index() const { return channel_index_.load(std::memory_order_relaxed); }
  AudioChannelKey channel_key() const { return {key(), channel_index()}; }
  unsigned long sample_rate() const;
  unsigned frames_per_block() const;
  unsigned block_count() const;
  unsigned ring_samples() const;
  unsigned long audio_format_code() const { return format_code_.load(std::memory_order_relaxed); }
  unsigned long packet_time_code() const { return packet_time_code_.load(std::memory_order_relaxed); }
  unsigned custom_packet_time_us() const { return custom_us_.load(std::memory_order_relaxed); }
  std::uint64_t late_arrivals() const { return late_arrivals_.load(std::memory_order_relaxed); }
  // Counts the slot's claims: a channel made again under the same key and
  // index (its stream updated or recreated) is a new claim all the same.
  std::uint64_t claim_count() const { return claims_.load(std::memory_order_acquire); }
  bool lost() const { return lost_.load(std::memory_order_relaxed); }
  void set_lost(bool lost) { lost_.store(lost, std::memory_order_relaxed); }
  std::uint8_t browser_source() const { return browser_source_.load(std::memory_order_relaxed); }
  void set_browser_source(std::uint8_t mark) { browser_source_.store(mark, std::memory_order_relaxed); }
  // The RMS level of the last block written (-72 dBFS for silence).
  float level_dbfs() const;
  std::int64_t last_write_ns() const { return last_write_ns_.load(std::memory_order_relaxed); }
  // False until the producer's first write since the channel was enabled: a
  // ring that was never written holds only zeros.
  bool ever_written() const { return write_reference_.load(std::memory_order_relaxed) != kNoWrite; }
  // The operator's label of the channel; cleared when another channel takes the slot.
  std::string label() const;
  void set_label(std::string label);
  unsigned last_write_start() const { return last_write_start_.load(std::memory_order_relaxed); }
  unsigned last_write_end() const { return last_write_end_.load(std::memory_order_relaxed); }
  unsigned last_read_start() const { return last_read_start_.load(std::memory_order_relaxed); }
  unsigned last_read_end() const { return last_read_end_.load(std::memory_order_relaxed); }

  // Frames per block for a rate and packet time code (0 when none applies).
  static unsigned FramesPerBlock(unsigned long sample_rate, unsigned long packet_time_code,
                                 unsigned custom_packet_time_us);
  // Blocks in the 1.2 s ring for a rate and block length (0 for no blocks).
  static unsigned BlockCount(unsigned long sample_rate, unsigned frames_per_block);

  static constexpr float kSilenceDbfs = -72.0f;
  static constexpr std::int64_t kActiveHorizonNs = 450'000'000;

 private:
  // A slot's markers side by side, four slots a cache line: a write or a
  // read of a block finds all of them in one line, where three arrays cost
  // three lines, each cold once a lap.
  struct SlotMarks {
    std::atomic<std::int32_t> filled{0};   // the tag of the block the slot holds, or 0 or kFilling
    std::atomic<std::int32_t> written{0};  // the tag of the block last completed in the slot
    std::atomic<std::int32_t> missed{0};   // the tag of a block a reader found not written
    // The stretch of the lap `filled` holds that producers wrote with audio,
    // not with a gap's silence: its first sample | one past its last << 16.
    std::atomic<std::uint32_t> real{0};
  };
  static_assert(sizeof(SlotMarks) == 16);

  struct Layout {
    std::atomic<float>* ring = nullptr;
    std::uint32_t allocated = 0;
    std::uint32_t block_count = 0;
    std::uint32_t frames_per_block = 0;
    std::uint32_t ring_samples = 0;
    SlotMarks* marks = nullptr;
    std::uint32_t marker_count = 0;
    std::uint32_t native_rate = 48000;
    bool operator==(const Layout&) const = default;
  };

  const Layout& layout() const { return *layout_.load(std::memory_order_acquire); }
  // The extended (64-bit) native index of a 32-bit native index.
  std::int64_t Extend(unsigned index) const;
  void WriteResampled(const Layout& l, unsigned index, std::int64_t extended, const float* samples, unsigned count,
                      std::int64_t now_ns);
  std::uint32_t ResampledPosition(const Layout& l, unsigned long rate, const ResampledRing& ring,
                                  unsigned index) const;
  int perform_resampling(ResampledRing& ring, unsigned long rate, const float* in, unsigned in_frames,
                         float* out, unsigned out_capacity, unsigned* generated, unsigned* used);
  static std::int32_t BlockTag(std::int64_t block);
  // Writes count samples at index, audio (real) or the silence of a gap.
  unsigned Write(unsigned index, const float* samples, unsigned count, std::int64_t now_ns, bool real);
  // Stores one stretch of a write that lies within one block and publishes
  // it; true when the block now holds audio from its first sample to its last.
  static bool FillBlock(const Layout& l, std::int64_t block, std::uint32_t from, std::uint32_t to,
                        const float* samples, bool real);
  // Copies one stretch of a read within one slot, or silence for a slot erased or being refilled.
  static void CopyBlock(const Layout& l, std::uint32_t slot, std::uint32_t from, std::uint32_t to, float* out);
  static void EraseBlocks(const Layout& l, std::int64_t first, std::int64_t last);
  static constexpr std::int32_t kFilling = -1;
  std::uint32_t session_id() const { return EntityKeySession(key()); }

  std::atomic<std::uint8_t> channel_state_{kFree};
  AudioChannelManager* owner_ = nullptr;
  std::atomic<bool> lost_{false};
  std::atomic<std::uint8_t> browser_source_{0};

  // Ring storage; the current and every retired array stay until destruction.
  std::atomic<const Layout*> layout_;
  std::vector<std::unique_ptr<Layout>> layouts_;
  std::vector<std::unique_ptr<std::atomic<float>[]>> rings_;
  std::vector<std::unique_ptr<SlotMarks[]>> marker_arrays_;

  mutable std::mutex rings_lock_;  // guards only the pointer below
  std::shared_ptr<const ResampledRings> resampled_;
  std::atomic<bool> any_resampled_{false};  // resampled_ holds a ring
  std::mutex rates_lock_;  // serialises changes of the map

  std::atomic<unsigned long> format_code_{4};
  std::atomic<unsigned long> packet_time_code_{3};
  std::atomic<unsigned> custom_us_{0};
  std::atomic<EntityKey> key_{0};
  std::atomic<int> channel_index_{0};
  mutable std::mutex label_lock_;
  std::string label_;

  // The index every 32-bit index is extended against: the extended index of
  // a recent write (kNoWrite before the first). The producer moves it only
  // once the writes have gone kReferenceSlack samples past it, which extends
  // every index near the writes the same way, so that the readers' copy of
  // its cache line stays valid between moves.
  static constexpr std::int64_t kNoWrite = INT64_MIN;
  static constexpr std::int64_t kReferenceSlack = std::int64_t{1} << 24;
  std::atomic<std::int64_t> write_reference_{kNoWrite};

  // What the producer stores on every write, in a cache line of its own; and
  // what each read stores, in another, so that neither side's stores evict
  // the words the other reads on every period.
  alignas(64) std::atomic<unsigned> last_write_start_{0};
  std::atomic<unsigned> last_write_end_{0};
  std::atomic<float> mean_square_{0.0f};  // of the last block written
  std::atomic<std::int64_t> last_write_ns_{0};
  std::atomic<std::uint64_t> late_arrivals_{0};
  std::atomic<std::uint64_t> claims_{0};
  alignas(64) mutable std::atomic<unsigned> last_read_start_{0};
  mutable std::atomic<unsigned> last_read_end_{0};
};
