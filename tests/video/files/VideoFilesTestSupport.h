#pragma once

// The data folder the video file suites run on (the library is its
// "video-files"), and clips made by ffmpeg from its lavfi test source.

#include <filesystem>
#include <string>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::testing {

// Points the engine's storage folder at a temporary folder for the process.
inline const TempFolder& VideoDataFolder() {
  static const TempFolder folder;
  static const bool set = [] {
    OrvexCoreUtilities::setStorageFolderOverride(folder.path().string());
    return true;
  }();
  (void)set;
  return folder;
}

// encoder: the ffmpeg video encoder and its options, e.g. "-c:v libvpx".
inline bool MakeClip(const std::filesystem::path& path, const std::string& size, int frames,
                     const std::string& encoder) {
  const auto made = RunShellCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                                        ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " +
                                        encoder + " " + ShellQuoted(path.string()),
                                    std::chrono::seconds(120));
  return made.code == 0;
}

}  // namespace orvex::testing
