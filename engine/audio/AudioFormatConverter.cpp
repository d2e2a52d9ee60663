/*
 * Turns float samples into packet payloads and back, with one dispatcher for each direction that
 * picks the method by payload format. Encoders return the bytes written; the PCM, G.711 and Opus
 * decoders return frames per channel; 0 stands for refused or failed input. The integer formats
 * pass through short runs on the stack and keep nothing between calls. Opus does keep state from
 * packet to packet, so its handles are used under lock_; the constructor creates them or leaves
 * them null, and the methods that use one test it first. The WavPack encoder and its scratch
 * buffer share that lock and are made by the first packet that needs them.
 */
#include "audio/AudioFormatConverter.h"

#include <opus_multistream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "common/AudioPayloadFormat.h"
#include "audio/G711.h"
#include "logging/Log.h"
#include "audio/SampleBlocks.h"
#include "video/core/WavPackBlock.h"
#include "video/core/WavPackBlockEncoder.h"

namespace {

constexpr float kScale16 = 32768.0f;  // G.711's linear values are 16-bit samples
constexpr std::int64_t kRateLimitUs = 5'000'000;

// One last-logged time per rate-limited message for the whole process.
std::atomic<std::int64_t> g_no_encoder_logged_us{std::numeric_limits<std::int64_t>::min()};
std::atomic<std::int64_t> g_no_decoder_logged_us{std::numeric_limits<std::int64_t>::min()};
// A stream's sender decides what it sends: a flood of packets that do not
// decode is logged once in the interval, not once a packet.
std::atomic<std::int64_t> g_decode_failed_logged_us{std::numeric_limits<std::int64_t>::min()};

// True when the caller may log now. The minimum value means nothing was logged yet; it is tested
// first because subtracting it from now would overflow. When several threads read the same old
// time, the exchange lets one of them store the new time and log, and the others get false.
// Relaxed order is enough because no other data is published through the time.
bool DueForLog(std::atomic<std::int64_t>& last_us) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_us.load(std::memory_order_relaxed);
  if (last != std::numeric_limits<std::int64_t>::min() && now - last <= kRateLimitUs) return false;
  return last_us.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// Zero and negative rates are refused before the cast, which would turn -1 into 4294967295. The
// leading :: matters: without it the name would find this function again and recurse.
bool IsOpusRate(std::int32_t rate) { return rate > 0 && ::IsOpusRate(static_cast<std::uint32_t>(rate)); }

// The 16-bit linear value of a sample, on the L16 scale.
inline std::int32_t ToInt16Range(float x) { return orvex::samples::ToPcmInteger(x, orvex::samples::kL16FullScale); }
// Samples of a payload taken every `stride` bytes from p, in runs: the byte
// gathering is plain, the scaling goes through vector lanes. An L24 sample is
// loaded as four bytes (the fourth belongs to what follows) unless it is the
// last one and `last_ends_payload` is set.
void DecodeL24(const std::uint8_t* p, std::size_t stride, float* out, std::size_t n, bool last_ends_payload) {
  // The run is a fixed stack buffer, so decoding allocates nothing. With n = 150 the runs hold 64,
  // 64 and 22 samples.
  constexpr std::size_t kRun = 64;
  std::int32_t run[kRun];
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t m = std::min(kRun, n - start);
    // Just the run that reaches n gives up its last wide load: with n = 150 the third run has m =
    // 22 and wide = 21. The loop condition keeps m at 1 or more, so m - 1 cannot wrap.
    const std::size_t wide = last_ends_payload && start + m == n ? m - 1 : m;
    const std::uint8_t* q = p + start * stride;
    std::size_t k = 0;
    for (; k < wide; ++k, q += stride) {
      std::uint32_t word;
      std::memcpy(&word, q, 4);
      // The swap puts the first payload byte on top, and the signed shift then drops the fourth
      // byte and extends the sign. Bytes 12 34 56 78 become 0x12345678 and then 0x123456; bytes 80
      // 00 00 with anything behind them become -8388608.
      run[k] = static_cast<std::int32_t>(__builtin_bswap32(word)) >> 8;
    }
    for (; k < m; ++k, q += stride) {
      // Gives the same value as the wide load without touching a fourth byte: the sample is built
      // in the top 24 bits so that the shift down carries its sign.
      run[k] = static_cast<std::int32_t>((std::uint32_t{q[0]} << 24) | (std::uint32_t{q[1]} << 16) |
                                         (std::uint32_t{q[2]} << 8)) >> 8;
    }
    orvex::samples::FromL24Integers(run, out + start, m);
  }
}

void DecodeL16(const std::uint8_t* p, std::size_t stride, float* out, std::size_t n) {
  constexpr std::size_t kRun = 64;
  std::int32_t run[kRun];
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t m = std::min(kRun, n - start);
    const std::uint8_t* q = p + start * stride;
    for (std::size_t k = 0; k < m; ++k, q += stride) {
      std::uint16_t word;
      std::memcpy(&word, q, 2);
      // The cast through int16_t restores the sign before widening: bytes FF FE swap to 0xFFFE and
      // are stored as -2, not 65534.
      run[k] = static_cast<std::int16_t>(__builtin_bswap16(word));
    }
    orvex::samples::FromL16Integers(run, out + start, m);
  }
}

// The payload bytes of n samples stored every `stride` bytes from o, in runs
// as the decoding is. An L24 sample goes out as the four big-endian bytes of
// v << 8 (the fourth is written over by what follows) for the first `wide`
// samples, as three bytes for the others.
void EncodeL24(const float* in, std::uint8_t* o, std::size_t n, std::size_t stride, std::size_t wide) {
  constexpr std::size_t kRun = 64;
  std::int32_t run[kRun];
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t m = std::min(kRun, n - start);
    orvex::samples::ToL24Integers(in + start, run, m);
    // wide counts from the first sample of the whole call, so each run takes its own share of it.
    // The comparison keeps the unsigned subtraction from wrapping once start has passed wide. With
    // n = 100 and wide = 99 the first run stores 64 samples as four bytes, the second 35, and the
    // last sample goes out as three.
    const std::size_t four = std::min(m, wide > start ? wide - start : 0);
    std::size_t k = 0;
    for (; k < four; ++k, o += stride) {
      // After the shift the low byte is zero, and the swap places it last: -2 becomes 0xFFFFFE00
      // and is stored as FF FF FE 00. That trailing zero lands on the following sample's first
      // byte, so the following sample has to be written later.
      const std::uint32_t word = __builtin_bswap32(static_cast<std::uint32_t>(run[k]) << 8);
      std::memcpy(o, &word, 4);
    }
    for (; k < m; ++k, o += stride) {
      const auto v = static_cast<std::uint32_t>(run[k]);
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
    }
  }
}

void EncodeL16(const float* in, std::uint8_t* o, std::size_t n, std::size_t stride) {
  constexpr std::size_t kRun = 64;
  std::int32_t run[kRun];
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t m = std::min(kRun, n - start);
    orvex::samples::ToL16Integers(in + start, run, m);
    for (std::size_t k = 0; k < m; ++k, o += stride) {
      // The cast keeps the low 16 bits of the two's complement value, so -2 is written as FF FE.
      const std::uint16_t word = __builtin_bswap16(static_cast<std::uint16_t>(run[k]));
      std::memcpy(o, &word, 2);
    }
  }
}

// The two numbers are those the constructor maps to Opus applications: 2 selects the audio one,
// and 0 falls through to restricted low delay. The remaining settings keep the defaults of the
// struct.
OpusEncoderSettings DefaultSettings(bool low_delay) {
  OpusEncoderSettings settings;
  settings.application = low_delay ? 0 : 2;
  return settings;
}

}  // namespace

std::string AudioFormatConverter::OpusRateError(std::int32_t sample_rate) {
  if (IsOpusRate(sample_rate)) return {};
  std::ostringstream text;
  text << "Opus needs a sample rate of 8000, 12000, 16000, 24000 or 48000 Hz; this stream runs at "
       << sample_rate << " Hz.";
  return text.str();
}

AudioFormatConverter::AudioFormatConverter(std::int32_t sample_rate, std::int32_t channels, bool low_delay)
    : AudioFormatConverter(sample_rate, channels, DefaultSettings(low_delay)) {}

// A negative channel count is stored as 0, so the later casts to size_t cannot give a huge count.
// Creation failures are logged and not thrown: the object still serves the other formats, and the
// Opus methods return 0 for a handle that is null.
AudioFormatConverter::AudioFormatConverter(std::int32_t sample_rate, std::int32_t channels,
                                           const OpusEncoderSettings& settings)
    : sample_rate_(sample_rate), channels_(channels < 0 ? 0 : channels) {
  // Opus handles exist only at an Opus rate and for one to 255 channels (what
  // an Opus stream carries); otherwise every Opus call is refused. A stream of
  // another format may hold 256 channels: it makes no Opus handles.
  if (IsOpusRate(sample_rate_) && channels_ > 0 && channels_ <= kMaxOpusChannels) {
    // The mapping is the identity: channel i of the interleaved audio is coded channel i. Opus
    // numbers the two sides of a coupled stream first, so for stereo 0 is left and 1 is right.
    std::vector<unsigned char> mapping(static_cast<std::size_t>(channels_));
    for (std::size_t i = 0; i < mapping.size(); ++i) mapping[i] = static_cast<unsigned char>(i);
    // Two channels are one coupled stereo stream: the plain stereo Opus packet
    // that "opus/48000/2" names and every RTP Opus peer decodes. Two mono
    // streams would make a packet whose first frame is self-delimited, which
    // such a peer reads as one stream and plays as loud noise. Any other count
    // is one mono stream a channel.
    const int streams = channels_ == 2 ? 1 : channels_;
    const int coupled = channels_ == 2 ? 1 : 0;
    // Any value other than 1 or 2 selects restricted low delay, not just 0.
    const int application = settings.application == 1   ? OPUS_APPLICATION_VOIP
                            : settings.application == 2 ? OPUS_APPLICATION_AUDIO
                                                        : OPUS_APPLICATION_RESTRICTED_LOWDELAY;
    int error = OPUS_OK;
    opus_encoder_ = opus_multistream_encoder_create(sample_rate_, channels_, streams, coupled, mapping.data(),
                                                    application, &error);
    if (error != OPUS_OK || opus_encoder_ == nullptr) {
      LOG(ERROR) << "Failed to create Opus multistream encoder: " << opus_strerror(error);
      opus_encoder_ = nullptr;
    }
    // The decoder is created whether or not the encoder was, so one direction can work while the
    // other handle is null.
    error = OPUS_OK;
    opus_decoder_ =
        opus_multistream_decoder_create(sample_rate_, channels_, streams, coupled, mapping.data(), &error);
    if (error != OPUS_OK || opus_decoder_ == nullptr) {
      LOG(ERROR) << "Failed to create Opus multistream decoder: " << opus_strerror(error);
      opus_decoder_ = nullptr;
    }
  }
  // Runs after the handles are made, because the settings are applied to the live encoder. Without
  // an encoder it returns false, which is ignored here.
  SetOpusSettings(settings);
}

// The Opus handles are raw pointers owned by this object alone; copying is deleted, so each is
// destroyed once.
AudioFormatConverter::~AudioFormatConverter() {
  std::lock_guard hold(lock_);
  if (opus_encoder_ != nullptr) opus_multistream_encoder_destroy(opus_encoder_);
  if (opus_decoder_ != nullptr) opus_multistream_decoder_destroy(opus_decoder_);
  opus_encoder_ = nullptr;
  opus_decoder_ = nullptr;
  wavpack_scratch_.clear();
  wavpack_.reset();
}

// Applies the settings to the running encoder, so they can change in the middle of a stream; the
// lock keeps them from landing inside an encode call. False without a log line means there is no
// encoder.
bool AudioFormatConverter::SetOpusSettings(const OpusEncoderSettings& settings) {
  std::lock_guard hold(lock_);
  // A bitrate of zero or less leaves the choice to Opus. Complexity and loss are pulled into the
  // ranges Opus accepts instead of being refused: a complexity of 12 becomes 10, a loss of -5
  // becomes 0.
  const opus_int32 bitrate = settings.bitrate > 0 ? settings.bitrate : OPUS_AUTO;
  const opus_int32 complexity = std::clamp(settings.complexity, 0, 10);
  const opus_int32 loss = std::clamp(settings.packet_loss_percent, 0, 100);
  if (opus_encoder_ == nullptr) return false;
  // Each comparison adds 1 when its setting was refused. All five are tried regardless, so a false
  // result can still leave the accepted ones in force.
  int refused = 0;
  refused += opus_multistream_encoder_ctl(opus_encoder_, OPUS_SET_BITRATE(bitrate)) != OPUS_OK;
  refused += opus_multistream_encoder_ctl(opus_encoder_, OPUS_SET_COMPLEXITY(complexity)) != OPUS_OK;
  refused += opus_multistream_encoder_ctl(opus_encoder_, OPUS_SET_INBAND_FEC(settings.fec ? 1 : 0)) != OPUS_OK;
  refused += opus_multistream_encoder_ctl(opus_encoder_, OPUS_SET_DTX(settings.dtx ? 1 : 0)) != OPUS_OK;
  refused += opus_multistream_encoder_ctl(opus_encoder_, OPUS_SET_PACKET_LOSS_PERC(loss)) != OPUS_OK;
  if (refused == 0) return true;
  LOG(WARNING) << "Opus encoder refused " << refused << " of its settings (bitrate " << bitrate << ", complexity "
               << complexity << ", fec " << settings.fec << ", dtx " << settings.dtx << ", loss " << loss << "%)";
  return false;
}

void AudioFormatConverter::LimitOpusPacketBytes(std::size_t bytes) {
  std::lock_guard hold(lock_);
  // Read by ConvertToOpus under the same lock, so a new bound takes effect from the next packet
  // encoded.
  opus_packet_limit_ = bytes;
}

std::size_t AudioFormatConverter::ConvertToFormat(const float* in, std::uint8_t* out, std::size_t frames,
                                                  std::uint64_t format) {
  // An empty packet counts as a caller's error here and is logged, unlike in the PCM and G.711
  // methods, which return 0 for zero frames without a message.
  if (in == nullptr || out == nullptr || frames == 0) {
    LOG(ERROR) << "Invalid input parameters in ConvertToFormat";
    return 0;
  }
  switch (format) {
    case kPayloadL16: return ConvertToSint16(in, out, frames);
    case kPayloadL24: return ConvertToSint24(in, out, frames);
    case kPayloadOpus: return ConvertToOpus(in, out, frames);
    case kPayloadG711Ulaw: return ConvertToG711U(in, out, frames);
    case kPayloadG711Alaw: return ConvertToG711A(in, out, frames);
    case kPayloadWavPack: return ConvertToWavPack(in, out, frames);
    default: LOG(ERROR) << "Unsupported audio format"; return 0;
  }
}

// Mind the units: the size passed in is in bytes, max_frames counts frames per channel, and the
// order of the two differs from a plain frame count on the encoding side.
std::size_t AudioFormatConverter::ConvertFromFormat(const std::uint8_t* payload, float* out,
                                                    std::size_t payload_bytes, std::size_t max_frames,
                                                    std::uint64_t format) {
  switch (format) {
    case kPayloadL16: return ConvertFromSint16(payload, out, payload_bytes, max_frames);
    case kPayloadL24: return ConvertFromSint24(payload, out, payload_bytes, max_frames);
    case kPayloadOpus: return ConvertFromOpus(payload, out, payload_bytes, max_frames);
    case kPayloadG711Ulaw: return ConvertFromG711U(payload, out, payload_bytes, max_frames);
    case kPayloadG711Alaw: return ConvertFromG711A(payload, out, payload_bytes, max_frames);
    case kPayloadWavPack: return ConvertFromWavPack(payload, out, payload_bytes, max_frames);
    default: LOG(ERROR) << "Unsupported audio format"; return 0;
  }
}

std::size_t AudioFormatConverter::ConvertToSint16(const float* in, std::uint8_t* out, std::size_t frames) {
  if (out == nullptr) {
    LOG(ERROR) << "Null output buffer in ConvertToSint16";
    return 0;
  }
  if (channels_ == 0 || in == nullptr) return 0;
  // The input is interleaved, so frames are multiplied by channels: 480 stereo frames are 960
  // samples and 1920 bytes.
  const std::size_t n = frames * static_cast<std::size_t>(channels_);
  EncodeL16(in, out, n, 2);
  return n * 2;
}

std::size_t AudioFormatConverter::ConvertToSint24(const float* in, std::uint8_t* out, std::size_t frames) {
  if (out == nullptr) {
    LOG(ERROR) << "Null output buffer in ConvertToSint24";
    return 0;
  }
  if (channels_ == 0 || in == nullptr) return 0;
  const std::size_t n = frames * static_cast<std::size_t>(channels_);
  // The last sample goes out as three bytes so that writing stops exactly at n * 3. Two stereo
  // frames are four samples: three wide stores and one narrow one, 12 bytes in all. With zero
  // frames n - 1 wraps, but the encoder loops over n and writes nothing.
  EncodeL24(in, out, n, 3, n - 1);
  return n * 3;
}

std::size_t AudioFormatConverter::ConvertToG711U(const float* in, std::uint8_t* out, std::size_t frames) {
  if (out == nullptr) {
    LOG(ERROR) << "Null output buffer in ConvertToG711U";
    return 0;
  }
  if (channels_ == 0 || in == nullptr) return 0;
  const std::size_t n = frames * static_cast<std::size_t>(channels_);
  // Each float is first brought to the 16-bit linear scale that G.711 companding works on. One
  // sample makes one byte, so the sample count is also the byte count.
  for (std::size_t i = 0; i < n; ++i) out[i] = orvex::g711::EncodeUlaw(ToInt16Range(in[i]));
  return n;
}

std::size_t AudioFormatConverter::ConvertToG711A(const float* in, std::uint8_t* out, std::size_t frames) {
  if (out == nullptr) {
    LOG(ERROR) << "Null output buffer in ConvertToG711A";
    return 0;
  }
  if (channels_ == 0 || in == nullptr) return 0;
  const std::size_t n = frames * static_cast<std::size_t>(channels_);
  for (std::size_t i = 0; i < n; ++i) out[i] = orvex::g711::EncodeAlaw(ToInt16Range(in[i]));
  return n;
}

std::size_t AudioFormatConverter::ConvertFromSint16(const std::uint8_t* payload, float* out,
                                                    std::size_t payload_bytes, std::size_t) {
  if (channels_ == 0 || payload == nullptr || out == nullptr) return 0;
  const std::size_t n = payload_bytes / 2;
  DecodeL16(payload, 2, out, n);
  // Both divisions round down: 1923 bytes for a stereo stream are 961 samples, reported as 480
  // frames.
  return n / static_cast<std::size_t>(channels_);
}

std::size_t AudioFormatConverter::ConvertFromSint24(const std::uint8_t* payload, float* out,
                                                    std::size_t payload_bytes, std::size_t) {
  if (channels_ == 0 || payload == nullptr || out == nullptr) return 0;
  const std::size_t n = payload_bytes / 3;
  // The last argument is true because the interleaved payload ends with its last sample, so that
  // one must not be loaded as four bytes.
  DecodeL24(payload, 3, out, n, true);
  return n / static_cast<std::size_t>(channels_);
}

std::size_t AudioFormatConverter::ConvertPlanarToPcm(const float* const* channels, std::uint8_t* out,
                                                     std::size_t frames, std::uint64_t format) const {
  if (channels_ <= 0 || channels == nullptr || out == nullptr || !DecodesPlanar(format)) return 0;
  const auto c_count = static_cast<std::size_t>(channels_);
  // All channel pointers are checked before the first store, so a refused call leaves the output
  // untouched.
  for (std::size_t c = 0; c < c_count; ++c)
    if (channels[c] == nullptr) return 0;
  const bool l24 = format == kPayloadL24;
  const std::size_t width = l24 ? 3 : 2;
  const std::size_t total = frames * c_count;
  // Each channel's samples go to their place in the payload. With L24 every
  // channel but the last stores four bytes a sample, the fourth being the
  // first byte of the next channel's sample, written over when that channel
  // comes; the last channel's fourth byte would be the next frame's, already
  // written: it stores three (with one channel only its very last sample does).
  const std::size_t stride = width * c_count;
  // The channels must go in ascending order. For stereo L24 the stride is 6: channel 0 stores
  // bytes 0 to 3 and 6 to 9, then channel 1 stores 3 to 5 and 9 to 11 and so replaces the spilled
  // zeros at 3 and 9.
  for (std::size_t c = 0; c < c_count; ++c) {
    std::uint8_t* o = out + width * c;
    if (l24) {
      // With 480 stereo frames wide is 480 for channel 0 and 0 for channel 1; with 480 mono frames
      // it is 479. The test for frames above zero keeps the subtraction from wrapping.
      const std::size_t wide = c + 1 < c_count ? frames : (c_count == 1 && frames > 0 ? frames - 1 : 0);
      EncodeL24(channels[c], o, frames, stride, wide);
    } else {
      EncodeL16(channels[c], o, frames, stride);
    }
  }
  return total * width;
}

// Both planar methods refuse other formats through this test, which lets them treat whatever is
// not L24 as L16 with two bytes a sample.
bool AudioFormatConverter::DecodesPlanar(std::uint64_t format) {
  return format == kPayloadL16 || format == kPayloadL24;
}

std::size_t AudioFormatConverter::ConvertFromPcmPlanar(const std::uint8_t* payload, float* const* channels,
                                                       std::size_t payload_bytes, std::size_t max_frames,
                                                       std::uint64_t format) const {
  if (channels_ <= 0 || payload == nullptr || channels == nullptr || !DecodesPlanar(format)) return 0;
  const auto c_count = static_cast<std::size_t>(channels_);
  const std::size_t width = format == kPayloadL24 ? 3 : 2;
  // Whole frames are counted and a partial one at the end is ignored: 1925 bytes of stereo L24
  // give 1925 / 6 = 320 frames, leaving 5 bytes unread.
  const std::size_t frames = std::min(payload_bytes / (width * c_count), max_frames);
  const std::size_t stride = width * c_count;
  for (std::size_t c = 0; c < c_count; ++c) {
    float* out = channels[c];
    // Pointers are checked as the loop reaches them, so on a 0 result the earlier channels may
    // already hold decoded samples.
    if (out == nullptr) return 0;
    const std::uint8_t* p = payload + width * c;
    if (width == 3) {
      // Just the last channel has nothing behind its final sample. With 320 stereo frames channel
      // 0's last load covers bytes 1914 to 1917 of 1920, which is inside the payload; channel 1
      // starts its last sample at 1917 and has three bytes left.
      DecodeL24(p, stride, out, frames, c + 1 == c_count);
    } else {
      DecodeL16(p, stride, out, frames);
    }
  }
  return frames;
}

std::size_t AudioFormatConverter::ConvertFromG711U(const std::uint8_t* payload, float* out,
                                                   std::size_t payload_bytes, std::size_t) {
  if (out == nullptr) {
    LOG(ERROR) << "Null output buffer in ConvertFromG711U";
    return 0;
  }
  if (channels_ == 0 || payload == nullptr) return 0;
  // Each payload byte indexes the table of linear values, and the division brings them to the
  // float scale: 16384 becomes 0.5.
  for (std::size_t i = 0; i < payload_bytes; ++i) out[i] = orvex::g711::kUlawToLinear[payload[i]] / kScale16;
  return payload_bytes / static_cast<std::size_t>(channels_);
}

std::size_t AudioFormatConverter::ConvertFromG711A(const std::uint8_t* payload, float* out,
                                                   std::size_t payload_bytes, std::size_t) {
  if (out == nullptr) {
    LOG(ERROR) << "Null output buffer in ConvertFromG711A";
    return 0;
  }
  if (channels_ == 0 || payload == nullptr) return 0;
  for (std::size_t i = 0; i < payload_bytes; ++i) out[i] = orvex::g711::kAlawToLinear[payload[i]] / kScale16;
  return payload_bytes / static_cast<std::size_t>(channels_);
}

// Codes one packet from interleaved samples. The encoder carries its state from one call to the
// next, so packets have to be encoded in the order of the stream.
std::size_t AudioFormatConverter::ConvertToOpus(const float* in, std::uint8_t* out, std::size_t frames) {
  if (out == nullptr) {
    LOG(ERROR) << "Null output buffer in ConvertToOpus";
    return 0;
  }
  std::lock_guard hold(lock_);
  if (opus_encoder_ == nullptr) {
    // A stream without an encoder comes through here for every packet, hence the rate limit. The
    // limit is shared by all converters, so one stream's message can hold back another's.
    if (DueForLog(g_no_encoder_logged_us)) {
      if (!IsOpusRate(sample_rate_)) {
        LOG(ERROR) << "ConvertToOpus: " << OpusRateError(sample_rate_);
      } else if (channels_ == 0) {
        LOG(ERROR) << "ConvertToOpus: the stream has no channels.";
      } else {
        LOG(ERROR) << "ConvertToOpus: multistream encoder is null (creation failed or converter destroyed). "
                   << "Opus supports only sample rates 8000, 12000, 16000, 24000, 48000 Hz.";
      }
    }
    return 0;
  }
  // The output must have room for four bytes a sample: 480 stereo frames allow 3840 bytes, and a
  // packet limit of 1200 lowers that to 1200. The limit can lower the capacity but not raise it.
  std::size_t capacity = frames * static_cast<std::size_t>(channels_) * 4;
  if (opus_packet_limit_ != 0) capacity = std::min(capacity, opus_packet_limit_);
  // The sizes are checked before they are narrowed to the signed types of the Opus call, where a
  // larger value could turn negative.
  if (in == nullptr || frames > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      capacity > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    return 0;
  }
  // Opus takes only certain packet durations, such as 480 frames for 10 ms at 48000 Hz. Another
  // frame count comes back as a negative error and ends as 0 bytes.
  const int result = opus_multistream_encode_float(opus_encoder_, in, static_cast<int>(frames), out,
                                                   static_cast<opus_int32>(capacity));
  if (result < 0) {
    LOG(ERROR) << "Opus encoding failed: " << opus_strerror(result);
    return 0;
  }
  return static_cast<std::size_t>(result);
}

std::size_t AudioFormatConverter::ConvertFromOpus(const std::uint8_t* payload, float* out,
                                                  std::size_t payload_bytes, std::size_t max_frames) {
  std::lock_guard hold(lock_);
  if (opus_decoder_ == nullptr) {
    if (DueForLog(g_no_decoder_logged_us)) {
      if (!IsOpusRate(sample_rate_)) {
        LOG(ERROR) << "ConvertFromOpus: " << OpusRateError(sample_rate_);
      } else if (channels_ == 0) {
        LOG(ERROR) << "ConvertFromOpus: the stream has no channels.";
      } else {
        LOG(ERROR) << "ConvertFromOpus: multistream decoder is null (creation failed or converter destroyed).";
      }
    }
    return 0;
  }
  // A null payload is refused here, so Opus never sees the null data that would ask it to conceal
  // a lost packet.
  if (out == nullptr || payload == nullptr ||
      payload_bytes > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    return 0;
  }
  // Opus takes the room per channel as an int, so a larger max_frames is capped. A packet that
  // holds more frames than this is an error, not a shortened result.
  const int limit = static_cast<int>(std::min<std::size_t>(max_frames, std::numeric_limits<int>::max()));
  // The final 0 asks for the packet's own audio and not for the error correction data it may carry
  // about the one before.
  const int result = opus_multistream_decode_float(opus_decoder_, payload, static_cast<opus_int32>(payload_bytes),
                                                   out, limit, 0);
  if (result < 0) {
    if (DueForLog(g_decode_failed_logged_us)) LOG(ERROR) << "Opus decoding failed: " << opus_strerror(result);
    return 0;
  }
  return static_cast<std::size_t>(result);
}

std::size_t AudioFormatConverter::ConvertToWavPack(const float* in, std::uint8_t* out, std::size_t frames) {
  std::lock_guard hold(lock_);
  // Built on first use, so a converter for another format never holds a WavPack encoder. The lock
  // is already held, so two first packets cannot both build one.
  if (!wavpack_) {
    wavpack_ = std::make_unique<orvex::wavpack::BlockEncoder>(static_cast<std::uint32_t>(sample_rate_),
                                                               static_cast<std::uint32_t>(channels_));
  }
  // The block is collected into room for the largest one these frames can
  // make, taken once: a louder passage later never grows it on the sending
  // thread.
  const std::uint64_t limit =
      orvex::wavpack::WorstCaseBlockBytes(frames, static_cast<std::uint64_t>(channels_));
  // The reserve is repeated only when a call has more frames than the capacity covers; packets of
  // a constant size reserve once.
  if (wavpack_scratch_.capacity() < limit) wavpack_scratch_.reserve(static_cast<std::size_t>(limit));
  if (!wavpack_->Encode(in, frames, wavpack_scratch_)) {
    LOG(ERROR) << "WavPack could not encode a packet";
    return 0;
  }
  // The block is checked before the copy, so out needs room for the worst case of these frames and
  // no more. On either failure nothing has been written to it.
  if (wavpack_scratch_.size() > limit) {
    LOG(ERROR) << "WavPack packet of " << wavpack_scratch_.size() << " bytes is over its " << limit
               << " byte buffer";
    return 0;
  }
  std::memcpy(out, wavpack_scratch_.data(), wavpack_scratch_.size());
  return wavpack_scratch_.size();
}

// Takes no lock: it reads just the constant channel count and uses neither the WavPack encoder nor
// its scratch buffer, so it can run while a packet is being encoded.
std::size_t AudioFormatConverter::ConvertFromWavPack(const std::uint8_t* payload, float* out,
                                                     std::size_t payload_bytes, std::size_t max_frames) {
  return orvex::wavpack::DecodeBlock(payload, payload_bytes, static_cast<unsigned>(channels_), out, max_frames);
}
