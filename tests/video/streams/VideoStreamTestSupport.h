/*
 * Small builders that fill in the fields a case needs and leave the rest at their defaults. They
 * are inline, so several test sources can include them in one program.
 */
#pragma once

// Stream definitions and pictures shared by the video stream suites.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "config/SystemConfig.h"
#include "video/core/EncodedPicture.h"
#include "video_stream.pb.h"

namespace orvex::testing {

inline audio_worker::RemoteAddress Address(const std::string& ip, int port) {
  audio_worker::RemoteAddress address;
  address.set_ip_address(ip);
  address.set_port(port);
  return address;
}

// The source is an inbound stream named only by its id, so the two definitions match when
// source_id equals the id given to InboundDefinition. No format is set.
inline audio_worker::VideoOutboundStream OutboundDefinition(std::uint32_t id, audio_worker::VideoCodec codec,
                                                            std::uint32_t source_id = 1, int port = 5004) {
  audio_worker::VideoOutboundStream stream;
  stream.set_session_id(id);
  stream.set_stream_name("out " + std::to_string(id));
  *stream.add_destination_addresses() = Address("127.0.0.1", port);
  stream.set_codec(codec);
  stream.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_INBOUND_STREAM);
  stream.mutable_source()->set_session_id(source_id);
  return stream;
}

inline audio_worker::VideoInboundStream InboundDefinition(std::uint32_t id, audio_worker::VideoCodec codec,
                                                          int port, const std::string& ip = "127.0.0.1") {
  audio_worker::VideoInboundStream stream;
  stream.set_session_id(id);
  stream.set_stream_name("in " + std::to_string(id));
  *stream.mutable_source_address() = Address(ip, port);
  stream.set_codec(codec);
  return stream;
}

// The bytes are taken by value and moved on, so a temporary is not copied. On a 90 kHz clock the
// default timestamp of 9000 is 0.1 s.
inline orvex::video::EncodedPicture Picture(orvex::video::Codec codec, std::vector<std::uint8_t> data,
                                            std::uint32_t timestamp = 9000, bool keyframe = true) {
  orvex::video::EncodedPicture picture;
  picture.codec = codec;
  picture.data = std::move(data);
  picture.keyframe = keyframe;
  picture.timestamp = timestamp;
  return picture;
}

inline orvex::ArcRwLock<orvex::SystemConfig> TestSettings() {
  return *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
}

// A channel name no other case of the process uses.
inline std::string UniqueChannelName() {
  // An inline function has one such static across all sources of the program. fetch_add returns
  // the value before the addition, so the names start at test/0 and two threads cannot draw the
  // same one.
  static std::atomic<int> next{0};
  return "test/" + std::to_string(next.fetch_add(1));
}

}  // namespace orvex::testing
