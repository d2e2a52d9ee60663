#pragma once

// Writes a ".wv" file block by block from interleaved 32-bit integers already
// in the range of the file's bit depth, and on Close patches the final sample
// count into the first block. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

struct WavpackContext;

namespace orvex::wavpack {

class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates (or truncates) the file and starts the coder; on failure error
  // names the problem and the created file stays on disk.
  bool Open(const std::string& path, std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t bits,
            std::string& error);
  // True while all is well; refused after a failed file write until the next Open.
  bool Write(const std::int32_t* samples, std::size_t frames);
  // True when the file was finished intact with its sample count.
  bool Close();
  // The library's block output.
  bool Store(const void* data, std::int32_t count);

 private:
  std::ofstream file_;
  WavpackContext* context_ = nullptr;
  std::vector<std::uint8_t> first_block_;
  std::uint64_t bytes_written_ = 0;
  bool failed_ = false;
};

}  // namespace orvex::wavpack
