#pragma once

// The talk or listen side of a stream-attached key panel, judged as the
// stream a connection starts for it will be (an AES67 stream over UDP): its
// format, its codec's packet time, its packet size and its port. A panel is
// judged so whichever way it comes: SetPanelConfiguration, a configuration
// replaced or applied, the stored document read at start. A definition whose
// streams every connection would refuse is not taken.

#include <cstdint>
#include <string>

#include "config/InboundAudioStreamConfig.h"
#include "config/OutboundAudioStreamConfig.h"

class PanelConfigurationConfig;

class PanelStreamFormat {
 public:
  static constexpr std::uint32_t kMaxChannels = 256;
  // The transport of a panel's talk and listen streams: UDP.
  static constexpr std::int32_t kTransport = 1;
  // The PacketTime number of a packet time given in microseconds.
  static constexpr std::int32_t kPacketTimeCustom = 7;

  // "talk" or "listen".
  const char* side = "talk";
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  // A PacketTime number, 0 for none the API knows.
  std::int32_t packet_time = 0;
  std::uint32_t custom_us = 0;
  // The engine's audio format code of the side's codec.
  std::uint64_t format = 0;
  std::int32_t port = 0;

  static PanelStreamFormat Talk(const PanelConfigurationConfig& record);
  static PanelStreamFormat Listen(const PanelConfigurationConfig& record);

  // The format's problem, or an empty text. A side with channels needs a
  // rate its stream can run at (0 is none); a side without channels and
  // without a rate has only its channel count judged.
  std::string FormatError() const;
  // A side with channels has a port in 1-65535: the talk stream is taken from
  // it, the listen stream sent to it. A side without channels opens no stream.
  std::string PortError() const;
  // A CUSTOM packet time has its microseconds, of 1 to MaxPacketFrames
  // frames at the side's rate (60 ms, the bound of every stream's packet, so
  // that an Opus side of 40 or 60 ms is taken): "<side>_packet_time is CUSTOM but ..." or
  // "invalid <side> custom packet time ...", else empty.
  std::string CustomUnsetError() const;
  std::string CustomRangeError() const;

  // A panel with neither talk nor listen channels is an empty item: no stream
  // of it could run and its keys would neither send nor hear anything. The
  // reason, or an empty text; the API and the stored panels are judged by it.
  static std::string NoStreamsError(std::uint32_t talk_channels, std::uint32_t listen_channels);

  // What a panel's sides are refused for, first found first, as a panel's
  // log line says it; empty when both pass. names_panel: the line names the
  // panel's id.
  struct Finding {
    std::string text;
    bool names_panel = true;
  };
  static Finding Problem(const PanelConfigurationConfig& record);

  // The streams a connection starts for the panel: its talk stream, taken
  // from the panel's address, and its listen stream, sent to it. A definition
  // is judged by these very records, so that one the stream managers would
  // refuse at every connection (a codec they lack, Opus at a rate or channel
  // count it has not) is refused when it is given.
  static InboundAudioStreamConfig TalkStream(const PanelConfigurationConfig& record, std::uint32_t session_id,
                                             const std::string& address);
  static OutboundAudioStreamConfig ListenStream(const PanelConfigurationConfig& record, std::uint32_t session_id,
                                                const std::string& address);
};
