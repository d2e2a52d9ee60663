#pragma once

#include <cstdint>

// The default media profiles of a browser panel, carried by "web_panel.ini".
namespace orvex::panel_media {

enum class AudioCodec : std::uint8_t { opus = 0, pcmu = 1, pcma = 2 };
enum class OpusApplication : std::uint8_t { low_delay = 0, voice = 1, music = 2 };
enum class VideoCodec : std::uint8_t { vp8 = 0, h264 = 1, vp9 = 2, av1 = 3 };

struct AudioProfile {
  AudioCodec codec = AudioCodec::opus;
  OpusApplication application = OpusApplication::low_delay;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t complexity = 9;
  std::uint32_t packet_time_ms = 10;
  bool fec = true;
  bool dtx = false;
  std::uint32_t packet_loss_percent = 0;
  bool operator==(const AudioProfile&) const = default;
};

struct VideoProfile {
  VideoCodec codec = VideoCodec::vp8;
  std::uint32_t max_kbps = 1500;
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  bool operator==(const VideoProfile&) const = default;
};

// Where the profile in force for one user and role came from.
enum class Source : std::uint8_t { core = 0, role = 1, user = 2 };

struct Resolved {
  AudioProfile audio;
  VideoProfile video;
  Source audioSource = Source::core;
  Source videoSource = Source::core;
  bool operator==(const Resolved&) const = default;
};

}  // namespace orvex::panel_media
