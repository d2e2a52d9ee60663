#pragma once

// The reading of PCM WAV, BWF and RF64 files for the audio-file players: the
// chunk walk up to the data chunk, and the conversion of the audio to floats.
// Every size a file declares is checked against what the file holds before
// anything is read or allocated for it, so a truncated or lying file is refused
// with a sentence and never read past its end.

#include <cstdint>
#include <expected>
#include <istream>
#include <string>
#include <vector>

namespace orvex::wav {

// The KSDATAFORMAT_SUBTYPE_PCM GUID as stored in a file.
inline constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Sample rates and channel counts a player accepts.
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;
inline constexpr std::uint32_t kMaxChannels = 255;

struct Layout {
  bool rf64 = false;
  bool bext = false;  // a "bext" chunk lies before the data chunk
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t block_align = 0;  // bytes of one frame, as the format chunk declares it
  std::uint64_t data_offset = 0;  // the first byte of the audio
  std::uint64_t data_size = 0;    // bytes of audio, as declared (ds64 in RF64)
  std::uint64_t frame_bytes() const { return std::uint64_t{channels} * (bits_per_sample / 8u); }
  // A player reads a frame as the channels' samples side by side: a file whose
  // declared frame is of another size (24-bit samples in 4-byte slots, a
  // damaged header) would play as noise, or for another time than it lasts.
  bool frames_as_declared() const { return block_align == frame_bytes(); }
};

// Walks the chunks of a file of `file_size` bytes from its start. The error is
// the whole sentence to log, naming `path` where it helps.
std::expected<Layout, std::string> ReadLayout(std::istream& in, std::uint64_t file_size, const std::string& path);

// The most one player holds of a file's audio as float samples (2 GiB: 93
// minutes of 48 kHz stereo); a file whose audio would take more is refused
// before anything is allocated, as an allocation the system grants on credit
// can end the engine when the samples are written.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{1} << 31;
// The most of a file's audio a player reads: 2^32 - 1 bytes.
inline constexpr std::uint64_t kReadLimit = 0xFFFFFFFFull;

// The whole frames of a file's audio a player reads, and what their samples
// take as floats. The audio library's probe judges a file by the same numbers,
// so that a file it lists as playable is one a player takes.
inline std::uint64_t FramesRead(const Layout& layout) {
  const std::uint64_t frame = layout.frame_bytes();
  if (frame == 0) return 0;
  const std::uint64_t frames = layout.data_size / frame;
  return frames * frame > kReadLimit ? kReadLimit / frame : frames;
}
inline std::uint64_t DecodedBytes(const Layout& layout) {
  return FramesRead(layout) * layout.channels * sizeof(float);
}

// The audio of a file whose layout was read, interleaved, scaled to -1..1.
// Reads at most the whole frames of 2^32 - 1 bytes, and refuses a file whose
// samples would take more than kMaxDecodedBytes as floats.
std::expected<std::vector<float>, std::string> ReadSamples(std::istream& in, const Layout& layout);

}  // namespace orvex::wav
