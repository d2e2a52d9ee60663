#include "video/core/WavPackBlockEncoder.h"

#include <wavpack/wavpack.h>

#include <cmath>

#include "video/core/WavPackBlock.h"

namespace orvex::wavpack {

namespace {

constexpr int kBits = 24;
constexpr double kFullScale = 8388607.0;  // 2^23 - 1

int CollectThunk(void* id, void* data, std::int32_t count) {
  return static_cast<BlockEncoder*>(id)->Collect(data, count) ? 1 : 0;
}

}  // namespace

BlockEncoder::BlockEncoder(std::uint32_t sample_rate, std::uint32_t channels)
    : sample_rate_(sample_rate), channels_(channels) {}

BlockEncoder::~BlockEncoder() { Close(); }

std::int32_t BlockEncoder::ToSample(float x) {
  if (std::isnan(x)) return 0;
  if (x < -1.0f) return -8388607;
  return static_cast<std::int32_t>(std::nearbyint(std::fmin(static_cast<double>(x), 1.0) * kFullScale));
}

bool BlockEncoder::Open(std::uint32_t block_frames) {
  Close();
  context_ = WavpackOpenFileOutput(&CollectThunk, this, nullptr);
  if (context_ == nullptr) return false;
  WavpackConfig config{};
  config.bits_per_sample = kBits;
  config.bytes_per_sample = 3;
  config.flags = CONFIG_FAST_FLAG;
  config.num_channels = static_cast<int>(channels_);
  config.block_samples = static_cast<std::int32_t>(block_frames);
  config.sample_rate = static_cast<std::int32_t>(sample_rate_);
  config.channel_mask = ChannelMask(channels_);
  if (!WavpackSetConfiguration64(context_, &config, -1, nullptr) || !WavpackPackInit(context_)) {
    Close();
    return false;
  }
  block_frames_ = block_frames;
  return true;
}

void BlockEncoder::Close() {
  if (context_ != nullptr) {
    WavpackCloseFile(context_);
    context_ = nullptr;
  }
  block_frames_ = 0;
}

bool BlockEncoder::Collect(const void* data, std::int32_t count) {
  if (count < 0 || target_ == nullptr) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  target_->insert(target_->end(), bytes, bytes + count);
  return true;
}

bool BlockEncoder::Encode(const float* samples, std::size_t frames, std::vector<std::uint8_t>& block) {
  block.clear();
  if (samples == nullptr || frames == 0 || channels_ == 0 || frames > INT32_MAX) return false;
  if (context_ == nullptr || frames != block_frames_) {
    if (!Open(static_cast<std::uint32_t>(frames))) return false;
  }
  const std::size_t count = frames * channels_;
  samples_.resize(count);
  for (std::size_t i = 0; i < count; ++i) samples_[i] = ToSample(samples[i]);
  if (!Pack(frames, block)) return false;
  // The coder's predictors adapt from block to block. Trained on one signal
  // and handed a very different one at full scale (a square wave after one of
  // another period), they overshoot, and the block can take far more than its
  // allowance (a stereo 96-frame block took 1074 bytes of its 792). A fresh
  // context codes the same samples from untrained predictors, well within it;
  // the receiver decodes every block on its own either way.
  if (block.size() > WorstCaseBlockBytes(frames, channels_)) {
    if (!Open(static_cast<std::uint32_t>(frames))) return false;
    if (!Pack(frames, block)) return false;
  }
  return !block.empty();
}

bool BlockEncoder::Pack(std::size_t frames, std::vector<std::uint8_t>& block) {
  block.clear();
  target_ = &block;
  const bool packed = WavpackPackSamples(context_, samples_.data(), static_cast<std::uint32_t>(frames)) &&
                      WavpackFlushSamples(context_);
  target_ = nullptr;
  if (!packed) {
    Close();
    block.clear();
    return false;
  }
  return true;
}

}  // namespace orvex::wavpack
