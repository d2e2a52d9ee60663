// Names the engine makes up from other texts are cut to what a name may hold,
// never inside a character. A negative sample rate, channel count, port,
// device number or panel id is refused as it was sent, wherever in the item it
// is; other signed numbers (gains, channel indexes, times, recording ids,
// recording limits, stream versions) may be negative. A record read back from
// the stored document is judged on those signs alone. A list of codes holds
// as many entries as a list of texts may, in a request as in a stored record.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "audio_recording.pb.h"
#include "config/delta/RequestCheck.h"
#include "inbound_stream.pb.h"
#include "input_device_audio.pb.h"
#include "intermesh_configuration.pb.h"
#include "outbound_stream.pb.h"
#include "output_device_audio.pb.h"
#include "panel.pb.h"
#include "partyline.pb.h"
#include "shared.pb.h"
#include "speech_to_text.pb.h"
#include "tone_channel.pb.h"

namespace {

TEST(RequestCheckTest, AMadeUpNameIsCutToTheNameLimitAtACharactersStart) {
  constexpr std::size_t kLimit = RequestCheck::kMaxNameBytes;
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    const char* what;
    std::string text;
    std::string fitted;
  };
  const Case cases[] = {
      {"short", "Panel_Desk_Listen", "Panel_Desk_Listen"},
      {"exactly the limit", std::string(kLimit, 'n'), std::string(kLimit, 'n')},
      {"past the limit", std::string(kLimit + 40, 'n'), std::string(kLimit, 'n')},
      {"a character across the limit", std::string(kLimit - 1, 'n') + e_acute + "x",
       std::string(kLimit - 1, 'n')},
      {"a character ending at the limit", std::string(kLimit - 2, 'n') + e_acute + "x",
       std::string(kLimit - 2, 'n') + e_acute},
  };
  for (const Case& c : cases) {
    const std::string fitted = RequestCheck::FitName(c.text);
    EXPECT_EQ(fitted, c.fitted) << c.what;
    EXPECT_EQ(RequestCheck::NameProblem("stream_name", fitted), "") << c.what;
  }
}

TEST(RequestCheckTest, ANegativeNumberThatStartsAtZeroIsRefusedAsSent) {
  struct Case {
    const char* what;
    std::function<std::string()> problem;
    std::string expected;
  };
  const auto inbound = [](const std::function<void(audio_worker::InboundAudioStream&)>& change) {
    audio_worker::InboundAudioStream stream;
    stream.set_number_of_channels(2);
    stream.set_sample_rate(48000);
    stream.mutable_remote_address()->set_ip_address("239.1.2.3");
    stream.mutable_remote_address()->set_port(5004);
    change(stream);
    return RequestCheck::Problem(stream);
  };
  const Case cases[] = {
      {"a stream as it should be", [&] { return inbound([](auto&) {}); }, ""},
      {"sample rate -7", [&] { return inbound([](auto& s) { s.set_sample_rate(-7); }); }, "sample_rate -7 is below 0"},
      {"the most negative sample rate", [&] { return inbound([](auto& s) { s.set_sample_rate(-2147483647 - 1); }); },
       "sample_rate -2147483648 is below 0"},
      {"channel count -1", [&] { return inbound([](auto& s) { s.set_number_of_channels(-1); }); },
       "number_of_channels -1 is below 0"},
      {"source port -5", [&] { return inbound([](auto& s) { s.mutable_remote_address()->set_port(-5); }); },
       "remote_address.port -5 is below 0"},
      {"a rate of 0 (told by the stream's own check)", [&] { return inbound([](auto& s) { s.set_sample_rate(0); }); },
       ""},
      {"provisioned_at -1 (a time)", [&] { return inbound([](auto& s) { s.set_provisioned_at(-1); }); }, ""},
      {"the second destination's port",
       [] {
         audio_worker::OutboundAudioStream stream;
         stream.add_destination_addresses()->set_port(5004);
         stream.add_destination_addresses()->set_port(-3);
         return RequestCheck::Problem(stream);
       },
       "destination_addresses[1].port -3 is below 0"},
      {"a device's channel count",
       [] {
         audio_worker::OutputDeviceAudio device;
         device.set_out_channels(-2);
         return RequestCheck::Problem(device);
       },
       "out_channels -2 is below 0"},
      {"a panel's talk port",
       [] {
         audio_worker::PanelConfiguration panel;
         panel.set_talk_port(-1);
         return RequestCheck::Problem(panel);
       },
       "talk_port -1 is below 0"},
      {"a 64-bit port",
       [] {
         audio_worker::IntermeshNodeStatus node;
         node.set_raft_port(-4294967296);
         return RequestCheck::Problem(node);
       },
       "raft_port -4294967296 is below 0"},
      {"a negative gain and frequency (told by the tone's own checks)",
       [] {
         audio_worker::ToneChannel tone;
         tone.set_gain(-20);
         tone.set_frequency(-7);
         tone.set_sample_rate(48000);
         return RequestCheck::Problem(tone);
       },
       ""},
      {"a channel index -1 (any channel of a paired member)",
       [] {
         audio_worker::AudioChannel channel;
         channel.set_channel_index(-1);
         channel.set_core_id(-1);
         return RequestCheck::Problem(channel);
       },
       ""},
      {"an input device number -7",
       [] {
         audio_worker::InputDeviceAudioStream device;
         device.set_device_id(-7);
         return RequestCheck::Problem(device);
       },
       "device_id -7 is below 0"},
      {"a route into output device -7",
       [] {
         audio_worker::RemoteChannelToOutputDeviceAudio route;
         route.set_device_id(-7);
         return RequestCheck::Problem(route);
       },
       "device_id -7 is below 0"},
      {"a panel id -7",
       [] {
         audio_worker::PanelConfiguration panel;
         panel.set_panel_id(-7);
         return RequestCheck::Problem(panel);
       },
       "panel_id -7 is below 0"},
      {"a recording's limits of 0 (none) and a negative recording id (an identity)",
       [] {
         audio_worker::AudioRecording recording;
         recording.set_recording_id(-7);
         return RequestCheck::Problem(recording);
       },
       ""},
      {"a recording's negative limits (no limit, as 0 is)",
       [] {
         audio_worker::AudioRecording recording;
         recording.set_max_duration_seconds(-7);
         recording.set_max_file_size_bytes(-1);
         recording.set_split_duration_seconds(-7);
         return RequestCheck::Problem(recording);
       },
       ""},
      {"an inbound stream version -7 (kept in 64 bits)",
       [&] { return inbound([](auto& s) { s.set_stream_version(-7); }); }, ""},
      {"an outbound session version -7 (kept as its 32 bits, a version from 2^31 up)",
       [] {
         audio_worker::OutboundAudioStream stream;
         stream.set_session_version(-7);
         return RequestCheck::Problem(stream);
       },
       ""},
      {"the signs alone: a negative recording limit and stream version are taken",
       [] {
         audio_worker::InboundAudioStream stream;
         stream.set_stream_version(-7);
         audio_worker::AudioRecording recording;
         recording.set_max_duration_seconds(-7);
         return RequestCheck::SignProblem(stream) + RequestCheck::SignProblem(recording);
       },
       ""},
      {"the signs alone: a long name is left to the checks of its path",
       [] {
         audio_worker::PanelConfiguration panel;
         panel.set_panel_name(std::string(RequestCheck::kMaxNameBytes + 1, 'n'));
         return RequestCheck::SignProblem(panel);
       },
       ""},
      {"the signs alone: a negative panel id past a long name",
       [] {
         audio_worker::PanelConfiguration panel;
         panel.set_panel_name(std::string(RequestCheck::kMaxNameBytes + 1, 'n'));
         panel.set_panel_id(-7);
         return RequestCheck::SignProblem(panel);
       },
       "panel_id -7 is below 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problem(), c.expected) << c.what;
}

// A text handed to the system as an address is read up to a NUL byte: one
// holding one is refused where a request brings it, wherever it sits in the
// item, while free texts keep theirs and a stored record is taken as served.
TEST(RequestCheckTest, AnAddressHoldingANulByteIsRefusedAndAFreeTextIsNot) {
  using namespace std::string_literals;
  audio_worker::InboundAudioStream stream;
  stream.set_number_of_channels(2);
  stream.set_sample_rate(48000);
  stream.mutable_remote_address()->set_port(5004);
  struct Case {
    const char* what;
    std::function<void(audio_worker::InboundAudioStream&)> change;
    std::string problem;
    std::string stored;
  };
  const Case cases[] = {
      {"an address as it should be", [](auto& s) { s.mutable_remote_address()->set_ip_address("239.1.2.3"); }, "",
       ""},
      {"an address going on past a NUL byte",
       [](auto& s) { s.mutable_remote_address()->set_ip_address("239.1.2.3\0x"s); },
       "remote_address.ip_address holds a NUL byte (at byte 9), which no address, host or link can", ""},
      {"a NUL byte first", [](auto& s) { s.mutable_remote_address()->set_ip_address("\0"s); },
       "remote_address.ip_address holds a NUL byte (at byte 0), which no address, host or link can", ""},
      {"a name with a NUL byte", [](auto& s) { s.set_stream_name("a\0b"s); }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    audio_worker::InboundAudioStream item = stream;
    c.change(item);
    EXPECT_EQ(RequestCheck::Problem(item), c.problem);
    EXPECT_EQ(RequestCheck::StoredProblem(item), c.stored);
  }
}

// A party line's or a transcriber's transcript formats: a request of a
// million formats made every listing of the lines too large for a client.
TEST(RequestCheckTest, AListOfCodesHoldsAsManyEntriesAsAListOfTexts) {
  const auto line = [](int formats) {
    audio_worker::PartyLine party_line;
    party_line.set_party_line_name("Line");
    for (int i = 0; i < formats; ++i)
      party_line.mutable_transcription()->add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT);
    return party_line;
  };
  audio_worker::Transcriber transcriber;
  for (int i = 0; i < RequestCheck::kMaxListEntries + 1; ++i)
    transcriber.mutable_output()->add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_SRT);
  const struct {
    const char* what;
    std::string problem;
    std::string expected;
  } cases[] = {
      {"64 formats", RequestCheck::Problem(line(RequestCheck::kMaxListEntries)), ""},
      {"65 formats", RequestCheck::Problem(line(RequestCheck::kMaxListEntries + 1)),
       "transcription.formats has 65 entries, over the limit of 64"},
      {"65 formats stored", RequestCheck::StoredProblem(line(RequestCheck::kMaxListEntries + 1)),
       "transcription.formats has 65 entries, over the limit of 64"},
      {"a transcriber's 65 formats", RequestCheck::Problem(transcriber),
       "output.formats has 65 entries, over the limit of 64"},
      {"the signs alone leave the count", RequestCheck::SignProblem(line(RequestCheck::kMaxListEntries + 1)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.problem, c.expected) << c.what;
}

}  // namespace
