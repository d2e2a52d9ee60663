#pragma once

// Speech for the detector tests: phrases spoken by espeak-ng, trimmed of
// their own silence by sox and placed at known indexes between silences of
// a 16 kHz float stream; and low pink noise from sox.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/ShellCommand.h"

namespace orvex::stt::testing {

struct PlacedPhrase {
  std::string text;
  std::int64_t start = 0;  // first sample of the trimmed phrase in the stream
  std::int64_t end = 0;    // one past its last sample
};

struct SpeechStream {
  std::vector<float> samples;
  std::vector<PlacedPhrase> phrases;
};

inline std::optional<std::vector<float>> ReadRawFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The phrase at 16 kHz mono float, trimmed at 1% of full scale; empty on failure (error set).
inline std::vector<float> SpokenPhrase(const std::filesystem::path& folder, const std::string& text, int index,
                                       std::string* error) {
  const std::string wav = (folder / ("phrase" + std::to_string(index) + ".wav")).string();
  const std::string raw = (folder / ("phrase" + std::to_string(index) + ".raw")).string();
  auto spoken = orvex::testing::RunShellCommand("espeak-ng -v en -s 150 -w " + orvex::testing::ShellQuoted(wav) +
                                                " " + orvex::testing::ShellQuoted(text));
  if (spoken.code != 0) {
    *error = "espeak-ng failed: " + spoken.err;
    return {};
  }
  auto converted = orvex::testing::RunShellCommand(
      "sox " + orvex::testing::ShellQuoted(wav) + " -r 16000 -c 1 -e floating-point -b 32 -t raw " +
      orvex::testing::ShellQuoted(raw) + " silence 1 0.005 1% reverse silence 1 0.005 1% reverse");
  if (converted.code != 0) {
    *error = "sox failed: " + converted.err;
    return {};
  }
  auto samples = ReadRawFloats(raw);
  if (!samples || samples->empty()) *error = "sox wrote no samples";
  return samples ? *samples : std::vector<float>{};
}

// Silence of the first length, then each phrase followed by the next silence.
inline std::optional<SpeechStream> PlacePhrases(const std::filesystem::path& folder,
                                                const std::vector<std::string>& phrases,
                                                const std::vector<std::int64_t>& silences, std::string* error) {
  SpeechStream stream;
  stream.samples.assign(static_cast<std::size_t>(silences.at(0)), 0.0f);
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const std::vector<float> spoken = SpokenPhrase(folder, phrases[i], static_cast<int>(i), error);
    if (spoken.empty()) return std::nullopt;
    PlacedPhrase placed{phrases[i], static_cast<std::int64_t>(stream.samples.size()), 0};
    stream.samples.insert(stream.samples.end(), spoken.begin(), spoken.end());
    placed.end = static_cast<std::int64_t>(stream.samples.size());
    stream.phrases.push_back(placed);
    stream.samples.insert(stream.samples.end(), static_cast<std::size_t>(silences.at(i + 1)), 0.0f);
  }
  return stream;
}

// Pink noise at the given amplitude (sox's vol), 16 kHz mono float.
inline std::vector<float> PinkNoise(const std::filesystem::path& folder, double seconds, double volume,
                                    std::string* error) {
  const std::string raw = (folder / "noise.raw").string();
  auto made = orvex::testing::RunShellCommand("sox -n -r 16000 -c 1 -e floating-point -b 32 -t raw " +
                                              orvex::testing::ShellQuoted(raw) + " synth " +
                                              std::to_string(seconds) + " pinknoise vol " + std::to_string(volume));
  if (made.code != 0) {
    *error = "sox failed: " + made.err;
    return {};
  }
  auto samples = ReadRawFloats(raw);
  return samples ? *samples : std::vector<float>{};
}

}  // namespace orvex::stt::testing
