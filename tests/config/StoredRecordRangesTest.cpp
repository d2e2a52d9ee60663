// The numeric fields of the stored records against what the API accepts:
// each field's largest accepted value, given in an API message, is accepted
// by the record's own check and comes back unchanged through the stored form
// (JSON text, read again, written back to the message). A field narrower than
// the API's range showed here as a different number.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/AudioFilesConfig.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/InboundChannelAssociationsConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/PartyLineConfig.h"
#include "config/ToneChannelConfig.h"
#include "inbound_stream.pb.h"
#include "outbound_stream.pb.h"
#include "tone_channel.pb.h"

namespace {

using nlohmann::json;

// The stored form as the configuration file holds it: written, read again.
template <typename Record>
Record ThroughStoredForm(const Record& record) {
  return Record(json::parse(record.get_json_object().dump()));
}

// A stream the API accepts: one channel of L24 at 48 kHz in 1 ms packets.
audio_worker::OutboundAudioStream OutboundMessage() {
  audio_worker::OutboundAudioStream m;
  m.set_session_id(1);
  m.set_number_of_channels(1);
  m.set_sample_rate(48000);
  m.set_codec(audio_worker::CODEC_L24);
  m.set_packet_time(audio_worker::PACKETTIME_1MS);
  return m;
}

audio_worker::InboundAudioStream InboundMessage() {
  audio_worker::InboundAudioStream m;
  m.set_session_id(1);
  m.mutable_remote_address()->set_ip_address("239.1.2.3");
  m.mutable_remote_address()->set_port(5004);
  m.set_number_of_channels(1);
  m.set_sample_rate(48000);
  m.set_codec(audio_worker::CODEC_L24);
  m.set_packet_time(audio_worker::PACKETTIME_1MS);
  return m;
}

struct Outcome {
  std::string refusal;  // the record's own check; empty when accepted (or when it has none)
  std::int64_t back = 0;  // the field as the stored form gives it back
};

// The message with one field changed, through its record and the stored form
// back to a message.
template <typename Record, typename Message>
Outcome Through(Message message, const std::function<void(Message&)>& set,
                const std::function<std::int64_t(const Message&)>& get) {
  set(message);
  const Record record(message);
  Message back;
  ThroughStoredForm(record).ToProto(&back);
  std::string refusal;
  if constexpr (requires { record.validation_error(); }) refusal = record.validation_error();
  return {refusal, get(back)};
}

Outcome Outbound(const std::function<void(audio_worker::OutboundAudioStream&)>& set,
                 const std::function<std::int64_t(const audio_worker::OutboundAudioStream&)>& get) {
  return Through<OutboundAudioStreamConfig>(OutboundMessage(), set, get);
}

Outcome Inbound(const std::function<void(audio_worker::InboundAudioStream&)>& set,
                const std::function<std::int64_t(const audio_worker::InboundAudioStream&)>& get) {
  return Through<InboundAudioStreamConfig>(InboundMessage(), set, get);
}

Outcome Route(const std::function<void(audio_worker::AudioStreamChannelAssociation&)>& set,
              const std::function<std::int64_t(const audio_worker::AudioStreamChannelAssociation&)>& get) {
  audio_worker::AudioStreamChannelAssociation message;
  message.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
  message.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  return Through<InboundChannelAssociationsConfig>(message, set, get);
}

Outcome Tone(const std::function<void(audio_worker::ToneChannel&)>& set,
             const std::function<std::int64_t(const audio_worker::ToneChannel&)>& get) {
  return Through<ToneChannelConfig>(audio_worker::ToneChannel(), set, get);
}

constexpr std::int64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI64 = std::numeric_limits<std::int64_t>::max();
// The largest id of a stream: the ids from 0xF0000000 up are the scheduled
// events' own streams, refused to the API and the stored form alike.
constexpr std::int64_t kStreamId = 0xEFFFFFFF;

TEST(StoredRecordRangesTest, LargestAcceptedValueOfEachFieldComesBackThroughTheStoredForm) {
  struct Case {
    const char* field;
    std::int64_t largest;
    std::function<Outcome(std::int64_t)> through;
  };
  const auto u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
  const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
  const Case cases[] = {
      // Outbound streams: at most 256 channels, 384 kHz, 60 ms packets.
      {"outbound number_of_channels", 256,
       [&](std::int64_t v) {
         return Outbound([&](auto& m) { m.set_number_of_channels(i32(v)); },
                         [](const auto& m) { return m.number_of_channels(); });
       }},
      {"outbound session_id", kStreamId,
       [&](std::int64_t v) {
         return Outbound([&](auto& m) { m.set_session_id(u32(v)); }, [](const auto& m) { return m.session_id(); });
       }},
      {"outbound session_version", kI32,
       [&](std::int64_t v) {
         return Outbound([&](auto& m) { m.set_session_version(i32(v)); },
                         [](const auto& m) { return m.session_version(); });
       }},
      {"outbound sample_rate", 384000,
       [&](std::int64_t v) {
         return Outbound([&](auto& m) { m.set_sample_rate(i32(v)); }, [](const auto& m) { return m.sample_rate(); });
       }},
      {"outbound packet_time_custom_microseconds", 60000,
       [&](std::int64_t v) {
         return Outbound(
             [&](auto& m) {
               m.set_packet_time(audio_worker::PACKETTIME_CUSTOM);
               m.set_packet_time_custom_microseconds(u32(v));
             },
             [](const auto& m) { return m.packet_time_custom_microseconds(); });
       }},
      {"outbound provisioned_at", kI64,
       [&](std::int64_t v) {
         return Outbound([&](auto& m) { m.set_provisioned_at(v); }, [](const auto& m) { return m.provisioned_at(); });
       }},
      {"outbound concealment ltc_channel (of 256 channels)", 256,
       [&](std::int64_t v) {
         return Outbound(
             [&](auto& m) {
               m.set_number_of_channels(256);
               auto* plc = m.mutable_packet_loss_concealment();
               plc->set_enabled(true);
               plc->set_fade_after_lost_packets(4);
               plc->set_ltc_enabled(true);
               plc->set_ltc_channel(i32(v));
             },
             [](const auto& m) { return m.packet_loss_concealment().ltc_channel(); });
       }},
      {"outbound concealment fade_after_lost_packets", kU32,
       [&](std::int64_t v) {
         return Outbound(
             [&](auto& m) {
               m.mutable_packet_loss_concealment()->set_enabled(true);
               m.mutable_packet_loss_concealment()->set_fade_after_lost_packets(u32(v));
             },
             [](const auto& m) { return m.packet_loss_concealment().fade_after_lost_packets(); });
       }},
      // Inbound streams: the same format limits.
      {"inbound number_of_channels", 256,
       [&](std::int64_t v) {
         return Inbound(
             [&](auto& m) {
               // One L16 frame a packet: 256 channels fit a datagram.
               m.set_number_of_channels(i32(v));
               m.set_sample_rate(8000);
               m.set_codec(audio_worker::CODEC_L16);
               m.set_packet_time(audio_worker::PACKETTIME_125US);
             },
                        [](const auto& m) { return m.number_of_channels(); });
       }},
      {"inbound session_id", kStreamId,
       [&](std::int64_t v) {
         return Inbound([&](auto& m) { m.set_session_id(u32(v)); }, [](const auto& m) { return m.session_id(); });
       }},
      {"inbound sample_rate", 384000,
       [&](std::int64_t v) {
         return Inbound([&](auto& m) { m.set_sample_rate(i32(v)); }, [](const auto& m) { return m.sample_rate(); });
       }},
      {"inbound stream_version", kI64,
       [&](std::int64_t v) {
         return Inbound([&](auto& m) { m.set_stream_version(v); }, [](const auto& m) { return m.stream_version(); });
       }},
      {"inbound stream_version past 32 bits", std::int64_t{1} << 32 | 5,
       [&](std::int64_t v) {
         return Inbound([&](auto& m) { m.set_stream_version(v); }, [](const auto& m) { return m.stream_version(); });
       }},
      {"inbound provisioned_at", kI64,
       [&](std::int64_t v) {
         return Inbound([&](auto& m) { m.set_provisioned_at(v); }, [](const auto& m) { return m.provisioned_at(); });
       }},
      // Routes: the last channel of a 256-channel stream, any session, any core.
      {"route destination channel_index", 255,
       [&](std::int64_t v) {
         return Route([&](auto& m) { m.mutable_destination_channel()->set_channel_index(i32(v)); },
                      [](const auto& m) { return m.destination_channel().channel_index(); });
       }},
      {"route source channel_index", 255,
       [&](std::int64_t v) {
         return Route([&](auto& m) { m.mutable_source_channel()->set_channel_index(i32(v)); },
                      [](const auto& m) { return m.source_channel().channel_index(); });
       }},
      {"route destination session_id", kU32,
       [&](std::int64_t v) {
         return Route([&](auto& m) { m.mutable_destination_channel()->set_session_id(u32(v)); },
                      [](const auto& m) { return m.destination_channel().session_id(); });
       }},
      {"route source session_id", kU32,
       [&](std::int64_t v) {
         return Route([&](auto& m) { m.mutable_source_channel()->set_session_id(u32(v)); },
                      [](const auto& m) { return m.source_channel().session_id(); });
       }},
      {"route source core_id", kI32,
       [&](std::int64_t v) {
         return Route([&](auto& m) { m.mutable_source_channel()->set_core_id(i32(v)); },
                      [](const auto& m) { return m.source_channel().core_id(); });
       }},
      {"route gain", 18,
       [&](std::int64_t v) {
         return Route([&](auto& m) { m.set_gain(static_cast<float>(v)); },
                      [](const auto& m) { return static_cast<std::int64_t>(m.gain()); });
       }},
      // Tone channels.
      {"tone session_id", kU32,
       [&](std::int64_t v) {
         return Tone([&](auto& m) { m.set_session_id(u32(v)); }, [](const auto& m) { return m.session_id(); });
       }},
      {"tone gain", 18,
       [&](std::int64_t v) {
         return Tone([&](auto& m) { m.set_gain(i32(v)); }, [](const auto& m) { return m.gain(); });
       }},
      {"tone sample_rate", 384000,
       [&](std::int64_t v) {
         return Tone([&](auto& m) { m.set_sample_rate(i32(v)); }, [](const auto& m) { return m.sample_rate(); });
       }},
      // Party lines.
      {"party_line_id", kU32,
       [&](std::int64_t v) {
         PartyLineConfig line;
         line.party_line_id = u32(v);
         return Outcome{"", ThroughStoredForm(line).party_line_id};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const Outcome outcome = c.through(c.largest);
    EXPECT_EQ(outcome.refusal, "");
    EXPECT_EQ(outcome.back, c.largest);
  }
}

// One past the largest is refused by the record's check, not wrapped into range;
// a negative count is refused as the stored form is read, in the API's words.
TEST(StoredRecordRangesTest, ChannelCountsPastTheLimitAreRefusedNotWrapped) {
  for (const std::int32_t channels : {257, 512, -1}) {
    SCOPED_TRACE(channels);
    audio_worker::OutboundAudioStream outbound = OutboundMessage();
    outbound.set_number_of_channels(channels);
    EXPECT_NE(OutboundAudioStreamConfig(outbound).validation_error(), "");
    if (channels > 0) {
      EXPECT_EQ(ThroughStoredForm(OutboundAudioStreamConfig(outbound)).number_of_channels, channels);
    } else {
      try {
        ThroughStoredForm(OutboundAudioStreamConfig(outbound));
        ADD_FAILURE() << "a stored count of -1 is read";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "number_of_channels -1 is below 0");
      }
    }
    audio_worker::InboundAudioStream inbound = InboundMessage();
    inbound.set_number_of_channels(channels);
    EXPECT_NE(InboundAudioStreamConfig(inbound).validation_error(), "");
  }
  // A file written with 8-bit counts still reads as it was written.
  EXPECT_EQ(OutboundAudioStreamConfig(json::parse(R"({"number_of_channels":255})")).number_of_channels, 255);
  EXPECT_EQ(InboundAudioStreamConfig(json::parse(R"({"number_of_channels":2})")).number_of_channels, 2);
}

}  // namespace

namespace {

// A stored id is read whole when its field holds it and refused when it is
// wider, never cut to its low bits: a hand-edited 2^32 + 1 would otherwise be
// stream 1. The file player's field is 64 bits wide, but its id is the API's
// 32-bit one, so it is judged at 32 bits like the stream's. A stream's id
// that fits is still refused in the scheduled events' band.
TEST(StoredRecordRangesTest, AStoredIdWiderThanItsFieldIsRefusedNotCut) {
  struct Case {
    const char* stored;
    std::int64_t read;  // the id read; -1 when the record is refused
  };
  const Case cases[] = {
      {"4294967295", 4294967295},
      {"4294967296", -1},
      {"4294967297", -1},
      {"18446744073709551615", -1},
      {"4294967295.5", 4294967295},
      {"4294967296.0", -1},
      {"1e300", -1},
      {"-2147483649", -1},
  };
  struct Record {
    const char* name;
    std::function<std::int64_t(const json&)> read;
    bool stream = false;
  };
  const Record records[] = {
      {"outbound stream",
       [](const json& stored) { return static_cast<std::int64_t>(OutboundAudioStreamConfig(stored).session_id); },
       true},
      {"audio file player",
       [](const json& stored) { return static_cast<std::int64_t>(AudioFilesConfig(stored).session_id); }},
  };
  for (const Record& record : records) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record.name) + " " + c.stored);
      const json stored = json::parse(std::string(R"({"session_id":)") + c.stored + "}");
      if (record.stream && c.read > kStreamId) {
        try {
          ADD_FAILURE() << "read as " << record.read(stored);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("band of scheduled events"), std::string::npos) << e.what();
        }
        continue;
      }
      try {
        EXPECT_EQ(record.read(stored), c.read);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(c.read, -1) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"session_id\" is "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("more than the 32 bits its field holds"), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
