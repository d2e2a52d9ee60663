/*
 * Finds the format and the audio in a RIFF or RF64 file by walking its chunks, then turns that
 * audio into interleaved floats. ReadLayout comes first and refuses what a player cannot take; the
 * Layout it returns tells ReadSamples where to read, how much and how wide a sample is. Both
 * position the stream themselves, so it must be seekable but may stand anywhere when they are
 * called. Failures travel as sentences in std::expected, while the small readers below just answer
 * false on a short read.
 */
#include "files/wav/WavFileParser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <sstream>

#include "logging/Log.h"

namespace orvex::wav {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The size aimed at for one read of audio, 64 KiB. ReadSamples rounds it down to whole frames.
constexpr std::size_t kReadPiece = 1 << 16;

// Little-endian reads of a stream; false on a short read.
bool ReadBytes(std::istream& in, void* out, std::size_t n) {
  // A read that hits the end sets the stream's fail bit, so the byte count is asked as well as the
  // stream's state.
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
  return in.good() || static_cast<std::size_t>(in.gcount()) == n;
}
bool ReadU16(std::istream& in, std::uint16_t& v) {
  std::uint8_t b[2];
  if (!ReadBytes(in, b, 2)) return false;
  v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return true;
}
bool ReadU32(std::istream& in, std::uint32_t& v) {
  std::uint8_t b[4];
  if (!ReadBytes(in, b, 4)) return false;
  // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  v = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
  return true;
}
bool ReadU64(std::istream& in, std::uint64_t& v) {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  if (!ReadU32(in, lo) || !ReadU32(in, hi)) return false;
  // The low word comes first in the file, as the bytes within each word do.
  v = (std::uint64_t{hi} << 32) | lo;
  return true;
}
// Moves to an absolute position. The state is cleared first because an earlier read that ran into
// the end leaves the fail bit set, and seekg does nothing on a failed stream.
bool Seek(std::istream& in, std::uint64_t at) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  return !in.fail();
}

// A chunk id is four characters without a terminating zero, so the length has to be given.
std::string Text(const char* id) { return std::string(id, 4); }

// Streams its parts one after another into one string, so numbers and text can be mixed in an
// error sentence.
template <typename... Parts>
std::string Sentence(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

}  // namespace

// Walks from chunk to chunk until the data chunk is found, gathering the format and the ds64 size
// on the way, and then checks the result as a whole. A sentence is returned at the first thing
// that rules the file out.
std::expected<Layout, std::string> ReadLayout(std::istream& in, std::uint64_t file_size, const std::string& path) {
  Layout layout;
  char riff[4];
  char wave[4];
  std::uint32_t riff_size = 0;
  // The header takes 12 bytes: the id, a 32-bit size and the form type. The size is read just to
  // get past it; the walk is bounded by file_size instead.
  if (file_size < 12 || !Seek(in, 0) || !ReadBytes(in, riff, 4) || !ReadU32(in, riff_size) ||
      !ReadBytes(in, wave, 4) || (std::memcmp(riff, "RIFF", 4) != 0 && std::memcmp(riff, "RF64", 4) != 0) ||
      std::memcmp(wave, "WAVE", 4) != 0) {
    return std::unexpected(Sentence("Invalid WAV/BWF/RF64 file format (not RIFF/RF64/WAVE): ", path));
  }
  layout.rf64 = std::memcmp(riff, "RF64", 4) == 0;

  bool have_format = false;
  bool have_data = false;
  bool have_ds64 = false;
  std::uint64_t ds64_data_size = 0;
  std::uint64_t at = 12;
  // A chunk header needs 8 bytes, so a shorter tail ends the walk. Positions are 64 bits wide, and
  // adding a 32-bit chunk size to one near the file's end does not wrap.
  while (at + 8 <= file_size) {
    char id[4];
    std::uint32_t size = 0;
    // A failed read ends the walk, and the check after the loop reports which chunk was not found.
    if (!Seek(in, at) || !ReadBytes(in, id, 4) || !ReadU32(in, size)) break;
    const std::uint64_t body = at + 8;
    // Chunks are padded to an even length, and the pad byte is not part of the declared size. A
    // chunk of 5 bytes with its body at 20 is followed by the next header at 26, not 25.
    const std::uint64_t next = body + size + (size & 1u);
    if (std::memcmp(id, "fmt ", 4) == 0) {
      // The six fields read below take 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes.
      if (size < 16) return std::unexpected(Sentence("Invalid fmt chunk size: ", size));
      if (body + size > file_size) {
        return std::unexpected(Sentence("The fmt chunk of WAV/BWF file ", path, " runs past the end of the file (",
                                        size, " bytes declared)"));
      }
      std::uint16_t tag = 0;
      std::uint16_t channels = 0;
      std::uint32_t rate = 0;
      std::uint32_t byte_rate = 0;
      std::uint16_t block_align = 0;
      std::uint16_t bits = 0;
      if (!ReadU16(in, tag) || !ReadU16(in, channels) || !ReadU32(in, rate) || !ReadU32(in, byte_rate) ||
          !ReadU16(in, block_align) || !ReadU16(in, bits)) {
        return std::unexpected(Sentence("Invalid fmt chunk size: ", size));
      }
      if (tag == kFormatExtensible) {
        // The extension adds 2 + 2 + 4 + 16 bytes to the basic 16, which makes 40. With this tag
        // the real format is named by the GUID at its end.
        if (size < 40) return std::unexpected(Sentence("Invalid WAVE_FORMAT_EXTENSIBLE fmt chunk size: ", size));
        std::uint16_t extension = 0;
        std::uint16_t valid_bits = 0;
        std::uint32_t mask = 0;
        std::uint8_t guid[16];
        if (!ReadU16(in, extension) || !ReadU16(in, valid_bits) || !ReadU32(in, mask) || !ReadBytes(in, guid, 16)) {
          return std::unexpected(Sentence("Invalid WAVE_FORMAT_EXTENSIBLE fmt chunk size: ", size));
        }
        if (std::memcmp(guid, kPcmSubFormat, 16) != 0) {
          return std::unexpected(std::string("WAVE_FORMAT_EXTENSIBLE with non-PCM SubFormat GUID"));
        }
        LOG(INFO) << "WAVE_FORMAT_EXTENSIBLE detected with PCM SubFormat, " << "channels: " << channels
                  << ", valid_bits_per_sample: " << valid_bits << ", channel_mask: 0x" << std::hex << mask << std::dec;
      } else if (tag != kFormatPcm) {
        return std::unexpected(Sentence("Unsupported audio format in WAV/BWF/RF64 file: ", tag));
      }
      // Stored once the format is known to be PCM. The bit count is the width a sample takes in
      // the file; the valid bits of the extended form are logged but do not change the decoding.
      layout.channels = channels;
      layout.sample_rate = rate;
      layout.bits_per_sample = bits;
      layout.block_align = block_align;
      have_format = true;
    } else if (std::memcmp(id, "ds64", 4) == 0) {
      // Only the RIFF and data sizes are read: a ds64 that holds them is
      // taken, as the audio library's probe takes it when the file is uploaded.
      if (size < 16) {
        LOG(WARNING) << "Invalid ds64 chunk size: " << size;
      } else {
        std::uint64_t riff64 = 0;
        // The RIFF size comes first and is read to reach the data size behind it. The data size is
        // used further down for an RF64 file alone.
        if (!ReadU64(in, riff64) || !ReadU64(in, ds64_data_size)) break;
        have_ds64 = true;
        LOG(INFO) << "Found RF64 ds64 chunk, data size: " << ds64_data_size << " bytes";
      }
    } else if (std::memcmp(id, "bext", 4) == 0) {
      LOG(INFO) << "Found BWF bext chunk, skipping " << size << " bytes";
      layout.bext = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      // The format has to come before the audio, as the walk ends at the data chunk and would not
      // see it later.
      if (!have_format) return std::unexpected(Sentence("fmt chunk not found in WAV/BWF file: ", path));
      std::uint64_t data_size = size;
      if (layout.rf64) {
        if (size == 0xFFFFFFFFu && !have_ds64) {
          return std::unexpected(std::string("RF64 file has data chunk with 0xFFFFFFFF but ds64 chunk not found"));
        }
        // The ds64 size stands in for a data chunk size of 0xFFFFFFFF only; a
        // smaller one is the size, as the audio library's probe reads it.
        if (size == 0xFFFFFFFFu) data_size = ds64_data_size;
      }
      layout.data_offset = body;
      layout.data_size = data_size;
      have_data = true;
      // Nothing after the audio is looked at, so a bext chunk that follows it does not set the
      // flag.
      break;
    } else {
      LOG(INFO) << "Found unknown chunk: " << Text(id) << ", skipping " << size << " bytes";
    }
    at = next;
  }
  if (!have_data) {
    return std::unexpected(have_format ? Sentence("data chunk not found in WAV/BWF/RF64 file: ", path)
                                       : Sentence("fmt chunk not found in WAV/BWF file: ", path));
  }
  // What the player cannot play is refused here, before anything is allocated.
  if (layout.bits_per_sample != 16 && layout.bits_per_sample != 24 && layout.bits_per_sample != 32) {
    return std::unexpected(Sentence("Unsupported bits per sample: ", layout.bits_per_sample));
  }
  if (layout.channels == 0 || layout.channels > kMaxChannels) {
    return std::unexpected(Sentence("Unsupported channel count in WAV/BWF/RF64 file: ", layout.channels));
  }
  if (layout.sample_rate < kMinSampleRate || layout.sample_rate > kMaxSampleRate) {
    return std::unexpected(Sentence("Unsupported sample rate in WAV/BWF/RF64 file: ", layout.sample_rate));
  }
  if (!layout.frames_as_declared()) {
    return std::unexpected(Sentence("The frames of WAV/BWF file ", path, " are ", layout.block_align, " bytes, not the ",
                                    layout.frame_bytes(), " of its ", layout.channels, " channels of ",
                                    layout.bits_per_sample, " bits"));
  }
  // The offset is compared first so that the subtraction cannot wrap below zero. In a file of 100
  // bytes with audio at 44, a declared size of 56 passes and 57 is refused.
  if (layout.data_offset > file_size || layout.data_size > file_size - layout.data_offset) {
    return std::unexpected(Sentence("The data chunk of WAV/BWF file ", path, " runs past the end of the file (",
                                    layout.data_size, " bytes declared, ", file_size - std::min(file_size, layout.data_offset),
                                    " present)"));
  }
  return layout;
}

// Decodes the audio piece by piece into one vector sized beforehand. It expects a layout that
// ReadLayout accepted: a sample width other than 2 or 3 bytes is decoded as 4.
std::expected<std::vector<float>, std::string> ReadSamples(std::istream& in, const Layout& layout) {
  const std::uint64_t frame = layout.frame_bytes();
  if (frame == 0) return std::vector<float>{};
  const std::uint64_t frames = FramesRead(layout);
  if (layout.data_size / frame > frames)
    LOG(WARNING) << "File is very large (" << layout.data_size / frame * frame << " bytes), limiting read to 4GB";
  // Whole frames alone are read: 1003 declared bytes with 4-byte frames give 250 frames, 1000
  // bytes.
  const std::uint64_t wanted = frames * frame;
  const unsigned width = layout.bits_per_sample / 8u;
  if (const std::uint64_t decoded = DecodedBytes(layout); decoded > kMaxDecodedBytes)
    return std::unexpected(Sentence("WAV/BWF file too large to play: its ", frames * layout.channels,
                                    " samples would take ", decoded, " bytes as floats, more than the ",
                                    kMaxDecodedBytes, " bytes one player holds"));
  std::vector<float> samples;
  try {
    samples.resize(static_cast<std::size_t>(frames * layout.channels));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Sentence("Not enough memory for the ", frames * layout.channels,
                                    " samples of the WAV/BWF file"));
  }
  if (!Seek(in, layout.data_offset)) return std::unexpected(std::string("Cannot seek to the audio of the WAV/BWF file"));
  // Whole frames per piece, so that a piece never ends inside a sample.
  const std::size_t piece = std::max<std::size_t>(1, kReadPiece / frame) * frame;
  // With 6-byte frames a piece is 10922 frames, 65532 bytes.
  std::vector<std::uint8_t> buffer(piece);
  std::uint64_t received = 0;
  std::size_t out = 0;
  while (received < wanted) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, wanted - received));
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    // A read that stops early can end inside a sample; the bytes of that broken sample are left
    // out.
    const std::size_t whole = got / width * width;
    for (std::size_t i = 0; i < whole; i += width) {
      const std::uint8_t* b = &buffer[i];
      float v = 0.0f;
      if (width == 2) {
        // The cast to 16 signed bits gives the sign: 0x8000 becomes -32768 and scales to -1.0.
        v = static_cast<float>(static_cast<std::int16_t>(b[0] | (b[1] << 8))) * (1.0f / 32768.0f);
      } else if (width == 3) {
        std::int32_t s = b[0] | (b[1] << 8) | (b[2] << 16);
        // Extends the sign of a 24-bit value: 0x800000 less 0x1000000 is -8388608, which scales to
        // -1.0.
        if (s & 0x800000) s -= 0x1000000;
        v = static_cast<float>(s) * (1.0f / 8388608.0f);
      } else {
        const std::uint32_t u = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
                                (std::uint32_t{b[3]} << 24);
        // Scaled as a double, which holds any 32-bit integer exactly, so rounding happens once, in
        // the cast to float.
        v = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u)) * (1.0 / 2147483648.0));
      }
      samples[out++] = v;
    }
    received += got;
    if (got < n) break;
  }
  if (received < wanted) {
    LOG(WARNING) << "Partial read: Expected: " << wanted << " bytes, read: " << received << " bytes";
    // Cut back to whole frames so that the channels stay aligned and no zeros from the resize
    // remain. 1002 bytes of 4-byte stereo frames leave 250 frames, 500 samples.
    const std::size_t whole_frames = static_cast<std::size_t>(received / frame);
    samples.resize(whole_frames * layout.channels);
  }
  return samples;
}

}  // namespace orvex::wav
