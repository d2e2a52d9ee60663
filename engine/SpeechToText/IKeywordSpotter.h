#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvex::stt {

struct SpotterKeyword {
  std::string phrase;      // as configured
  float sensitivity = 0.5f;  // 0..1
};

struct SpottedKeyword {
  std::string keyword;       // the configured phrase that was heard
  float score = 1.0f;
  std::int64_t sample = 0;   // stream index (16 kHz) where it starts
  bool operator==(const SpottedKeyword&) const = default;
};

// Listens to a transcriber's audio for configured phrases.
class IKeywordSpotter {
 public:
  virtual ~IKeywordSpotter() = default;
  // t is the stream index (16 kHz) of the first sample.
  virtual void Feed(std::int64_t t, const float* samples, std::size_t count) = 0;
  // The hits since the last call, oldest first.
  virtual std::vector<SpottedKeyword> Take() = 0;
};

using KeywordSpotterPtr = std::unique_ptr<IKeywordSpotter>;

}  // namespace orvex::stt
