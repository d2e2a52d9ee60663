/*
 * Parses a recorded WAV file at fixed byte offsets and, separately, runs command-line audio tools
 * on the same path, so that a test can compare the two views. The parser reads the whole file into
 * a string, decodes little-endian fields from it and copies out the samples. The tool queries pick
 * their numbers out of the printed text with regular expressions. Nothing is shared between calls;
 * an empty optional means that no usable answer came back.
 */
#pragma once

// Reads back a 16-bit PCM WAV file as a recording writes it (with or without
// a bext chunk) and asks independent tools (sox, ffprobe) what they see.

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::testing {

// Header values are kept as the file states them and are not checked against each other or against
// the file's length.
struct InspectedWav {
  std::uint32_t riff_size = 0;
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  bool has_bext = false;
  std::string bext_description;
  std::string bext_originator;
  std::string bext_originator_reference;
  std::string bext_date;
  std::string bext_time;
  std::uint64_t bext_time_reference = 0;
  std::uint16_t bext_version = 0;
  std::uint32_t data_size = 0;
  std::size_t data_offset = 0;
  std::size_t file_size = 0;
  std::vector<std::int16_t> samples;  // interleaved, as far as the file holds them

  // Whole frames only: 7 stereo samples count as 3 frames.
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
  // Neither index is checked, so keep frame below frames() and channel below channels. In stereo,
  // frame 3 of channel 1 is samples[7].
  std::int16_t at(std::size_t frame, std::size_t channel) const { return samples[frame * channels + channel]; }
};

// Goes from the highest byte down; the bytes 44 AC 00 00 (hex) give 44100. The cast to an unsigned
// byte keeps values from 0x80 up from sign-extending over the rest. The caller must make sure that
// four bytes exist at the offset.
inline std::uint32_t WavLe32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
inline std::uint16_t WavLe16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
// A field that fills its whole width has no NUL; find then gives npos and all n characters are
// kept.
inline std::string WavText(const std::string& b, std::size_t at, std::size_t n) {
  std::string s = b.substr(at, n);
  return s.substr(0, s.find('\0'));
}

// Empty when the file is not a RIFF/WAVE file laid out as a recording's.
inline std::optional<InspectedWav> InspectWav(const std::string& path) {
  const std::string b = ReadWholeFile(path);
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  InspectedWav w;
  w.file_size = b.size();
  w.riff_size = WavLe32(b, 4);
  w.format = WavLe16(b, 20);
  w.channels = WavLe16(b, 22);
  w.sample_rate = WavLe32(b, 24);
  w.byte_rate = WavLe32(b, 28);
  w.block_align = WavLe16(b, 32);
  w.bits = WavLe16(b, 34);
  std::size_t data = 36;
  // A bext chunk is recognised only directly after the 36 bytes of RIFF header and 16-byte fmt
  // chunk. Its body starts at 44 and takes 602 bytes, so the data chunk header begins at 646 and
  // ends at 654, the least size accepted here.
  if (b.compare(36, 4, "bext") == 0) {
    if (b.size() < 654) return std::nullopt;
    w.has_bext = true;
    w.bext_description = WavText(b, 44, 256);
    w.bext_originator = WavText(b, 300, 32);
    w.bext_originator_reference = WavText(b, 332, 32);
    w.bext_date = WavText(b, 364, 10);
    w.bext_time = WavText(b, 374, 8);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Low 5 and high 1 give 4294967301.
    w.bext_time_reference = WavLe32(b, 382) | (static_cast<std::uint64_t>(WavLe32(b, 386)) << 32);
    w.bext_version = WavLe16(b, 390);
    data = 646;
  }
  if (b.compare(data, 4, "data") != 0) return std::nullopt;
  w.data_size = WavLe32(b, data + 4);
  w.data_offset = data + 8;
  // Counted from the bytes present, not from data_size, so a test can compare the two. An odd last
  // byte is dropped.
  const std::size_t bytes = b.size() - w.data_offset;
  w.samples.resize(bytes / 2);
  std::memcpy(w.samples.data(), b.data() + w.data_offset, w.samples.size() * 2);
  return w;
}

// What `sox --i` reports.
struct SoxInfo {
  int channels = 0;
  int rate = 0;
  int bits = 0;
  // Stays -1 when sox prints no sample count, which tells that apart from an empty file's 0.
  long long samples = -1;  // frames
};

inline std::optional<SoxInfo> SoxInfoOf(const std::string& path) {
  const auto r = RunShellCommand("sox --i '" + path + "'");
  if (r.code != 0) return std::nullopt;
  SoxInfo info;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Channels\s*:\s*(\d+))"))) info.channels = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Sample Rate\s*:\s*(\d+))"))) info.rate = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Precision\s*:\s*(\d+)-bit)"))) info.bits = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(= (\d+) samples)"))) info.samples = std::stoll(m[1]);
  return info;
}

// The rough frequency sox's `stat` finds in one channel (counted from 1).
inline std::optional<double> SoxFrequencyOf(const std::string& path, int channel) {
  const auto r = RunShellCommand("sox '" + path + "' -n remix " + std::to_string(channel) + " stat");
  std::smatch m;
  // sox prints its stat report on stderr, hence err and not out. A failed run shows up as a
  // missing match.
  if (!std::regex_search(r.err, m, std::regex(R"(Rough\s+frequency:\s*(-?\d+))"))) return std::nullopt;
  return std::stod(m[1]);
}

// The RMS amplitude (full scale 1) sox's `stat` finds in one channel (counted from 1).
inline std::optional<double> SoxRmsOf(const std::string& path, int channel) {
  const auto r = RunShellCommand("sox '" + path + "' -n remix " + std::to_string(channel) + " stat");
  std::smatch m;
  if (!std::regex_search(r.err, m, std::regex(R"(RMS\s+amplitude:\s*([0-9.]+))"))) return std::nullopt;
  return std::stod(m[1]);
}

// What ffprobe reports for the first audio stream.
struct FfprobeInfo {
  int channels = 0;
  int rate = 0;
  int bits = 0;
  double duration = -1;
};

inline std::optional<FfprobeInfo> FfprobeInfoOf(const std::string& path) {
  const auto r = RunShellCommand(
      "ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate,bits_per_sample,duration "
      "-of default=noprint_wrappers=1 '" + path + "'");
  if (r.code != 0) return std::nullopt;
  FfprobeInfo info;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(channels=(\d+))"))) info.channels = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(sample_rate=(\d+))"))) info.rate = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(bits_per_sample=(\d+))"))) info.bits = std::stoi(m[1]);
  // A duration printed as N/A does not match and leaves -1.
  if (std::regex_search(r.out, m, std::regex(R"(duration=([0-9.]+))"))) info.duration = std::stod(m[1]);
  return info;
}

}  // namespace orvex::testing
