/*
 * Looks after the folder of playable WAV files: it creates the folder, judges file names, inspects
 * WAV headers, reports free space and clears abandoned uploads. Probe walks the chunks of a file
 * up to its audio data and fills a result whose error text says why the players would refuse it.
 * The path functions turn a stored location into a file path and tell whether a path really lies
 * in the folder. No state is kept between calls; those that need the folder ask Folder() for it
 * each time.
 */
#include "files/library/AudioLibrary.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "files/wav/WavFileParser.h"
#include "logging/EscapeForLog.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::audiolibrary {

namespace {

constexpr std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// What the players accept (WavFileParser.h holds the same limits).
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 384000;
// The largest count that fits the std::uint8_t in which WavFileStream keeps its number of
// channels.
constexpr std::uint32_t kMaxChannels = 255;

// A short read counts as failure and leaves the stream's fail and end bits set, so the stream
// can't be used again until clear().
bool Read(std::istream& in, void* out, std::size_t n) {
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}
// WAV numbers are little-endian; putting them together byte by byte gives the same value on any
// host. On a short read v keeps its old value.
bool Read16(std::istream& in, std::uint32_t& v) {
  std::uint8_t b[2];
  if (!Read(in, b, 2)) return false;
  v = b[0] | (b[1] << 8);
  return true;
}
bool Read32(std::istream& in, std::uint32_t& v) {
  std::uint8_t b[4];
  if (!Read(in, b, 4)) return false;
  // Each byte is widened to unsigned before its shift, as a plain byte would become a signed int
  // and a high top byte would reach the sign bit. The bytes 80 BB 00 00 give 0xBB80, or 48000.
  v = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
  return true;
}
bool Read64(std::istream& in, std::uint64_t& v) {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  if (!Read32(in, lo) || !Read32(in, hi)) return false;
  v = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool EndsWithWav(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // Folds ASCII capitals only, independent of the locale, so "A.WAV" passes as well.
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".wav";
}

// Letters outside ASCII are refused, since their UTF-8 bytes are 0x80 or higher; so is the slash,
// which keeps a name to a single path component.
bool AllowedByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
         c == '_' || c == '-' || c == '(' || c == ')';
}

}  // namespace

// Creates the folder when it is missing. The mode is set only when this call created it, so
// permissions changed later by hand stay. Errors are ignored: the path comes back even if the
// folder couldn't be made, and the caller's own access then fails.
std::filesystem::path Folder() {
  std::filesystem::path folder = FromUtf8(OrvexCoreUtilities::getOrvexFilePath("audio-files"));
  std::error_code ignored;
  // Shared with the owner's group, as the files in it.
  if (std::filesystem::create_directories(folder, ignored))
    std::filesystem::permissions(folder, kSharedFolderMode, std::filesystem::perm_options::replace, ignored);
  return folder;
}

// The first broken rule gives the message. The test for an empty name must stay first, because
// front() and back() are undefined on an empty string.
std::string NameRefusal(const std::string& name) {
  if (name.empty()) return "the file needs a name";
  if (name.size() > kMaxNameBytes) return "the file name is longer than " + std::to_string(kMaxNameBytes) + " characters";
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ') {
    return "the file name can't start with a dot or start or end with a space";
  }
  for (const char c : name) {
    if (!AllowedByte(static_cast<unsigned char>(c))) return "the file name can only use letters, digits, spaces and . _ - ( )";
  }
  if (!EndsWithWav(name)) return "only .wav files can be played";
  return "";
}

// Looser than NameRefusal, for files put in the folder by other means: a valid UTF-8 name with an
// umlaut is listed though NameRefusal turns it down.
bool ListedName(const std::string& name) {
  // A name that is no UTF-8 (a file copied from a system of another encoding)
  // can't travel in a message: listed, it made the whole listing unreadable.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && ValidUtf8Text(name) == name;
}

ProbeResult Probe(const std::filesystem::path& path) {
  ProbeResult result;
  std::error_code error;
  // Only a regular file is opened: opening a pipe put in the folder by hand
  // waits for a writer that never comes, and the call that probed it with it.
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    result.error = "the file can't be read";
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.error = "the file can't be read";
    return result;
  }
  return Probe(in, size);
}

// Returns at the first data chunk, so the format chunk, and ds64 where it is needed, must come
// before it. Values read before a refusal stay in the result next to the error.
ProbeResult Probe(std::istream& in, std::uint64_t size) {
  ProbeResult result;
  char id[4];
  char form[4];
  std::uint32_t ignored = 0;
  if (!Read(in, id, 4) || !Read32(in, ignored) || !Read(in, form, 4) ||
      (std::memcmp(id, "RIFF", 4) != 0 && std::memcmp(id, "RF64", 4) != 0) || std::memcmp(form, "WAVE", 4) != 0) {
    result.error = "this is not a WAV file";
    return result;
  }
  const bool rf64 = std::memcmp(id, "RF64", 4) == 0;
  bool have_format = false;
  std::uint32_t block_align = 0;
  std::uint64_t ds64_data = 0;
  bool have_ds64 = false;
  std::uint64_t at = 12;
  while (true) {
    char chunk[4];
    std::uint32_t chunk_size = 0;
    // A read cut short in the previous chunk leaves the fail bit set, and seekg would then not
    // move.
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if (in.fail() || !Read(in, chunk, 4) || !Read32(in, chunk_size)) {
      result.error = have_format ? "the WAV file has no audio data" : "the WAV file has no format chunk";
      return result;
    }
    const std::uint64_t body = at + 8;
    // Chunks are padded to an even length, and the padding byte is not part of chunk_size: a chunk
    // at 36 with size 5 has its body at 44 and the next chunk at 50. The position is 64 bits wide
    // so that the sum doesn't wrap at 4 GiB.
    at = body + chunk_size + (chunk_size & 1u);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      std::uint32_t tag = 0;
      std::uint32_t channels = 0;
      std::uint32_t rate = 0;
      std::uint32_t byte_rate = 0;
      std::uint32_t align = 0;
      std::uint32_t bits = 0;
      // The six fields take 16 bytes. byte_rate is read only to reach the fields after it.
      if (chunk_size < 16 || !Read16(in, tag) || !Read16(in, channels) || !Read32(in, rate) ||
          !Read32(in, byte_rate) || !Read16(in, align) || !Read16(in, bits)) {
        result.error = "the WAV format chunk is damaged";
        return result;
      }
      if (tag != 1 && tag != 0xFFFE) {
        result.error = "only PCM WAV files can be played (this one is format " + std::to_string(tag) + ")";
        return result;
      }
      // In the extensible format the tag doesn't name the encoding; the GUID does. The extension
      // adds 2 + 2 + 4 + 16 bytes to the first 16, hence the minimum of 40.
      if (tag == 0xFFFE) {
        std::uint32_t extension = 0;
        std::uint32_t valid = 0;
        std::uint32_t mask = 0;
        std::uint8_t guid[16];
        if (chunk_size < 40 || !Read16(in, extension) || !Read16(in, valid) || !Read32(in, mask) ||
            !Read(in, guid, 16)) {
          result.error = "the WAV format chunk is damaged";
          return result;
        }
        if (std::memcmp(guid, kPcmGuid, 16) != 0) {
          result.error = "only PCM WAV files can be played";
          return result;
        }
      }
      // The duration is divided by align and rate further down, so a zero must not get past this
      // point.
      if (channels == 0 || rate == 0 || align == 0) {
        result.error = "the WAV format chunk is damaged";
        return result;
      }
      result.channel_count = channels;
      result.sample_rate = rate;
      result.bits_per_sample = bits;
      block_align = align;
      have_format = true;
    } else if (std::memcmp(chunk, "ds64", 4) == 0 && chunk_size >= 16) {
      std::uint64_t riff = 0;
      have_ds64 = Read64(in, riff) && Read64(in, ds64_data);
      if (!have_ds64) ds64_data = 0;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) {
        result.error = "the WAV file has its data before its format";
        return result;
      }
      if (rf64 && chunk_size == 0xFFFFFFFFu && !have_ds64) {
        result.error = "the RF64 file has no ds64 chunk with the size of its audio data";
        return result;
      }
      // In an RF64 file a 32-bit size of 0xFFFFFFFF says that the real one is in ds64; any other
      // size is taken as it stands, as it is in a RIFF file.
      const std::uint64_t length = rf64 && chunk_size == 0xFFFFFFFFu ? ds64_data : chunk_size;
      // Whole frames first, then milliseconds: 576000 bytes in frames of 6 are 96000 frames, which
      // at 48000 Hz last 2000 ms.
      result.duration_ms = static_cast<std::int64_t>(length / block_align * 1000 / result.sample_rate);
      // The casts lose nothing, as all three values were read from 16-bit fields.
      const wav::Layout layout{.channels = static_cast<std::uint16_t>(result.channel_count),
                               .bits_per_sample = static_cast<std::uint16_t>(result.bits_per_sample),
                               .block_align = static_cast<std::uint16_t>(block_align),
                               .data_size = length};
      // What the players would refuse is refused here too, so that an upload
      // that passes can be played.
      if (result.bits_per_sample != 16 && result.bits_per_sample != 24 && result.bits_per_sample != 32) {
        result.error = "only 16-, 24- and 32-bit PCM WAV files can be played (this one has " +
                       std::to_string(result.bits_per_sample) + " bits)";
      } else if (result.channel_count > kMaxChannels) {
        result.error = "the WAV file has more than " + std::to_string(kMaxChannels) + " channels";
      } else if (result.sample_rate < kMinRate || result.sample_rate > kMaxRate) {
        result.error = "the WAV file's sample rate of " + std::to_string(result.sample_rate) + " Hz can't be played";
      } else if (!layout.frames_as_declared()) {
        result.error = "the WAV file's frames are " + std::to_string(block_align) + " bytes, not the " +
                       std::to_string(layout.frame_bytes()) + " of its " + std::to_string(result.channel_count) +
                       " channels of " + std::to_string(result.bits_per_sample) + " bits";
      } else if (body > size || length > size - body) {
        // body > size is tested first because size - body is unsigned and would wrap. With the
        // body at 44 in a file of 1044 bytes, a length of 1000 passes and 1001 ends here.
        result.error = "the WAV file is shorter than its audio data says";
      } else if (wav::DecodedBytes(layout) > wav::kMaxDecodedBytes) {
        // The limit is on the samples in memory, not on the file: players hold them as floats, so
        // 16-bit audio takes twice its size in the file.
        result.error = "the WAV file is too long to be played: a player holds at most " +
                       std::to_string(wav::kMaxDecodedBytes / (1024 * 1024)) + " MiB of its samples";
      }
      return result;
    }
  }
}

// Returns -1 when the space can't be determined, which callers must tell apart from a full disk.
// The cap keeps a huge value from turning negative in the cast.
std::int64_t FreeBytes() {
  std::error_code error;
  const auto space = std::filesystem::space(Folder(), error);
  if (error) return -1;
  return static_cast<std::int64_t>(std::min<std::uintmax_t>(space.available, INT64_MAX));
}

void RemoveStaleUploads() {
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code error;
  std::filesystem::directory_iterator it(Folder(), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    // rfind with position 0 tests the start of the name only, so finished files are left alone.
    if (ToUtf8(it->path().filename()).rfind(kUploadPrefix, 0) != 0) continue;
    std::error_code time_error;
    const auto written = std::filesystem::last_write_time(it->path(), time_error);
    if (time_error) continue;
    // The age counts from the last write, so an upload that is still receiving data is kept
    // however long ago it began.
    if (now - written > std::chrono::seconds(kStaleUploadSeconds)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// Both paths are resolved first, so a link in the folder that points elsewhere counts as outside.
// The comparison goes by whole components: a sibling "audio-files-old" gives a relative path
// starting with "..". The folder itself gives "." and is not inside.
bool InsideFolder(const std::filesystem::path& path) {
  std::error_code error;
  const auto folder = std::filesystem::weakly_canonical(Folder(), error);
  if (error) return false;
  const auto resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return false;
  const auto rel = resolved.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute() && rel != ".";
}

// Relative locations are taken from the library folder, and absolute ones inside it stay as they
// are. Another absolute path is moved over by its text alone: with a folder named audio-files,
// /old/audio-files/jingles/a.wav becomes jingles/a.wav in the present one.
std::filesystem::path LocationPath(const std::string& location) {
  const std::filesystem::path given = FromUtf8(location);
  const std::filesystem::path folder = Folder();
  if (given.is_relative()) return folder / given;
  if (InsideFolder(given)) return given;
  // The engine records a player's location as an absolute path, which a
  // move of the data folder leaves pointing into the old folder's library.
  const std::filesystem::path normal = given.lexically_normal();
  const std::filesystem::path library_name = folder.filename();
  std::filesystem::path tail;
  bool found = false;
  for (const auto& part : normal) {
    if (part == library_name) {
      found = true;
      // Starting afresh at each match makes the last folder of that name count:
      // /audio-files/backup/audio-files/a.wav leaves only a.wav.
      tail.clear();
    } else if (found) {
      tail /= part;
    }
  }
  // Without the library's name in the path, or with nothing after it, there is nothing to move
  // over.
  if (library_name.empty() || !found || tail.empty()) return given;
  for (const auto& part : tail)
    if (part == "..") return given;
  return folder / tail;
}

// On POSIX a path holds plain bytes, so UTF-8 text passes through both conversions unchanged.
std::filesystem::path FromUtf8(const std::string& text) { return std::filesystem::path(text); }
std::string ToUtf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace orvex::audiolibrary
