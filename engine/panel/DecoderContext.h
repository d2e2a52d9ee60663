#pragma once

// The receive-side state of one browser microphone: its Opus decoder handle,
// the decoders by payload type and the placement on the media clock. The
// connection record owns it; the track's packet handler holds only a weak
// reference and decodes under `lock`, one packet at a time.

#include <memory>
#include <mutex>

#include "panel/G711Decoder.h"
#include "panel/L16Decoder.h"
#include "panel/OpusReceiveDecoder.h"
#include "panel/WebRtcAudioReceiver.h"

struct DecoderContext {
  DecoderContext() = default;
  ~DecoderContext();
  DecoderContext(const DecoderContext&) = delete;
  DecoderContext& operator=(const DecoderContext&) = delete;

  std::mutex lock;
  std::unique_ptr<orvex::WebRtcAudioReceiver> receiver;
  std::unique_ptr<orvex::ReceiveDecoder> opusDecoder;
  std::unique_ptr<orvex::G711Decoder> g711Decoder;
  orvex::L16Decoder l16Decoder{48000};
  OpusDecoder* opusHandle = nullptr;  // destroyed first, by the destructor
  int opusPayloadType = -1;
  int l16PayloadType = -1;
  int g711PayloadType = -1;
};
