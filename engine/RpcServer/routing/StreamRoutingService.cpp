/*
 * Adds, removes, connects and lists the streams of the routing matrix, both for gRPC calls and for
 * a stored configuration. The calls that change something walk their entries in order and answer
 * one status per entry, so a refused entry does not stop the others and the call itself still ends
 * OK. A new stream is checked for its message, format and ports before it reaches the inbound or
 * outbound manager, and a mapping is accepted only between two existing streams. That is why a
 * configuration applies inputs, then outputs, then mappings. The listing calls and the saved
 * configuration share the same extractors, which leave live status out of what is saved.
 */
#include "RpcServer/routing/StreamRoutingService.h"
#include "config/UnrestoredRemovals.h"

#include "config/delta/RequestCheck.h"
#include "stream_security/LegSecurity.h"
#include "statistics/StatisticsResets.h"
#include "RpcServer/routing/StreamRoutingServiceFactory.h"
#include "stream_routing/TimestampPreservingInboundStreamManager.h"
#include "stream_routing/TimestampPreservingOutboundStreamManager.h"
#include "config/IncomingStreamConfig.h"
#include "config/OutgoingStreamConfig.h"
#include "config/ServiceUtils.h"
#include "config/StreamChannelMappingConfig.h"
#include "config/StreamCodes.h"
#include "config/StreamValidation.h"
#include "logging/Log.h"
#include "net/ports/PortProbe.h"
#include "system.pb.h"

#include <cmath>
#include <limits>

namespace {

using audio_worker::AudioActionStatus;
constexpr auto kSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr auto kFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;
constexpr auto kInvalid = audio_worker::AUDIO_ACTION_STATUS_INVALID;

// Ends a unary call with OK even when entries were refused, since refusals travel as statuses
// inside the response. Call it last: once Finish runs, gRPC may send the response, so it must be
// complete by then. The default reactor belongs to the context and must not be deleted.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// Accepts 1, 2, 3, 5, 6 and 7. This is wider than what routing carries; FormatProblem uses it
// first so that an unknown number gets a different reason from a known codec that cannot be
// routed.
bool KnownCodec(std::int32_t codec) { return codec >= 1 && codec <= 7 && codec != 4; }

// A fixed packet time, or a custom one of 1 frame to 60 ms at the stream's
// rate: judged by PacketFramesFit, as the managers and every other stream
// judge it (it was once 480 frames here alone, so an Opus-length packet the
// managers took was refused).
bool PacketTimeFits(std::int32_t packet_time, std::uint32_t custom_microseconds, std::int64_t sample_rate) {
  // Codes 1 to 6 are fixed times and pass without a look at the rate or the custom value. Only 7
  // reads the microseconds: 1000 us at 48000 Hz gives 48 frames, which fits.
  if (packet_time < 1 || packet_time > 7) return false;
  if (packet_time != 7) return true;
  // The rate is checked while it is still signed and 64 bits wide. Cast first, a rate of -1 would
  // turn into 4294967295 and be judged as a real one.
  if (sample_rate <= 0 || sample_rate > std::numeric_limits<std::uint32_t>::max()) return false;
  return PacketFramesFit(static_cast<std::uint32_t>(sample_rate), packet_time, custom_microseconds);
}

// The counts travel in 8 bits: a count outside 1 to 255 would be misread.
bool ChannelCountFits(std::int32_t channels) { return channels >= 1 && channels <= 255; }

// One route of the matrix; a refusal is logged with its reason under the
// name of the call that asked for it.
AudioActionStatus Map(TimestampPreservingInboundStreamManager& inbound, TimestampPreservingOutboundStreamManager& outbound,
                      std::uint32_t incoming_id, std::int32_t incoming_channel, std::uint32_t outgoing_id,
                      std::int32_t outgoing_channel, float gain, const char* method) {
  // Logs and hands the status straight back, so each refusal below is a single return statement.
  // It captures by reference and must not outlive this call.
  const auto refused = [&](AudioActionStatus status, const std::string& reason) {
    LOG(ERROR) << method << ": refusing the mapping of incoming " << incoming_id << "/" << incoming_channel
               << " to outgoing " << outgoing_id << "/" << outgoing_channel << ", " << reason;
    return status;
  };
  // Both streams are looked up before anything is compared, and the two null tests must stay ahead
  // of the check that reads their rate, format and channel count.
  const auto in = inbound.GetIncomingStream(incoming_id);
  const auto out = outbound.GetOutgoingStream(outgoing_id);
  if (!in) return refused(kInvalid, "there is no incoming stream " + std::to_string(incoming_id));
  if (!out) return refused(kInvalid, "there is no outgoing stream " + std::to_string(outgoing_id));
  // A route past either stream's channels is bad input, as a configuration
  // apply answers it: INVALID, whichever channel is wrong.
  if (const std::string problem = StreamRoutingService::MappingProblem(
          {incoming_id, in->sample_rate, in->audio_format, in->number_of_channels},
          {outgoing_id, out->sample_rate, out->audio_format, out->number_of_channels}, incoming_channel,
          outgoing_channel);
      !problem.empty())
    return refused(kInvalid, problem);
  // The cast to unsigned relies on MappingProblem having already put both channels within their
  // streams. Without that check, channel -1 would ask for buffer 4294967295.
  auto buffer = in->GetChannelBuffer(static_cast<std::uint32_t>(incoming_channel));
  if (!buffer) return refused(kInvalid, "the incoming channel has no buffer");
  // A gain that is infinite or not a number would spoil the samples it multiplies. ApplyConfig
  // reaches this function without RequestCheck, so this test covers stored mappings too.
  if (!std::isfinite(gain)) return refused(kInvalid, "its gain is not a finite number");
  // FAIL here means that a well-formed route was turned down by the outgoing stream, while the
  // INVALID answers above mean bad input. The buffer handle is moved into the call and must not be
  // used after it.
  return out->AddChannelMapping(static_cast<std::uint32_t>(outgoing_channel), std::move(buffer), incoming_id,
                                static_cast<std::uint32_t>(incoming_channel), gain)
             ? kSuccess
             : kFail;
}

// Returns the reason an index lies outside a stream, or an empty text when it fits. For index 2 on
// incoming stream 5 with 2 channels, the text says that 2 is not one of the 2 channels and ends
// with "(0 to 1)". The index stays signed and wide, so a negative one is caught rather than
// wrapped.
std::string ChannelProblem(const char* field, std::int64_t index, const char* kind,
                           const StreamRoutingService::MappedStream& stream) {
  if (index >= 0 && index < stream.channels) return {};
  std::string text = std::string("its ") + field + " " + std::to_string(index) + " is not one of the " +
                     std::to_string(stream.channels) + " channels of " + kind + " stream " +
                     std::to_string(stream.stream_id);
  // The range is left out for a stream without channels, where it would read "0 to -1".
  if (stream.channels > 0) text += " (0 to " + std::to_string(stream.channels - 1) + ")";
  return text;
}

// The codec, packet time and channel count of an incoming or outgoing stream,
// empty when they fit.
template <typename Stream>
std::string FormatProblem(const Stream& stream) {
  // A template because the incoming and outgoing messages are separate generated types that share
  // these field names. The tests form one chain, so a stream with several faults is told only the
  // first: codec, then packet time, then channel count.
  std::string problem;
  if (!KnownCodec(stream.codec()))
    problem = "codec " + std::to_string(stream.codec()) + " is not one a stream of the engine carries";
  else if (stream.codec() != audio_worker::CODEC_L16 && stream.codec() != audio_worker::CODEC_L24)
    problem = "codec " + std::to_string(stream.codec()) + " is not L16 or L24, the codecs stream routing carries";
  else if (!PacketTimeFits(stream.packet_time(), stream.packet_time_custom_microseconds(), stream.sample_rate()))
    problem = "packet time " + std::to_string(stream.packet_time()) + " (custom " +
              std::to_string(stream.packet_time_custom_microseconds()) + " us) does not give 1 frame to " +
              std::to_string(kMaxPacketMilliseconds) + " ms at " + std::to_string(stream.sample_rate()) + " Hz";
  else if (!ChannelCountFits(stream.number_of_channels()))
    problem = "number_of_channels " + std::to_string(stream.number_of_channels()) + " is outside 1 to 255";
  return problem;
}

// FormatProblem, a refusal logged with its reason.
template <typename Stream>
bool FormatFits(const Stream& stream, const char* method) {
  // The reason goes to the log because the response has room for a status only. Callers that want
  // the text itself, such as RoutedStreamProblem, use FormatProblem directly.
  const std::string problem = FormatProblem(stream);
  if (problem.empty()) return true;
  LOG(ERROR) << method << ": refusing stream " << stream.stream_id() << ", " << problem;
  return false;
}

// Starts an input as every path does (a client's add, a whole
// configuration, the restore at start): the port claims are held from the
// probe until the input has bound its port, and a new port is probed first:
// an input on the port of an inbound stream (started just before by another
// caller, or by the same configuration) is refused it, as a receiver that
// would share the router's port is refused the bind (the router binds it
// without address reuse).
audio_worker::AudioActionStatus StartIncoming(TimestampPreservingInboundStreamManager& inbound,
                                              const IncomingStreamConfig& record, const char* who) {
  // Held to the end of the function on purpose. The return expression is evaluated before locals
  // are destroyed, so the claim still covers AddIncomingStream; a narrower scope would let another
  // caller take the port between probe and bind.
  const auto claims = orvex::HoldPortClaims();
  const int port = record.source_address.port;
  // A port the inbound manager already holds is not probed, since the probe would find it taken by
  // the engine's own socket and refuse an input that means to share it. Numbers outside 1 to 65535
  // also skip the probe, because the cast would change them (65536 becomes 0), and are left to
  // AddIncomingStream.
  if (port >= 1 && port <= 65535 && !inbound.HoldsPort(port)) {
    const auto probe = orvex::ProbeLocalPort(static_cast<unsigned short>(port), orvex::PortKind::UDP, "");
    if (!probe.free) {
      LOG(ERROR) << who << ": refusing stream " << record.stream_id << ", " << probe.reason;
      return audio_worker::AUDIO_ACTION_STATUS_PORT_IN_USE;
    }
  }
  return inbound.AddIncomingStream(record) ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                           : audio_worker::AUDIO_ACTION_STATUS_FAIL;
}

}  // namespace

// Judges a route from plain values rather than running streams, so it can also be asked about
// streams that have not been started. Rate and format are compared first, then the incoming
// channel, then the outgoing one, and the first problem found is returned; empty means the route
// is allowed. A 48000 Hz input and a 44100 Hz output are refused whichever channels are named.
std::string StreamRoutingService::MappingProblem(const MappedStream& in, const MappedStream& out,
                                                 std::int64_t incoming_channel, std::int64_t outgoing_channel) {
  if (in.sample_rate != out.sample_rate || in.audio_format != out.audio_format)
    return "incoming stream " + std::to_string(in.stream_id) + " (" + std::to_string(in.sample_rate) + " Hz, format " +
           std::to_string(in.audio_format) + ") and outgoing stream " + std::to_string(out.stream_id) + " (" +
           std::to_string(out.sample_rate) + " Hz, format " + std::to_string(out.audio_format) +
           ") differ in sample rate or codec";
  if (std::string problem = ChannelProblem("incoming_channel_index", incoming_channel, "incoming", in); !problem.empty())
    return problem;
  return ChannelProblem("outgoing_channel_index", outgoing_channel, "outgoing", out);
}

// Both managers must be set: the handlers use them without a null test, unlike the free functions
// at the end, which accept a missing manager.
StreamRoutingService::StreamRoutingService(std::shared_ptr<TimestampPreservingInboundStreamManager> inbound,
                                           std::shared_ptr<TimestampPreservingOutboundStreamManager> outbound)
    : inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}

// Every path through the loop adds exactly one status, so the client can match statuses to streams
// by position. If the second of three streams has an unknown codec and the others start, the
// answer is SUCCESS, INVALID, SUCCESS.
grpc::ServerUnaryReactor* StreamRoutingService::AddIncomingStreams(grpc::CallbackServerContext* context,
                                                                   const audio_worker::AddIncomingStreamsRequest* request,
                                                                   audio_worker::AddIncomingStreamsResponse* response) {
  response->set_user_data(request->user_data());
  for (const auto& stream : request->streams()) {
    // The message check runs first, and a stream that fails it skips the format check, so one
    // refusal does not log two reasons. Both come before the message is turned into a record.
    if (!RequestCheck::Passes(stream, "AddIncomingStreams", "stream " + std::to_string(stream.stream_id())) ||
        !FormatFits(stream, "AddIncomingStreams")) {
      response->add_status(kInvalid);
      continue;
    }
    const IncomingStreamConfig record(stream);
    // Asked before StartIncoming, so a source that cannot be received is answered INVALID without
    // its port being claimed or probed.
    if (const std::string problem = record.ReceptionProblem(); !problem.empty()) {
      LOG(ERROR) << "AddIncomingStreams: refusing stream " << record.stream_id << ", " << problem;
      response->add_status(kInvalid);
      continue;
    }
    response->add_status(StartIncoming(*inbound_, record, "AddIncomingStreams"));
  }
  return Done(context);
}

grpc::ServerUnaryReactor* StreamRoutingService::RemoveIncomingStreams(
    grpc::CallbackServerContext* context, const audio_worker::RemoveIncomingStreamsRequest* request,
    audio_worker::RemoveIncomingStreamsResponse* response) {
  response->set_user_data(request->user_data());
  for (const std::uint32_t id : request->stream_ids()) {
    // The result is kept because it is used twice: it decides whether mappings are cleared, and it
    // is passed on below. An id that was not running therefore leaves the outputs untouched.
    const bool removed = inbound_->RemoveIncomingStream(id);
    if (removed) outbound_->RemoveMappingsFromIncomingStream(id);
    // The status follows what UnrestoredRemovals answers, not the manager's result alone. The kind
    // is passed along because incoming and outgoing streams are numbered separately, and the same
    // id can exist on both sides.
    response->add_status(UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kRoutingIncoming, id, removed) ? kSuccess : kFail);
  }
  return Done(context);
}

grpc::ServerUnaryReactor* StreamRoutingService::GetIncomingStreams(grpc::CallbackServerContext* context,
                                                                   const google::protobuf::Empty* /*request*/,
                                                                   audio_worker::GetIncomingStreamsResponse* response) {
  // The last argument asks for live status, which the saved configuration leaves out.
  for (const auto& [id, stream] : inbound_->GetIncomingStreams()) ExtractIncomingStream(stream, response->add_streams(), true);
  return Done(context);
}

// The checks run in a fixed order: message and format, duplicate id, ports, then the start. As
// with incoming streams, each entry gets one status in request order, and a refusal moves on to
// the next entry.
grpc::ServerUnaryReactor* StreamRoutingService::AddOutgoingStreams(grpc::CallbackServerContext* context,
                                                                   const audio_worker::AddOutgoingStreamsRequest* request,
                                                                   audio_worker::AddOutgoingStreamsResponse* response) {
  response->set_user_data(request->user_data());
  for (const auto& stream : request->streams()) {
    if (!RequestCheck::Passes(stream, "AddOutgoingStreams", "stream " + std::to_string(stream.stream_id())) ||
        !FormatFits(stream, "AddOutgoingStreams")) {
      response->add_status(kInvalid);
      continue;
    }
    const OutgoingStreamConfig record(stream);
    // A duplicate id is refused as one before its ports are probed: a stream
    // that listens holds its own port.
    if (outbound_->GetOutgoingStream(record.stream_id)) {
      LOG(ERROR) << "AddOutgoingStreams: refusing stream " << record.stream_id << ", stream id " << record.stream_id
                 << " is already an outgoing stream";
      // FAIL rather than INVALID: the entry is well formed, but it clashes with a stream that
      // already exists.
      response->add_status(kFail);
      continue;
    }
    const auto claims = orvex::HoldPortClaims();  // the ports probed stay free until the start binds them
    // An empty text means that the listening ports are free. The claim above belongs to this loop
    // pass and is released at its end or at a continue, so a long request does not hold it from
    // start to finish.
    if (const std::string taken = orvex::OutboundListenPortsInUse(record.destination_addresses); !taken.empty()) {
      LOG(ERROR) << "AddOutgoingStreams: refusing stream " << record.stream_id << ", " << taken;
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_PORT_IN_USE);
      continue;
    }
    // The narrowing of the channel count to 8 bits loses nothing here, because FormatFits has
    // already limited it to 1 to 255.
    const bool added = outbound_->AddOutgoingStream(
        record.stream_id, record.destination_addresses, static_cast<std::uint8_t>(record.number_of_channels),
        record.sample_rate, record.audio_format, record.packet_time, record.packet_time_custom_microseconds,
        record.session_version, record.stream_name, record.channel_labels);
    response->add_status(added ? kSuccess : kFail);
  }
  return Done(context);
}

grpc::ServerUnaryReactor* StreamRoutingService::RemoveOutgoingStreams(
    grpc::CallbackServerContext* context, const audio_worker::RemoveOutgoingStreamsRequest* request,
    audio_worker::RemoveOutgoingStreamsResponse* response) {
  response->set_user_data(request->user_data());
  // The stream is removed while the arguments are evaluated, so UnrestoredRemovals is given the
  // outcome. No separate clearing of mappings is needed as in RemoveIncomingStreams, because
  // mappings are kept by the outgoing stream itself.
  for (const std::uint32_t id : request->stream_ids())
    response->add_status(UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kRoutingOutgoing, id, outbound_->RemoveOutgoingStream(id)) ? kSuccess
                                                                                                            : kFail);
  return Done(context);
}

grpc::ServerUnaryReactor* StreamRoutingService::GetOutgoingStreams(grpc::CallbackServerContext* context,
                                                                   const google::protobuf::Empty* /*request*/,
                                                                   audio_worker::GetOutgoingStreamsResponse* response) {
  // Shared with the function that OutgoingStreamListerOf returns, so both produce the same list.
  BuildOutgoingStreams(response);
  return Done(context);
}

grpc::ServerUnaryReactor* StreamRoutingService::ConfigureStreamRouting(
    grpc::CallbackServerContext* context, const audio_worker::ConfigureStreamRoutingRequest* request,
    audio_worker::ConfigureStreamRoutingResponse* response) {
  // The user data is copied back unchanged, as in the other calls that carry it, so a client can
  // tie the answer to its request.
  response->set_user_data(request->user_data());
  for (const auto& m : request->mappings()) {
    // Judged as a configuration's stream_routing_mappings are (a gain that is no number among them).
    if (!RequestCheck::Passes(m, "ConfigureStreamRouting",
                              "the mapping of incoming " + std::to_string(m.incoming_stream_id()) + "/" +
                                  std::to_string(m.incoming_channel_index()))) {
      response->add_status(kInvalid);
      continue;
    }
    // Goes through the same function as a stored mapping, so both are judged by the same rules;
    // only the name in the log differs.
    response->add_status(Map(*inbound_, *outbound_, m.incoming_stream_id(), m.incoming_channel_index(),
                             m.outgoing_stream_id(), m.outgoing_channel_index(), m.gain(), "ConfigureStreamRouting"));
  }
  return Done(context);
}

grpc::ServerUnaryReactor* StreamRoutingService::GetStreamRouting(grpc::CallbackServerContext* context,
                                                                 const audio_worker::GetStreamRoutingRequest* request,
                                                                 audio_worker::GetStreamRoutingResponse* response) {
  response->set_user_data(request->user_data());
  // Id 0 stands for all outgoing streams. A nonzero id that does not exist is no error: the call
  // ends OK with an empty list of mappings.
  if (request->outgoing_stream_id() != 0) {
    if (const auto stream = outbound_->GetOutgoingStream(request->outgoing_stream_id()))
      ExtractStreamChannelMappings(stream, response->mutable_mappings());
  } else {
    for (const auto& [id, stream] : outbound_->GetOutgoingStreams())
      ExtractStreamChannelMappings(stream, response->mutable_mappings());
  }
  return Done(context);
}

// Writes a running stream back as the message that could have created it. The flag separates the
// two uses: listings pass true, while the saved configuration passes false and so carries settings
// only.
void StreamRoutingService::ExtractIncomingStream(const std::shared_ptr<TimestampPreservingInboundStream>& stream,
                                                 audio_worker::IncomingStream* out, bool with_live_status) {
  out->set_stream_id(stream->stream_id);
  out->set_number_of_channels(stream->number_of_channels);
  out->set_sample_rate(static_cast<std::int32_t>(stream->sample_rate));
  // The stream keeps its format and packet time in the engine's own codes. They must go through
  // stream_codes to become the API's numbers; a plain cast of the stored value could name a
  // different codec or time.
  out->set_codec(static_cast<audio_worker::Codec>(stream_codes::CodecFromAudioFormat(stream->audio_format)));
  out->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(stream->packet_time)));
  out->set_packet_time_custom_microseconds(stream->packet_time_custom_microseconds);
  out->set_stream_name(stream->stream_name);
  for (const auto& label : stream->channel_labels) out->add_channel_labels(label);
  auto* source = out->mutable_source_address();
  source->set_ip_address(stream->source_address);
  source->set_port(stream->source_port);
  source->set_destination_interface_address(stream->source_destination_interface);
  source->set_transport_protocol(
      static_cast<audio_worker::TransportProtocol>(stream_codes::KnownTransportProtocol(stream->source_transport_protocol)));
  // Listed with its encryption and its one sender, so the running
  // configuration that is saved and restored takes the source as this one does.
  source->set_multicast_sender_ip(stream->source_sender_ip);
  // The security part is written only when a method is set, so a reader can tell an unencrypted
  // source by the field being absent.
  if (stream->source_security.method != 0) stream->source_security.ToProto(source->mutable_security());
  // A sealed source says whether it holds its key and how many packets did
  // not open under it: a sender sealing with another key or pass phrase (or
  // not at all) is otherwise only silence on the outputs.
  if (!with_live_status || !stream->security) return;
  // Reached only for a stream with security, so an unencrypted source has no live_status at all.
  // Of the whole status, only the three encryption fields are copied.
  orvex::ConnectionLiveStatus status;
  stream->security->ApplyStatus(status);
  auto* live = source->mutable_live_status();
  live->set_encryption(static_cast<audio_worker::StreamEncryption>(status.encryption));
  live->set_encryption_keyed(status.encryption_keyed);
  live->set_packets_undecryptable(status.packets_undecryptable);
}

// The counterpart of ExtractIncomingStream. The main difference is that live status is kept per
// destination, since one stream can send to several and each may be in a different state.
void StreamRoutingService::ExtractOutgoingStream(const std::shared_ptr<TimestampPreservingOutboundStream>& stream,
                                                 audio_worker::OutgoingStream* out, bool with_live_status) {
  out->set_stream_id(stream->stream_id);
  out->set_number_of_channels(stream->number_of_channels);
  out->set_sample_rate(static_cast<std::int32_t>(stream->sample_rate));
  out->set_codec(static_cast<audio_worker::Codec>(stream_codes::CodecFromAudioFormat(stream->audio_format)));
  out->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(stream->packet_time)));
  out->set_packet_time_custom_microseconds(stream->packet_time_custom_microseconds);
  out->set_session_version(stream->session_version);
  out->set_stream_name(stream->stream_name);
  for (const auto& label : stream->channel_labels) out->add_channel_labels(label);
  for (const auto& destination : stream->destination_addresses) {
    auto* address = out->add_destination_addresses();
    // The configured address is written in both modes. With the flag off, the loop goes on from
    // here, and no counters end up in a saved configuration.
    destination.ToProto(address);
    if (!with_live_status) continue;
    orvex::ConnectionLiveStatus status;
    if (stream->transport) {
      status = stream->transport->GetLiveStatus(destination);
    } else {
      // Without a transport there is nothing to ask, so the status is set by hand and the other
      // fields keep their defaults.
      status.status = 1;
    }
    ServiceUtils::liveStatusToProto(status, destination.destination_interface_address, address->mutable_live_status(),
                                    destination.ip_address);
    // Must follow liveStatusToProto, because it works on the message that call has just filled.
    // The kind, stream id and destination key together pick the baseline, so destinations of one
    // stream are handled separately.
    orvex::ApplyStatisticsBaseline(orvex::StreamKind::kStreamRouting, stream->stream_id, destination.StatisticsKey(),
                                   stream->statistics_baselines, address->mutable_live_status());
  }
}

void StreamRoutingService::ExtractStreamChannelMappings(
    const std::shared_ptr<TimestampPreservingOutboundStream>& stream,
    google::protobuf::RepeatedPtrField<audio_worker::StreamChannelMapping>* out) {
  // The result is copied into a local, so the loops do not depend on the stream's own storage.
  // Position in the outer list is the outgoing channel, which the mapping does not state itself:
  // an entry for incoming 3/0 found in all[1] of stream 9 is written as 3/0 to 9/1.
  const auto all = stream->GetAllChannelMappings();
  for (std::size_t channel = 0; channel < all.size(); ++channel) {
    for (const StreamChannelMapping& mapping : all[channel]) {
      // Entries are appended and the list is not cleared first, which lets callers collect the
      // mappings of several streams in one list.
      auto* m = out->Add();
      m->set_incoming_stream_id(mapping.incoming_stream_id);
      m->set_incoming_channel_index(static_cast<std::int32_t>(mapping.incoming_channel_index));
      m->set_outgoing_stream_id(stream->stream_id);
      m->set_outgoing_channel_index(static_cast<std::int32_t>(channel));
      m->set_gain(mapping.gain);
    }
  }
}

void StreamRoutingService::BuildOutgoingStreams(audio_worker::GetOutgoingStreamsResponse* response) const {
  for (const auto& [id, stream] : outbound_->GetOutgoingStreams()) ExtractOutgoingStream(stream, response->add_streams(), true);
}

// The order is required: Map refuses a route unless both its streams exist, so inputs and outputs
// must be in place before the mappings. A record that is refused is passed over and the rest are
// still applied.
bool StreamRoutingService::ApplyConfig(const std::shared_ptr<TimestampPreservingInboundStreamManager>& inbound,
                                       const std::shared_ptr<TimestampPreservingOutboundStreamManager>& outbound,
                                       const std::vector<IncomingStreamConfig>& incoming,
                                       const std::vector<OutgoingStreamConfig>& outgoing,
                                       const std::vector<StreamChannelMappingConfig>& mappings) {
  if (!inbound || !outbound) return true;
  // Uses the same start as a client's add, so stored inputs are also probed and claimed one at a
  // time. Two records on the same port work because the second finds the port already held by the
  // inbound manager and skips the probe.
  for (const auto& record : incoming) StartIncoming(*inbound, record, "Stream routing");
  for (const auto& record : outgoing) {
    // Stored records do not pass through FormatFits here, so the count is tested before it is
    // narrowed to 8 bits; 257 would otherwise become a stream with 1 channel.
    if (!ChannelCountFits(record.number_of_channels)) continue;
    outbound->AddOutgoingStream(record.stream_id, record.destination_addresses,
                                static_cast<std::uint8_t>(record.number_of_channels), record.sample_rate,
                                record.audio_format, record.packet_time, record.packet_time_custom_microseconds,
                                record.session_version, record.stream_name, record.channel_labels);
  }
  for (const auto& m : mappings)
    Map(*inbound, *outbound, m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id,
        m.outgoing_channel_index, m.gain, "Stream routing");
  return true;
}

// Returns the gRPC base type, so the code that registers the service does not need the class or
// the generated API headers.
std::unique_ptr<grpc::Service> MakeStreamRoutingService(std::shared_ptr<TimestampPreservingInboundStreamManager> inbound,
                                                        std::shared_ptr<TimestampPreservingOutboundStreamManager> outbound) {
  return std::make_unique<StreamRoutingService>(std::move(inbound), std::move(outbound));
}

// Lets code that holds only a grpc::Service list outgoing streams. Any other kind of service
// yields an empty function, which the caller must test for, since calling it throws
// std::bad_function_call.
std::function<void(audio_worker::GetOutgoingStreamsResponse*)> OutgoingStreamListerOf(grpc::Service& service) {
  auto* routing = dynamic_cast<StreamRoutingService*>(&service);
  if (routing == nullptr) return {};
  // Captures a plain pointer, so the returned function must not be called after the service is
  // destroyed.
  return [routing](audio_worker::GetOutgoingStreamsResponse* response) { routing->BuildOutgoingStreams(response); };
}

// Tells why a stream would be refused without starting it: nothing is probed, bound or logged
// here. The result is empty when the source, the format and the manager's own rules all agree.
std::string RoutedStreamProblem(const audio_worker::IncomingStream& stream) {
  const IncomingStreamConfig record(stream);
  // The source first: it names what the router would not serve.
  if (std::string problem = record.ReceptionProblem(); !problem.empty()) return problem;
  if (std::string problem = FormatProblem(stream); !problem.empty()) return problem;
  return TimestampPreservingInboundStreamManager::DefinitionProblem(record);
}

std::string RoutedStreamProblem(const audio_worker::OutgoingStream& stream) {
  // The format is judged first, on the message as received, so the record is built and given to
  // the manager's check only when the codec, packet time and channel count are acceptable.
  if (std::string problem = FormatProblem(stream); !problem.empty()) return problem;
  const OutgoingStreamConfig record(stream);
  return TimestampPreservingOutboundStreamManager::DefinitionProblem(
      record.destination_addresses, record.number_of_channels, record.sample_rate, record.audio_format,
      record.packet_time, record.packet_time_custom_microseconds);
}

// The count includes the input being asked about, while the manager wants the number of others: 3
// inputs on a port are passed on as 2. Zero is answered first, because 0 - 1 in an unsigned type
// would wrap to a huge number.
std::string RoutedPortProblem(std::int32_t port, std::size_t inputs) {
  return inputs == 0 ? std::string() : TimestampPreservingInboundStreamManager::PortShareProblem(port, inputs - 1);
}

// A free function in front of the static method, so a caller can apply a configuration without
// seeing the service class.
bool ApplyStreamRoutingConfig(const std::shared_ptr<TimestampPreservingInboundStreamManager>& inbound,
                              const std::shared_ptr<TimestampPreservingOutboundStreamManager>& outbound,
                              const std::vector<IncomingStreamConfig>& incoming,
                              const std::vector<OutgoingStreamConfig>& outgoing,
                              const std::vector<StreamChannelMappingConfig>& mappings) {
  return StreamRoutingService::ApplyConfig(inbound, outbound, incoming, outgoing, mappings);
}

void ExtractStreamRoutingConfiguration(const std::shared_ptr<TimestampPreservingInboundStreamManager>& inbound,
                                       const std::shared_ptr<TimestampPreservingOutboundStreamManager>& outbound,
                                       audio_worker::GetFullConfigurationResponse* out) {
  // A missing manager or an empty stream entry is passed over, so a partly built engine still
  // yields the configuration it has.
  if (inbound)
    for (const auto& [id, stream] : inbound->GetIncomingStreams())
      if (stream) StreamRoutingService::ExtractIncomingStream(stream, out->add_stream_routing_incoming_streams(), false);
  if (!outbound) return;
  for (const auto& [id, stream] : outbound->GetOutgoingStreams()) {
    if (!stream) continue;
    StreamRoutingService::ExtractOutgoingStream(stream, out->add_stream_routing_outgoing_streams(), false);
    // The mappings of the outgoing streams all go into one flat list. Nothing is lost by this,
    // because each entry names its own outgoing stream and channel.
    StreamRoutingService::ExtractStreamChannelMappings(stream, out->mutable_stream_routing_mappings());
  }
}

bool TeardownStreamRouting(const std::shared_ptr<TimestampPreservingInboundStreamManager>& inbound,
                           const std::shared_ptr<TimestampPreservingOutboundStreamManager>& outbound) {
  // The mappings hold readers of the incoming buffers: the outgoing side goes first.
  const bool outgoing = !outbound || outbound->TeardownAllOutgoingStreams();
  // Both results are stored before they are combined. Writing the two calls in one && expression
  // would skip the incoming side whenever the outgoing teardown failed. A missing manager counts
  // as torn down.
  const bool incoming = !inbound || inbound->TeardownAllIncomingStreams();
  return outgoing && incoming;
}
