#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex {

// The audio back end named in the settings.
enum class AudioProvider : std::uint8_t {
  LINUX_ALSA = 0,
  LINUX_PULSE = 1,
  LINUX_OSS = 2,
  MACOSX_CORE = 3,
  WINDOWS_WASAPI = 4,
};

namespace detail {
inline constexpr std::array<std::string_view, 5> kAudioProviderNames = {
    "LINUX_ALSA", "LINUX_PULSE", "LINUX_OSS", "MACOSX_CORE", "WINDOWS_WASAPI"};
}

// The built-in default: this platform's own back end (on Linux PulseAudio when
// the RtAudio library was built with it, else ALSA).
AudioProvider platformAudioProvider();

// The provider whose name equals the text exactly.
std::optional<AudioProvider> audioProviderFromName(std::string_view text);
std::string_view audioProviderName(AudioProvider provider);

}  // namespace orvex
