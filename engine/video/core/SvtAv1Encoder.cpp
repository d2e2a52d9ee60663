/*
 * Turns raw frames into AV1 pictures through one SVT-AV1 handle. Encode picks the coding size, has
 * Setup build the handle when there is none or it no longer fits, copies the frame into I420
 * buffers, sends it and polls for a packet. TakePacket makes an EncodedPicture of each packet and
 * gives the packet back to the library. Shutdown drains and frees the handle, and has to run
 * before Setup replaces the size and sequence header that TakePacket still uses for old pictures.
 * The ring sent_ ties a packet that comes out late to the times of its frame.
 */
#include "video/core/SvtAv1Encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "video/core/Av1Bitstream.h"

namespace orvex::video {

namespace {

// 1920 x 1080; the next constant is 1280 x 720. Speed preset and parallelism step up at these two
// sizes.
constexpr std::uint64_t kFullHdPixels = 2073600;
constexpr std::uint64_t kHdPixels = 921600;
constexpr std::uint32_t kDefaultAv1BitsPerSecond = 1500000;
// Statuses that are no error: the encoder takes no more pictures (sending)
// and has no packet ready (fetching).
constexpr std::uint32_t kSendNotTaken = 0x80002035;
constexpr std::uint32_t kQueueEmpty = static_cast<std::uint32_t>(EB_NoErrorEmptyQueue);
constexpr std::uint8_t kPictureKey = EB_AV1_KEY_PICTURE;
constexpr std::uint8_t kPictureChosenByEncoder = EB_AV1_INVALID_PICTURE;
// Packets fetched at most while flushing at shutdown.
constexpr int kMaxFlushPackets = 64;
constexpr std::uint32_t kSmallestSide = 64;

// Lets TakePacket add the stored header only where the library wrote none, so that a keyframe does
// not carry it twice.
bool HasSequenceHeader(const std::vector<std::uint8_t>& data) {
  std::vector<Av1Obu> obus;
  ParseAv1Obus(data.data(), data.size(), obus);
  return std::any_of(obus.begin(), obus.end(), [](const Av1Obu& o) { return o.type == kObuSequenceHeader; });
}

}  // namespace

// 1280 x 720 gives an empty string; 1279 x 720 is refused as odd and 62 x 64 as too small.
std::string Av1PictureSizeError(std::uint32_t width, std::uint32_t height) {
  if (width >= kSmallestSide && height >= kSmallestSide && width % 2 == 0 && height % 2 == 0) return {};
  return "AV1 needs an even width and height of at least " + std::to_string(kSmallestSide) + ", not " +
         std::to_string(width) + " x " + std::to_string(height);
}

// Expects a configuration already filled with the library's defaults. Example: 1280 x 720 with 8
// hardware threads gets preset 11 and min(8 / 2, 2) = 2 logical processors.
void ChooseSvtAv1Settings(const Format& format, std::uint32_t width, std::uint32_t height,
                          unsigned hardware_threads, EbSvtAv1EncConfiguration& config) {
  // Widened before the multiplication, so that large sides cannot wrap in 32 bits.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // In SVT-AV1 a higher preset is faster and compresses less well, so larger pictures, which cost
  // more time, get the higher number.
  config.enc_mode = static_cast<int8_t>(pixels >= kFullHdPixels ? 12 : pixels >= kHdPixels ? 11 : 10);
  // The library's period is a signed 32-bit count whose negative values mean
  // "its own choice" and "never": a longer interval is held to the longest.
  config.intra_period_length = static_cast<int32_t>(
      std::min<std::int64_t>(std::int64_t{KeyframeInterval(format)} - 1, std::numeric_limits<std::int32_t>::max()));
  config.intra_refresh_type = SVT_AV1_KF_REFRESH;
  config.pred_structure = 1;  // low delay
  config.source_width = width;
  config.source_height = height;
  // Without a numerator the whole rate becomes 30/1 and the format's denominator is ignored; with
  // one, a denominator of 0 is raised to 1.
  config.frame_rate_numerator = format.fps_num != 0 ? format.fps_num : 30;
  config.frame_rate_denominator = format.fps_num != 0 ? std::max<std::uint32_t>(format.fps_den, 1) : 1;
  config.encoder_bit_depth = 8;
  config.encoder_color_format = EB_YUV420;
  config.rate_control_mode = 2;  // constant bit rate
  // The library's field has 32 bits, hence the ceiling handed to TargetBitsPerSecond.
  config.target_bit_rate = static_cast<std::uint32_t>(
      TargetBitsPerSecond(format, kDefaultAv1BitsPerSecond, std::numeric_limits<std::uint32_t>::max()));
  config.scene_change_detection = 0;
  // This library version names the level of parallelism "logical processors"
  // and has no separate real-time switch: low delay and CBR make it real time.
  const unsigned wanted = pixels >= kFullHdPixels ? 3 : pixels >= kHdPixels ? 2 : 1;
  // At most half the hardware threads are asked for. hardware_concurrency may report 0 when it
  // does not know; 0 / 2 is then raised to 1.
  config.logical_processors = std::max(1u, std::min(hardware_threads / 2, wanted));
}

// Builds a new handle in the order the library needs: defaults, own settings, parameters, init.
// Every failing path leaves handle_ null, so the next Encode starts from scratch instead of using
// a half-built encoder.
bool SvtAv1Encoder::Setup(std::uint32_t width, std::uint32_t height, std::string& error) {
  Shutdown(nullptr);
  // The init call below writes the library's defaults into config_, so clearing has to come first
  // and ChooseSvtAv1Settings after it.
  std::memset(&config_, 0, sizeof config_);
  if (svt_av1_enc_init_handle(&handle_, nullptr, &config_) != EB_ErrorNone || handle_ == nullptr) {
    handle_ = nullptr;
    error = "AV1 encoder failed to start";
    return false;
  }
  ChooseSvtAv1Settings(format_, width, height, std::thread::hardware_concurrency(), config_);
  if (svt_av1_enc_set_parameter(handle_, &config_) != EB_ErrorNone) {
    svt_av1_enc_deinit_handle(handle_);
    handle_ = nullptr;
    error = "AV1 rejected the encoder settings";
    return false;
  }
  if (svt_av1_enc_init(handle_) != EB_ErrorNone) {
    svt_av1_enc_deinit_handle(handle_);
    handle_ = nullptr;
    error = "AV1 encoder could not allocate its buffers";
    return false;
  }
  // A header that cannot be fetched is not an error: sequence_header_ stays empty and TakePacket
  // then prepends nothing.
  sequence_header_.clear();
  EbBufferHeaderType* header = nullptr;
  if (svt_av1_enc_stream_header(handle_, &header) == EB_ErrorNone && header != nullptr) {
    sequence_header_ = Av1SequenceHeaderObu(header->p_buffer, header->n_filled_len);
    svt_av1_enc_stream_header_release(header);
  }
  // For 1280 x 720 each chroma plane has 640 x 360 = 230400 samples, against 921600 of luma.
  const std::size_t chroma = std::size_t{ChromaWidth(width, Sampling::kYCbCr420)} *
                             ChromaHeight(height, Sampling::kYCbCr420);
  luma_.assign(std::size_t{width} * height, 0);
  // 128 is the neutral chroma value at 8 bits.
  cb_.assign(chroma, 128);
  cr_.assign(chroma, 128);
  width_ = width;
  height_ = height;
  // Time stamps start again at 0 with each handle. A count of 0 also tells Encode that the first
  // picture, a keyframe anyway, is still to come, so no restart is needed for a request.
  counter_ = 0;
  keyframe_requested_.store(true);
  return true;
}

// Sends an end-of-stream buffer and fetches until the packet carrying that flag, an error or the
// packet limit. With a null out the remaining pictures are released unread.
void SvtAv1Encoder::Shutdown(std::vector<EncodedPicture>* out) {
  if (handle_ == nullptr) return;
  EbBufferHeaderType end{};
  end.size = sizeof end;
  end.flags = EB_BUFFERFLAG_EOS;
  if (svt_av1_enc_send_picture(handle_, &end) == EB_ErrorNone) {
    for (int i = 0; i < kMaxFlushPackets; ++i) {
      EbBufferHeaderType* packet = nullptr;
      // The last argument says that no more pictures will be sent, so the call waits for a packet
      // instead of reporting an empty queue.
      if (svt_av1_enc_get_packet(handle_, &packet, 1) != EB_ErrorNone || packet == nullptr) break;
      // Read before TakePacket, which releases the packet.
      const bool last = (packet->flags & EB_BUFFERFLAG_EOS) != 0;
      if (out != nullptr) {
        TakePacket(packet, *out);
      } else {
        svt_av1_enc_release_out_buffer(&packet);
      }
      if (last) break;
    }
  }
  svt_av1_enc_deinit(handle_);
  svt_av1_enc_deinit_handle(handle_);
  // Makes a second Shutdown, such as the destructor's, do nothing.
  handle_ = nullptr;
}

// Takes everything it needs out of the packet before releasing it, and releases it ahead of the
// early return so that an empty picture leaks nothing.
bool SvtAv1Encoder::TakePacket(EbBufferHeaderType* packet, std::vector<EncodedPicture>& out) {
  EncodedPicture picture;
  picture.data = Av1StripTemporalDelimiters(packet->p_buffer, packet->n_filled_len);
  picture.keyframe = packet->pic_type == EB_AV1_KEY_PICTURE || Av1IsKeyframe(picture.data.data(), picture.data.size());
  // The slot is the time stamp modulo 64: stamp 130 lands in slot 2. That slot may since have been
  // reused by 194, so the stored stamp is compared before its times are believed; on a mismatch
  // the times of the latest frame sent stand in.
  const SentPicture& sent = sent_[static_cast<std::uint64_t>(packet->pts) % sent_.size()];
  const bool known = sent.pts == packet->pts;
  svt_av1_enc_release_out_buffer(&packet);
  if (picture.data.empty()) return false;
  if (picture.keyframe && !sequence_header_.empty() && !HasSequenceHeader(picture.data)) {
    picture.data.insert(picture.data.begin(), sequence_header_.begin(), sequence_header_.end());
  }
  picture.codec = Codec::kAv1;
  // The times of the frame the picture was coded from: the library hands
  // pictures out a few frames late.
  picture.timestamp = known ? sent.timestamp : last_timestamp_;
  picture.capture_time_ns = known ? sent.capture_time_ns : last_capture_time_ns_;
  // Uses the size of the current set-up, not that of the incoming frame, which may differ.
  picture.format = CodedFormat(format_, width_, height_);
  out.push_back(std::move(picture));
  return true;
}

// True with nothing appended means that no picture is ready yet; false comes with an error text.
// Pictures flushed from an earlier set-up may precede the new one in out.
bool SvtAv1Encoder::Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) {
  // Both sides must be configured; if either is 0, width and height are both taken from the frame.
  const bool configured = format_.width != 0 && format_.height != 0;
  const std::uint32_t width = configured ? format_.width : frame.width;
  const std::uint32_t height = configured ? format_.height : frame.height;
  if (width == 0 || height == 0) {
    error = "AV1 needs a picture size";
    return false;
  }
  // A size taken from the frames is judged here, before the library sees it.
  if (std::string refusal = Av1PictureSizeError(width, height); !refusal.empty()) {
    error = std::move(refusal);
    return false;
  }
  // This library honours a key picture type only in modes other than low
  // delay with constant bit rate; a keyframe request is therefore answered by
  // setting the encoder up again, whose first picture is a keyframe. The
  // pictures the old set-up still held are handed out first.
  const bool restart_for_keyframe = handle_ != nullptr && counter_ > 0 && keyframe_requested_.load();
  if (handle_ == nullptr || width != width_ || height != height_ || restart_for_keyframe) {
    // Flushed while width_, height_ and sequence_header_ still describe the old set-up, since
    // TakePacket puts them into the pictures. Setup's own Shutdown then finds no handle.
    Shutdown(&out);
    if (!Setup(width, height, error)) return false;
  }
  FrameToI420(frame, width, height, y_, u_, v_);
  // Each copy is held to the smaller of the two buffers, so neither is overrun if their sizes
  // differ.
  std::copy_n(y_.begin(), std::min(y_.size(), luma_.size()), luma_.begin());
  std::copy_n(u_.begin(), std::min(u_.size(), cb_.size()), cb_.begin());
  std::copy_n(v_.begin(), std::min(v_.size(), cr_.size()), cr_.begin());

  EbSvtIOFormat planes{};
  planes.luma = luma_.data();
  planes.cb = cb_.data();
  planes.cr = cr_.data();
  planes.y_stride = width;
  planes.cb_stride = planes.cr_stride = ChromaWidth(width, Sampling::kYCbCr420);
  EbBufferHeaderType input{};
  input.size = sizeof input;
  // The library expects p_buffer to point at the description of the planes, not at samples.
  input.p_buffer = reinterpret_cast<std::uint8_t*>(&planes);
  // The length covers all three planes: 921600 + 2 * 230400 = 1382400 bytes for 1280 x 720.
  input.n_filled_len = input.n_alloc_len = static_cast<std::uint32_t>(luma_.size() + cb_.size() + cr_.size());
  input.pts = counter_++;
  // The exchange reads and clears the request in one step, so one made from another thread just
  // afterwards stays set for the next frame.
  input.pic_type = static_cast<EbAv1PictureType>(keyframe_requested_.exchange(false) ? kPictureKey
                                                                                        : kPictureChosenByEncoder);
  // Recorded before any packet is fetched, because the first one out may already belong to this
  // frame.
  sent_[static_cast<std::uint64_t>(input.pts) % sent_.size()] = {input.pts, frame.timestamp, frame.capture_time_ns};
  last_timestamp_ = frame.timestamp;
  last_capture_time_ns_ = frame.capture_time_ns;
  const auto sent = static_cast<std::uint32_t>(svt_av1_enc_send_picture(handle_, &input));
  if (sent == kSendNotTaken) return true;
  if (sent != 0) {
    error = "AV1 failed to accept a frame";
    return false;
  }
  // Polls without waiting. Empty packets are passed over and the first real picture ends the loop;
  // others that are ready stay queued for later calls.
  for (;;) {
    EbBufferHeaderType* packet = nullptr;
    const auto status = static_cast<std::uint32_t>(svt_av1_enc_get_packet(handle_, &packet, 0));
    if (status == kQueueEmpty || (status == 0 && packet == nullptr)) return true;
    if (status != 0) {
      error = "AV1 failed to encode a frame";
      return false;
    }
    const bool end_of_stream = (packet->flags & EB_BUFFERFLAG_EOS) != 0;
    if (TakePacket(packet, out) || end_of_stream) return true;
  }
}

// Cannot report an error here: the library is first touched by Encode, which also judges the size.
VideoEncoderPtr CreateAv1Encoder(const Format& format, std::string& /*error*/) {
  return std::make_unique<SvtAv1Encoder>(format);
}

std::string SvtAv1Version() {
  const char* version = svt_av1_get_version();
  return version != nullptr ? version : "";
}

}  // namespace orvex::video
