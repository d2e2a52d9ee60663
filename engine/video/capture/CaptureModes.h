#pragma once

// Choosing a camera and the mode of it that best fits a wish.

#include <cstdint>
#include <string>
#include <vector>

#include "video/capture/CaptureTypes.h"

namespace orvex::video::capture {

// The mode nearest the wished size and rate (0 = no wish: 1280 x 720 at 30),
// scored by size, aspect, rate and pixel format; MJPEG, unknown and zero-size
// modes never qualify. The default mode (width 0) when none does.
CaptureMode ChooseMode(const std::vector<CaptureMode>& modes, std::uint32_t width, std::uint32_t height,
                       std::uint32_t fps_num, std::uint32_t fps_den);
// The score ChooseMode gives a mode for a target; lower is better.
double ModeScore(const CaptureMode& mode, double width, double height, double fps);

// The camera of that id, else of that name (byte-exact); null when none.
const CaptureDevice* FindDevice(const std::vector<CaptureDevice>& devices, const std::string& id,
                                const std::string& name);

}  // namespace orvex::video::capture
