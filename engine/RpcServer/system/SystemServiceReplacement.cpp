#include "RpcServer/system/SystemService.h"
#include "RpcServer/audio/RouteNotesOf.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "RpcServer/audio/OutboundStreamServiceFactory.h"
#include "RpcServer/routing/StreamRoutingService.h"
#include "RpcServer/routing/StreamRoutingServiceFactory.h"
#include "mesh/MeshChannels.h"
#include "mesh/MeshShares.h"
#include "net/ports/PortProbe.h"
#include "net/ports/SocketManager.h"

#include "config/AudioRecorderConfig.h"
#include "config/AutomationRuleConfig.h"
#include "config/Gain.h"
#include "config/HttpAuthProfileConfig.h"
#include "config/IncomingStreamConfig.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/IpAddr.h"
#include "config/OutgoingStreamConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/delta/LastRecordPerId.h"
#include "config/delta/RequestCheck.h"
#include "config/delta/RouteSourceCheck.h"
#include "audio/AudioChannelManager.h"
#include "duplex/DuplexStreams.h"
#include "files/library/AudioLibrary.h"
#include "config/PacketForwardingStreamConfig.h"
#include "config/StreamValidation.h"
#include "config/ToneChannelConfig.h"
#include "forwarding/PacketForwardingStream.h"
#include "logging/ApplyProblems.h"
#include "recordings/AudioRecording.h"
#include "recordings/AudioRecordingManager.h"
#include "sip/SipText.h"
#include "SpeechToText/TranscriberManager.h"
#include "stream_routing/TimestampPreservingInboundStreamManager.h"

namespace {

// The lists whose items the audio services' Add, Set and Update calls check
// one by one (RequestCheck): a configuration brings the same items, judged
// the same way.
constexpr std::array<std::string_view, 19> kRequestChecked = {
    "tone_channels", "audio_files", "inbound_streams", "outbound_streams", "input_devices", "output_devices",
    "remote_to_output_channel_associations", "outbound_channel_associations", "tone_channel_associations",
    "panels", "party_lines", "audio_channels", "audio_recordings", "add_inbound_channels_to_audio_recordings",
    "packet_forwarding_streams", "stream_routing_incoming_streams", "stream_routing_outgoing_streams",
    "stream_routing_mappings", "duplex_streams"};

// The parts of a desired configuration that a delta apply brings about, with
// the transcribers where the engine has its speech-to-text service; every other
// list of a request must be empty, as this build cannot run those entities yet.
constexpr std::array<std::string_view, 29> kDeltaApplied = {
    "panel_audio_profile", "panel_video_profile",
    "inbound_streams",  "outbound_streams", "tone_channels",    "outbound_channel_associations",
    "tone_channel_associations", "party_lines", "audio_files", "audio_recordings",
    "add_inbound_channels_to_audio_recordings", "audio_channels", "input_devices", "output_devices",
    "remote_to_output_channel_associations", "panels", "packet_forwarding_streams", "automation_rules",
    "http_auth_profiles", "sip_accounts", "stream_routing_incoming_streams", "stream_routing_outgoing_streams",
    "stream_routing_mappings", "duplex_streams", "video_inbound_streams", "video_outbound_streams",
    "video_recordings", "video_files", "webcams"};

}  // namespace

bool SystemService::Creates(std::string_view field_name) const {
  // The transcribers only where the engine has its speech-to-text service.
  if (field_name == "transcribers") return transcribers_ != nullptr;
  if (field_name == "panel_users" || field_name == "panel_roles") return web_users_ != nullptr;
  return std::find(kDeltaApplied.begin(), kDeltaApplied.end(), field_name) != kDeltaApplied.end();
}

bool SystemService::TranscribersValid(const audio_worker::FullConfigurationRequest& request,
                                      const char* method) const {
  if (!transcribers_) return true;
  bool valid = true;
  if (const std::string problem = orvex::stt::TranscriberManager::CountProblem(request.transcribers_size());
      !problem.empty()) {
    LOG(ERROR) << method << ": refused, " << problem;
    valid = false;
  }
  std::set<std::uint32_t> ids;
  for (const auto& transcriber : request.transcribers()) {
    std::string problem = transcribers_->Validate(transcriber);
    if (problem.empty() && !ids.insert(transcriber.session_id()).second) problem = "its session_id is given twice";
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, transcriber " << transcriber.session_id() << ": " << problem;
    valid = false;
  }
  return valid;
}

bool SystemService::ItemsPassRequestCheck(const audio_worker::FullConfigurationRequest& request,
                                          const char* method) const {
  bool pass = true;
  // The name as every name a user types: one past the limit made every
  // listing of the configuration and each of its revisions carry it.
  if (const std::string problem = RequestCheck::NameProblem("configuration_name", request.configuration_name());
      !problem.empty()) {
    LOG(ERROR) << method << ": refused, " << problem;
    pass = false;
  }
  const auto* descriptor = request.GetDescriptor();
  const auto* reflection = request.GetReflection();
  for (const std::string_view name : kRequestChecked) {
    const auto* field = descriptor->FindFieldByName(std::string(name));
    if (field == nullptr) continue;
    if (name == "party_lines" || name == "panels") continue;  // judged below, as a line and a panel
    for (int i = 0; i < reflection->FieldSize(request, field); ++i) {
      const std::string problem = RequestCheck::Problem(reflection->GetRepeatedMessage(request, field, i));
      if (problem.empty()) continue;
      LOG(ERROR) << method << ": refused, " << name << "[" << i << "]: " << problem;
      pass = false;
    }
  }
  // A line as AddPartyLines and UpdatePartyLines judge it: a nameless one
  // would otherwise be made, or blank the running line's name.
  for (int i = 0; i < request.party_lines_size(); ++i) {
    const std::string problem = PartyLineProblem(request.party_lines(i));
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, party_lines[" << i << "]: " << problem;
    pass = false;
  }
  // A panel as SetPanelConfiguration judges it: one without channels was
  // made here while the panel service refused it, and one of a format its
  // streams cannot run was refused only once the rest had been applied.
  for (int i = 0; i < request.panels_size(); ++i) {
    std::string problem = PanelProblem(request.panels(i));
    if (problem.empty()) problem = PanelDefinitionProblem(request.panels(i));
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, panels[" << i << "]: " << problem;
    pass = false;
  }
  // A rule as AddAutomationRules judges it, before the running rules go; and
  // no more of them than a core holds.
  if (const std::string problem = AutomationRuleConfig::CountProblem(request.automation_rules_size());
      !problem.empty()) {
    LOG(ERROR) << method << ": refused, automation_rules: " << problem;
    pass = false;
  }
  std::size_t rule_bytes = 0;
  for (int i = 0; i < request.automation_rules_size(); ++i) {
    const std::string problem = AutomationRuleConfig::Problem(request.automation_rules(i));
    if (problem.empty()) {
      rule_bytes += AutomationRuleConfig(request.automation_rules(i)).MessageBytes();
      continue;
    }
    LOG(ERROR) << method << ": refused, automation_rules[" << i << "]: " << problem;
    pass = false;
  }
  // Measured as the table measures them: else the rules past its bytes were
  // left out after the running ones had gone, the call answered as done.
  if (const std::string problem = AutomationRuleConfig::BytesProblem(rule_bytes); !problem.empty()) {
    LOG(ERROR) << method << ": refused, automation_rules: " << problem;
    pass = false;
  }
  // A webcam as AddWebcams judges it: one it refuses was found only when the
  // webcams were reconciled, after the rest of the configuration had been
  // torn down and replaced, and the call failed half applied.
  bool webcams_pass = true;
  for (int i = 0; i < request.webcams_size(); ++i) {
    const std::string problem = orvex::video::Webcams::ValidationError(request.webcams(i));
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, webcams[" << i << "]: " << problem;
    webcams_pass = pass = false;
  }
  // And as they load together: a camera two of them claim, or more webcams
  // than this core runs. A whole configuration loads them after a teardown.
  if (webcams_pass)
    if (const std::string problem = orvex::video::Webcams::Instance().ReconcileProblem(
            request.webcams(), std::string_view(method).find("FullConfiguration") != std::string_view::npos);
        !problem.empty()) {
      LOG(ERROR) << method << ": refused, webcams: " << problem;
      pass = false;
    }
  // A video file as AddVideoFiles judges it (its library file there and
  // probed, a codec to send this core can make, its sender's record), and as
  // many as this core plays: one it refuses was found only when the files
  // were reconciled, after the file it was to replace had been unloaded (in
  // a whole configuration, after everything had been torn down), and the
  // call failed with the file gone from the running and stored configuration.
  bool video_files_pass = true;
  // The bytes of the pictures the files' uncompressed senders hold, by id (the
  // later record of one), counted with the video streams' below.
  std::map<std::uint32_t, std::uint64_t> video_files_raw;
  for (int i = 0; i < request.video_files_size(); ++i) {
    orvex::video::VideoFileInfo info;
    const std::string problem = orvex::video::VideoFiles::ValidationError(request.video_files(i), &info);
    if (problem.empty()) {
      video_files_raw[request.video_files(i).session_id()] =
          orvex::video::VideoFiles::SenderRawPictureBytes(request.video_files(i), info);
      continue;
    }
    LOG(ERROR) << method << ": refused, video_files[" << i << "]: " << problem;
    video_files_pass = pass = false;
  }
  if (video_files_pass)
    if (const std::string problem = orvex::video::VideoFiles::CountError(request.video_files()); !problem.empty()) {
      LOG(ERROR) << method << ": refused, video_files: " << problem;
      pass = false;
    }
  // A video recording as AddVideoRecordings judges it, and as many as this
  // core runs: one it refuses was found only when the recordings were
  // reconciled, after the recording it was to replace had stopped and gone
  // (in a whole configuration, after everything had been torn down), and the
  // call failed with the recording gone from the running and stored
  // configuration.
  bool video_recordings_pass = true;
  for (int i = 0; i < request.video_recordings_size(); ++i) {
    const std::string problem = orvex::video::VideoRecordings::ValidationError(request.video_recordings(i));
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, video_recordings[" << i << "]: " << problem;
    video_recordings_pass = pass = false;
  }
  if (video_recordings_pass)
    if (const std::string problem = orvex::video::VideoRecordings::CountError(request.video_recordings());
        !problem.empty()) {
      LOG(ERROR) << method << ": refused, video_recordings: " << problem;
      pass = false;
    }
  // Video streams as AddVideoInboundStreams and AddVideoOutboundStreams judge
  // them, and as many as this core runs: one they refuse was found only when
  // the streams were reconciled, after the stream it was to replace had been
  // stopped (in a whole configuration, after everything had been torn down),
  // and the call failed with the running stream gone. A configuration read
  // back has its stream keys and passphrases redacted: they are judged as
  // they will be applied, taken back from the running streams (the audio
  // streams' below too).
  // The running configuration the redacted secrets are taken back from,
  // built once for the checks below that need it.
  std::optional<audio_worker::GetFullConfigurationResponse> running;
  const auto running_configuration = [&]() -> const audio_worker::GetFullConfigurationResponse& {
    if (!running) BuildFullConfiguration(&running.emplace());
    return *running;
  };
  audio_worker::FullConfigurationRequest secrets_back;
  *secrets_back.mutable_video_inbound_streams() = request.video_inbound_streams();
  *secrets_back.mutable_video_outbound_streams() = request.video_outbound_streams();
  *secrets_back.mutable_stream_routing_incoming_streams() = request.stream_routing_incoming_streams();
  *secrets_back.mutable_stream_routing_outgoing_streams() = request.stream_routing_outgoing_streams();
  *secrets_back.mutable_inbound_streams() = request.inbound_streams();
  *secrets_back.mutable_outbound_streams() = request.outbound_streams();
  *secrets_back.mutable_duplex_streams() = request.duplex_streams();
  *secrets_back.mutable_input_devices() = request.input_devices();
  if (!secrets_back.video_inbound_streams().empty() || !secrets_back.video_outbound_streams().empty() ||
      !secrets_back.stream_routing_incoming_streams().empty() ||
      !secrets_back.stream_routing_outgoing_streams().empty() || !secrets_back.inbound_streams().empty() ||
      !secrets_back.outbound_streams().empty() || !secrets_back.duplex_streams().empty() ||
      !secrets_back.input_devices().empty())
    orvex::KeepRedactedSecrets(&secrets_back, running_configuration());
  bool video_streams_pass = true;
  const auto video_stream = [&](const char* list, int i, const std::string& problem) {
    if (problem.empty()) return;
    LOG(ERROR) << method << ": refused, " << list << "[" << i << "]: " << problem;
    video_streams_pass = pass = false;
  };
  for (int i = 0; i < secrets_back.video_inbound_streams_size(); ++i)
    video_stream("video_inbound_streams", i,
                 orvex::video::VideoStreams::ValidationError(secrets_back.video_inbound_streams(i)));
  for (int i = 0; i < secrets_back.video_outbound_streams_size(); ++i)
    video_stream("video_outbound_streams", i,
                 orvex::video::VideoStreams::ValidationError(secrets_back.video_outbound_streams(i)));
  if (video_streams_pass)
    if (const std::string problem = orvex::video::VideoStreams::CountError(
            secrets_back.video_inbound_streams(), secrets_back.video_outbound_streams(),
            std::accumulate(video_files_raw.begin(), video_files_raw.end(), std::uint64_t{0},
                            [](std::uint64_t sum, const auto& file) { return sum + file.second; }));
        !problem.empty()) {
      LOG(ERROR) << method << ": refused, video streams: " << problem;
      pass = false;
    }
  // A secret read redacted (key_set, passphrase_set) that no running endpoint
  // holds, on an endpoint the client added or moved: applied, it stopped the
  // running stream and was then refused (AES-256 without a key), or ran SRT
  // without its passphrase. Refused here, before anything changes.
  if (!orvex::RedactedSecretLeft(request).empty()) {
    audio_worker::FullConfigurationRequest taken = request;
    orvex::KeepRedactedSecrets(&taken, running_configuration());
    if (const std::string left = orvex::RedactedSecretLeft(taken); !left.empty()) {
      LOG(ERROR) << method << ": refused, " << left
                 << ": its secret was redacted when read, and no running endpoint of this core holds one for it "
                    "(an endpoint added or moved); send the key, passphrase or pairing code itself";
      pass = false;
    }
  }
  // A login profile without an id is refused before anything changes: it was
  // left out of the running and stored profiles while the call answered as if
  // it had been applied.
  for (int i = 0; i < request.http_auth_profiles_size(); ++i) {
    const std::string problem = HttpAuthProfileConfig::Problem(request.http_auth_profiles(i));
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, http_auth_profiles[" << i << "]: " << problem;
    pass = false;
  }
  // The panel media defaults are judged as SetWebPanelSettings judges them: a
  // value the panel settings refuse refuses the configuration, where before
  // it was left out and the call answered as if it had been applied.
  const auto media = [&](const char* name, const std::string& problem) {
    if (problem.empty()) return;
    LOG(ERROR) << method << ": refused, " << name << ": " << problem;
    pass = false;
  };
  if (request.has_panel_audio_profile())
    media("panel_audio_profile", orvex::panel_media::Refusal(request.panel_audio_profile()));
  if (request.has_panel_video_profile())
    media("panel_video_profile", orvex::panel_media::Refusal(request.panel_video_profile()));
  // A routed stream as AddIncomingStreams and AddOutgoingStreams and the
  // router judge it, before anything is torn down: one the router would
  // receive as plain UDP whatever it says, an Opus or G.711 stream, a packet
  // time past 60 ms, a packet no datagram holds or security settings it
  // refuses was found only once the running configuration had gone, and the
  // call failed half applied. Judged with the secrets taken back, as above.
  for (int i = 0; i < secrets_back.stream_routing_incoming_streams_size(); ++i) {
    const std::string problem = RoutedStreamProblem(secrets_back.stream_routing_incoming_streams(i));
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, stream_routing_incoming_streams[" << i << "]: " << problem;
    pass = false;
  }
  // And as they share their ports: the router takes only so many inputs on
  // one port, and one past them was refused once the rest ran. An id named
  // twice runs its last record.
  std::map<std::uint32_t, std::int32_t> port_of_input;
  for (const auto& stream : request.stream_routing_incoming_streams())
    port_of_input[stream.stream_id()] = stream.source_address().port();
  std::map<std::int32_t, std::size_t> inputs_on_port;
  for (const auto& [id, port] : port_of_input) ++inputs_on_port[port];
  for (const auto& [port, inputs] : inputs_on_port) {
    const std::string problem = RoutedPortProblem(port, inputs);
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, stream_routing_incoming_streams: " << inputs << " inputs on port " << port
               << ": " << problem;
    pass = false;
  }
  for (int i = 0; i < secrets_back.stream_routing_outgoing_streams_size(); ++i) {
    const std::string problem = RoutedStreamProblem(secrets_back.stream_routing_outgoing_streams(i));
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, stream_routing_outgoing_streams[" << i << "]: " << problem;
    pass = false;
  }
  // Inbound, outbound and duplex streams as AddInboundAudioStreams,
  // AddOutboundAudioStreams and AddDuplexStreams judge them, before anything
  // is torn down, with the secrets taken back as above: a stream of 0
  // channels or 7 Hz, a passphrase too short, a duplex stream without a
  // session id, of three channels, without a side or with two destinations,
  // or under the session id of one of the configuration's own inbound or
  // outbound streams, was refused only after the running configuration had
  // gone, and the call failed half applied. An item the request check
  // refused above is not judged again: its value would be named converted.
  const auto audio_stream = [&](const char* list, int i, const std::string& problem) {
    if (problem.empty()) return;
    LOG(ERROR) << method << ": refused, " << list << "[" << i << "]: " << problem;
    pass = false;
  };
  for (int i = 0; i < secrets_back.inbound_streams_size(); ++i)
    if (RequestCheck::Problem(request.inbound_streams(i)).empty())
      audio_stream("inbound_streams", i, InboundStreamService::DefinitionProblem(secrets_back.inbound_streams(i)));
  for (int i = 0; i < secrets_back.outbound_streams_size(); ++i)
    if (RequestCheck::Problem(request.outbound_streams(i)).empty())
      audio_stream("outbound_streams", i, OutboundStreamService::DefinitionProblem(secrets_back.outbound_streams(i)));
  // A session id named twice runs its last record.
  std::map<std::uint32_t, int> last_duplex;
  for (int i = 0; i < secrets_back.duplex_streams_size(); ++i)
    last_duplex[secrets_back.duplex_streams(i).session_id()] = i;
  std::set<std::uint32_t> inbound_sessions, outbound_sessions;
  for (const auto& stream : request.inbound_streams()) inbound_sessions.insert(stream.session_id());
  for (const auto& stream : request.outbound_streams()) outbound_sessions.insert(stream.session_id());
  for (const auto& [session, i] : last_duplex) {
    if (!RequestCheck::Problem(request.duplex_streams(i)).empty()) continue;
    const audio_worker::DuplexStream& duplex = secrets_back.duplex_streams(i);
    std::string problem = DuplexStreams::DefinitionProblem(duplex);
    if (problem.empty() && outbound_sessions.contains(session))
      problem = "an outbound stream of the configuration uses its session id";
    if (problem.empty() && inbound_sessions.contains(session))
      problem = "an inbound stream of the configuration uses its session id";
    if (problem.empty())
      if (std::string half = InboundStreamService::DefinitionProblem(DuplexStreams::ReceiveHalf(duplex));
          !half.empty())
        problem = "its receive side: " + half;
    if (problem.empty())
      if (std::string half = OutboundStreamService::DefinitionProblem(DuplexStreams::SendHalf(duplex)); !half.empty())
        problem = "its send side: " + half;
    audio_stream("duplex_streams", i, problem);
  }
  // And as the outbound streams carry 256 channels together, which the
  // manager judges one stream at a time: a configuration whose streams (and
  // duplex streams' send sides) carry more was refused only at the stream
  // past the bound, once the running configuration had gone, and the call
  // failed half applied. A session id named twice runs its last record.
  std::map<std::uint32_t, std::int64_t> sent_channels;
  for (const auto& stream : secrets_back.outbound_streams())
    sent_channels[stream.session_id()] = std::max<std::int64_t>(0, stream.number_of_channels());
  for (const auto& [session, i] : last_duplex)
    sent_channels[session] =
        std::max<std::int64_t>(0, DuplexStreams::SendHalf(secrets_back.duplex_streams(i)).number_of_channels());
  std::int64_t channels_in_all = 0;
  for (const auto& [session, channels] : sent_channels) channels_in_all += channels;
  if (const std::string problem = OutboundChannelsInAllError(channels_in_all); !problem.empty()) {
    LOG(ERROR) << method << ": refused, outbound_streams and duplex_streams: " << problem;
    pass = false;
  }
  // And as the inbound streams' registry holds one stream per source address
  // and port: a second inbound stream (or a duplex stream's receive side) at
  // the address and port of another was refused once the running
  // configuration had gone, and the call failed half applied. A session id
  // named twice runs its last record; a redundant leg is a stream of its own.
  std::map<std::uint32_t, int> last_inbound;
  std::vector<int> receiving;
  for (int i = 0; i < request.inbound_streams_size(); ++i) {
    if (request.inbound_streams(i).redundant_leg())
      receiving.push_back(i);
    else
      last_inbound[request.inbound_streams(i).session_id()] = i;
  }
  for (const auto& [session, i] : last_inbound) receiving.push_back(i);
  std::sort(receiving.begin(), receiving.end());
  // And as they would share their receive ports: a second SRT stream on a
  // port with a pass phrase of its own was refused only once the running
  // configuration had gone.
  for (const auto& [i, problem] : InboundStreamService::SharedPortProblems(secrets_back.inbound_streams(), receiving))
    if (RequestCheck::Problem(request.inbound_streams(i)).empty()) audio_stream("inbound_streams", i, problem);
  std::map<std::pair<std::string, std::uint32_t>, std::string> receiver_at;
  const auto receives = [&](const audio_worker::RemoteAddress& source, const char* list, int i,
                            const std::string& what) {
    // An address or port left out is judged with the stream itself.
    if (source.ip_address().empty() || source.port() == 0) return;
    const auto [holder, first] = receiver_at.emplace(std::pair{source.ip_address(), source.port()}, what);
    if (!first)
      audio_stream(list, i,
                   "its source " + source.ip_address() + " port " + std::to_string(source.port()) + " is that of " +
                       holder->second + " too");
  };
  for (const int i : receiving)
    receives(request.inbound_streams(i).remote_address(), "inbound_streams", i,
             "inbound stream " + std::to_string(request.inbound_streams(i).session_id()));
  for (const auto& [session, i] : last_duplex)
    receives(DuplexStreams::ReceiveHalf(request.duplex_streams(i)).remote_address(), "duplex_streams", i,
             "duplex stream " + std::to_string(session));
  // And a routed input on the UDP port of one of those: the inbound streams
  // start first and the input was bound to the port beside them, so one of
  // the two received nothing (a client's add is told the port is in use).
  std::map<std::int32_t, std::string> udp_receiver_on;
  const auto receives_udp = [&](const audio_worker::InboundAudioStream& stream, const std::string& what) {
    const InboundAudioStreamConfig record(stream);
    if (orvex::LocalBindFor(record.source_address, true) == orvex::PortKind::UDP)
      udp_receiver_on.emplace(record.source_address.port, what);
  };
  for (const int i : receiving)
    receives_udp(request.inbound_streams(i), "inbound stream " + std::to_string(request.inbound_streams(i).session_id()));
  for (const auto& [session, i] : last_duplex)
    receives_udp(DuplexStreams::ReceiveHalf(request.duplex_streams(i)), "duplex stream " + std::to_string(session));
  std::map<std::uint32_t, int> last_input;
  for (int i = 0; i < request.stream_routing_incoming_streams_size(); ++i)
    last_input[request.stream_routing_incoming_streams(i).stream_id()] = i;
  for (const auto& [id, i] : last_input) {
    const std::int32_t port = request.stream_routing_incoming_streams(i).source_address().port();
    if (const auto holder = udp_receiver_on.find(port); port != 0 && holder != udp_receiver_on.end())
      audio_stream("stream_routing_incoming_streams", i,
                   "its port " + std::to_string(port) + " is that of " + holder->second + ", which receives on it");
  }
  // And two routed inputs of one address, port and sender (or both of every
  // sender), as the router refuses the second: it was refused once the
  // running configuration had gone, and the call failed half applied.
  const auto address_text = [](const std::string& text) {
    const auto parsed = orvex::IpAddr::parse(text);
    return parsed ? parsed->toString() : text;
  };
  std::map<std::tuple<std::string, std::int32_t, std::string>, std::uint32_t> input_of;
  for (const auto& [id, i] : last_input) {
    const auto& source = request.stream_routing_incoming_streams(i).source_address();
    const std::string sender = source.multicast_sender_ip().empty() ? std::string() : address_text(source.multicast_sender_ip());
    const auto [holder, first] = input_of.try_emplace({address_text(source.ip_address()), source.port(), sender}, id);
    if (first) continue;
    audio_stream("stream_routing_incoming_streams", i,
                 "it receives " + source.ip_address() + ":" + std::to_string(source.port()) +
                     (sender.empty() ? std::string(" from every sender") : " from its sender " + sender) +
                     ", as input " + std::to_string(holder->second) + " of the configuration does");
  }
  // An input device as its manager judges what it starts (its channels, and
  // its direct out as the outbound stream it is): a direct out to port 0 or
  // under a scheduled event's session id was refused only once the running
  // configuration had gone, and the call failed half applied.
  for (int i = 0; i < secrets_back.input_devices_size(); ++i)
    if (RequestCheck::Problem(request.input_devices(i)).empty())
      audio_stream("input_devices", i, InputAudioDeviceConfig(secrets_back.input_devices(i)).validation_error());
  // And as its direct out takes an outbound stream's session id, which no
  // other direct out and no outbound or duplex stream of the configuration
  // may hold: the second was refused once the running devices had gone. A
  // device's session id named twice runs its last record.
  std::map<std::uint32_t, int> last_device;
  for (int i = 0; i < request.input_devices_size(); ++i) last_device[request.input_devices(i).session_id()] = i;
  std::map<std::uint32_t, std::uint32_t> device_of_direct_out;
  for (const auto& [device, i] : last_device) {
    const audio_worker::InputDirectOut& direct_out = request.input_devices(i).direct_out();
    if (!direct_out.enabled() || direct_out.session_id() == 0) continue;
    const std::uint32_t session = direct_out.session_id();
    std::string problem;
    if (const auto [holder, first] = device_of_direct_out.emplace(session, device); !first)
      problem = "its direct out session id " + std::to_string(session) + " is the direct out of input device " +
                std::to_string(holder->second) + " too";
    else if (outbound_sessions.contains(session))
      problem = "its direct out session id " + std::to_string(session) + " is an outbound stream of the configuration";
    else if (last_duplex.contains(session))
      problem = "its direct out session id " + std::to_string(session) + " is a duplex stream of the configuration";
    audio_stream("input_devices", i, problem);
  }
  // A route into a channel of one of the configuration's outbound streams or
  // output devices, as the stream or device takes it: one past its channels
  // (or below the first) was refused only once the running configuration had
  // gone, its old route with it. A session or device named twice runs its
  // last record.
  std::map<std::uint32_t, std::int64_t> outbound_channels;
  for (const auto& stream : request.outbound_streams())
    outbound_channels[stream.session_id()] = stream.number_of_channels();
  std::map<std::int32_t, std::int64_t> device_channels;
  for (const auto& device : request.output_devices()) device_channels[device.device_id()] = device.out_channels();
  const auto into_device = [&](const char* list, int i, std::int32_t device_id, std::int64_t index,
                               const char* index_name) {
    const auto device = device_channels.find(device_id);
    if (device == device_channels.end() || device->second < 1) return;
    if (index >= 0 && index < device->second) return;
    audio_stream(list, i,
                 std::string("its ") + index_name + " " + std::to_string(index) + " is not one of the " +
                     std::to_string(device->second) + " channels of output device " + std::to_string(device_id) +
                     " (0 to " + std::to_string(device->second - 1) + ")");
  };
  const auto into_stream = [&](const char* list, int i, const audio_worker::AudioChannel& destination) {
    // A route into an output device is the device's; one into a SIP
    // account's send channel feeds no stream.
    if (destination.entity_type() == audio_worker::ENTITYTYPE_OUTPUT_DEVICE)
      return into_device(list, i, static_cast<std::int32_t>(destination.session_id()), destination.channel_index(),
                         "destination channel_index");
    if (destination.entity_type() == audio_worker::ENTITYTYPE_SIP_CHANNEL) return;
    const auto stream = outbound_channels.find(destination.session_id());
    if (stream == outbound_channels.end() || stream->second < 1) return;
    const std::int64_t index = destination.channel_index();
    if (index >= 0 && index < stream->second) return;
    audio_stream(list, i,
                 "its destination channel_index " + std::to_string(index) + " is not one of the " +
                     std::to_string(stream->second) + " channels of outbound stream " +
                     std::to_string(destination.session_id()) + " (0 to " + std::to_string(stream->second - 1) + ")");
  };
  for (int i = 0; i < request.outbound_channel_associations_size(); ++i)
    into_stream("outbound_channel_associations", i, request.outbound_channel_associations(i).destination_channel());
  for (int i = 0; i < request.tone_channel_associations_size(); ++i)
    into_stream("tone_channel_associations", i, request.tone_channel_associations(i).destination_channel());
  for (int i = 0; i < request.remote_to_output_channel_associations_size(); ++i) {
    const auto& route = request.remote_to_output_channel_associations(i);
    into_device("remote_to_output_channel_associations", i, route.device_id(), route.output_device_channels_index(),
                "output_device_channels_index");
  }
  // And from a channel of one of the configuration's tones or inbound
  // streams, as a route call judges one from the running engine's: one past
  // its channels was found missing only once the running configuration had
  // gone, and the call failed half applied with no reason logged.
  RouteSourceCheck sources;
  for (const int i : receiving)
    sources.AddInboundStream(request.inbound_streams(i).session_id(), request.inbound_streams(i).number_of_channels());
  for (const auto& tone : request.tone_channels()) sources.AddTone(tone.session_id());
  for (int i = 0; i < request.outbound_channel_associations_size(); ++i)
    audio_stream("outbound_channel_associations", i,
                 sources.Problem(request.outbound_channel_associations(i).source_channel()));
  for (int i = 0; i < request.remote_to_output_channel_associations_size(); ++i)
    audio_stream("remote_to_output_channel_associations", i,
                 sources.Problem(request.remote_to_output_channel_associations(i).audio_channel()));
  // A source routed into one of the configuration's recordings, as the
  // recording takes it: one into a channel past the recording's channels (or
  // below the first), from a channel its tone or inbound stream lacks, or
  // into a recording the configuration does not hold, was refused only once
  // the running configuration had gone; the call failed half applied and
  // the route was lost from the store.
  std::map<std::int64_t, std::int64_t> recording_channels;
  for (const auto& recording : request.audio_recordings())
    recording_channels[recording.recording_id()] = recording.number_of_channels();
  for (int i = 0; i < request.add_inbound_channels_to_audio_recordings_size(); ++i) {
    const auto& routes = request.add_inbound_channels_to_audio_recordings(i);
    const auto recording = recording_channels.find(routes.recording_id());
    for (int j = 0; j < routes.channel_associations_size(); ++j) {
      const auto& route = routes.channel_associations(j);
      std::string problem =
          recording == recording_channels.end()
              ? "it names recording " + std::to_string(routes.recording_id()) +
                    ", which the configuration does not hold"
              : AudioRecording::ChannelIndexProblem(route.recording_channel_index(), recording->second,
                                                    routes.recording_id());
      if (problem.empty()) problem = sources.Problem(route.source_channel());
      if (!problem.empty())
        audio_stream("add_inbound_channels_to_audio_recordings", i,
                     "channel_associations[" + std::to_string(j) + "]: " + problem);
    }
  }
  // A route of the matrix between two of the configuration's routed streams,
  // as the route call judges one between running streams: one from or into a
  // channel past its stream's channels, between streams of other rates or
  // codecs, naming a stream the configuration does not hold, or into an
  // outgoing channel another route of it feeds from another source (an
  // outgoing channel keeps one source's timestamps), was refused only once
  // the running configuration had gone, and the call failed half applied.
  std::map<std::uint32_t, StreamRoutingService::MappedStream> routed_in, routed_out;
  for (const auto& stream : request.stream_routing_incoming_streams()) {
    const IncomingStreamConfig record(stream);
    routed_in[record.stream_id] = {record.stream_id, record.sample_rate, record.audio_format, record.number_of_channels};
  }
  for (const auto& stream : request.stream_routing_outgoing_streams()) {
    const OutgoingStreamConfig record(stream);
    routed_out[record.stream_id] = {record.stream_id, record.sample_rate, record.audio_format, record.number_of_channels};
  }
  std::map<std::pair<std::uint32_t, std::int32_t>, std::pair<std::uint32_t, std::int32_t>> fed_by;
  for (int i = 0; i < request.stream_routing_mappings_size(); ++i) {
    const auto& mapping = request.stream_routing_mappings(i);
    const auto in = routed_in.find(mapping.incoming_stream_id());
    const auto out = routed_out.find(mapping.outgoing_stream_id());
    if (in == routed_in.end())
      audio_stream("stream_routing_mappings", i,
                   "it names incoming stream " + std::to_string(mapping.incoming_stream_id()) +
                       ", which the configuration does not hold");
    else if (out == routed_out.end())
      audio_stream("stream_routing_mappings", i,
                   "it names outgoing stream " + std::to_string(mapping.outgoing_stream_id()) +
                       ", which the configuration does not hold");
    else if (std::string problem = StreamRoutingService::MappingProblem(
                 in->second, out->second, mapping.incoming_channel_index(), mapping.outgoing_channel_index());
             !problem.empty())
      audio_stream("stream_routing_mappings", i, problem);
    else if (const auto [feeder, first] = fed_by.try_emplace(
                 {mapping.outgoing_stream_id(), mapping.outgoing_channel_index()},
                 std::pair{mapping.incoming_stream_id(), mapping.incoming_channel_index()});
             !first && feeder->second != std::pair{mapping.incoming_stream_id(), mapping.incoming_channel_index()})
      audio_stream("stream_routing_mappings", i,
                   "outgoing channel " + std::to_string(mapping.outgoing_channel_index()) + " of outgoing stream " +
                       std::to_string(mapping.outgoing_stream_id()) + " is fed by incoming stream " +
                       std::to_string(feeder->second.first) + " channel " + std::to_string(feeder->second.second) +
                       " in this configuration already");
  }
  // An output device as its manager judges what it starts: one whose
  // concealment names an LTC channel past its channels was refused only once
  // the running device had gone, and the call failed half applied.
  for (int i = 0; i < request.output_devices_size(); ++i)
    if (RequestCheck::Problem(request.output_devices(i)).empty())
      audio_stream("output_devices", i, OutputAudioDeviceConfig(request.output_devices(i)).validation_error());
  // A recording as AddAudioRecording judges its format: one that names none
  // was recorded as WAV here while the recording service refused it. And as
  // its manager judges the record (its id, concealment, channels, rate, split
  // size and folder): a changed recording it refused was removed first, and
  // lost with its routes, and a whole configuration failed half made.
  for (int i = 0; i < request.audio_recordings_size(); ++i) {
    std::string problem = AudioRecordingService::FormatProblem(request.audio_recordings(i));
    if (problem.empty() && RequestCheck::Problem(request.audio_recordings(i)).empty()) {
      const AudioRecorderConfig record(request.audio_recordings(i));
      problem = aes67_worker_ != nullptr ? aes67_worker_->AudioRecordingProblem(record)
                                         : AudioRecordingManager::SettingsProblem(record);
    }
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, audio_recordings[" << i << "]: " << problem;
    pass = false;
  }
  // A tone as the tone manager judges what it starts (its rate, its shape,
  // a frequency at or above half its rate, which AddToneChannels refuses),
  // and a player's file location as AddAudioFiles judges it (none, or
  // outside the audio library): a changed one was stopped first and then
  // refused, lost with its routes, and a whole configuration failed half
  // made once the running one had gone.
  for (int i = 0; i < request.tone_channels_size(); ++i) {
    if (!RequestCheck::Problem(request.tone_channels(i)).empty()) continue;
    audio_worker::ToneChannel judged = request.tone_channels(i);
    judged.clear_gain();  // clamped, and its clamp logged, once, where the tone is made
    const std::string problem = ToneChannelConfig(judged).problem();
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, tone_channels[" << i << "]: " << problem;
    pass = false;
  }
  // A player is made of its file as the file stands (a whole configuration
  // makes every player afresh, changes make the new and the changed ones): one
  // whose file is no WAV file a player reads, or has another channel count
  // than asked, was refused by the player manager only once the rest had been
  // applied. A file that is not there is left to the player's load, as when
  // it is added: it may be on its way (an upload, a copy from another core),
  // and a running player whose file has gone plays on from memory.
  for (int i = 0; i < request.audio_files_size(); ++i) {
    const auto& file = request.audio_files(i);
    std::string problem = AudioFileService::LocationProblem(file);
    std::error_code missing;
    if (problem.empty() && std::filesystem::exists(orvex::audiolibrary::LocationPath(file.file_location()), missing))
      problem = AudioFileService::FileProblem(file);
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, audio_files[" << i << "]: " << problem;
    pass = false;
  }
  // A forwarding stream is judged before anything is torn down, so that a
  // refused change leaves the stream it would have replaced running: as
  // AddPacketForwardingStreams judges it, and as the manager judges what it
  // starts (there that refusal answers FAIL: the stream could not start).
  for (int i = 0; i < request.packet_forwarding_streams_size(); ++i) {
    const auto& stream = request.packet_forwarding_streams(i);
    const PacketForwardingStreamConfig record(stream);
    std::string problem = PacketForwardingService::StreamProblem(record, stream.kind());
    if (problem.empty() && !record.video_transcode()) problem = PacketForwardingStreamManager::RecordProblem(record);
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, packet_forwarding_streams[" << i << "]: " << problem;
    pass = false;
  }
  // An account as AddSipAccounts judges it, and a username that two of the
  // configuration's accounts would hold: the SIP manager adds the first and
  // refuses the second, which left a replacement half made after everything
  // that ran had gone. A session id named twice runs its last record, so the
  // usernames are those of each id's last record.
  std::map<std::uint32_t, std::string> username_of;
  bool accounts_pass = true;
  for (int i = 0; i < request.sip_accounts_size(); ++i) {
    const auto& account = request.sip_accounts(i);
    username_of[account.session_id()] = account.username();
    const std::string problem = orvex::sip::AccountRefusal(SipAccountConfig(account));
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, sip_accounts[" << i << "]: " << problem;
    accounts_pass = pass = false;
  }
  // Judged among accounts that pass alone, whose usernames hold no line break.
  std::map<std::string, std::uint32_t> holder_of;
  for (const auto& [session, username] : username_of) {
    const auto [holder, first] = holder_of.emplace(username, session);
    if (first || !accounts_pass) continue;
    LOG(ERROR) << method << ": refused, sip_accounts: the accounts " << holder->second << " and " << session
               << " both have the username " << username << ", which one account at a time may have";
    pass = false;
  }
  // And as the engine's one pool of audio channels holds them: a
  // configuration whose sources take more than the pool has was made until
  // the pool ran out, and the call failed half applied (a device or stream
  // removed, the next one made, the last refused for want of a channel).
  // Only what the configuration's own entities take is counted; streams a
  // panel, a scheduled event or the mesh start meanwhile are left to their
  // starts. A session id named twice runs its last record; legs of one
  // inbound stream share its channels.
  const auto channels_of = [](std::int64_t count) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  };
  std::uint64_t claimed = 0;
  std::set<std::uint32_t> counted_inbound;
  for (const auto& [session, i] : last_inbound) {
    counted_inbound.insert(session);
    claimed += channels_of(request.inbound_streams(i).number_of_channels());
  }
  for (const auto& stream : request.inbound_streams())
    if (counted_inbound.insert(stream.session_id()).second) claimed += channels_of(stream.number_of_channels());
  for (const auto& [session, i] : last_duplex)
    claimed += channels_of(DuplexStreams::ReceiveHalf(request.duplex_streams(i)).number_of_channels());
  for (const auto& [session, i] : last_device) claimed += channels_of(request.input_devices(i).number_of_channels());
  std::set<std::uint32_t> tones;
  for (const auto& tone : request.tone_channels()) tones.insert(tone.session_id());
  claimed += tones.size();
  std::map<std::uint32_t, std::uint32_t> player_channels;
  for (const auto& file : request.audio_files()) player_channels[file.session_id()] = file.channel_count();
  for (const auto& [session, count] : player_channels) claimed += count;
  claimed += username_of.size();
  if (claimed > AudioChannelManager::kChannelCount) {
    LOG(ERROR) << method << ": refused, its inbound streams, duplex streams, input devices, tones, players and SIP "
               << "accounts take " << claimed << " audio channels, more than the " << AudioChannelManager::kChannelCount
               << " the engine has";
    pass = false;
  }
  return pass;
}

std::string SystemService::ReceivePortHeldElsewhere(const audio_worker::FullConfigurationRequest& request,
                                                    const char* method) const {
  // A port the engine holds may be one the apply frees before it starts the
  // new stream there; only one held by nothing of this engine is judged now.
  const auto engine_holds = [this](int port) {
    return orvex::SocketManager::Instance().OpenProtocol(port).has_value() ||
           (routing_inbound_ && routing_inbound_->HoldsPort(port));
  };
  const auto refused = [&](const std::string& item, const std::string& taken) {
    LOG(ERROR) << method << ": refused, " << item << ": " << taken;
    return item + ": " + taken;
  };
  // Every held port is named (the apply's answer lists each), the first returned.
  std::string first;
  const auto note = [&first](std::string problem) {
    if (first.empty()) first = std::move(problem);
  };
  const auto claims = orvex::HoldPortClaims();
  const auto judge = [&](const std::string& item, const RemoteAddressConfig& source) {
    if (engine_holds(source.port)) return;
    if (const std::string taken = orvex::InboundPortInUse(source); !taken.empty()) note(refused(item, taken));
  };
  for (int i = 0; i < request.inbound_streams_size(); ++i) {
    const std::string item = "inbound_streams[" + std::to_string(i) + "]";
    judge(item, RemoteAddressConfig(request.inbound_streams(i).remote_address()));
  }
  for (int i = 0; i < request.duplex_streams_size(); ++i) {
    if (!request.duplex_streams(i).has_receive()) continue;
    const std::string item = "duplex_streams[" + std::to_string(i) + "].receive";
    const RemoteAddressConfig source(request.duplex_streams(i).receive().remote_address());
    judge(item, source);
  }
  for (int i = 0; i < request.packet_forwarding_streams_size(); ++i) {
    const std::string item = "packet_forwarding_streams[" + std::to_string(i) + "]";
    const RemoteAddressConfig source(request.packet_forwarding_streams(i).source_address());
    judge(item, source);
  }
  // A routed input binds its UDP port on every address, as AddIncomingStreams probes it.
  for (int i = 0; i < request.stream_routing_incoming_streams_size(); ++i) {
    const std::int64_t port = request.stream_routing_incoming_streams(i).source_address().port();
    if (port < 1 || port > 65535 || engine_holds(static_cast<int>(port))) continue;
    const auto probe = orvex::ProbeLocalPort(static_cast<unsigned short>(port), orvex::PortKind::UDP, "");
    if (!probe.free) note(refused("stream_routing_incoming_streams[" + std::to_string(i) + "]", probe.reason));
  }
  return first;
}

std::vector<std::string> SystemService::UnsupportedSections(
    const audio_worker::FullConfigurationRequest& request) const {
  std::vector<std::string> names;
  const auto* descriptor = request.GetDescriptor();
  const auto* reflection = request.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (!field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Every list this engine does not create must be empty.
    if (!Creates(field->name()) && reflection->FieldSize(request, field) > 0) names.push_back(field->name());
  }
  return names;
}

bool SystemService::CreateStreamRouting(const audio_worker::FullConfigurationRequest& request) {
  if (request.stream_routing_incoming_streams().empty() && request.stream_routing_outgoing_streams().empty() &&
      request.stream_routing_mappings().empty())
    return true;
  if (!routing_inbound_ || !routing_outbound_) {
    LOG(ERROR) << "The routing matrix does not run in this engine: its streams and mappings were not made";
    return false;
  }
  const std::vector<IncomingStreamConfig> incoming(request.stream_routing_incoming_streams().begin(),
                                                   request.stream_routing_incoming_streams().end());
  const std::vector<OutgoingStreamConfig> outgoing(request.stream_routing_outgoing_streams().begin(),
                                                   request.stream_routing_outgoing_streams().end());
  const std::vector<StreamChannelMappingConfig> mappings(request.stream_routing_mappings().begin(),
                                                         request.stream_routing_mappings().end());
  ApplyStreamRoutingConfig(routing_inbound_, routing_outbound_, incoming, outgoing, mappings);
  // Made is what runs: every stream under its id, every mapping on its channel.
  audio_worker::GetFullConfigurationResponse running;
  ExtractStreamRoutingConfiguration(routing_inbound_, routing_outbound_, &running);
  bool all_made = true;
  const auto runs = [](const auto& list, std::uint32_t id) {
    return std::any_of(list.begin(), list.end(), [id](const auto& item) { return item.stream_id() == id; });
  };
  for (const auto& stream : request.stream_routing_incoming_streams())
    if (!runs(running.stream_routing_incoming_streams(), stream.stream_id())) {
      LOG(ERROR) << "Routing matrix: incoming stream " << stream.stream_id() << " could not be made";
      all_made = false;
    }
  for (const auto& stream : request.stream_routing_outgoing_streams())
    if (!runs(running.stream_routing_outgoing_streams(), stream.stream_id())) {
      LOG(ERROR) << "Routing matrix: outgoing stream " << stream.stream_id() << " could not be made";
      all_made = false;
    }
  for (const auto& mapping : request.stream_routing_mappings()) {
    const bool mapped = std::any_of(
        running.stream_routing_mappings().begin(), running.stream_routing_mappings().end(), [&](const auto& m) {
          return m.incoming_stream_id() == mapping.incoming_stream_id() &&
                 m.incoming_channel_index() == mapping.incoming_channel_index() &&
                 m.outgoing_stream_id() == mapping.outgoing_stream_id() &&
                 m.outgoing_channel_index() == mapping.outgoing_channel_index();
        });
    if (!mapped) {
      LOG(ERROR) << "Routing matrix: incoming " << mapping.incoming_stream_id() << "/"
                 << mapping.incoming_channel_index() << " could not be mapped to outgoing "
                 << mapping.outgoing_stream_id() << "/" << mapping.outgoing_channel_index();
      all_made = false;
    }
  }
  return all_made;
}

bool SystemService::ApplyRoutedStreamChanges(const audio_worker::FullConfigurationRequest& configuration,
                                             bool routing_differs) {
  bool all_applied = true;
  if (aes67_worker_ && channel_manager_)
    all_applied = DuplexStreams::Instance().Reconcile(configuration.duplex_streams(), channel_manager_, aes67_worker_,
                                                             StreamServiceHalves());
  else if (!configuration.duplex_streams().empty())
    all_applied = false;
  if (!orvex::video::VideoStreams::Instance().Reconcile(configuration.video_inbound_streams(),
                                                        configuration.video_outbound_streams()))
    all_applied = false;
  // Video recordings: unchanged ones keep recording, changed ones start anew.
  if (!orvex::video::VideoRecordings::Instance().Reconcile(configuration.video_recordings())) all_applied = false;
  if (!orvex::video::VideoFiles::Instance().Reconcile(configuration.video_files())) all_applied = false;
  if (!orvex::video::Webcams::Instance().Reconcile(configuration.webcams())) all_applied = false;
  if (!routing_differs) return all_applied;
  // The matrix is made again as a whole: its mappings hold readers of the
  // incoming buffers, which a change of one stream would leave behind.
  LOG(INFO) << "ApplyConfigurationChanges: the routing matrix changed, making it again";
  TeardownStreamRouting(routing_inbound_, routing_outbound_);
  return CreateStreamRouting(configuration) && all_applied;
}

bool SystemService::CreateRequested(const audio_worker::FullConfigurationRequest& request) {
  // Each sink's listeners hear of its routes once, when all are made.
  const DeferredRouteNotes notes = RouteNotesOf(aes67_worker_);
  bool all_created = true;
  for (const auto& stream : request.inbound_streams()) {
    if (InboundStreamService::SendInboundAudioStreamsToAes67Worker(stream, channel_manager_, aes67_worker_) !=
        audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  }
  for (const auto& stream : request.outbound_streams()) {
    if (OutboundStreamService::SendOutboundAudioStreamsToAes67Worker(stream, aes67_worker_) !=
        audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  }
  // Duplex streams after the outbound streams, afresh.
  DuplexStreams::Instance().Forget();
  for (const auto& stream : request.duplex_streams())
    if (!aes67_worker_ || DuplexStreams::Instance().Start(stream, channel_manager_, aes67_worker_, StreamServiceHalves()) !=
                              audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  if (!CreateStreamRouting(request)) all_created = false;
  // The video streams afresh; the teardown before stopped them.
  if (!orvex::video::VideoStreams::Instance().Reconcile(request.video_inbound_streams(),
                                                        request.video_outbound_streams()))
    all_created = false;
  if (!orvex::video::VideoRecordings::Instance().Reconcile(request.video_recordings())) all_created = false;
  if (!orvex::video::VideoFiles::Instance().Reconcile(request.video_files())) all_created = false;
  if (!orvex::video::Webcams::Instance().Reconcile(request.webcams())) all_created = false;
  const auto forwarding = aes67_worker_ ? aes67_worker_->GetPacketForwardingStreamManager() : nullptr;
  for (const auto& stream : request.packet_forwarding_streams())
    if (!forwarding || PacketForwardingService::AddStream(*forwarding, stream, "FullConfiguration") !=
                           audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  // Before the routes: a SIP account's channels are their sources and
  // destinations. An account that cannot register, or one that fails, ends the list.
  const auto sip = aes67_worker_ ? aes67_worker_->GetSipManager() : nullptr;
  if (!request.sip_accounts().empty() && !sip) {
    LOG(ERROR) << "FullConfiguration: sip_accounts set but SIP manager is unavailable";
    all_created = false;
  } else {
    for (const auto& account : request.sip_accounts()) {
      if (account.username().empty() || account.password().empty() || account.domain().empty()) {
        LOG(ERROR) << "FullConfiguration: SIP account missing username, password, or domain";
        all_created = false;
        break;
      }
      if (!aes67_worker_->AddSipUserAgent(SipAccountConfig(account))) {
        all_created = false;
        break;
      }
    }
  }
  for (const auto& device : request.output_devices())
    if (!aes67_worker_ || !aes67_worker_->StartOutputDeviceAudioStream(OutputAudioDeviceConfig(device)))
      all_created = false;
  for (const auto& device : request.input_devices())
    if (!aes67_worker_ || !aes67_worker_->StartInputDeviceAudioStream(InputAudioDeviceConfig(device)))
      all_created = false;
  for (const auto& tone : request.tone_channels()) {
    if (!aes67_worker_ || !aes67_worker_->StartToneGeneratorChannel(ToneChannelConfig(tone))) all_created = false;
  }
  for (const auto& panel : request.panels())
    if (!SendPanelConfiguration(panel, aes67_worker_)) all_created = false;
  for (const auto& line : request.party_lines())
    if (!SendPartyLineToAes67Worker(aes67_worker_, line)) all_created = false;
  for (const auto& file : request.audio_files()) {
    if (AudioFileService::SendAudioFileToWavFileStreamManager(file, aes67_worker_, channel_manager_) !=
        audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  }
  for (const auto& route : request.remote_to_output_channel_associations()) {
    const auto& channel = route.audio_channel();
    if (!aes67_worker_ || !aes67_worker_->AddRemoteChannelToOutputDeviceAudioStream(
                              MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())),
                              static_cast<unsigned>(channel.channel_index()), route.device_id(),
                              route.output_device_channels_index(), static_cast<float>(route.gain())))
      all_created = false;
  }
  const auto associations = outboundAssociationsIncludingLegacyTones(request);
  // A route from another core's channel is the replacement's as much as a
  // made one: one it leaves out waits no longer.
  MeshChannels::Instance().KeepPendingOf(associations);
  for (const auto& association : associations) {
    const auto& source = association.source_channel();
    const auto& destination = association.destination_channel();
    LOG(INFO) << "AddInboundChannelToOutboundAudioStream: OUT:" << destination.session_id()
              << "<-- " << (source.core_id() != 0 ? "core " + std::to_string(source.core_id()) + " " : "")
              << "IN:" << source.session_id();
    AudioChannelKey source_key{
        MakeEntityKey(source.session_id(), EngineEntityTypeOf(source.entity_type())), source.channel_index()};
    const AudioChannelKey destination_key{
        MakeEntityKey(destination.session_id(), EngineEntityTypeOf(destination.entity_type())),
        destination.channel_index()};
    // Another core's channel comes through its mesh receive, or its route
    // waits for the mesh as a delta apply keeps it (unless the stream it
    // feeds does not run).
    if (std::string error; MeshChannels::Instance().IsRemote(source) &&
                           !MeshChannels::Instance().ToLocal(source, &source_key, &error)) {
      if (!KeepConfiguredRoutePending("FullConfiguration", association, error, aes67_worker_)) all_created = false;
      continue;
    }
    if (!aes67_worker_ ||
        !aes67_worker_->AddChannelToOutboundStream(source_key, destination_key, association.gain()))
      all_created = false;
  }
  for (const auto& recording : request.audio_recordings())
    if (!aes67_worker_ || !aes67_worker_->AddAudioRecording(AudioRecorderConfig(recording))) all_created = false;
  for (const auto& channels : request.add_inbound_channels_to_audio_recordings()) {
    for (const auto& association : channels.channel_associations()) {
      const auto& source = association.source_channel();
      const AudioChannelKey key{MakeEntityKey(source.session_id(), EngineEntityTypeOf(source.entity_type())),
                                source.channel_index()};
      if (!aes67_worker_ || !aes67_worker_->AddChannelToAudioRecording(
                                channels.recording_id(), association.recording_channel_index(), key, association.gain()))
        all_created = false;
    }
  }
  // Labels last, on the channels the entities above claimed.
  ApplyChannelLabels(request);
  return all_created;
}

void SystemService::ApplyChannelLabels(const audio_worker::FullConfigurationRequest& request) const {
  for (const auto& labeled : request.audio_channels()) {
    const auto& channel = labeled.audio_channel();
    AudioChannel* found = nullptr;
    if (channel_manager_ &&
        channel_manager_->FindRemoteChannel(
            MakeEntityKey(channel.session_id(), static_cast<std::uint32_t>(channel.entity_type())),
            channel.channel_index(), &found) &&
        found != nullptr) {
      found->set_label(labeled.label());
    } else {
      LOG(WARNING) << "FullConfiguration: no channel " << channel.session_id() << "/" << channel.channel_index()
                   << " to label";
      // Labels never fail an apply, but one that is not placed is named in its answer.
      if (channel.entity_type() == audio_worker::ENTITYTYPE_STREAM_ROUTING_CHANNEL)
        orvex::ApplyProblems::Note("Channel " + std::to_string(channel.channel_index()) + " of routed stream " +
                                   std::to_string(channel.session_id()) +
                                   " is not labelled: a routed stream's channels take the channel_labels of its record");
      else
        orvex::ApplyProblems::Note("Channel " + std::to_string(channel.session_id()) + "/" +
                                   std::to_string(channel.channel_index()) + " is not running: its label \"" +
                                   labeled.label() + "\" is not applied");
    }
  }
}

void SystemService::MoveDeviceRoutesToTheirList(audio_worker::FullConfigurationRequest* request) {
  const MeshChannels& mesh = MeshChannels::Instance();
  const auto into_device = [&](const audio_worker::AudioChannel& source, const audio_worker::AudioChannel& sink,
                               float gain) {
    if (sink.entity_type() != audio_worker::ENTITYTYPE_OUTPUT_DEVICE || mesh.IsRemote(source) || mesh.IsRemote(sink))
      return false;
    auto* route = request->add_remote_to_output_channel_associations();
    *route->mutable_audio_channel() = source;
    route->set_device_id(static_cast<std::int32_t>(sink.session_id()));
    route->set_output_device_channels_index(sink.channel_index());
    // In whole dB, as a device route runs and is listed.
    route->set_gain(static_cast<std::int32_t>(orvex::gain::clampDb<float>(gain, "gain")));
    return true;
  };
  auto* routes = request->mutable_outbound_channel_associations();
  int kept = 0;
  for (int i = 0; i < routes->size(); ++i) {
    if (into_device(routes->Get(i).source_channel(), routes->Get(i).destination_channel(), routes->Get(i).gain()))
      continue;
    if (kept != i) routes->SwapElements(kept, i);
    ++kept;
  }
  routes->DeleteSubrange(kept, routes->size() - kept);
  auto* tones = request->mutable_tone_channel_associations();
  kept = 0;
  for (int i = 0; i < tones->size(); ++i) {
    const auto& tone = tones->Get(i);
    audio_worker::AudioChannel source;
    source.set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    source.set_session_id(tone.has_tone_session_id() ? tone.tone_session_id() : tone.tone_channel_index());
    if (into_device(source, tone.destination_channel(), tone.gain())) continue;
    if (kept != i) tones->SwapElements(kept, i);
    ++kept;
  }
  tones->DeleteSubrange(kept, tones->size() - kept);
}

std::vector<audio_worker::AudioStreamChannelAssociation> SystemService::outboundAssociationsIncludingLegacyTones(
    const audio_worker::FullConfigurationRequest& request) {
  std::vector<audio_worker::AudioStreamChannelAssociation> routes(request.outbound_channel_associations().begin(),
                                                                  request.outbound_channel_associations().end());
  for (const auto& tone : request.tone_channel_associations()) {
    audio_worker::AudioStreamChannelAssociation route;
    auto* source = route.mutable_source_channel();
    source->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    source->set_session_id(tone.has_tone_session_id() ? tone.tone_session_id() : tone.tone_channel_index());
    source->set_channel_index(0);
    *route.mutable_destination_channel() = tone.destination_channel();
    route.set_gain(tone.gain());
    routes.push_back(std::move(route));
  }
  // A route named in both lists runs its later record, as one named twice in
  // either list does (config_delta::KeepLastRecordPerId).
  std::vector<std::string> keys;
  keys.reserve(routes.size());
  for (const auto& route : routes) keys.push_back(config_delta::RouteKey("outbound_channel_associations", route));
  const config_delta::LastRecordPlan plan = config_delta::PlanLastRecordPerId(keys);
  if (plan.repeated.empty()) return routes;
  std::vector<audio_worker::AudioStreamChannelAssociation> kept;
  kept.reserve(routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i)
    if (!plan.dropped[i]) kept.push_back(routes[plan.source[i]]);
  return kept;
}

grpc::ServerUnaryReactor* SystemService::FullConfiguration(grpc::CallbackServerContext* context,
                                                           const audio_worker::FullConfigurationRequest* request,
                                                           audio_worker::FullConfigurationResponse* response) {
  LOG(INFO) << "SystemService::FullConfiguration";
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  if (const std::string denied = PanelUsersDenied(*request, *context); !denied.empty()) {
    LOG(WARNING) << "SystemService::FullConfiguration: refused, " << denied;
    reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, denied));
    return reactor;
  }
  const auto answer = [&](audio_worker::SystemActionStatus status) {
    response->set_status(status);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  };
  // Judged and made once the stored configuration is back, never beside its restore.
  if (!WaitForRestore("SystemService::FullConfiguration")) return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  // A standby mirrors its active and a fenced core must stay silent: neither runs a configuration of its own.
  if (const std::string passive = PassiveFailoverRole(); !passive.empty()) {
    LOG(ERROR) << "SystemService::FullConfiguration: refused, " << passive;
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }
  // Judged as a delta apply judges it: this core's own id names its own channel.
  if (NamesAnotherCoreWhereNoneIsTaken(*request)) {
    LOG(ERROR) << "SystemService::FullConfiguration: refused, it names another core's channel (core_id) outside an "
                  "outbound route's source or a panel key's listen channel";
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }
  for (const auto& forwarder : request->packet_forwarding_streams()) {
    const int kind = forwarder.kind();
    if (kind < 1 || kind > 3) {
      LOG(ERROR) << "SystemService::FullConfiguration: refused, a packet forwarding stream has no kind (audio, video "
                    "or data)";
      return answer(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    }
  }
  // A list this build cannot create fails the call before anything is torn down.
  const std::vector<std::string> unsupported = UnsupportedSections(*request);
  for (const auto& name : unsupported)
    LOG(ERROR) << "SystemService::FullConfiguration: refused, " << name << " cannot be created by this engine build";
  if (!unsupported.empty() || !PanelUsersApplicable(*request, "SystemService::FullConfiguration"))
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  if (!TranscribersValid(*request, "SystemService::FullConfiguration") ||
      !ItemsPassRequestCheck(*request, "SystemService::FullConfiguration"))
    return answer(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
  if (!ReceivePortHeldElsewhere(*request, "SystemService::FullConfiguration").empty())
    return answer(audio_worker::SYSTEM_ACTION_STATUS_PORT_IN_USE);

  std::lock_guard one_at_a_time(apply_lock_);
  // No revision shows the teardown or a half-created configuration: the
  // subscribers get one revision, of the result, once the replacement ended.
  ConfigChangePublisher::Instance().Hold();
  struct ReleaseRevisions {
    ~ReleaseRevisions() { ConfigChangePublisher::Instance().Release(); }
  } release_revisions;
  replacing_ = true;
  // The stored configuration stays as it is until the replacement has
  // succeeded: a failed one leaves it on disk for the next start.
  if (configuration_manager_) configuration_manager_->HoldWrites("a configuration replacement is running");
  RunEventHook(hooks_.before_reinitialize, "before-reinitialize");
  struct AfterReload {
    SystemService* service;
    ~AfterReload() {
      RunEventHook(service->hooks_.after_reinitialize, "after-reinitialize");
      RunEventHook(service->hooks_.reload_finished, "reload-finished");
    }
  } after_reload{this};
  audio_worker::FullConfigurationRequest requested = *request;
  MoveDeviceRoutesToTheirList(&requested);
  // An id named twice runs its last record, as the comparison with what runs takes it.
  for (const auto& note : config_delta::KeepLastRecordPerId(&requested))
    LOG(WARNING) << "SystemService::FullConfiguration: " << note;
  // Secrets the client read redacted are those of the streams running now.
  {
    audio_worker::GetFullConfigurationResponse running;
    BuildFullConfiguration(&running);
    orvex::KeepRedactedSecrets(&requested, running);
  }
  // A replacement makes the request's configuration afresh, whatever the
  // audio teardown said: the duplex pairs and every video stream, file,
  // recording and webcam stop here, and those the request holds start anew
  // as it defines them.
  if (aes67_worker_) aes67_worker_->ReinitializeSystem();
  TeardownStreamRouting(routing_inbound_, routing_outbound_);
  StopDuplexAndVideo();
  configured_members_.Clear();
  // What the request shares with the mesh, as a change of the configuration takes it.
  MeshShares::Instance().Replace(MeshShares::SharedIn(requested));

  ApplyPanelMedia(requested.has_panel_audio_profile() ? &requested.panel_audio_profile() : nullptr,
                  requested.has_panel_video_profile() ? &requested.panel_video_profile() : nullptr);
  ApplyPanelUsers(requested);
  const bool all_created = CreateRequested(requested);
  // The teardown ended the joins of the party lines; those made at run time are kept.
  RejoinRuntimePartyLineMembers();
  if (!all_created) {
    {
      // Saving goes on as before: the revision published when this call
      // ends, of what runs now, is stored, and so is every later change.
      // Holding the old file instead would lose each of those changes at
      // the next start.
      std::lock_guard store(store_lock_);
      epoch_.fetch_add(1);
      replacing_ = false;
      if (configuration_manager_) configuration_manager_->ReleaseWrites();
      // The teardown ended what the start-up restore had left over.
      leftovers_.Forget();
    }
    LOG(ERROR) << "SystemService::FullConfiguration: not every requested entity could be created; the engine runs "
                  "part of the requested configuration, and that is what is stored";
    MarkPartialReplacement(true);
    // Stored at once, with its mark: what runs may be what ran before, and
    // then no revision that differs would bring the save.
    {
      audio_worker::GetFullConfigurationResponse running;
      BuildFullConfiguration(&running);
      std::lock_guard store(store_lock_);
      StoreConfigurationLocked(running, PersistsConfiguration());
    }
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }

  ReplaceAutomation(requested, "FullConfiguration");
  // What was created, as it runs, under the requested name and version.
  audio_worker::GetFullConfigurationResponse created;
  BuildFullConfiguration(&created);
  created.set_configuration_name(request->configuration_name());
  created.set_configuration_version(request->configuration_version());
  MarkPartialReplacement(false);
  {
    // Written at once: a revision published half-way through may already
    // equal the result, and then no later revision would bring the save.
    std::lock_guard store(store_lock_);
    epoch_.fetch_add(1);
    replacing_ = false;
    if (configuration_manager_) configuration_manager_->ReleaseWrites();
    // The whole configuration replaced the stored one, with what did not restore.
    leftovers_.Forget();
    StoreConfigurationLocked(created, PersistsConfiguration());
  }
  return answer(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
}

void SystemService::MarkPartialReplacement(bool partial) {
  if (configuration_manager_) configuration_manager_->SetPartialReplacement(partial);
  if (!partial) {
    SystemEventManager::Instance().Clear(kPartialCondition);
    return;
  }
  SystemEventManager::Instance().Raise(
      kPartialCondition, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kSystem,
      "The engine runs part of a requested configuration",
      "not every entity of the last full configuration could be created; what runs is stored and is what the "
      "next start restores");
}
