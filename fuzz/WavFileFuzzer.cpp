// The WAV/BWF/RF64 reader of the audio-file players and the audio library's
// probe on arbitrary bytes: neither may crash, read past the input or
// allocate more than the input can hold.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "files/library/AudioLibrary.h"
#include "files/wav/WavFileParser.h"
#include "logging/Logging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    orvex::log::InitializeLog();
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kFatal);
    orvex::log::SetStderrThreshold(orvex::log::LogSeverity::kFatal);
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(bytes);
    const auto layout = orvex::wav::ReadLayout(in, bytes.size(), "fuzz.wav");
    if (layout) {
      // What the reader accepted lies inside the input.
      if (layout->data_offset + layout->data_size > bytes.size()) __builtin_trap();
      const auto samples = orvex::wav::ReadSamples(in, *layout);
      if (samples && samples->size() * (layout->bits_per_sample / 8u) > bytes.size()) __builtin_trap();
    }
  }
  {
    std::istringstream in(bytes);
    (void)orvex::audiolibrary::Probe(in, bytes.size());
  }
  return 0;
}
