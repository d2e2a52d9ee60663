/*
 * Decides whether a codec may go into a container and creates the muxer for it once the track
 * carries what the file's header needs. CreateVideoMuxer asks ContainerCodecProblem first, then
 * checks the track, and only then opens the output, so a refused track creates no muxer.
 */
#include "video/containers/VideoMuxer.h"

#include "video/containers/MkvMuxer.h"
#include "video/containers/Mp4Muxer.h"

namespace orvex::video {

const char* ContainerExtension(Container container) {
  switch (container) {
    case Container::kMp4: return ".mp4";
    case Container::kWebm: return ".webm";
    default: return ".mkv";
  }
}

const char* ContainerName(Container container) {
  switch (container) {
    case Container::kMp4: return "MP4";
    case Container::kWebm: return "WebM";
    default: return "MKV";
  }
}

// An empty string means the pair is accepted; otherwise the text tells the user which container or
// codec to choose instead.
std::string ContainerCodecProblem(Container container, Codec codec) {
  const std::string name = CodecName(codec);
  const std::string not_a_file_codec = name + " can't be written to a file; record it as H.264, H.265, VP8, VP9 or AV1";
  switch (container) {
    case Container::kMp4:
      if (codec == Codec::kH264 || codec == Codec::kH265 || codec == Codec::kAv1) return {};
      if (codec == Codec::kVp8 || codec == Codec::kVp9) return name + " is recorded to WebM or MKV files, not MP4";
      return not_a_file_codec;
    case Container::kWebm:
      if (codec == Codec::kVp8 || codec == Codec::kVp9 || codec == Codec::kAv1) return {};
      return "WebM files hold VP8, VP9 or AV1; record as one of those or choose MKV";
    // MKV takes every codec named here but VP8, which is sent to WebM.
    default:
      if (codec == Codec::kH264 || codec == Codec::kH265 || codec == Codec::kVp9 || codec == Codec::kAv1) return {};
      if (codec == Codec::kVp8) return "VP8 is recorded to WebM files";
      return not_a_file_codec;
  }
}

std::unique_ptr<IVideoMuxer> CreateVideoMuxer(Container container, const std::filesystem::path& path,
                                              const MuxerTrack& track, std::string& error) {
  // Checked before the track's readiness, so a pair that can't work is reported as such instead of
  // as waiting for data. The assignment also clears any text left in error.
  error = ContainerCodecProblem(container, track.codec);
  if (!error.empty()) return nullptr;
  const Codec codec = track.codec;
  if (codec == Codec::kVp8 || codec == Codec::kVp9 || codec == Codec::kAv1) {
    // These codecs carry no H.26x parameter sets, so readiness rests on info, and for AV1 on its
    // configuration too.
    if (!track.info.valid) {
      error = std::string("waiting for a ") + CodecName(codec) + " keyframe";
      return nullptr;
    }
    if (codec == Codec::kAv1 && track.av1_config.empty()) {
      error = "waiting for an AV1 sequence header";
      return nullptr;
    }
  } else if (track.sets.sps.empty() || track.sets.pps.empty() || (codec == Codec::kH265 && track.sets.vps.empty()) ||
             !track.info.valid) {
    // H.264 needs an SPS and a PPS, H.265 a VPS as well; an H.264 track with an empty vps passes.
    error = "the stream's parameter sets have not arrived yet";
    return nullptr;
  }
  if (container == Container::kMp4) {
    auto muxer = std::make_unique<Mp4Muxer>();
    if (!muxer->Open(path, track, error)) return nullptr;
    return muxer;
  }
  // WebM comes here as well as MKV; both are written by the same muxer.
  auto muxer = std::make_unique<MkvMuxer>();
  if (!muxer->Open(path, track, error)) return nullptr;
  return muxer;
}

}  // namespace orvex::video
