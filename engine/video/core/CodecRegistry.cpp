/*
 * Maps each codec to its implementation, and holds the uncompressed ST 2110-20 encoder and decoder
 * itself. Capability describes a codec as a row, while CreateDecoder and CreateEncoder make a new
 * object for the caller to own. The three switches must agree: a codec reported as usable needs a
 * case in both factories. Codecs without a case fall through to Capability's reason, so the
 * refusal text is kept in one place.
 */
#include "video/core/CodecRegistry.h"

#include "video/core/Dav1dDecoder.h"
#include "video/core/OpenH264Decoder.h"
#include "video/core/OpenH264Encoder.h"
#include "video/core/OpenH264Library.h"
#include "video/core/Pgroups.h"
#include "video/core/SvtAv1Encoder.h"
#include "video/core/Vc2Decoder.h"
#include "video/core/Vc2Encoder.h"
#include "video/core/VpxDecoder.h"
#include "video/core/VpxEncoder.h"

namespace orvex::video {

namespace {

constexpr const char* kRawBackend = "Orvex ST 2110-20";

// Uncompressed video packed into pixel groups; every picture is a keyframe.
class RawEncoder final : public IVideoEncoder {
 public:
  explicit RawEncoder(const Format& format) : format_(format) {}

  // Appends one picture per call and keeps nothing between calls. The target is worked out for
  // each frame, so the packing check is repeated too.
  bool Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) override {
    const Format target = TargetFormat(format_, frame);
    if (!PgroupSupported(target.sampling, target.bit_depth)) {
      error = std::string("ST 2110-20 packing does not support ") + SamplingName(target.sampling) + " at " +
              std::to_string(target.bit_depth) + " bit";
      return false;
    }
    // Declared outside the call so that a converted frame stored here stays alive while
    // PackPgroups reads it.
    std::shared_ptr<Frame> converted;
    out.push_back(KeyframePicture(Codec::kSt2110Raw, PackPgroups(FrameFor(frame, target, converted)), frame, target));
    return true;
  }
  // There is nothing to switch: no picture depends on an earlier one.
  void RequestKeyframe() override {}
  std::string Backend() const override { return kRawBackend; }
  const Format& format() const override { return format_; }

 private:
  Format format_;
};

class RawDecoder final : public IVideoDecoder {
 public:
  // The format travels with each picture, so the decoder needs no setup and the size may change
  // from one picture to the next. On failure out is left as it was.
  bool Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out,
              std::string& error) override {
    const Format& f = picture.format;
    // Sizes and sampling come from outside and feed both the length calculation and the allocation
    // below, so they are checked first.
    if (f.width == 0 || f.height == 0 || !PictureSizeProblem(f.width, f.height).empty() ||
        !PgroupSupported(f.sampling, f.bit_depth)) {
      error = "ST 2110-20 picture without a usable format";
      return false;
    }
    // Checked before allocating, so that a short picture costs no frame.
    if (picture.data.size() < PackedLineBytes(f.width, f.sampling, f.bit_depth) * f.height) {
      error = "ST 2110-20 picture is shorter than its format";
      return false;
    }
    auto frame = Frame::Allocate(f.width, f.height, f.sampling, f.bit_depth);
    if (!UnpackPgroups(picture.data.data(), picture.data.size(), *frame)) {
      error = "ST 2110-20 picture is shorter than its format";
      return false;
    }
    // Both times are carried over unchanged, so the frame can still be matched to its source.
    frame->timestamp = picture.timestamp;
    frame->capture_time_ns = picture.capture_time_ns;
    out.push_back(std::move(frame));
    return true;
  }
  std::string Backend() const override { return kRawBackend; }
};

constexpr const char* kH265Missing =
    "H.265 needs a hardware or operating system codec, which this core does not have yet";

}  // namespace

CodecRegistry& CodecRegistry::Instance() {
  // The OpenH264 loader the registry's encoders and decoders use is made
  // first, so that it outlasts the registry and whoever holds that.
  OpenH264Library::Instance();
  // Initialised once, even when several threads arrive together. Statics are destroyed in reverse
  // order of construction, which gives the call above its effect.
  static CodecRegistry registry;
  return registry;
}

// Starts from a row with both flags false; each case then either calls usable or leaves a reason.
// The row is built afresh on every call.
CodecCapability CodecRegistry::Capability(Codec codec) const {
  CodecCapability row;
  row.codec = codec;
  // Sets both directions at once, so no codec is reported as decode-only or encode-only.
  auto usable = [&row](std::string backend) {
    row.can_decode = row.can_encode = true;
    row.backend = std::move(backend);
  };
  switch (codec) {
    case Codec::kVc2:
      usable("Orvex VC-2 HQ");
      break;
    case Codec::kH264: {
      OpenH264Library& library = OpenH264Library::Instance();
      // Available gets the row's reason field to fill. When it answers false, the flags stay false
      // and backend stays empty.
      if (library.Available(&row.unavailable_reason)) usable("OpenH264 " + library.version() + " (Cisco)");
      break;
    }
    case Codec::kH265:
      row.unavailable_reason = kH265Missing;
      break;
    case Codec::kSt2110Raw:
      usable(kRawBackend);
      break;
    case Codec::kVp8:
    case Codec::kVp9:
      usable("libvpx " + Vp8Version());
      break;
    case Codec::kAv1:
      usable("SVT-AV1 " + SvtAv1Version() + ", dav1d " + Dav1dVersion());
      break;
    // Takes in kUnknown and values outside the enumeration, which a cast from a number can
    // produce.
    default:
      row.unavailable_reason = "unknown codec";
      break;
  }
  return row;
}

std::vector<CodecCapability> CodecRegistry::Capabilities() const {
  std::vector<CodecCapability> rows;
  // Relies on the codecs being numbered 1 to 7 without gaps; a codec numbered beyond that needs a
  // higher bound here to be listed.
  for (std::uint32_t c = 1; c <= 7; ++c) rows.push_back(Capability(static_cast<Codec>(c)));
  return rows;
}

std::unique_ptr<IVideoDecoder> CodecRegistry::CreateDecoder(Codec codec, std::string& error) const {
  switch (codec) {
    case Codec::kVc2:
      // This case and the raw one cannot report a failure and leave error untouched; the others
      // pass it on to their own factory.
      return std::make_unique<vc2::Vc2Decoder>();
    case Codec::kH264:
      return CreateOpenH264Decoder(error);
    case Codec::kSt2110Raw:
      return std::make_unique<RawDecoder>();
    case Codec::kVp8:
      return CreateVp8Decoder(error);
    case Codec::kVp9:
      return CreateVp9Decoder(error);
    case Codec::kAv1:
      return CreateAv1Decoder(error);
    default:
      // H.265 ends up here and gets kH265Missing; an unlisted value gets "unknown codec".
      error = Capability(codec).unavailable_reason;
      return nullptr;
  }
}

std::unique_ptr<IVideoEncoder> CodecRegistry::CreateEncoder(Codec codec, const Format& format,
                                                            std::string& error) const {
  switch (codec) {
    case Codec::kVc2:
      // The format is handed over unchecked; RawEncoder, for one, reports an unsupported packing
      // only when a frame is encoded.
      return std::make_unique<vc2::Vc2Encoder>(format);
    case Codec::kH264:
      return CreateOpenH264Encoder(format, error);
    case Codec::kSt2110Raw:
      return std::make_unique<RawEncoder>(format);
    case Codec::kVp8:
      return CreateVp8Encoder(format, error);
    case Codec::kVp9:
      return CreateVp9Encoder(format, error);
    case Codec::kAv1:
      return CreateAv1Encoder(format, error);
    default:
      error = Capability(codec).unavailable_reason;
      return nullptr;
  }
}

}  // namespace orvex::video
