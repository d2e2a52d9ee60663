// The WAV/BWF/RF64 reader of the players and the library's probe on crafted
// files: what good files hold, and every truncated or lying header refused
// with its sentence, never read past the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/library/AudioLibrary.h"
#include "files/WavBytes.h"
#include "files/wav/WavFileParser.h"
#include "support/TempFolder.h"

namespace {

using orvex::testing::WavBytes;

// Either reading step can fail: layout then holds the error, or samples stays empty although
// layout has a value. A test that expects audio therefore checks the sample count and not just the
// layout.
struct ParsedWav {
  std::expected<orvex::wav::Layout, std::string> layout;
  std::vector<float> samples;
};

// The size handed to the reader is the true length of bytes, so a header that declares more than
// that is lying about this very string.
ParsedWav ParseWavText(const std::string& bytes) {
  std::istringstream in(bytes);
  // The name f.wav turns up in the player's sentences, and the rows of HostileWavs about frame
  // sizes spell it out. Renaming it here breaks them.
  ParsedWav parsed{orvex::wav::ReadLayout(in, bytes.size(), "f.wav"), {}};
  if (parsed.layout) {
    // Reads from the same stream that ReadLayout has already moved through. The error text is
    // dropped here; the test of the too large file calls ReadSamples itself to see it.
    auto samples = orvex::wav::ReadSamples(in, *parsed.layout);
    if (samples) parsed.samples = *samples;
  }
  return parsed;
}

// Gives the probe the same bytes and the same size as ParseWavText gives the player's reader, so
// the two verdicts on one file can be compared.
orvex::audiolibrary::ProbeResult ProbeText(const std::string& bytes) {
  std::istringstream in(bytes);
  return orvex::audiolibrary::Probe(in, bytes.size());
}

TEST(WavFileParserTest, ReadsPcmExtensibleRf64AndBwfLayouts) {
  // 16-bit stereo: 16384 plays as 0.5, -32768 as -1.
  auto stereo = ParseWavText(WavBytes().Header().Fmt(1, 2, 48000, 16).Data16({16384, -32768, 0, 1}).bytes());
  ASSERT_TRUE(stereo.layout) << stereo.layout.error();
  EXPECT_EQ(stereo.layout->channels, 2);
  EXPECT_FALSE(stereo.layout->bext);
  ASSERT_EQ(stereo.samples.size(), 4u);
  EXPECT_EQ(stereo.samples[0], 0.5f);
  EXPECT_EQ(stereo.samples[1], -1.0f);
  EXPECT_FLOAT_EQ(stereo.samples[3], 1.0f / 32768);

  // Extensible 24-bit; the sign comes from bit 23. A LIST chunk of odd size
  // with its pad byte and a bext chunk come first; chunks after data are not read.
  WavBytes ext;
  // LIST declares 3 bytes but takes 4 with its pad byte. The explicit length 4 keeps that final
  // zero, which a plain literal would lose, and bext would then start one byte early. The 2 bytes
  // of bext need no pad.
  ext.Header().Chunk("LIST", 3).Raw(std::string("abc\0", 4)).Chunk("bext", 2).Raw("zz").Extensible(1, 44100, 24);
  // Two little-endian 24-bit samples: 00 00 40 is 0x400000, or 4194304 / 8388608 = 0.5, and FF FF
  // FF is -1. The junk chunk declares almost 4 GiB and has no body.
  ext.Chunk("data", 6).Raw(std::string("\x00\x00\x40\xFF\xFF\xFF", 6)).Chunk("junk", 0xFFFFFFF0u);
  auto wide = ParseWavText(ext.bytes());
  ASSERT_TRUE(wide.layout) << wide.layout.error();
  EXPECT_TRUE(wide.layout->bext);
  ASSERT_EQ(wide.samples.size(), 2u);
  EXPECT_EQ(wide.samples[0], 0.5f);
  EXPECT_FLOAT_EQ(wide.samples[1], -1.0f / 8388608);

  // RF64: the data size 0xFFFFFFFF comes from ds64, a whole one or one of
  // only the two sizes; a data chunk size below it is the size, whatever ds64
  // says (as the library's probe reads them, so a player does too).
  struct Rf64 {
    // The first is the declared size of the ds64 chunk, the second the size written in the data
    // chunk; ds64_data is the audio size that ds64 gives.
    std::uint32_t ds64, data_chunk;
    std::uint64_t ds64_data;
  };
  // In order: a whole ds64, one that ends after its two sizes, and a data chunk that states its
  // own 4 bytes while ds64 claims 1 TiB.
  for (const Rf64 c : {Rf64{28, 0xFFFFFFFFu, 4}, Rf64{16, 0xFFFFFFFFu, 4}, Rf64{28, 4, 1ull << 40}}) {
    // The sum wraps in 32 bits and still tells the three cases apart: 27, 15 and 32.
    SCOPED_TRACE(c.ds64 + c.data_chunk);
    WavBytes rf64;
    rf64.Header("RF64").Chunk("ds64", c.ds64).U64(0).U64(c.ds64_data);
    // The two sizes take 16 bytes; the 8-byte sample count and the 4-byte table length bring the
    // body to the declared 28. Written in the short case too, these 12 bytes would be taken for
    // the next chunk.
    if (c.ds64 == 28) rf64.U64(2).U32(0);
    rf64.Fmt(1, 1, 48000, 16).Chunk("data", c.data_chunk).U16(100).U16(200);
    auto big = ParseWavText(rf64.bytes());
    ASSERT_TRUE(big.layout) << big.layout.error();
    EXPECT_TRUE(big.layout->rf64);
    // All three cases must end at the 4 bytes really present, which are two mono 16-bit samples.
    EXPECT_EQ(big.layout->data_size, 4u);
    EXPECT_EQ(big.samples.size(), 2u);
    const auto probe = ProbeText(rf64.bytes());
    EXPECT_EQ(probe.error, "");
    EXPECT_EQ(probe.sample_rate, 48000u);
  }

  // 32-bit: full scale negative is -1.
  auto deep = ParseWavText(WavBytes().Header().Fmt(1, 1, 96000, 32).Chunk("data", 4).U32(0x80000000u).bytes());
  // The samples are not tested for success on their own: at(0) throws on an empty vector, which
  // fails the test instead of reading outside it.
  ASSERT_TRUE(deep.layout);
  EXPECT_EQ(deep.samples.at(0), -1.0f);
}

TEST(WavFileParserTest, ProbeReportsFormatAndDuration) {
  std::vector<std::int16_t> second(96000, 0);  // 2 channels x 48000 frames = 192000 bytes
  const auto probe = ProbeText(WavBytes().Header().Fmt(1, 2, 48000, 16).Data16(second).bytes());
  EXPECT_EQ(probe.error, "");
  EXPECT_EQ(probe.channel_count, 2u);
  EXPECT_EQ(probe.sample_rate, 48000u);
  EXPECT_EQ(probe.bits_per_sample, 16u);
  // 192000 bytes at 48000 frames of 4 bytes a second last exactly one second, so no rounding
  // enters the result.
  EXPECT_EQ(probe.duration_ms, 1000);
}

// Hostile files: the player's sentence and the probe's (upload) text.
struct HostileWav {
  const char* name;
  std::string bytes;
  const char* player_error;  // the start of the sentence
  // Compared as a whole, while player_error need only match the beginning.
  const char* probe_error;
};

// The two readers may word one flaw differently. A fmt chunk declared past the end is a fmt error
// to the player, while the probe reports missing audio data; with data before fmt, the player
// misses the fmt chunk and the probe names the order.
std::vector<HostileWav> HostileWavs() {
  // Copied into a string because bytes() returns a reference into the temporary builder, which is
  // gone after this statement.
  const std::string fmt = WavBytes().Header().Fmt(1, 2, 48000, 16).bytes();
  // Rows keep the rest of the file plausible so that the intended check answers. In the frame size
  // rows the stated frame is 2 bytes against 2 x 2 = 4, and 8 against 2 x 3 = 6. In the last row
  // 0xFFFFFFFF plus its pad byte would be 0 in 32-bit arithmetic, and a walk would go on from the
  // wrong place.
  return {
      {"empty", "", "Invalid WAV/BWF/RF64 file format", "this is not a WAV file"},
      {"header cut short", "RIFF\x10\x00", "Invalid WAV/BWF/RF64 file format", "this is not a WAV file"},
      {"not WAVE", WavBytes().Raw("RIFF").U32(4).Raw("AVI ").bytes(), "Invalid WAV/BWF/RF64 file format",
       "this is not a WAV file"},
      {"only the header", WavBytes().Header().bytes(), "fmt chunk not found", "the WAV file has no format chunk"},
      {"ends after fmt", fmt, "data chunk not found", "the WAV file has no audio data"},
      {"fmt too small", WavBytes().Header().Chunk("fmt ", 8).U32(1).U32(2).bytes(), "Invalid fmt chunk size: 8",
       "the WAV format chunk is damaged"},
      {"fmt cut short", WavBytes().Header().Chunk("fmt ", 16).U16(1).U16(2).bytes(), "The fmt chunk of WAV/BWF file",
       "the WAV format chunk is damaged"},
      {"fmt past the end", WavBytes().Header().Chunk("fmt ", 0x7FFFFFF0).U16(1).U16(2).U32(48000).U32(0).U16(4).U16(16).bytes(),
       "The fmt chunk of WAV/BWF file", "the WAV file has no audio data"},
      {"data before fmt", WavBytes().Header().Data16({1, 2}).Fmt(1, 1, 48000, 16).bytes(), "fmt chunk not found",
       "the WAV file has its data before its format"},
      {"data past the end", WavBytes(WavBytes().Header().Fmt(1, 2, 48000, 16)).Chunk("data", 1000).U32(0).bytes(),
       "The data chunk of WAV/BWF file", "the WAV file is shorter than its audio data says"},
      {"data size 0xFFFFFFFF in RIFF", WavBytes(WavBytes().Header().Fmt(1, 1, 48000, 16)).Chunk("data", 0xFFFFFFFFu).U32(0).bytes(),
       "The data chunk of WAV/BWF file", "the WAV file is shorter than its audio data says"},
      {"RF64 without ds64", WavBytes(WavBytes().Header("RF64").Fmt(1, 1, 48000, 16)).Chunk("data", 0xFFFFFFFFu).U32(0).bytes(),
       "RF64 file has data chunk with 0xFFFFFFFF but ds64 chunk not found",
       "the RF64 file has no ds64 chunk with the size of its audio data"},
      {"RF64 ds64 lying", WavBytes(WavBytes().Header("RF64").Chunk("ds64", 28).U64(0).U64(1ull << 40).U64(0).U32(0).Fmt(1, 1, 48000, 16))
                              .Chunk("data", 0xFFFFFFFFu).U32(0).bytes(),
       "The data chunk of WAV/BWF file", "the WAV file is shorter than its audio data says"},
      {"float", WavBytes(WavBytes().Header().Fmt(3, 1, 48000, 32)).Data16({0, 0}).bytes(),
       "Unsupported audio format in WAV/BWF/RF64 file: 3", "only PCM WAV files can be played (this one is format 3)"},
      {"extensible float", WavBytes(WavBytes().Header().Extensible(2, 48000, 32, false)).Data16({0, 0, 0, 0}).bytes(),
       "WAVE_FORMAT_EXTENSIBLE with non-PCM SubFormat GUID", "only PCM WAV files can be played"},
      {"extensible too small", WavBytes().Header().Chunk("fmt ", 18).U16(0xFFFE).U16(1).U32(48000).U32(0).U16(2).U16(16).U16(0).bytes(),
       "Invalid WAVE_FORMAT_EXTENSIBLE fmt chunk size: 18", "the WAV format chunk is damaged"},
      {"8-bit", WavBytes(WavBytes().Header().Fmt(1, 1, 48000, 8)).Chunk("data", 2).U16(0).bytes(),
       "Unsupported bits per sample: 8", "only 16-, 24- and 32-bit PCM WAV files can be played (this one has 8 bits)"},
      {"no channels", WavBytes(WavBytes().Header().Chunk("fmt ", 16).U16(1).U16(0).U32(48000).U32(0).U16(2).U16(16)).Data16({0}).bytes(),
       "Unsupported channel count in WAV/BWF/RF64 file: 0", "the WAV format chunk is damaged"},
      {"300 channels", WavBytes(WavBytes().Header().Fmt(1, 300, 48000, 16)).Data16(std::vector<std::int16_t>(300)).bytes(),
       "Unsupported channel count in WAV/BWF/RF64 file: 300", "the WAV file has more than 255 channels"},
      {"sample rate 0", WavBytes(WavBytes().Header().Fmt(1, 1, 0, 16)).Chunk("data", 2).U16(0).bytes(),
       "Unsupported sample rate in WAV/BWF/RF64 file: 0", "the WAV format chunk is damaged"},
      {"sample rate 7 Hz", WavBytes(WavBytes().Header().Fmt(1, 1, 7, 16)).Chunk("data", 2).U16(0).bytes(),
       "Unsupported sample rate in WAV/BWF/RF64 file: 7", "the WAV file's sample rate of 7 Hz can't be played"},
      {"frames of 2 bytes for 16-bit stereo",
       WavBytes(WavBytes().Header().Chunk("fmt ", 16).U16(1).U16(2).U32(48000).U32(96000).U16(2).U16(16)).Data16({0, 0}).bytes(),
       "The frames of WAV/BWF file f.wav are 2 bytes, not the 4 of its 2 channels of 16 bits",
       "the WAV file's frames are 2 bytes, not the 4 of its 2 channels of 16 bits"},
      {"24-bit samples in 4-byte slots",
       WavBytes(WavBytes().Header().Chunk("fmt ", 16).U16(1).U16(2).U32(48000).U32(384000).U16(8).U16(24)).Data16({0, 0, 0, 0}).bytes(),
       "The frames of WAV/BWF file f.wav are 8 bytes, not the 6 of its 2 channels of 24 bits",
       "the WAV file's frames are 8 bytes, not the 6 of its 2 channels of 24 bits"},
      {"chunk size wraps the walk", WavBytes().Header().Chunk("LIST", 0xFFFFFFFFu).Raw("xx").bytes(),
       "fmt chunk not found", "the WAV file has no format chunk"},
  };
}

TEST(WavFileParserTest, HostileFilesAreRefusedWithTheirSentences) {
  for (const HostileWav& c : HostileWavs()) {
    SCOPED_TRACE(c.name);
    const ParsedWav parsed = ParseWavText(c.bytes);
    // error() may only be called when there is no value, so this has to stop the test before the
    // next line. It also ends the loop, and later rows are not tried.
    ASSERT_FALSE(parsed.layout.has_value());
    // Only the beginning is compared, since the player's sentence may go on with details of the
    // file.
    EXPECT_TRUE(parsed.layout.error().starts_with(c.player_error)) << parsed.layout.error();
    EXPECT_EQ(ProbeText(c.bytes).error, c.probe_error);
  }
}

// A file whose audio would take more than a player holds as floats is refused
// before any of it is allocated or read: a 4 GiB file of 16-bit samples took
// 8 GiB, which the system may grant on credit and then end the engine for.
// The files are sparse: their audio takes no disk.
TEST(WavFileParserTest, AFileTooLargeToHoldIsRefusedBeforeItIsRead) {
  struct Case {
    std::uint16_t channels, bits;
    // Kept in 64 bits for the arithmetic on the file size, though it must fit the 32-bit size of a
    // data chunk.
    std::uint64_t data_bytes;
    std::string error;  // empty: read
  };
  // The first row has (2^32 - 2) / 2 = 2147483647 samples, 4 bytes each as floats. The second is
  // just over the limit: 2^28 + 1 stereo frames are 536870914 samples, or 2147483656 bytes, 8 more
  // than allowed. The last is small and must be read.
  const Case cases[] = {
      {1, 16, (std::uint64_t{1} << 32) - 2, "WAV/BWF file too large to play: its 2147483647 samples would take "
                                            "8589934588 bytes as floats, more than the 2147483648 bytes one "
                                            "player holds"},
      {2, 24, 6 * ((std::uint64_t{1} << 28) + 1), "WAV/BWF file too large to play: its 536870914 samples would "
                                                  "take 2147483656 bytes as floats, more than the 2147483648 bytes "
                                                  "one player holds"},
      {2, 16, 4'800, ""},
  };
  const orvex::testing::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_bytes);
    const std::string path = folder.file("big.wav");
    WavBytes bytes;
    bytes.Header().Fmt(1, c.channels, 48000, c.bits).Chunk("data", static_cast<std::uint32_t>(c.data_bytes));
    // Guards the cast above: a larger row would be cut to 32 bits and the header would declare
    // another size than the file has.
    if (c.data_bytes > 0xFFFFFFFFull) FAIL() << "a RIFF data chunk holds less";
    {
      // The block closes the stream, so the header is in the file before it is grown and probed.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes.bytes();
    }
    // Growing the file adds zeros after the header, so its length agrees with the declared data
    // size and the reader can't refuse it as cut short.
    std::filesystem::resize_file(path, bytes.bytes().size() + c.data_bytes);
    // The library's probe lists the file as one no player takes, by the same numbers.
    EXPECT_EQ(orvex::audiolibrary::Probe(path).error.empty(), c.error.empty()) << orvex::audiolibrary::Probe(path).error;
    std::ifstream in(path, std::ios::binary);
    // The layout of an oversized file is still read successfully; the limit is ReadSamples' to
    // enforce.
    const auto layout = orvex::wav::ReadLayout(in, std::filesystem::file_size(path), path);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    const auto samples = orvex::wav::ReadSamples(in, *layout);
    if (c.error.empty()) {
      ASSERT_TRUE(samples.has_value()) << samples.error();
      // Counts samples over all channels, not frames: 4800 bytes of 16-bit stereo give 2400.
      EXPECT_EQ(samples->size(), c.data_bytes / (c.bits / 8));
    } else {
      ASSERT_FALSE(samples.has_value());
      EXPECT_EQ(samples.error(), c.error);
    }
  }
}

TEST(WavFileParserTest, EveryPrefixOfAGoodFileIsRefusedOrReadWithinIt) {
  WavBytes good;
  // The odd bext chunk puts a pad byte into the file, so one of the cuts falls between a chunk's
  // body and its pad. The zero is built by count because a literal would give an empty string.
  good.Header().Chunk("bext", 3).Raw("abc").Raw(std::string(1, '\0')).Fmt(1, 2, 48000, 24);
  good.Chunk("data", 12).Raw(std::string(12, '\x11'));
  const std::string& bytes = good.bytes();
  // Stops before the full length of 68 bytes. From 56 bytes on the data header is complete, and
  // only its 12 bytes of audio are short.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const ParsedWav parsed = ParseWavText(bytes.substr(0, n));
    EXPECT_FALSE(parsed.layout.has_value()) << n << " bytes";
    EXPECT_FALSE(ProbeText(bytes.substr(0, n)).error.empty()) << n << " bytes";
  }
  // Shows that the uncut file is good, so the refusals above come from the cuts. 12 bytes are two
  // stereo frames of 24 bits, hence 4 samples.
  const ParsedWav whole = ParseWavText(bytes);
  ASSERT_TRUE(whole.layout) << whole.layout.error();
  EXPECT_EQ(whole.samples.size(), 4u);
}

}  // namespace
