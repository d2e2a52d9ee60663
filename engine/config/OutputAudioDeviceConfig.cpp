#include "config/OutputAudioDeviceConfig.h"

#include "config/OutboundAudioStreamConfig.h"

std::string OutputAudioDeviceConfig::validation_error() const {
  // The channel checks of concealment come first; a channel count of 0 is caught below.
  const std::string concealment = packet_loss_concealment.problem(out_channels == 0 ? 0 : out_channels);
  if (!concealment.empty()) return concealment;
  if (out_channels == 0) return "an output device needs at least one channel";
  // The stream's channel index is 8 bits wide.
  if (out_channels > 255) return std::to_string(out_channels) + " channels is outside 1-255";
  return StreamFormatError(sample_rate, out_channels, kPacketTime1ms, 0);
}
