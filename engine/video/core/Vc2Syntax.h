#pragma once

// The data units of a VC-2 stream (SMPTE ST 2042-1, high-quality pictures):
// the 13-byte parse info, the sequence header as this engine writes it and
// as any stream may carry it, the transform parameters of a picture, and the
// scanners that split a byte stream into data units and a picture into its
// slices. Shared by the encoder, the decoder and the RTP VC-2 payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "video/core/Vc2BitReader.h"
#include "video/core/VideoFormat.h"

namespace orvex::video::vc2 {

constexpr std::uint8_t kParseSequenceHeader = 0x00;
constexpr std::uint8_t kParseEndOfSequence = 0x10;
constexpr std::uint8_t kParseHighQualityPicture = 0xE8;
constexpr std::uint8_t kParseLowDelayPicture = 0xC8;
constexpr std::size_t kParseInfoBytes = 13;
// Every parse info begins with "BBCD".
constexpr std::uint8_t kParseInfoPrefix[4] = {0x42, 0x42, 0x43, 0x44};
// The only wavelet coded and decoded: LeGall (5,3).
constexpr std::uint32_t kLeGallWavelet = 1;

struct SequenceHeader {
  std::uint32_t major_version = 3;
  std::uint32_t minor_version = 0;
  std::uint32_t profile = 3;
  std::uint32_t level = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  Sampling sampling = Sampling::kYCbCr422;
  std::uint32_t frame_rate_numer = 25;
  std::uint32_t frame_rate_denom = 1;
  bool interlaced = false;
  std::uint32_t luma_offset = 0;
  std::uint32_t luma_excursion = 255;
  std::uint32_t color_diff_offset = 128;
  std::uint32_t color_diff_excursion = 255;
  // 0 when each picture is a frame, 1 when each is one field of a frame.
  std::uint32_t picture_coding_mode = 0;

  // Significant bits of the excursions; 1 for an excursion of 0.
  std::uint32_t luma_depth() const;
  std::uint32_t color_depth() const;
};

// Orientation slots of a quantisation matrix level.
enum Orientation { kLL = 0, kHL = 1, kLH = 2, kHH = 3 };
using QuantMatrix = std::vector<std::array<std::uint32_t, 4>>;

struct TransformParameters {
  std::uint32_t wavelet_index = kLeGallWavelet;
  std::uint32_t dwt_depth = 3;
  std::uint32_t slices_x = 1;
  std::uint32_t slices_y = 1;
  std::uint32_t slice_prefix_bytes = 0;
  std::uint32_t slice_size_scaler = 1;
  // One entry per level 0 (LL only) to dwt_depth (HL, LH, HH).
  QuantMatrix quant_matrix;
};

struct PictureLayout {
  std::uint32_t picture_number = 0;
  std::uint64_t transform_offset = 4;
  std::uint64_t slice_data_offset = 0;
  TransformParameters parameters;
  std::vector<std::uint64_t> slice_offsets;  // per slice, raster order
  std::vector<std::uint64_t> slice_sizes;
};

struct DataUnit {
  std::uint8_t parse_code = 0;
  const std::uint8_t* payload = nullptr;  // behind the parse info, into the caller's bytes
  std::size_t payload_size = 0;
};

// The matrix this engine's encoder writes: finer for LL and coarse levels.
QuantMatrix DefaultEncoderQuantMatrix(std::uint32_t depth);
// The standard's default matrix of the LeGall (5,3) wavelet, which applies
// to a picture that carries none; empty for a depth without one.
QuantMatrix StandardLeGallQuantMatrix(std::uint32_t depth);
// The same into matrix, whose capacity is reused; false (matrix emptied) where the first gives none.
bool StandardLeGallQuantMatrix(std::uint32_t depth, QuantMatrix& matrix);

void WriteParseInfo(std::vector<std::uint8_t>& out, std::uint8_t parse_code, std::uint32_t next_parse_offset,
                    std::uint32_t previous_parse_offset);
// The header as this engine writes it: every value custom, square pixels,
// the signal range by its preset index when it is one of the video presets.
void WriteSequenceHeader(std::vector<std::uint8_t>& out, const SequenceHeader& header);
// Any sequence header of the standard's syntax; empty when it is cut off
// inside its last field or names no frame size.
std::optional<SequenceHeader> ParseSequenceHeader(const std::uint8_t* data, std::size_t size);
// The transform parameters behind a picture number; false, mostly with a
// sentence in error, for what this decoder does not take.
bool ReadTransformParameters(BitReader& reader, TransformParameters& parameters, std::uint32_t major_version,
                             std::string& error);
// The slice layout of one high-quality picture payload (parse info removed),
// of any wavelet and transform the standard's syntax carries; the matrix is
// the picture's own when it sends one for a symmetric transform, else empty.
std::optional<PictureLayout> AnalyzePicture(const std::uint8_t* payload, std::size_t size,
                                            std::uint32_t major_version, std::string& error);
// The same into layout, whose lists' capacity is reused (a packetizer's, from
// picture to picture); false with the same sentences.
bool AnalyzePicture(const std::uint8_t* payload, std::size_t size, std::uint32_t major_version,
                    PictureLayout& layout, std::string& error);
// The data units of a byte stream, up to the first position without a parse info.
std::vector<DataUnit> SplitDataUnits(const std::uint8_t* data, std::size_t size);
// The same into the caller's list, emptied first (its capacity is reused).
void SplitDataUnits(const std::uint8_t* data, std::size_t size, std::vector<DataUnit>& units);
// The length of the unit at data (size bytes remain): its next parse offset
// when that fits, else everything that remains.
std::size_t DataUnitLength(const std::uint8_t* data, std::size_t size);

}  // namespace orvex::video::vc2
