#include "video/core/WavPackFileWriter.h"

#include <wavpack/wavpack.h>

#include "video/core/WavPackBlock.h"

namespace orvex::wavpack {

namespace {

int StoreThunk(void* id, void* data, std::int32_t count) {
  return static_cast<FileWriter*>(id)->Store(data, count) ? 1 : 0;
}

}  // namespace

FileWriter::~FileWriter() { Close(); }

bool FileWriter::Open(const std::string& path, std::uint32_t sample_rate, std::uint32_t channels,
                      std::uint32_t bits, std::string& error) {
  Close();
  file_.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!file_.is_open()) {
    error = "could not create " + path;
    return false;
  }
  first_block_.clear();
  bytes_written_ = 0;
  failed_ = false;
  context_ = WavpackOpenFileOutput(&StoreThunk, this, nullptr);
  bool started = false;
  if (context_ != nullptr) {
    WavpackConfig config{};
    config.bits_per_sample = static_cast<int>(bits);
    config.bytes_per_sample = static_cast<int>((bits + 7) / 8);
    config.num_channels = static_cast<int>(channels);
    config.sample_rate = static_cast<std::int32_t>(sample_rate);
    config.channel_mask = FileChannelMask(channels);
    started = WavpackSetConfiguration64(context_, &config, -1, nullptr) && WavpackPackInit(context_);
    if (!started) error = WavpackGetErrorMessage(context_);
  } else {
    error = "WavPack could not start";
  }
  if (!started) {
    if (context_ != nullptr) {
      WavpackCloseFile(context_);
      context_ = nullptr;
    }
    file_.close();
    if (file_.fail()) failed_ = true;
    return false;
  }
  return true;
}

bool FileWriter::Store(const void* data, std::int32_t count) {
  if (count < 0) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (first_block_.empty()) first_block_.assign(bytes, bytes + count);
  file_.write(reinterpret_cast<const char*>(bytes), count);
  if (file_.good()) {
    bytes_written_ += static_cast<std::uint64_t>(count);
    return true;
  }
  failed_ = true;
  return false;
}

bool FileWriter::Write(const std::int32_t* samples, std::size_t frames) {
  if (context_ == nullptr || failed_) return false;
  if (frames == 0) return true;
  if (samples == nullptr || frames > UINT32_MAX) return false;
  // The library's prototype is not const; it only reads the samples.
  const bool packed =
      WavpackPackSamples(context_, const_cast<std::int32_t*>(samples), static_cast<std::uint32_t>(frames));
  return packed && !failed_;
}

bool FileWriter::Close() {
  if (context_ == nullptr) return true;
  bool result = false;
  if (WavpackFlushSamples(context_) && !failed_) {
    result = true;
    if (!first_block_.empty()) {
      WavpackUpdateNumSamples(context_, first_block_.data());
      file_.seekp(0);
      if (file_.fail()) failed_ = true;
      file_.write(reinterpret_cast<const char*>(first_block_.data()),
                  static_cast<std::streamsize>(first_block_.size()));
      result = file_.good();
    }
  }
  WavpackCloseFile(context_);
  context_ = nullptr;
  file_.close();
  if (file_.fail()) failed_ = true;
  return result;
}

}  // namespace orvex::wavpack
